// Stream output behind a generated stage: capture declarations read from an
// output signature, the plan of what the generated stage carries, and the
// application's declaration moved onto the generated outputs.
#include "driver/shader/shader-stream-capture.h"
#include "variant-fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orq::ddi {
namespace {

using test::Element;
using test::outputsOf;
using Bytes = std::vector<std::uint8_t>;

// Compares the whole record, so a stray write to an entry, stride or signature slot beyond the
// declared counts also shows up as a difference.
bool sameBytes(const StreamOutputWire& a, const StreamOutputWire& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

/// A wire filled with a recognisable pattern, to see that a refusal leaves it.
StreamOutputWire patterned() {
  StreamOutputWire wire;
  // No byte starts as zero, so a builder that leaves an unused slot alone fails the checks for
  // zero strides and signature rows after a successful build.
  std::memset(&wire, 0xA5, sizeof wire);
  return wire;
}

// Brackets the entry limit from both sides: 31 outputs give 31 entries, while 32 must be refused
// as a whole with the record untouched, rather than cut down to the first 31. Alternating masks of
// one and two components make the expected stride depend on each mask.
TEST(StreamCaptureWireTest, OneEntryPerOutputUpToTheRecordsLimit) {
  for (std::uint32_t count : {31u, 32u}) {
    SCOPED_TRACE(count);
    std::vector<Element> elements(count);
    for (std::uint32_t i = 0; i < count; ++i)
      elements[i] = {.semanticIndex = i, .registerIndex = i, .mask = std::uint8_t(i % 2 ? 0x3 : 0x1)};
    StreamOutputWire wire = patterned();
    const bool built = shaderConservativeCaptureWire(outputsOf(elements), wire, false);
    if (count == 32) {
      EXPECT_FALSE(built);
      EXPECT_TRUE(sameBytes(wire, patterned()));
      continue;
    }
    ASSERT_TRUE(built);
    EXPECT_EQ(wire.entryCount, 31u);
    EXPECT_EQ(wire.strideCount, 1u);
    EXPECT_EQ(wire.rasterizedStream, 0u);
    EXPECT_EQ(wire.signatureCount, 31u);
    // Of the indices 0 to 30, sixteen are even with one component and fifteen are odd with two.
    // That is 16 + 30 = 46 components of four bytes, a stride of 184.
    EXPECT_EQ(wire.strides[0], 4u * (16 + 15 * 2));
    EXPECT_EQ(wire.strides[1], 0u);
    for (std::uint32_t i = 0; i < 31; ++i) {
      EXPECT_EQ(wire.entries[i].registerIndex, i);
      EXPECT_EQ(wire.entries[i].componentMask, elements[i].mask);
      // The OR is zero only when both the stream and the output slot are zero.
      EXPECT_EQ(wire.entries[i].stream | wire.entries[i].outputSlot, 0u);
    }
    // Index 31 is the first row past signatureCount, and it held the fill pattern before the call.
    EXPECT_EQ(wire.signature[31].componentMask, 0u);  // the rest of the record is cleared
  }
}

// With the filter on, only the output named orq_capture_token becomes an entry, here register 1
// with one component and so a stride of 4. The signature still lists all three outputs in their
// order, so entryCount and signatureCount differ and neither can stand in for the other.
TEST(StreamCaptureWireTest, TokenFilterCapturesTheRecordIndexAndListsEveryOutput) {
  const Bytes token =
      outputsOf({{.systemValue = 1, .name = "SV_Position"},
                 {.componentType = 1, .name = "orq_capture_token", .registerIndex = 1, .mask = 0x1},
                 {.semanticIndex = 2, .componentType = 6, .registerIndex = 2, .mask = 0x3}});
  StreamOutputWire wire{};
  ASSERT_TRUE(shaderConservativeCaptureWire(token, wire, true));
  EXPECT_EQ(wire.entryCount, 1u);
  EXPECT_EQ(wire.entries[0].registerIndex, 1u);
  EXPECT_EQ(wire.entries[0].componentMask, 0x1u);
  EXPECT_EQ(wire.strides[0], 4u);
  ASSERT_EQ(wire.signatureCount, 3u);
  EXPECT_EQ(wire.signature[0].systemValue, 1u);
  EXPECT_EQ(wire.signature[0].componentMask, 0xFu);
  EXPECT_EQ(wire.signature[2].registerIndex, 2u);
  EXPECT_EQ(wire.signature[2].componentMask, 0x3u);

  // Without the filter the 16-bit output is captured at four bytes a
  // component like the others.
  ASSERT_TRUE(shaderConservativeCaptureWire(token, wire, false));
  EXPECT_EQ(wire.entryCount, 3u);
  // Position has four components, the token one and the last output two, so the stride is 28
  // bytes. The same wire is built a second time here, so the single token entry of the first call
  // has to be replaced, not added to.
  EXPECT_EQ(wire.strides[0], 4u * 7);

  // Neither of the two filled containers has an element named orq_capture_token, and the last case
  // has no bytes to parse. Each starts from a fresh pattern, so one refusal can't hide a write
  // made by another.
  for (const Bytes& refused : {outputsOf({{.systemValue = 1, .name = "SV_Position"}}),  // no token
                               outputsOf({{.stream = 1}}), Bytes{}}) {
    StreamOutputWire kept = patterned();
    EXPECT_FALSE(shaderConservativeCaptureWire(refused, kept, true));
    EXPECT_TRUE(sameBytes(kept, patterned()));
  }
}

// ---- The plan -----------------------------------------------------------

struct Entry {
  // The order is register, mask, buffer, stream, which is not the order of a wire entry:
  // declaration() moves stream and buffer to the front. So {0, 0xF, 4} means register 0, all
  // components, buffer 4, stream 0.
  std::uint32_t registerIndex, mask, buffer = 0, stream = 0;
};

// entryCount takes the full size of the list, but the copy stops at the end of the wire's array,
// so a test can declare too many entries without writing out of bounds. One stride of 64 is set
// whatever buffers the entries name, and the signature stays empty until the rewrite fills it.
StreamOutputWire declaration(const std::vector<Entry>& entries, std::uint32_t rasterized = 0) {
  StreamOutputWire wire{};
  wire.entryCount = std::uint32_t(entries.size());
  wire.strideCount = 1;
  wire.rasterizedStream = rasterized;
  wire.strides[0] = 64;
  for (std::size_t i = 0; i < entries.size() && i < std::size(wire.entries); ++i)
    wire.entries[i] = {entries[i].stream, entries[i].buffer, entries[i].registerIndex, entries[i].mask};
  return wire;
}

/// The upstream stage of the plan cases: a position, a texture coordinate
/// split over one register, and a colour.
const std::vector<Element> kUpstream = {
    {.systemValue = 1, .name = "SV_Position"},
    {.name = "TEXCOORD", .registerIndex = 2, .mask = 0x3},
    {.semanticIndex = 1, .name = "TEXCOORD", .registerIndex = 2, .mask = 0xC},
    {.name = "COLOR", .registerIndex = 3},
};

// Uses EXPECT_TRUE because gtest's fatal assertions return without a value and can't be used in a
// function that returns one. After a parse failure the caller therefore goes on with whatever
// fields were read.
std::vector<SignatureField> fieldsOf(const Bytes& container) {
  std::vector<SignatureField> fields;
  EXPECT_TRUE(signature(container, kFourCCOsg1, fields, false, false, true, false));
  return fields;
}

// `field` indexes the parsed upstream outputs, which follow the order of kUpstream. `mask` uses
// the component positions of the upstream register, so the output in z and w is 0xC, not 0x3.
struct Captured {
  std::uint64_t field;
  std::uint32_t mask;
  std::string name;
};

// The plan has one capture per upstream output touched, in upstream order rather than entry order.
// Register 2 with 0xF is split between field 1 (0x3) and field 2 (0xC). The entries 0x1 and 0x8 on
// register 3 join into one capture of 0x9, listed after position although they were declared
// first. The number in each name is the field index.
TEST(StreamCapturePlanTest, CapturesTheDeclaredComponentsOfEachOutput) {
  const Bytes upstream = outputsOf(kUpstream);
  const auto fields = fieldsOf(upstream);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<Captured> want;
  };
  const Case cases[] = {
      {"part of one output", {{0, 0x6}}, {{0, 0x6, "ORQ_SO_RAW_0X"}}},
      {"one entry over two outputs", {{2, 0xF}}, {{1, 0x3, "ORQ_SO_RAW_1X"}, {2, 0xC, "ORQ_SO_RAW_2X"}}},
      {"entries meet in one output",
       {{3, 0x1, 1}, {3, 0x8, 2}, {0, 0xF, 3}},
       {{0, 0xF, "ORQ_SO_RAW_0X"}, {3, 0x9, "ORQ_SO_RAW_3X"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ConservativeStreamCapture> plan;
    ASSERT_TRUE(conservativeStreamCapturePlan(declaration(c.entries), fields, upstream, nullptr, plan));
    ASSERT_EQ(plan.size(), c.want.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].fieldIndex, c.want[i].field);
      EXPECT_EQ(plan[i].capturedMask, c.want[i].mask);
      EXPECT_EQ(plan[i].captureName, c.want[i].name);
      // Planning leaves the generated field blank. The caller fills it once the generated stage's
      // outputs have been placed, and the rewrite depends on that.
      EXPECT_TRUE(plan[i].generatedField.semanticName.empty());
      EXPECT_EQ(plan[i].generatedField.mask, 0u);
    }
  }
}

// A taken name gets another X until it is free, and case is ignored. For field 1, ORQ_SO_RAW_1X
// collides with the lower-case upstream name and 1XX with a pixel input, which leaves 1XXX. Field
// 2 collides only with the pixel shader and field 3 only with the upstream stage, so one more X is
// enough for each.
TEST(StreamCapturePlanTest, NamesAvoidTheUpstreamOutputsAndThePixelInputs) {
  std::vector<Element> elements = kUpstream;
  elements.push_back({.name = "orq_so_raw_1x", .registerIndex = 4});
  elements.push_back({.name = "ORQ_SO_RAW_3X", .registerIndex = 5});
  const Bytes upstream = outputsOf(elements);
  const Bytes pixel = test::containerOf(
      {{kFourCCIsg1, test::signaturePart({{.name = "ORQ_SO_RAW_1XX"}, {.name = "ORQ_SO_RAW_2X"}})}});
  const auto fields = fieldsOf(upstream);
  std::vector<ConservativeStreamCapture> plan;
  ASSERT_TRUE(
      conservativeStreamCapturePlan(declaration({{2, 0xF}, {3, 0x1}}), fields, upstream, &pixel, plan));
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].captureName, "ORQ_SO_RAW_1XXX");
  EXPECT_EQ(plan[1].captureName, "ORQ_SO_RAW_2XX");
  EXPECT_EQ(plan[2].captureName, "ORQ_SO_RAW_3XX");

  // Without the pixel shader only the upstream names are avoided.
  plan.clear();
  ASSERT_TRUE(conservativeStreamCapturePlan(declaration({{2, 0x3}}), fields, upstream, nullptr, plan));
  EXPECT_EQ(plan[0].captureName, "ORQ_SO_RAW_1XX");
}

// One bad entry refuses the whole declaration: in the case where no output holds the component,
// the entry on register 0 is valid, but nothing in kUpstream sits in register 1.
TEST(StreamCapturePlanTest, DeclarationsAGeneratedStageCannotCarryAreRefused) {
  const Bytes upstream = outputsOf(kUpstream);
  auto fields = fieldsOf(upstream);
  auto overlapping = fields;
  overlapping[2].mask = 0xE;  // shares y with the output before it
  // Every entry is valid by itself, which leaves the count of 32 as the reason for refusal.
  const std::vector<Entry> tooMany(32, {0, 0xF});
  struct Case {
    const char* what;
    StreamOutputWire wire;
    const std::vector<SignatureField>* outputs;
  };
  const Case cases[] = {
      {"no entries", declaration({}), &fields},
      {"32 entries", declaration(tooMany), &fields},
      {"rasterized stream 1", declaration({{0, 0xF}}, 1), &fields},
      {"no rasterized stream", declaration({{0, 0xF}}, 0xFFFFFFFF), &fields},
      {"entry on stream 1", declaration({{0, 0xF, 0, 1}}), &fields},
      {"buffer 4", declaration({{0, 0xF, 4}}), &fields},
      {"register 32", declaration({{32, 0x1}}), &fields},
      {"empty mask", declaration({{0, 0}}), &fields},
      {"mask past w", declaration({{0, 0x1F}}), &fields},
      {"component no output holds", declaration({{0, 0xF}, {1, 0x1}}), &fields},
      {"two outputs claim one component", declaration({{2, 0x2}}), &overlapping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a marked element, so a refusal that clears the plan or appends to it is noticed.
    std::vector<ConservativeStreamCapture> plan(1);
    plan[0].captureName = "kept";
    EXPECT_FALSE(conservativeStreamCapturePlan(c.wire, *c.outputs, upstream, nullptr, plan));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].captureName, "kept");
  }
}

// ---- The rewrite ----------------------------------------------------------

SignatureField generatedAt(std::string name, std::uint32_t reg, std::uint32_t mask) {
  SignatureField field;
  field.semanticName = std::move(name);
  field.componentType = kComponentFloat32;
  field.registerIndex = reg;
  field.mask = mask;
  return field;
}

/// The plan of `entries` over the upstream cases, with the generated outputs
/// placed at the (register, mask) pairs given in plan order.
std::vector<ConservativeStreamCapture> filledPlan(
    const std::vector<SignatureField>& upstream, const StreamOutputWire& wire,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& at) {
  // The plan is always made against the container of kUpstream, so `upstream` has to be the fields
  // parsed from that same container. The size check doesn't stop the function, which is why the
  // loop below is bounded by both lists.
  std::vector<ConservativeStreamCapture> plan;
  EXPECT_TRUE(conservativeStreamCapturePlan(wire, upstream, outputsOf(kUpstream), nullptr, plan));
  EXPECT_EQ(plan.size(), at.size());
  for (std::size_t i = 0; i < plan.size() && i < at.size(); ++i)
    plan[i].generatedField = generatedAt(plan[i].captureName, at[i].first, at[i].second);
  return plan;
}

// Position comes first, so the copy of plan[i] sits at index i + 1. That is why the projection
// test compares signature[1] with the first generated pair.
std::vector<SignatureField> generatedOutputs(const std::vector<ConservativeStreamCapture>& plan) {
  std::vector<SignatureField> outputs{generatedAt("SV_Position", 0, 0xF)};
  outputs[0].systemValue = kSystemValuePosition;
  for (const auto& capture : plan) outputs.push_back(capture.generatedField);
  return outputs;
}

// Each entry is replaced by the places where its components now live. Neighbouring pieces merge
// only if that keeps the component order: 0x3 and 0xC in register 4 become one 0xF entry, but when
// the two outputs are swapped, one entry would write the former z and w first, so two entries
// remain. In the last case the placements follow plan order, register 2 before register 3, while
// the entries keep the order they were declared in.
TEST(StreamCaptureProjectTest, EntriesFollowTheirCopiesInTheGeneratedStage) {
  const auto upstream = fieldsOf(outputsOf(kUpstream));
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> generated;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"components y and z moved to x and y", {{0, 0x6, 2}}, {{5, 0x3}}, {{5, 0x3, 2}}},
      {"two outputs side by side in one register", {{2, 0xF, 1}}, {{4, 0x3}, {4, 0xC}}, {{4, 0xF, 1}}},
      {"two outputs in two registers", {{2, 0xF}}, {{4, 0x3}, {6, 0x3}}, {{4, 0x3}, {6, 0x3}}},
      {"two outputs swapped in one register", {{2, 0xF}}, {{4, 0xC}, {4, 0x3}}, {{4, 0xC}, {4, 0x3}}},
      {"entries keep their own order and buffers",
       {{3, 0x8, 3}, {2, 0x3, 1}},
       {{1, 0x3}, {1, 0x4}},
       {{1, 0x4, 3}, {1, 0x3, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamOutputWire wire = declaration(c.entries);
    const auto plan = filledPlan(upstream, wire, c.generated);
    const auto generated = generatedOutputs(plan);
    // The wire is both input and output: the call reads the declaration from it and overwrites it
    // with the rewritten one.
    ASSERT_TRUE(projectConservativeStreamOutput(wire, upstream, plan, generated));
    ASSERT_EQ(wire.entryCount, c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(wire.entries[i].registerIndex, c.want[i].registerIndex) << i;
      EXPECT_EQ(wire.entries[i].componentMask, c.want[i].mask) << i;
      EXPECT_EQ(wire.entries[i].outputSlot, c.want[i].buffer) << i;
    }
    EXPECT_EQ(wire.strideCount, 1u);
    EXPECT_EQ(wire.strides[0], 64u);
    ASSERT_EQ(wire.signatureCount, generated.size());
    EXPECT_EQ(wire.signature[0].systemValue, kSystemValuePosition);
    EXPECT_EQ(wire.signature[1].registerIndex, c.generated[0].first);
    EXPECT_EQ(wire.signature[1].componentMask, c.generated[0].second);
  }
}

// The wire, plan and outputs set up first fit together, and each case spoils one of them or pairs
// them with a declaration the plan doesn't cover. The last case names register 3, a real upstream
// output, but the plan holds only the two outputs of register 2.
TEST(StreamCaptureProjectTest, RewritesThatCannotBeMadeLeaveTheWire) {
  const auto upstream = fieldsOf(outputsOf(kUpstream));
  const StreamOutputWire wire = declaration({{2, 0xF}});
  const auto plan = filledPlan(upstream, wire, {{4, 0x3}, {6, 0x3}});
  const auto generated = generatedOutputs(plan);

  auto unfilled = plan;
  unfilled[1].generatedField = {};
  auto narrow = plan;
  // This capture stands for z and w, so its copy needs two components.
  narrow[1].generatedField.mask = 0x1;  // one component short
  auto stale = plan;
  stale[0].fieldIndex = upstream.size();  // names no upstream output
  const std::vector<SignatureField> tooManyOutputs(129, generated[1]);
  StreamOutputWire overCount = wire;
  overCount.entryCount = 32;
  StreamOutputWire empty = wire;
  empty.entryCount = 0;
  struct Case {
    const char* what;
    StreamOutputWire wire;
    // Held by reference, so the altered plans must be named locals that outlive the table.
    const std::vector<ConservativeStreamCapture>& plan;
    const std::vector<SignatureField>& generated;
  };
  const Case cases[] = {
      {"capture not filled", wire, unfilled, generated},
      {"generated output too narrow", wire, narrow, generated},
      {"capture of no upstream output", wire, stale, generated},
      {"129 generated outputs", wire, plan, tooManyOutputs},
      {"entry count past the record", overCount, plan, generated},
      {"no entries", empty, plan, generated},
      {"component never planned", declaration({{3, 0x1}}), plan, generated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamOutputWire rewritten = c.wire;
    EXPECT_FALSE(projectConservativeStreamOutput(rewritten, upstream, c.plan, c.generated));
    EXPECT_TRUE(sameBytes(rewritten, c.wire));
  }
}

// The limit applies to the result, not only to the input. Fifteen entries split into 30 and fit;
// sixteen are a valid declaration and can be planned, but would become 32, so only the rewrite
// refuses.
TEST(StreamCaptureProjectTest, SplittingPastThirtyOneEntriesIsRefused) {
  // Registers 0 to 15 each hold two outputs whose copies land in registers
  // of their own: every entry splits in two.
  std::vector<Element> elements;
  for (std::uint32_t r = 0; r < 16; ++r) {
    elements.push_back({.semanticIndex = 2 * r, .registerIndex = r, .mask = 0x3});
    elements.push_back({.semanticIndex = 2 * r + 1, .registerIndex = r, .mask = 0xC});
  }
  const Bytes container = outputsOf(elements);
  const auto upstream = fieldsOf(container);
  for (std::uint32_t registers : {15u, 16u}) {
    SCOPED_TRACE(registers);
    std::vector<Entry> entries;
    for (std::uint32_t r = 0; r < registers; ++r) entries.push_back({r, 0xF});
    StreamOutputWire wire = declaration(entries);
    std::vector<ConservativeStreamCapture> plan;
    ASSERT_TRUE(conservativeStreamCapturePlan(wire, upstream, container, nullptr, plan));
    std::vector<SignatureField> generated;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // Giving each copy its own register keeps the two halves of an entry from merging again. The
      // highest index is 31, still below the register 32 that planning refuses.
      plan[i].generatedField = generatedAt(plan[i].captureName, std::uint32_t(i), 0x3);
      generated.push_back(plan[i].generatedField);
    }
    const StreamOutputWire before = wire;
    const bool rewritten = projectConservativeStreamOutput(wire, upstream, plan, generated);
    EXPECT_EQ(rewritten, registers == 15);
    // After the refusal the count is still the original 16, not a partly split number.
    EXPECT_EQ(wire.entryCount, registers == 15 ? 30u : 16u);
    if (!rewritten) {
      EXPECT_TRUE(sameBytes(wire, before));
    }
  }
}

}  // namespace
}  // namespace orq::ddi
