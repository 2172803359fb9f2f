// The replay vertex shader of a stream-output capture, through the stand-in
// compiler: it compiles, its outputs come back as the captured shader's, and
// its input layout lays the captured values out as the declaration wrote
// them; shaders and declarations it cannot replay are refused.
#include "driver/shader/shader-replay-vertex.h"
#include "driver/shader/shader-stream-capture.h"
#include "oracle/test-corpus.h"
#include "tests/shader/shader-test-support.h"
#include "variant-fixtures.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace orq::ddi {
namespace {

using test::Element;
using test::outputsOf;
using Bytes = std::vector<std::uint8_t>;

// A failed read is only an EXPECT, so the caller still gets whatever the call left in the vector;
// expectReplay therefore asserts the sizes before it indexes.
std::vector<SignatureField> fields(const Bytes& container, std::uint32_t part, bool fold = true) {
  std::vector<SignatureField> out;
  EXPECT_TRUE(signature(container, part, out, false, false, fold, true));
  return out;
}

/// The declaration a capture of every output writes.
StreamOutputWire captureOf(const Bytes& captured) {
  // Value-initialised, so a field the capture does not write reads as zero.
  StreamOutputWire wire{};
  EXPECT_TRUE(shaderConservativeCaptureWire(captured, wire, false));
  return wire;
}

// Holds the one check that the hand-built tests and the corpus test share, so a new replay rule
// belongs here rather than in a single test.
class ReplayVertexTest : public test::CompilerFixture {
 protected:
  /// Replays `captured` and checks what holds for every replay: the outputs
  /// are the captured ones under their names and indices, each input is its
  /// own "ORQ_REPLAY" register read from x, and the values lie back to back
  /// in declaration order.
  void expectReplay(const Bytes& captured, const StreamOutputWire& declaration, Bytes& shader,
                    RasterReplayWire& replay) {
    // The ASSERT macros return from the enclosing function without a value, so this helper must
    // stay void and hands its results back through the reference parameters.
    ASSERT_TRUE(shaderConservativeReplayVertex(captured, declaration, shader, replay));
    const auto outputs = fields(captured, kFourCCOsg1);
    const auto written = fields(shader, kFourCCOsg1);
    const auto inputs = fields(shader, kFourCCIsg1, false);
    ASSERT_EQ(written.size(), outputs.size());
    ASSERT_EQ(inputs.size(), outputs.size());
    ASSERT_EQ(replay.elementCount, outputs.size());
    // The replay call leaves the shader handle and the stride at zero. The packed size is checked
    // separately, against the declaration's stride at the end.
    EXPECT_EQ(replay.vertexShader, 0u);
    EXPECT_EQ(replay.stride, 0u);
    // Running byte position of the next value. Captured masks 0xF, 0x3 and 0x4 must give offsets
    // 0, 16 and 24 and finish at 28.
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      SCOPED_TRACE(outputs[i].semanticName + std::to_string(outputs[i].semanticIndex));
      // Matched by name and index, not by position, so this check holds even if the compiled
      // shader lists its outputs in another order.
      const auto same = std::find_if(written.begin(), written.end(), [&](const SignatureField& f) {
        return f.semanticName == outputs[i].semanticName && f.semanticIndex == outputs[i].semanticIndex;
      });
      // Stops here when the output is missing, because the iterator is dereferenced below.
      ASSERT_NE(same, written.end());
      EXPECT_EQ(same->systemValue, outputs[i].systemValue);
      EXPECT_EQ(same->componentType, outputs[i].componentType);
      // Only the number of components has to agree, not the mask bits: a value captured in z alone
      // (0x4) may be written to x (0x1) by the replay shader.
      EXPECT_EQ(std::popcount(same->mask), std::popcount(outputs[i].mask));

      const RasterReplayElementWire& element = replay.elements[i];
      // The register number is the link between an input-layout element and the shader input it
      // feeds, so the input is looked up by it.
      const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const SignatureField& f) {
        return f.registerIndex == element.inputRegister;
      });
      ASSERT_NE(input, inputs.end());
      EXPECT_EQ(input->semanticName, "ORQ_REPLAY");
      // The semantic index is the output's position in the captured signature, which keeps the
      // inputs distinct although they all share one name.
      EXPECT_EQ(input->semanticIndex, i);
      // Inputs start at x whatever the captured mask was: two components give (1 << 2) - 1 = 0x3,
      // and a captured 0x4 gives 0x1.
      EXPECT_EQ(input->mask, (1u << std::popcount(outputs[i].mask)) - 1);
      EXPECT_EQ(element.offset, offset);
      // The OR is zero only when each of the three reserved fields is zero.
      EXPECT_EQ(element.reserved0 | element.reserved1 | element.reserved2, 0u);
      offset += 4 * std::popcount(outputs[i].mask);
    }
    // The values must fill the captured vertex exactly, with no bytes left over at its end.
    EXPECT_EQ(offset, declaration.strides[0]);
  }
};

TEST_F(ReplayVertexTest, PositionAndTextureCoordinate) {
  // TEXCOORD and COLOR share register 1, in xy and z, so this also covers two outputs packed into
  // one register that must become two separate elements.
  const Bytes captured = outputsOf({{.systemValue = 1, .name = "SV_Position"},
                                    {.semanticIndex = 1, .name = "TEXCOORD", .registerIndex = 1, .mask = 0x3},
                                    {.componentType = 1, .name = "COLOR", .registerIndex = 1, .mask = 0x4}});
  const StreamOutputWire declaration = captureOf(captured);
  // Four, two and one components of 4 bytes each: 16 + 8 + 4 = 28.
  ASSERT_EQ(declaration.strides[0], 28u);
  Bytes shader;
  RasterReplayWire replay;
  expectReplay(captured, declaration, shader, replay);
  EXPECT_EQ(replay.elements[0].format, 2u);   // R32G32B32A32_FLOAT
  EXPECT_EQ(replay.elements[1].format, 16u);  // R32G32_FLOAT
  EXPECT_EQ(replay.elements[2].format, 42u);  // R32_UINT
  const auto written = fields(shader, kFourCCOsg1);
  // The position keeps its implicit index, the colour spells index 0.
  EXPECT_EQ(written[0].semanticName, "SV_Position");
  EXPECT_EQ(written[0].systemValue, kSystemValuePosition);
  EXPECT_EQ(written[2].semanticName, "COLOR");
  EXPECT_EQ(written[2].semanticIndex, 0u);
}

TEST_F(ReplayVertexTest, FormatsFollowTypeAndComponentCount) {
  std::vector<Element> elements;
  // Builds one output for each pairing of three component types with one to four components, each
  // in its own register. The running size serves as semantic index, since the elements share the
  // default name.
  for (std::uint32_t type = 1; type <= 3; ++type)
    for (std::uint32_t count = 1; count <= 4; ++count)
      elements.push_back({.semanticIndex = std::uint32_t(elements.size()),
                          .componentType = type,
                          .registerIndex = std::uint32_t(elements.size()),
                          .mask = std::uint8_t((1u << count) - 1)});
  const Bytes captured = outputsOf(elements);
  Bytes shader;
  RasterReplayWire replay;
  expectReplay(captured, captureOf(captured), shader, replay);
  // DXGI format numbers in the order built above: a row of four for UINT, then SINT, then FLOAT.
  // Index 6 is type 2 with three components, so 8, R32G32B32_SINT.
  const std::uint32_t formats[] = {42, 17, 7, 3, 43, 18, 8, 4, 41, 16, 6, 2};
  for (std::size_t i = 0; i < std::size(formats); ++i) EXPECT_EQ(replay.elements[i].format, formats[i]) << i;
}

TEST_F(ReplayVertexTest, OutputsAndDeclarationsItCannotReplayAreRefused) {
  const std::vector<Element> good = {{.systemValue = 1, .name = "SV_Position"},
                                     {.name = "TEXCOORD", .registerIndex = 1, .mask = 0x3}};
  // Swaps the second output of a copy and keeps the position. Replacements that stay in register 1
  // with mask 0x3 still match the unedited declaration, so the refusal must come from the output
  // itself.
  auto with = [&](Element e) {
    auto elements = good;
    elements[1] = e;
    return outputsOf(elements);
  };
  const Bytes plain = outputsOf(good);
  const StreamOutputWire declaration = captureOf(plain);
  // Edits a fresh copy each time, so no case sees another's change. The primitive id case uses it
  // to shrink the entry to one component and the stride to 16 + 4 = 20, which keeps the
  // declaration consistent with its output.
  auto changed = [&](auto edit) {
    StreamOutputWire wire = declaration;
    edit(wire);
    return wire;
  };
  // One component in each of 32 registers, hence the stride of 32 * 4 = 128. The count claims 32
  // entries while the loop fills the 31 that exist.
  std::vector<Element> many(32);
  for (std::uint32_t i = 0; i < 32; ++i) many[i] = {.semanticIndex = i, .registerIndex = i, .mask = 0x1};
  StreamOutputWire manyEntries{};
  manyEntries.entryCount = 32;
  manyEntries.strideCount = 1;
  manyEntries.strides[0] = 128;
  for (std::uint32_t i = 0; i < 31; ++i) manyEntries.entries[i] = {0, 0, i, 0x1};

  struct Case {
    const char* what;
    Bytes captured;
    StreamOutputWire declaration;
  };
  const Case cases[] = {
      {"name starts with a digit", with({.name = "1TEXCOORD", .registerIndex = 1, .mask = 0x3}), declaration},
      {"name HLSL cannot carry", with({.name = "TEX.COORD", .registerIndex = 1, .mask = 0x3}), declaration},
      {"minimum precision", with({.minPrecision = 1, .registerIndex = 1, .mask = 0x3}), declaration},
      {"native 16-bit", with({.componentType = 6, .registerIndex = 1, .mask = 0x3}), declaration},
      {"primitive id",
       with(
           {.systemValue = 7, .componentType = 1, .name = "SV_PrimitiveID", .registerIndex = 1, .mask = 0x1}),
       changed([](StreamOutputWire& w) { w.entries[1].componentMask = 0x1, w.strides[0] = 20; })},
      {"unreadable outputs", with({.stream = 1}), declaration},
      {"one entry short", plain, changed([](StreamOutputWire& w) { w.entryCount = 1; })},
      {"two buffers", plain, changed([](StreamOutputWire& w) { w.strideCount = 2; })},
      {"entry 0 captures part of output 0", plain,
       changed([](StreamOutputWire& w) { w.entries[0].componentMask = 0x7; })},
      {"entry into buffer 1", plain, changed([](StreamOutputWire& w) { w.entries[1].outputSlot = 1; })},
      {"entry on stream 1", plain, changed([](StreamOutputWire& w) { w.entries[1].stream = 1; })},
      {"entry of another register", plain,
       changed([](StreamOutputWire& w) { w.entries[1].registerIndex = 2; })},
      {"extra bytes per vertex", plain, changed([](StreamOutputWire& w) { w.strides[0] += 4; })},
      {"stride short", plain, changed([](StreamOutputWire& w) { w.strides[0] -= 4; })},
      // More outputs than a declaration holds entries: nothing past the
      // record's 31 entries is read.
      {"32 outputs", outputsOf(many), manyEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts non-empty, so the check below proves that a refusal clears the shader.
    Bytes shader{1, 2, 3};
    RasterReplayWire replay;
    // Non-zero filler, so the call is not handed a conveniently zeroed record.
    std::memset(&replay, 0xA5, sizeof replay);
    EXPECT_FALSE(shaderConservativeReplayVertex(c.captured, c.declaration, shader, replay));
    EXPECT_TRUE(shader.empty());
  }

  // A compiler that refuses the text.
  fault("Compiler3.Compile", ORQ_DXC_FAULT_STATUS, std::int32_t(0x80004005));
  // This name appears in no other test here, so the request differs from those compiled earlier.
  // Outputs and declaration agree, which leaves the compiler's failure as the reason for refusal.
  const Bytes unseen =
      outputsOf({{.systemValue = 1, .name = "SV_Position"}, {.name = "ORQ_UNSEEN", .registerIndex = 1}});
  Bytes shader;
  RasterReplayWire replay;
  EXPECT_FALSE(shaderConservativeReplayVertex(unseen, captureOf(unseen), shader, replay));
  EXPECT_TRUE(shader.empty());
}

/// The DXIL shader kind of a container, read by the oracle.
std::optional<std::uint32_t> shaderKindOf(const Bytes& container) {
  const auto program = oracle::containerPart(container, oracle::kDxilPart);
  // Without a DXIL part, or with one too short for its version word, there is no kind and the
  // corpus test skips the container.
  if (!program || program->size() < 4) return std::nullopt;
  std::uint32_t version;
  std::memcpy(&version, program->data(), 4);
  // The upper 16 bits hold the shader kind and the low bits the shader model: 0x00010060 is kind
  // 1, a vertex shader of model 6.0.
  return version >> 16;
}

TEST_F(ReplayVertexTest, CorpusStagesReplayTheirOwnOutputs) {
  const auto files = oracle::testCorpus(oracle::Corpus::Containers);
  // With no corpus present the test passes without checking anything, and the count at the end is
  // not reached.
  if (files.empty()) return;
  std::size_t replayed = 0;
  for (const auto& path : files) {
    const Bytes captured = oracle::readBytes(path);
    const auto kind = shaderKindOf(captured);
    // Vertex, geometry and domain shaders feed stream output.
    if (!kind || (*kind != 1 && *kind != 2 && *kind != 4)) continue;
    std::vector<SignatureField> outputs;
    // Called directly rather than through fields(), because a corpus file whose outputs cannot be
    // read is skipped here, not reported as a failure.
    if (!signature(captured, kFourCCOsg1, outputs, false, false, true, false)) continue;
    StreamOutputWire declaration{};
    if (!shaderConservativeCaptureWire(captured, declaration, false)) continue;
    // glslang's front end, which stands in for the compiler here, takes
    // distance semantics with indices 0 and 1 only.
    if (std::any_of(outputs.begin(), outputs.end(), [](const SignatureField& f) {
          bool const distance =
              f.systemValue == kSystemValueClipDistance || f.systemValue == kSystemValueCullDistance;
          return distance && f.semanticIndex > 1;
        }))
      continue;
    SCOPED_TRACE(path.filename().string());
    // Mirrors the output kinds refused in the test above: minimum precision, native 16-bit and
    // primitive id. A single such output rules out the whole stage.
    const bool plain = std::all_of(outputs.begin(), outputs.end(), [](const SignatureField& f) {
      return f.minPrecision == 0 && !f.nativeLowPrecision && f.systemValue != kSystemValuePrimitiveId;
    });
    Bytes shader;
    RasterReplayWire replay;
    if (!plain) {
      // These stages are not merely skipped: the refusal itself is expected, though they do not
      // count as replayed.
      EXPECT_FALSE(shaderConservativeReplayVertex(captured, declaration, shader, replay));
      continue;
    }
    expectReplay(captured, declaration, shader, replay);
    ++replayed;
  }
  // Guards against the filters above dropping every file, which would otherwise let the test pass
  // with nothing replayed.
  EXPECT_GT(replayed, 0u);
  std::cout << replayed << " corpus stages replayed\n";
}

}  // namespace
}  // namespace orq::ddi
