// The shader interpreter on real shaders whose results a test can predict:
// a compute shader that writes its thread ids, a pixel shader that sums into
// a buffer with atomics, pixel shaders that return a constant or their
// interpolated input, and a wave prefix sum over the lane model.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"

namespace orq::oracle {
namespace {

// A container of the corpus as module text; empty (the test reported as
// skipped or failed) when the corpus is missing.
std::string corpusShader(const std::string& name) {
  if (testCorpus(Corpus::Containers).empty()) return {};
  return containerModuleText(corpusDirectory(Corpus::Containers) / (name + ".dxil"));
}

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values, size_t count = 0) {
  std::vector<std::uint8_t> bytes(std::max(values.size(), count) * 4, 0);
  size_t at = 0;
  for (std::uint32_t value : values) std::memcpy(bytes.data() + 4 * at++, &value, 4);
  return bytes;
}

std::uint32_t word(const std::vector<std::uint8_t>& bytes, size_t index) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + index * 4, 4);
  return value;
}

void setWord(std::vector<std::uint8_t>& bytes, size_t index, std::uint32_t value) {
  std::memcpy(bytes.data() + index * 4, &value, 4);
}

ShaderBinding uav(std::uint32_t reg, std::vector<std::uint8_t>& bytes) {
  return {ShaderResourceClass::uav, 0, reg, &bytes, 0};
}

TEST(ShaderInterpreter, ComputeShaderWritesItsThreadIds) {
  // u2[i] = i, u3[i] = 2i and 2i + 1, u4[i] = 3i to 3i + 2, u5[i] = 4i to
  // 4i + 3 (byte-address buffers), for 64 threads a group.
  std::string shader = corpusShader(
      "oob_behavior_vectorized_byte_address_32bit_write__oob_behavior_vectorized_byte_address_32bit_write_"
      "code_"
      "dxil");
  if (shader.empty()) return;
  ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(shader), "");
  EXPECT_EQ(interpreter.groupSize(), (std::array<std::uint32_t, 3>{64, 1, 1}));
  // 100 threads' worth of memory for 128 threads: the rest is dropped.
  constexpr size_t kThreads = 100;
  std::vector<std::vector<std::uint8_t>> buffers;
  for (size_t width = 1; width <= 4; ++width) buffers.push_back(words({}, kThreads * width));
  for (std::uint32_t k = 0; k < 4; ++k) interpreter.bind(uav(2 + k, buffers[k]));
  ASSERT_EQ(interpreter.dispatch(2, 1, 1), "");
  for (size_t width = 1; width <= 4; ++width)
    for (size_t i = 0; i < kThreads * width; ++i) ASSERT_EQ(word(buffers[width - 1], i), i) << width;
}

TEST(ShaderInterpreter, AtomicsFromConcurrentInvocationsSum) {
  std::string shader = corpusShader("d3d12_shaders__ps_atomics_code_dxil");
  if (shader.empty()) return;
  ShaderInterpreter interpreter(8);
  ASSERT_EQ(interpreter.load(shader), "");
  // The constant buffer's first row holds x and y, the second z.
  const std::uint32_t x = 5, y = 7, z = static_cast<std::uint32_t>(-3);
  std::vector<std::uint8_t> constants = words({x, y, 0, 0, z, 0, 0, 0});
  std::vector<std::uint8_t> target = words({0xFF, y, 100, 0x10, 0, 0, 0, 100, 6});
  interpreter.bind({ShaderResourceClass::cbuffer, 0, 0, &constants, 0});
  interpreter.bind(uav(0, target));
  std::vector<ShaderInvocation> invocations(64);
  ASSERT_EQ(interpreter.run(invocations), "");
  EXPECT_EQ(word(target, 0), 0xFFu & x);      // and
  EXPECT_EQ(word(target, 1), x);              // compare-exchange: the first swaps, the others see x
  EXPECT_EQ(word(target, 2), 100u + 64 * x);  // add: every invocation's
  EXPECT_EQ(word(target, 3), 0x10u | x);      // or
  EXPECT_EQ(word(target, 4), 0u);             // signed max with -3
  EXPECT_EQ(word(target, 5), z);              // signed min with -3
  EXPECT_EQ(word(target, 6), x);              // unsigned max
  EXPECT_EQ(word(target, 7), x);              // unsigned min with 100
  EXPECT_EQ(word(target, 8), 6u);             // xor 64 times: back where it was
}

TEST(ShaderInterpreter, PixelShadersReturnAConstantOrTheirInput) {
  std::string constant = corpusShader("ps_render_a8__ps_render_a8_code_dxil");
  std::string color = corpusShader("ps_color__ps_color_code_dxil");
  if (constant.empty() || color.empty()) return;
  ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(constant), "");
  std::vector<ShaderInvocation> invocations(6);
  ASSERT_EQ(interpreter.run(invocations), "");
  const float expected[] = {0.0f, 0.25f, 0.5f, 1.0f};
  for (const ShaderInvocation& invocation : invocations)
    for (std::uint32_t c = 0; c < 4; ++c)
      EXPECT_EQ(invocation.outputs.at({0, 0, c}), std::bit_cast<std::uint32_t>(expected[c]));

  ASSERT_EQ(interpreter.load(color), "");
  for (size_t n = 0; n < invocations.size(); ++n)
    for (std::uint32_t c = 0; c < 4; ++c)
      invocations[n].inputs[{0, 0, c}] = std::bit_cast<std::uint32_t>(float(n) + c / 4.0f);
  ASSERT_EQ(interpreter.run(invocations), "");
  for (const ShaderInvocation& invocation : invocations) {
    EXPECT_EQ(invocation.outputs, invocation.inputs);
    EXPECT_FALSE(invocation.discarded);
  }
}

TEST(ShaderInterpreter, WavePrefixSumFollowsTheLaneModel) {
  // out[i] = the sum of in[] over the lanes of i's wave below it, and
  // out[128 + i] = the lane count, for 128 threads a group.
  std::string shader = corpusShader("cs_wave_size_range_32__cs_wave_size_range_32_code_dxil");
  if (shader.empty()) return;
  for (std::uint32_t lanes : {4u, 32u}) {
    SCOPED_TRACE(lanes);
    ShaderInterpreter interpreter(lanes);
    ASSERT_EQ(interpreter.load(shader), "");
    std::vector<std::uint8_t> in = words({}, 128), out = words({}, 256);
    for (std::uint32_t i = 0; i < 128; ++i) setWord(in, i, i * 3 + 1);
    interpreter.bind({ShaderResourceClass::srv, 0, 0, &in, 0});
    interpreter.bind(uav(0, out));
    ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
    for (std::uint32_t i = 0; i < 128; ++i) {
      std::uint32_t sum = 0;
      for (std::uint32_t j = i - i % lanes; j < i; ++j) sum += word(in, j);
      ASSERT_EQ(word(out, i), sum) << i;
      ASSERT_EQ(word(out, 128 + i), lanes) << i;
    }
  }
}

// Lanes 4q to 4q + 3 are a quad (top left, top right, bottom left, bottom
// right): coarse derivatives take the quad's first lane, fine ones the
// calling lane's row or column.
TEST(ShaderInterpreter, DerivativesDifferenceTheLanesOfAQuad) {
  constexpr const char* kShader = R"(define void @main() {
  %v = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)
  %cx = call float @dx.op.unary.f32(i32 83, float %v)
  %cy = call float @dx.op.unary.f32(i32 84, float %v)
  %fx = call float @dx.op.unary.f32(i32 85, float %v)
  %fy = call float @dx.op.unary.f32(i32 86, float %v)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %cx)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %cy)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %fx)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %fy)
  ret void
}
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare float @dx.op.unary.f32(i32, float)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)
!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"ps", i32 6, i32 0}
!1 = !{void ()* @main, !"main", null, null, null}
)";
  ShaderInterpreter interpreter(4);
  ASSERT_EQ(interpreter.load(kShader), "");
  const float values[] = {1.0f, 3.0f, 10.0f, 17.0f};  // a quad
  std::vector<ShaderInvocation> invocations(4);
  for (size_t n = 0; n < 4; ++n) invocations[n].inputs[{0, 0, 0}] = std::bit_cast<std::uint32_t>(values[n]);
  ASSERT_EQ(interpreter.run(invocations), "");
  const float expected[4][4] = {{2, 9, 2, 9}, {2, 9, 2, 14}, {2, 9, 7, 9}, {2, 9, 7, 14}};
  for (size_t n = 0; n < 4; ++n)
    for (std::uint32_t c = 0; c < 4; ++c)
      EXPECT_EQ(std::bit_cast<float>(invocations[n].outputs.at({0, 0, c})), expected[n][c]) << n << " " << c;
  // A lone lane has no partner: its derivatives are 0.
  ShaderInterpreter lone(1);
  ASSERT_EQ(lone.load(kShader), "");
  std::vector<ShaderInvocation> one(1);
  one[0].inputs[{0, 0, 0}] = std::bit_cast<std::uint32_t>(5.0f);
  ASSERT_EQ(lone.run(one), "");
  for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(one[0].outputs.at({0, 0, c}), 0u);
}

// The sampler's level of detail on texel-space derivatives a (along x) and
// b (along y): log2 of the ellipse's major axis, of the longer derivative
// when they are parallel, and its special values.
TEST(ShaderInterpreter, LevelOfDetailFollowsTheFootprint) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::array<std::uint32_t, 3> extent;
    std::uint32_t coordinates;
    std::array<float, 2> dx, dy;
    float lod;
  };
  const Case cases[] = {
      {{256, 128, 1}, 2, {1.0f / 256, 0}, {0, 1.0f / 128}, 0.0f},  // a texel a step
      {{256, 128, 1}, 2, {2.0f / 256, 0}, {0, 2.0f / 128}, 1.0f},  // two texels a step
      {{256, 128, 1}, 2, {1.0f / 256, 0}, {0, 0.5f / 128}, 0.0f},  // the major axis decides
      {{64, 64, 1}, 2, {3.0f / 64, 4.0f / 64}, {-4.0f / 64, 3.0f / 64}, std::log2(5.0f)},  // rotated
      {{64, 64, 1}, 2, {8.0f / 64, 0}, {8.0f / 64, 0}, 3.0f},  // parallel: the longer one
      {{64, 1, 1}, 1, {4.0f / 64, 99}, {0, 99}, 2.0f},         // one coordinate
      {{64, 64, 1}, 2, {0, 0}, {0, 0}, -inf},                  // no footprint
      {{0, 64, 1}, 2, {1, 1}, {1, 1}, 0.0f},                   // no texels
      {{64, 0, 1}, 2, {nan, 0}, {0, 0}, 0.0f},                 // no texels, whatever the derivatives
      {{64, 64, 1}, 2, {inf, 0}, {0, 0}, inf},
      {{64, 64, 1}, 2, {nan, 0}, {0, 1}, nan},
  };
  for (const Case& c : cases) {
    const float lod = levelOfDetail(c.extent, c.coordinates, c.dx.data(), c.dy.data());
    if (std::isnan(c.lod)) {
      EXPECT_TRUE(std::isnan(lod));
    } else {
      EXPECT_FLOAT_EQ(lod, c.lod) << c.dx[0] << " " << c.dy[1];
    }
  }
}

// Per-sample execution: the sample index from its slot, and an input
// evaluated at snapped offsets (their low four bits, signed) and at a
// sample's position, moved by the gradient the invocation gives, or not at
// all without one.
TEST(ShaderInterpreter, SampleIndexAndEvaluationAtOffsets) {
  constexpr std::string_view kShader = R"(define void @main() {
  %s = call i32 @dx.op.sampleIndex.i32(i32 90)
  call void @dx.op.storeOutput.i32(i32 5, i32 0, i32 0, i8 0, i32 %s)
  %a = call float @dx.op.evalSnapped.f32(i32 87, i32 0, i32 1, i8 2, i32 3, i32 -5)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float %a)
  %b = call float @dx.op.evalSnapped.f32(i32 87, i32 0, i32 1, i8 2, i32 25, i32 8)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 1, float %b)
  %c = call float @dx.op.evalSampleIndex.f32(i32 88, i32 0, i32 1, i8 2, i32 %s)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 2, float %c)
  ret void
}
declare i32 @dx.op.sampleIndex.i32(i32)
declare float @dx.op.evalSnapped.f32(i32, i32, i32, i8, i32, i32)
declare float @dx.op.evalSampleIndex.f32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)
!dx.entryPoints = !{!0}
!0 = !{void ()* @main, !"main", null, null, null}
)";
  ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(kShader), "");
  const SignatureSlot input{0, 1, 2};
  auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  std::vector<ShaderInvocation> invocations(2);
  for (ShaderInvocation& invocation : invocations) {
    invocation.inputs[kSampleIndexSlot] = 3;
    invocation.inputs[input] = bits(-0.0f);
    invocation.inputs[{kSamplePositionElement, 3, 0}] = bits(-0.375f);
    invocation.inputs[{kSamplePositionElement, 3, 1}] = bits(0.25f);
  }
  invocations[1].inputs[input] = bits(2.0f);
  invocations[1].inputs[gradientSlot(input, 0)] = bits(0.5f);
  invocations[1].inputs[gradientSlot(input, 1)] = bits(-4.0f);
  ASSERT_EQ(interpreter.run(invocations), "");
  EXPECT_EQ(invocations[0].outputs.at({0, 0, 0}), 3u);
  for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(invocations[0].outputs.at({1, 0, c}), bits(-0.0f)) << c;
  // 3/16 and -5/16 of a pixel; 25 and 8 snap to 9 - 16 = -7 and -8.
  EXPECT_EQ(invocations[1].outputs.at({1, 0, 0}), bits(2.0f + 0.5f * 0.1875f + -4.0f * -0.3125f));
  EXPECT_EQ(invocations[1].outputs.at({1, 0, 1}), bits(2.0f + 0.5f * -0.4375f + -4.0f * -0.5f));
  EXPECT_EQ(invocations[1].outputs.at({1, 0, 2}), bits(2.0f + 0.5f * -0.375f + -4.0f * 0.25f));
}

TEST(ShaderInterpreter, SaysWhatItCannotRun) {
  ShaderInterpreter interpreter;
  EXPECT_EQ(interpreter.dispatch(1, 1, 1), "no shader is loaded");
  EXPECT_NE(interpreter.load("define void @main() {\n  ret void\n}\n"), "");  // no entry metadata
  constexpr std::string_view kUnmodelled = R"(define void @main() {
  %x = call float @dx.op.unary.f32(i32 17, float 1.0)
  %y = call float @dx.op.quadReadLaneAt.f32(i32 122, float %x, i32 0)
  ret void
}
declare float @dx.op.unary.f32(i32, float)
declare float @dx.op.quadReadLaneAt.f32(i32, float, i32)
!dx.entryPoints = !{!0}
!0 = !{void ()* @main, !"main", null, null, null}
)";
  std::string why = interpreter.load(kUnmodelled);
  EXPECT_NE(why.find("dx.op.quadReadLaneAt.f32"), std::string::npos) << why;

  std::string unmodelledOpcode(kUnmodelled);
  unmodelledOpcode.erase(unmodelledOpcode.find("  %y"),
                         unmodelledOpcode.find("  ret") - unmodelledOpcode.find("  %y"));
  ASSERT_EQ(interpreter.load(unmodelledOpcode), "");
  std::vector<ShaderInvocation> invocations(1);
  EXPECT_EQ(interpreter.run(invocations), "dx.op opcode 17 is not modelled");
}

}  // namespace
}  // namespace orq::oracle
