// View instancing run in the shader interpreter: each specialised view
// writes what the shader writes with that view index, routing writes the
// layer and viewport its formula gives; linkage and the flag refresh as
// tables of cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/view-instancing.h"
#include "driver/dxil/view-id-state.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "stream-output-shader.h"
#include "view-shader.h"

namespace orq::ddi {
namespace {

using oracle::ShaderInvocation;
using oracle::SignatureSlot;

// As an unsigned 32-bit value this is 4294967288 (0xFFFFFFF8). The routing buffer is bound in this
// register space at register 0, so it has to match the space the routed shader declares.
constexpr std::uint32_t kRoutingSpace = static_cast<std::uint32_t>(-8);

using test::replaced;

// Runs the vertex shader once per invocation; the routing buffer holds
// `layers` and `viewports` when the shader declares it.
void run(std::string_view module, std::vector<ShaderInvocation>& invocations, std::uint32_t layers = 0,
         std::uint32_t viewports = 0) {
  // ASSERT_EQ in a helper returns from the helper only. When the load or the run fails, the test
  // is marked failed but the calling test goes on with whatever the invocations hold.
  oracle::ShaderInterpreter interpreter(1);
  ASSERT_EQ(interpreter.load(module), "");
  // Sixteen bytes make one constant-buffer row: the layer count at byte 0, the viewport count at
  // byte 4 and zeros after them.
  std::vector<std::uint8_t> words(16, 0);
  std::memcpy(words.data(), &layers, 4);
  std::memcpy(words.data() + 4, &viewports, 4);
  // The buffer is handed over by address and must be bound before the run; `words` lives to the
  // end of this function, past the run that reads it.
  interpreter.bind({oracle::ShaderResourceClass::cbuffer, kRoutingSpace, 0, &words, 0});
  ASSERT_EQ(interpreter.run(invocations), "");
}

// The generator is taken by reference, so each call continues the sequence and a seed reproduces a
// whole test, provided the order of the draws does not change.
std::vector<ShaderInvocation> randomInvocations(std::mt19937& random, std::uint32_t view) {
  std::vector<ShaderInvocation> invocations(16);
  for (ShaderInvocation& invocation : invocations) {
    // The shift binds before the or and leaves 23 bits, which fill the mantissa and cannot touch
    // the exponent. A draw of 0x80000000 becomes 0x00400000, then 0x3FC00000, which is 1.5.
    invocation.inputs[{0, 0, 0}] = random() >> 9 | 0x3F800000;  // a float in [1, 2)
    // Small values keep the layer near the bounds of 0 to 7 that the routing test draws, so sums
    // can fall on either side of them.
    invocation.inputs[{1, 0, 0}] = random() % 8;
    invocation.inputs[oracle::kViewIdSlot] = view;
  }
  return invocations;
}

// The raw state words in their textual form, such as "i32 5", in the order they are stored. A
// failed read is reported but does not stop the caller, whose own comparison then runs on what was
// read.
std::vector<std::string> viewIdWords(std::string_view module) {
  ViewIdState state;
  EXPECT_TRUE(readViewIdState(MetadataIndex(module), state));
  return state.words;
}

// Runs the unspecialised shader with the view index as an input and the specialised one without a
// usable index, then compares the outputs of each pair of invocations.
TEST(ViewIdSpecialisation, EachViewWritesWhatTheShaderWritesWithThatViewIndex) {
  // The seed differs on each run; the trace prints it with a failure, so the same draws can be
  // repeated by fixing it here.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (std::uint32_t view : {0u, 1u, 3u, 7u}) {
    std::string out;
    ASSERT_TRUE(specializeViewIdModule(test::kViewShader, ShaderStage::Vertex, view, out));
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    // The name is searched in the whole text, so neither the call nor the declaration of the
    // operation may remain.
    EXPECT_EQ(out.find("@dx.op.viewID"), std::string::npos);
    // `original` is initialised first, so `specialised` starts as a copy of the same inputs; a
    // second draw would give inputs that cannot be compared.
    std::vector<ShaderInvocation> original = randomInvocations(random, view), specialised = original;
    // 99 is none of the views tested. A specialised module that still read the slot would compute
    // with 99 instead of its constant and differ from the original.
    for (ShaderInvocation& invocation : specialised) invocation.inputs[oracle::kViewIdSlot] = 99;
    run(test::kViewShader, original);
    run(out, specialised);
    for (size_t n = 0; n < original.size(); ++n) EXPECT_EQ(specialised[n].outputs, original[n].outputs) << n;
  }
}

// Seven state words remain: five inputs, five outputs, then one dependency word per input, since
// five output bits fit in one word. Input 0 has 15, bits 0 to 3, the scalars of row 0; input 4 has
// 16, bit 4, which is row 1, column 0.
TEST(ViewIdSpecialisation, ClearsTheFlagAndTheViewMasks) {
  std::string out;
  ASSERT_TRUE(specializeViewIdModule(test::kViewShader, ShaderStage::Vertex, 3, out));
  // The call becomes an addition under the same name, so the instructions that use %v need no
  // change. Its value is the view index passed above, 3.
  EXPECT_NE(out.find("  %v = add i32 0, 3\n"), std::string::npos);
  // 2097152 is 0x200000, the view-index bit, and the only one set here. Clearing it leaves 0, and
  // the flags entry itself stays in place.
  EXPECT_NE(out.find("!13 = !{i32 0, i64 0}"), std::string::npos);
  // The mask word 17 goes; the input-to-output table stays.
  EXPECT_EQ(viewIdWords(out),
            (std::vector<std::string>{"i32 5", "i32 5", "i32 15", "i32 0", "i32 0", "i32 0", "i32 16"}));
  // The tables read with the stage's own layout, without the masks.
  ViewIdTables tables;
  EXPECT_TRUE(readViewIdTables(MetadataIndex(out), ShaderStage::Vertex, tables));
  EXPECT_FALSE(tables.usesViewId);
}

// Each case starts from the working shader and changes the stage or the text, so the reason can be
// matched to one check. The 129 outputs are one more than the 128 scalars that 32 rows of four
// columns hold.
TEST(ViewIdSpecialisation, DeclinesWhatItCannotSpecialiseAndSaysWhy) {
  const std::string_view shader = test::kViewShader;
  const struct {
    const char* name;
    std::string module;
    ShaderStage stage;
    const char* reason;  // what the pass's own reason names
  } cases[] = {
      {"compute stage", std::string(shader), ShaderStage::Compute, "runs no view instances"},
      {"stage 8", std::string(shader), static_cast<ShaderStage>(8), "runs no view instances"},
      {"another stage", std::string(shader), ShaderStage::Pixel, "not of the given stage"},
      {"flags without the view-index bit", replaced(shader, "i64 2097152", "i64 16"), ShaderStage::Vertex,
       "shader flags"},
      {"no flags", replaced(shader, "!13 = !{i32 0, i64 2097152}", "!13 = !{i32 1, i32 0}"),
       ShaderStage::Vertex, "shader flags"},
      {"another opcode", replaced(shader, "viewID.i32(i32 138)", "viewID.i32(i32 139)"), ShaderStage::Vertex,
       "no read of the view index"},
      {"a view-ID state one word short", replaced(shader, "[8 x i32] [i32 5, ", "[7 x i32] ["),
       ShaderStage::Vertex, "view-ID state"},
      {"129 outputs", replaced(shader, "[i32 5, i32 5,", "[i32 5, i32 129,"), ShaderStage::Vertex,
       "view-ID state"},
      {"a view index only in a comment",
       replaced(replaced(shader, "  %v = call i32 @dx.op.viewID.i32(i32 138)",
                         "  %v = add i32 0, 0 ; @dx.op.viewID.i32"),
                "declare i32 @dx.op.viewID.i32(i32) #0", ""),
       ShaderStage::Vertex, "reads no view index"},
  };
  for (const auto& c : cases) {
    // The text put in beforehand shows that a refusal empties the output, so a caller cannot
    // mistake an older result for a new one.
    std::string out = "stale";
    // Taking the reason here drops one left by an earlier call, so the reason read below belongs
    // to this case.
    takeDeclineReason();
    EXPECT_FALSE(specializeViewIdModule(c.module, c.stage, 1, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_NE(takeDeclineReason().find(c.reason), std::string::npos) << c.name;
  }
  // Without a view-ID state the module is rewritten without one.
  std::string out;
  EXPECT_TRUE(specializeViewIdModule(replaced(shader, "!dx.viewIdState = !{!14}\n", ""), ShaderStage::Vertex,
                                     1, out));
  EXPECT_FALSE(MetadataIndex(out).has("!dx.viewIdState"));
}

// The routed layer and viewport of one invocation: the shader's own index
// (or 0 where the pass adds the element) plus the offset, when below the
// bound, else 0.
std::uint32_t routed(std::uint32_t own, std::uint32_t offset, std::uint32_t bound) {
  // The addition wraps modulo 2^32 before the comparison. Index 5 with offset 0xFFFFFFFE gives 3,
  // which passes a bound of 4; index 3 with offset 4 gives 7, which a bound of 7 turns to 0. A
  // bound of 0 sends each index to 0.
  const std::uint32_t sum = own + offset;
  return sum < bound ? sum : 0;
}

// Specialises the shader for a view, routes the result and runs it, then recomputes each output
// from the inputs with `routed`.
TEST(ViewRouting, WritesEachViewsLayerAndViewportByItsFormula) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Six rounds take `reads` through 0, 1, 2, 3, 0, 1. Round 5 thus combines the layer export with
  // the large render-target offset, which is the second field of the location.
  for (int round = 0; round < 6; ++round) {
    const std::uint32_t view = random() % 4;
    // Offsets near 2^32 take the sum round.
    const ViewInstanceLocationWire location{std::uint32_t(random() % 6),
                                            round == 5 ? 0xFFFFFFFEu : std::uint32_t(random() % 6)};
    // Either bound can be 0, the case in which no index is in range and 0 must be written.
    const std::uint32_t layers = random() % 8, viewports = random() % 8;
    // A mask of what the pixel shader reads: bit 0 asks for an export of the layer, bit 1 for one
    // of the viewport.
    const std::uint32_t reads = round % 4;
    std::string specialised, out;
    // Specialising comes first, so the view index is already a constant in the module that gets
    // routed.
    ASSERT_TRUE(specializeViewIdModule(test::kViewShader, ShaderStage::Vertex, view, specialised));
    ASSERT_TRUE(projectViewRoutingModule(specialised, ShaderStage::Vertex, location, 0, reads, "PIXEL",
                                         nullptr, out));
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    std::vector<ShaderInvocation> invocations = randomInvocations(random, view);
    run(out, invocations, layers, viewports);
    for (const ShaderInvocation& invocation : invocations) {
      // The shader's own layer is its second input plus the view index; routing adds its offset on
      // top of that sum.
      const std::uint32_t own = invocation.inputs.at({1, 0, 0}) + view;
      EXPECT_EQ(invocation.outputs.at({1, 0, 0}), routed(own, location.renderTarget, layers));
      // Elements are added slot by slot: the layer's export, the viewport,
      // the viewport's export; the exports carry the unclamped sums.
      const std::uint32_t viewport = (reads & 1) ? 3 : 2;
      // The shader writes no viewport of its own, so the index starts from 0. With `reads` at 3
      // the added elements are 2 for the layer's export, 3 for the viewport and 4 for its export;
      // with 2 they are 2 and 3.
      EXPECT_EQ(invocation.outputs.at({viewport, 0, 0}), routed(0, location.viewport, viewports));
      if (reads & 1) {
        // The export has no bound applied, so it can differ from the routed layer: own 5, offset 4
        // and bound 8 give an export of 9 and a layer of 0.
        EXPECT_EQ(invocation.outputs.at({2, 0, 0}), own + location.renderTarget);
      }
      if (reads & 2) {
        EXPECT_EQ(invocation.outputs.at({viewport + 1, 0, 0}), location.viewport);
      }
    }
  }
}

// Routes the shader without specialising it, so the view-index flag and the mask word must survive
// beside what routing adds.
TEST(ViewRouting, PlacesTheAddedElementsAndKeepsTheState) {
  std::string out;
  const ViewInstanceLocationWire location{2, 5};
  ASSERT_TRUE(
      projectViewRoutingModule(test::kViewShader, ShaderStage::Vertex, location, 0, 0, "", nullptr, out));
  // This indexes the first result. `out` is overwritten further down, so whatever is needed from
  // `metadata` has to be read before that.
  MetadataIndex metadata(out);
  EntryPoint entry;
  std::vector<SignatureElement> outputs;
  ASSERT_TRUE(readEntryPoint(metadata, entry));
  ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::output, outputs));
  ASSERT_EQ(outputs.size(), 3u);
  // The viewport joins the layer's constant row, right of it.
  EXPECT_EQ(outputs[2].semanticName, "SV_ViewportArrayIndex");
  EXPECT_EQ(outputs[2].startRow, 1u);
  EXPECT_EQ(outputs[2].startColumn, 1);
  EntryProperties properties;
  ASSERT_TRUE(readEntryProperties(metadata, entry.properties, properties));
  // 0x200000 is the view-index bit, kept because the shader still reads it. 0x200 is the bit for a
  // layer or viewport index written before the rasterizer, and routing sets it.
  EXPECT_EQ(properties.shaderFlags, (std::vector<std::uint64_t>{0x200000 | 0x200}));
  // The state counts the added output, which depends on no input.
  EXPECT_EQ(viewIdWords(out), (std::vector<std::string>{"i32 5", "i32 6", "i32 17", "i32 15", "i32 0",
                                                        "i32 0", "i32 0", "i32 16"}));

  // A vertex shader without index outputs whose rows are full gets both in a
  // new row: the state counts it.
  const std::string full = replaced(replaced(test::kViewShader, "i8 1, i32 1, i8 1, i32 1, i8 0, null}",
                                             "i8 2, i32 1, i8 1, i32 1, i8 0, null}"),
                                    "!\"SV_RenderTargetArrayIndex\", i8 5, i8 4", "!\"LAYER\", i8 5, i8 0");
  ASSERT_TRUE(projectViewRoutingModule(full, ShaderStage::Vertex, location, 0, 0, "", nullptr, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  // The second word is the output count, which is an extent and not a sum of columns. The layer
  // takes row 2, column 0 and the viewport column 1, so the last scalar is 2 * 4 + 1 = 9 and the
  // count is 10.
  EXPECT_EQ(viewIdWords(out)[1], "i32 10");
  EXPECT_NE(
      out.find("!{i32 2, !\"SV_RenderTargetArrayIndex\", i8 5, i8 4, !15, i8 1, i32 1, i8 1, i32 2, i8 0"),
      std::string::npos)
      << out;
}

// A geometry shader rasterizing stream 1, which has no outputs yet: the
// added layer and viewport go to that stream through a properties node of
// the pass's own, and the state counts them there alone.
TEST(ViewRouting, GeometryStreamStateCountsTheAddedOutputs) {
  const std::string module = replaced(replaced(test::kPointGeometryShader, "@dx.op.emitStream(i32 97, i8 0)",
                                               "@dx.op.emitStream(i32 97, i8 1)"),
                                      "@dx.op.cutStream(i32 98, i8 0)", "@dx.op.cutStream(i32 98, i8 1)");
  ViewIdTables before;
  ASSERT_TRUE(readViewIdTables(MetadataIndex(module), ShaderStage::Geometry, before));
  // The comparison at the end needs an empty stream: with outputs already there, the two added
  // elements would not account for the whole count.
  ASSERT_EQ(before.streams[1].count, 0u);
  std::string out;
  ASSERT_TRUE(projectViewRoutingModule(module, ShaderStage::Geometry, {0, 0}, 1, 0, "", nullptr, out))
      << takeDeclineReason();
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  const MetadataIndex metadata(out);
  std::vector<SignatureElement> stream1;
  ASSERT_TRUE(streamOutputs(metadata, 1, stream1));
  ASSERT_EQ(stream1.size(), 2u);
  EXPECT_EQ(stream1[0].semanticName, "SV_RenderTargetArrayIndex");
  EXPECT_EQ(stream1[1].semanticName, "SV_ViewportArrayIndex");
  ViewIdTables after;
  ASSERT_TRUE(readViewIdTables(metadata, ShaderStage::Geometry, after));
  std::uint32_t scalars = 0;
  ASSERT_TRUE(signatureScalars(stream1, scalars));
  // The count has to equal the extent computed from the stream's own elements; the next check
  // rules out that both are merely 0.
  EXPECT_EQ(after.streams[1].count, scalars);
  EXPECT_GT(scalars, 0u);
  // Scalars are counted per stream, so adding to stream 1 must leave both the counts and the
  // dependency words of the others as they were.
  for (size_t s : {0, 2, 3}) {
    EXPECT_EQ(after.streams[s].count, before.streams[s].count) << s;
    EXPECT_EQ(after.streams[s].inputs.words, before.streams[s].inputs.words) << s;
  }
}

TEST(ViewRouting, StreamOutputIsReadNoFurtherThanItsEntries) {
  // A count from the application past the 31 entries a declaration holds
  // stops at them; the layer captured by entry 0 keeps its own stores.
  StreamOutputWire streamOutput{};
  // Only entry 0 is filled in; the others keep the zeros of the initialisation. The count must be
  // clamped before the entries are walked, or the loop would run off the array.
  streamOutput.entryCount = 0xFFFFFFFFu;
  streamOutput.entries[0] = {0, 0, 1, 1};
  std::string out;
  ASSERT_TRUE(projectViewRoutingModule(test::kViewShader, ShaderStage::Vertex, {0, 1}, 0, 0, "P",
                                       &streamOutput, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  // The captured element loses its system meaning, kind 0 in place of 4, and gets a name made from
  // the prefix. A new element then carries the routed layer.
  EXPECT_NE(out.find("!\"P_SO_LAYER\", i8 5, i8 0"), std::string::npos);
  std::vector<ShaderInvocation> invocations(4);
  // The view index is left unset here, and the expected value n counts it as 0.
  for (std::uint32_t n = 0; n < 4; ++n) invocations[n].inputs[{1, 0, 0}] = n;
  run(out, invocations, 3, 1);
  for (std::uint32_t n = 0; n < 4; ++n) {
    EXPECT_EQ(invocations[n].outputs.at({1, 0, 0}), n) << "the captured value is the application's";
    // With offset 1 and three layers, n of 0 to 3 gives 1, 2, 0 and 0: the sums 3 and 4 are not
    // below the bound.
    EXPECT_EQ(invocations[n].outputs.at({2, 0, 0}), routed(n, 1, 3)) << "the new layer is routed";
  }
}

TEST(ViewRouting, DeclinesWhatItCannotRouteAndSaysWhy) {
  const ViewInstanceLocationWire location{0, 0};
  std::string out;
  // With this stream value the text comes back unchanged and unparsed: "anything" is no module and
  // 9 lies outside the two read bits, yet the call succeeds. The check for it therefore has to
  // stay ahead of the others.
  EXPECT_TRUE(
      projectViewRoutingModule("anything", ShaderStage::Vertex, location, 0xFFFFFFFFu, 9, "", nullptr, out));
  EXPECT_EQ(out, "anything");
  const struct {
    const char* name;
    std::string module;
    ShaderStage stage;
    std::uint32_t stream, reads;
    const char* reason;  // what the pass's own reason names
  } cases[] = {
      {"hull stage", std::string(test::kViewShader), ShaderStage::Hull, 0, 0, "feeds the rasterizer"},
      {"pixel stage", std::string(test::kViewShader), ShaderStage::Pixel, 0, 0, "feeds the rasterizer"},
      {"stream 4", std::string(test::kViewShader), ShaderStage::Vertex, 4, 0, "stream is not 0 to 3"},
      {"pixel reads without a prefix", std::string(test::kViewShader), ShaderStage::Vertex, 0, 1,
       "prefix is empty"},
      {"no validator version", replaced(test::kViewShader, "!dx.valver = !{!0}\n", ""), ShaderStage::Vertex,
       0, 0, "no validator version"},
      {"two layers",
       replaced(test::kViewShader, "!\"SV_Position\", i8 9, i8 3", "!\"SV_Position\", i8 9, i8 4"),
       ShaderStage::Vertex, 0, 0, "two indices of one kind"},
      {"a row count past the signature",
       replaced(test::kViewShader, "i8 4, i32 1, i8 4, i32 0", "i8 4, i32 -2, i8 4, i32 0"),
       ShaderStage::Vertex, 0, 0, "leaves the rows"},
  };
  for (const auto& c : cases) {
    out = "stale";
    takeDeclineReason();
    // The prefix is empty in each case, which matters only where `reads` is not 0, as that is when
    // exports need names.
    EXPECT_FALSE(projectViewRoutingModule(c.module, c.stage, location, c.stream, c.reads, "", nullptr, out))
        << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    // The reason is kept in a variable because taking it again for the failure message could not
    // be relied on to give the same text.
    const std::string reason = takeDeclineReason();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

TEST(ViewLinkage, TurnsIndicesIntoOrdinaryElementsAndRefreshesTheFlag) {
  // The starting value 7 is neither result expected below, so a 1 or a 0 must have been written by
  // the pass.
  std::uint32_t found = 7;
  std::string out;
  ASSERT_TRUE(projectViewLinkageModule(test::kViewShader, 2, "LINK", out, &found, nullptr));
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  EXPECT_EQ(found, 1u);
  // Name and kind change while row 1 and column 0 stay, so the element keeps its place in the
  // packed signature.
  EXPECT_NE(out.find("!\"LINK_LAYER\", i8 5, i8 0, !6, i8 1, i32 1, i8 1, i32 1, i8 0, null}"),
            std::string::npos);
  EXPECT_NE(out.find("!13 = !{i32 0, i64 2097152}"), std::string::npos) << "no index left to write";

  // Nothing to turn: true with no text; bad masks and prefixes fail.
  EXPECT_TRUE(projectViewLinkageModule(test::kViewShader, 1, "LINK", out, &found, nullptr));
  // Success with empty text means that the module can be used as it is. A caller has to test the
  // return value, since a refusal leaves the text empty too.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(found, 0u);
  // The mask has two bits, 1 for the viewport and 2 for the layer: 0 selects nothing and 4 lies
  // outside them.
  for (std::uint32_t mask : {0u, 4u})
    EXPECT_FALSE(projectViewLinkageModule(test::kViewShader, mask, "LINK", out, nullptr, nullptr));
  EXPECT_FALSE(projectViewLinkageModule(test::kViewShader, 2, "", out, nullptr, nullptr));
}

TEST(ViewLinkage, RenumbersOutputsAndTheirStoresToANeighboursOrder) {
  // The layer's row (17: row 1, x) first, then the position's (15).
  const std::vector<std::uint32_t> order{17, 15};
  std::string out;
  // Each entry of the order is 16 times the row plus the column mask: 17 is row 1 with x, and 15
  // is row 0 with all four columns.
  ASSERT_TRUE(projectViewLinkageModule(test::kViewShader, 2, "LINK", out, nullptr, &order));
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  // The second operand is the element's number. The position moves from 0 to 1 and the layer from
  // 1 to 0, and the stores must change with the signature or each value would land in the other
  // element.
  EXPECT_NE(out.find("storeOutput.f32(i32 5, i32 1, i32 0, i8 3, float %x)"), std::string::npos);
  EXPECT_NE(out.find("storeOutput.i32(i32 5, i32 0, i32 0, i8 0, i32 %w)"), std::string::npos);
  for (const auto& bad : {std::vector<std::uint32_t>{17}, std::vector<std::uint32_t>{17, 31},
                          std::vector<std::uint32_t>{17, 17}, std::vector<std::uint32_t>{}}) {
    // The order must name each element exactly once. These are one entry short, one that matches
    // no element (31 is row 1 with four columns), one repeated, and an empty one.
    EXPECT_FALSE(projectViewLinkageModule(test::kViewShader, 2, "LINK", out, nullptr, &bad));
    EXPECT_TRUE(out.empty());
  }
}

// The flag bit is 512. In the geometry case 528 is 512 + 16 and becomes 16, which shows that the
// other bits are kept while this one is worked out anew.
TEST(ViewArrayIndexFlag, FollowsTheStageAndTheValidator) {
  // A hull shader reading a viewport index counts from validator 1.4 on; a
  // vertex shader without properties that writes one gets them.
  const struct {
    const char* kind;
    const char* validator;
    const char* properties;
    bool inputHasIndex, outputHasIndex;
    const char* expected;  // the properties after, "" when none are written
  } cases[] = {
      {"hs", "i32 1, i32 3", "!{i32 0, i64 512}", true, false, "!{i32 0, i64 0}"},
      {"hs", "i32 1, i32 4", "!{i32 0, i64 0}", true, false, "!{i32 0, i64 512}"},
      {"gs", "i32 1, i32 6", "!{i32 0, i64 528}", false, true, "!{i32 0, i64 16}"},
      {"vs", "i32 1, i32 6", "null", false, true, "!{i32 0, i64 512}"},
      {"vs", "i32 1, i32 6", "null", false, false, ""},
      {"ps", "i32 1, i32 6", "!{i32 0, i64 512}", true, false, "!{i32 0, i64 0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.validator);
    // Kind 5 marks a viewport index and 0 an ordinary element; nothing else differs between the
    // two.
    auto element = [](bool index) {
      return std::string("!{i32 0, !\"E\", i8 5, i8 ") + (index ? "5" : "0") +
             ", null, i8 1, i32 1, i8 1, i32 0, i8 0, null}";
    };
    // Only the nodes the refresh looks up are written: !3 and !4 are the input and output lists,
    // each with a single element.
    std::string text = std::string("!dx.valver = !{!1}\n!dx.shaderModel = !{!2}\n!1 = !{") + c.validator +
                       "}\n!2 = !{!\"" + c.kind +
                       "\", i32 6, i32 0}\n!3 = !{!5}\n!4 = !{!6}\n!5 = " + element(c.inputHasIndex) +
                       "\n!6 = " + element(c.outputHasIndex) + "\n";
    const bool hasProperties = std::string_view(c.properties) != "null";
    if (hasProperties) text += std::string("!7 = ") + c.properties + "\n";
    ModuleText model(text);
    std::vector<std::string> entry{"void ()* @main", "!\"main\"", "!8", "null",
                                   hasProperties ? "!7" : "null"};
    ModuleEdits edits(model);
    // The entry tuple and the signature lists are passed directly, so !8 and !9 are names without
    // a definition in the text. `entry` is updated in place when a properties node has to be
    // created.
    ASSERT_TRUE(refreshViewArrayIndexFlag(edits, MetadataIndex(model), "!9", entry, {"!3", "!4", "null"}));
    std::vector<std::string> properties;
    if (*c.expected == 0) {
      EXPECT_EQ(entry[kEntryProperties], "null");
      continue;
    }
    // The edits are not committed, so the node is looked up through them and not in the model.
    ASSERT_TRUE(edits.get(entry[kEntryProperties], properties));
    EXPECT_EQ(renderTuple(properties), c.expected);
  }
}

}  // namespace
}  // namespace orq::ddi
