// Forced coverage per sample and at the driver's sample pattern, run in the
// shader interpreter against C++ references: per-sample invocations share
// the emulated samples out between them, a single-sample target keeps the
// host's mask, and attributes evaluated at sample and centroid offsets are
// the planes evaluated there.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-passes.h"
#include "forced-coverage-reference.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi {
namespace {

// A pixel shader that runs per sample (it reads its sample index) and reads
// attributes of every interpolation the emulation evaluates itself: A
// linear sample, B noperspective sample, C linear centroid, D noperspective
// centroid, and E linear, read at sample 5, at a snapped offset, at its
// centroid, as it is, and at a snapped offset out of range (of which the
// low four bits count); its position is taken at the sample. It stores them
// to targets 0, 1, 3 and 4, its sample index to target 2, and its coverage
// narrowed by the constant MASK to SV_Coverage.
constexpr std::string_view kSampleShader = R"(define void @main() {
  %s = call i32 @dx.op.sampleIndex.i32(i32 90)
  %a = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 0, i32 undef)
  %b = call float @dx.op.loadInput.f32(i32 4, i32 2, i32 0, i8 0, i32 undef)
  %c = call float @dx.op.loadInput.f32(i32 4, i32 3, i32 0, i8 0, i32 undef)
  %d = call float @dx.op.loadInput.f32(i32 4, i32 4, i32 0, i8 0, i32 undef)
  %e = call float @dx.op.evalSampleIndex.f32(i32 88, i32 5, i32 0, i8 0, i32 5)
  %f = call float @dx.op.evalSnapped.f32(i32 87, i32 5, i32 0, i8 0, i32 3, i32 -6)
  %g = call float @dx.op.evalCentroid.f32(i32 89, i32 5, i32 0, i8 0)
  %h = call float @dx.op.loadInput.f32(i32 4, i32 5, i32 0, i8 0, i32 undef)
  %k = call float @dx.op.evalSnapped.f32(i32 87, i32 5, i32 0, i8 0, i32 25, i32 -9)
  %px = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)
  %py = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 undef)
  %pz = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 2, i32 undef)
  %pw = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 3, i32 undef)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %a)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %b)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %c)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %d)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float %e)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 1, float %f)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 2, float %g)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 3, float %h)
  call void @dx.op.storeOutput.f32(i32 5, i32 4, i32 0, i8 0, float %k)
  call void @dx.op.storeOutput.f32(i32 5, i32 5, i32 0, i8 0, float %px)
  call void @dx.op.storeOutput.f32(i32 5, i32 5, i32 0, i8 1, float %py)
  call void @dx.op.storeOutput.f32(i32 5, i32 5, i32 0, i8 2, float %pz)
  call void @dx.op.storeOutput.f32(i32 5, i32 5, i32 0, i8 3, float %pw)
  call void @dx.op.storeOutput.i32(i32 5, i32 2, i32 0, i8 0, i32 %s)
  %m = call i32 @dx.op.loadInput.i32(i32 4, i32 6, i32 0, i8 0, i32 undef)
  %v = call i32 @dx.op.coverage.i32(i32 91)
  %o = and i32 %v, %m
  call void @dx.op.storeOutput.i32(i32 5, i32 3, i32 0, i8 0, i32 %o)
  ret void
}

declare i32 @dx.op.sampleIndex.i32(i32) #0
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare float @dx.op.evalSampleIndex.f32(i32, i32, i32, i8, i32) #0
declare float @dx.op.evalSnapped.f32(i32, i32, i32, i8, i32, i32) #0
declare float @dx.op.evalCentroid.f32(i32, i32, i32, i8) #0
declare i32 @dx.op.coverage.i32(i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 0}
!1 = !{!"ps", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, null}
!3 = !{!4, !12, null}
!4 = !{!5, !6, !7, !8, !9, !10, !11}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !20, i8 7, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 1, !"A", i8 9, i8 0, !20, i8 6, i32 1, i8 1, i32 1, i8 0, null}
!7 = !{i32 2, !"B", i8 9, i8 0, !20, i8 7, i32 1, i8 1, i32 2, i8 0, null}
!8 = !{i32 3, !"C", i8 9, i8 0, !20, i8 3, i32 1, i8 1, i32 3, i8 0, null}
!9 = !{i32 4, !"D", i8 9, i8 0, !20, i8 5, i32 1, i8 1, i32 4, i8 0, null}
!10 = !{i32 5, !"E", i8 9, i8 0, !20, i8 2, i32 1, i8 1, i32 5, i8 0, null}
!11 = !{i32 6, !"MASK", i8 5, i8 0, !20, i8 1, i32 1, i8 1, i32 6, i8 0, null}
!12 = !{!13, !14, !15, !16, !17, !18}
!13 = !{i32 0, !"SV_Target", i8 9, i8 16, !20, i8 0, i32 1, i8 4, i32 0, i8 0, null}
!14 = !{i32 1, !"SV_Target", i8 9, i8 16, !21, i8 0, i32 1, i8 4, i32 1, i8 0, null}
!15 = !{i32 2, !"SV_Target", i8 5, i8 16, !22, i8 0, i32 1, i8 1, i32 2, i8 0, null}
!16 = !{i32 3, !"SV_Coverage", i8 5, i8 14, !20, i8 0, i32 1, i8 1, i32 -1, i8 -1, null}
!17 = !{i32 4, !"SV_Target", i8 9, i8 16, !23, i8 0, i32 1, i8 1, i32 3, i8 0, null}
!18 = !{i32 5, !"SV_Target", i8 9, i8 16, !24, i8 0, i32 1, i8 4, i32 4, i8 0, null}
!20 = !{i32 0}
!21 = !{i32 1}
!22 = !{i32 2}
!23 = !{i32 3}
!24 = !{i32 4}
)";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? "" : text.replace(at, from.size(), to);
}

// The fixture at pixel frequency: no sample index read, A linear, B and the
// position noperspective.
std::string pixelShader() {
  std::string text =
      replaced(std::string(kSampleShader), "  %s = call i32 @dx.op.sampleIndex.i32(i32 90)\n", "");
  text = replaced(text, "  call void @dx.op.storeOutput.i32(i32 5, i32 2, i32 0, i8 0, i32 %s)\n", "");
  text = replaced(text, "declare i32 @dx.op.sampleIndex.i32(i32) #0\n", "");
  text = replaced(text, "!\"A\", i8 9, i8 0, !20, i8 6", "!\"A\", i8 9, i8 0, !20, i8 2");
  text = replaced(text, "!\"SV_Position\", i8 9, i8 3, !20, i8 7", "!\"SV_Position\", i8 9, i8 3, !20, i8 4");
  return replaced(text, "!\"B\", i8 9, i8 0, !20, i8 7", "!\"B\", i8 9, i8 0, !20, i8 4");
}

// The pixel fixture without a coverage output of its own.
std::string uncoveredShader() {
  std::string text =
      replaced(pixelShader(), "!12 = !{!13, !14, !15, !16, !17, !18}", "!12 = !{!13, !14, !15, !17, !18}");
  return replaced(text, "  call void @dx.op.storeOutput.i32(i32 5, i32 3, i32 0, i8 0, i32 %o)\n", "");
}

constexpr std::uint32_t kAttributes = 5;  // A to E, ids 1 to 5
constexpr std::uint32_t kMaskId = 6;
constexpr std::uint32_t kClips = 2;
constexpr std::uint32_t kVertices = 9;  // of a triangle's polygon
constexpr int kCentre[2] = {0, 0};
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// A sample pattern of the driver: sixteen distinct positions in 1/16 pixel,
// and ORQ_RasterSamplePattern holding it in words 128 to 131.
struct DriverPattern {
  int offsets[16][2];
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(132 * 4);

  explicit DriverPattern(std::mt19937& random) {
    std::vector<int> cells(256);
    for (int k = 0; k < 256; ++k) cells[k] = k;
    std::shuffle(cells.begin(), cells.end(), random);
    for (std::uint32_t s = 0; s < 16; ++s) {
      offsets[s][0] = cells[s] % 16 - 8;
      offsets[s][1] = cells[s] / 16 - 8;
      for (std::uint32_t a = 0; a < 2; ++a) {
        const size_t word = 128 + s / 8 + 2 * a;
        std::uint32_t packed = 0;
        std::memcpy(&packed, buffer.data() + 4 * word, 4);
        packed |= (static_cast<std::uint32_t>(offsets[s][a]) & 15u) << (4 * (s % 8));
        std::memcpy(buffer.data() + 4 * word, &packed, 4);
      }
    }
  }
};

// A plane (value, d/dx, d/dy) in float, as the rows and the gradient slots
// carry it.
struct Plane {
  float value, dx, dy;
};

// The element ids the pass gave the polygon values, read from its output.
struct PolygonInputs {
  std::uint32_t points = kNone, planes = kNone, clips = kNone;
  std::uint32_t coverage = kNone;  // the SV_Coverage output
};

bool polygonInputs(const std::string& module, PolygonInputs& ids) {
  MetadataIndex metadata(module);
  EntryPoint entry;
  std::vector<SignatureElement> inputs, outputs;
  if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::input, inputs) ||
      !readSignature(metadata, entry, SignatureKind::output, outputs))
    return false;
  for (const SignatureElement& e : outputs)
    if (e.semanticKind == 14) ids.coverage = e.id;
  for (const SignatureElement& e : inputs) {
    const bool first = e.semanticIndices.size() == 1 && e.semanticIndices[0] == 0;
    if (e.semanticName == "ORQ_RASTER" && first) ids.points = e.id;
    if (e.semanticName == "ORQ_RASTER_ZW" && first) ids.planes = e.id;
    if (e.semanticName == "ORQ_RASTER_CLIP" && first) ids.clips = e.id;
  }
  return ids.points != kNone && ids.planes != kNone;
}

// One primitive and what the invocations of its pixels are given.
struct Scene {
  std::vector<Fixed> polygon;
  Plane depth, reciprocalW;
  Plane clips[kClips];
  Plane attributes[kAttributes];  // of value / w, at the pixel centre
  std::uint32_t mask = 0;
};

Scene randomScene(std::mt19937& random) {
  Scene scene;
  std::uniform_int_distribution<std::int64_t> coordinate(-1000, 1000);
  for (int k = 0; k < 3; ++k) scene.polygon.push_back({coordinate(random) + 2048, coordinate(random) + 1024});
  std::uniform_real_distribution<float> value(-8.0f, 8.0f), gradient(-3.0f, 3.0f), clipValue(-1.0f, 3.0f),
      clipGradient(-1.5f, 1.5f);
  std::uniform_real_distribution<float> w(0.5f, 2.0f), slope(-0.1f, 0.1f);
  scene.depth = {w(random) / 2.0f, slope(random), slope(random)};
  scene.reciprocalW = {w(random), slope(random), slope(random)};
  for (Plane& clip : scene.clips) clip = {clipValue(random), clipGradient(random), clipGradient(random)};
  for (Plane& a : scene.attributes) a = {value(random), gradient(random), gradient(random)};
  scene.mask = static_cast<std::uint32_t>(random());
  return scene;
}

float pixels(int sixteenths) {
  return static_cast<float>(sixteenths) * 0.0625f;
}

// The pass's plane evaluation: from the pixel centre `centre`, relative to
// polygon vertex 0, moved by an offset in 1/16 pixel; the same float
// operations in the same order.
float planeAt(const Plane& plane, const float centre[2], const Fixed& origin, const int offset[2]) {
  float d[2];
  const std::int64_t at[2] = {origin.x, origin.y};
  for (size_t a = 0; a < 2; ++a) {
    const float t = centre[a] - static_cast<float>(at[a]) * 0.00390625f;
    d[a] = t + pixels(offset[a]);
  }
  const float x = plane.value + plane.dx * d[0];
  return x + plane.dy * d[1];
}

// The interpreter's evaluation of an input at an offset from the centre.
float attributeAt(const Plane& a, const int offset[2]) {
  if (std::bit_cast<std::uint32_t>(a.dx) == 0 && std::bit_cast<std::uint32_t>(a.dy) == 0) return a.value;
  const float x = a.value + a.dx * pixels(offset[0]);
  return x + a.dy * pixels(offset[1]);
}

// One invocation of pixel (x, y): at host sample `sample` at `hostOffset`
// (1/16 pixel) from the centre, standing for the emulated samples from
// `base` on.
oracle::ShaderInvocation sceneInvocation(const Scene& scene, const PolygonInputs& ids, int x, int y,
                                         std::uint32_t sample, std::uint32_t base, const int hostOffset[2],
                                         std::uint32_t hostCoverage) {
  oracle::ShaderInvocation invocation;
  invocation.inputs[{0, 0, 0}] = floatBits(static_cast<float>(x) + 0.5f + pixels(hostOffset[0]));
  invocation.inputs[{0, 0, 1}] = floatBits(static_cast<float>(y) + 0.5f + pixels(hostOffset[1]));
  invocation.inputs[{0, 0, 3}] = floatBits(1.0f);
  if (ids.points != kNone) {  // polygon mode
    for (std::uint32_t i = 0; i < scene.polygon.size(); ++i) {
      invocation.inputs[{ids.points + i / 2, 0, 2 * (i % 2)}] =
          static_cast<std::uint32_t>(scene.polygon[i].x);
      invocation.inputs[{ids.points + i / 2, 0, 2 * (i % 2) + 1}] =
          static_cast<std::uint32_t>(scene.polygon[i].y);
    }
    const std::uint32_t countRow = ids.points + kVertices / 2, countColumn = (2 * kVertices) & 2;
    invocation.inputs[{countRow, 0, countColumn}] = static_cast<std::uint32_t>(scene.polygon.size());
    invocation.inputs[{countRow, 0, countColumn + 1}] = base;
    const Plane &z = scene.depth, &w = scene.reciprocalW;
    const float zComponents[3] = {z.value, z.dx, z.dy}, wComponents[3] = {w.value, w.dx, w.dy};
    for (std::uint32_t k = 0; k < 3; ++k) {
      invocation.inputs[{ids.planes, 0, k}] = floatBits(zComponents[k]);
      invocation.inputs[{ids.planes + 1, 0, k}] = floatBits(wComponents[k]);
      for (std::uint32_t j = 0; j < kClips && ids.clips != kNone; ++j) {
        const Plane& clip = scene.clips[j];
        const float components[3] = {clip.value, clip.dx, clip.dy};
        invocation.inputs[{ids.clips + (3 * j + k) / 4, 0, (3 * j + k) % 4}] = floatBits(components[k]);
      }
    }
  }
  for (std::uint32_t a = 0; a < kAttributes; ++a) {
    const oracle::SignatureSlot slot{1 + a, 0, 0};
    invocation.inputs[slot] = floatBits(scene.attributes[a].value);
    invocation.inputs[oracle::gradientSlot(slot, 0)] = floatBits(scene.attributes[a].dx);
    invocation.inputs[oracle::gradientSlot(slot, 1)] = floatBits(scene.attributes[a].dy);
  }
  invocation.inputs[{kMaskId, 0, 0}] = scene.mask;
  invocation.inputs[oracle::kSampleIndexSlot] = sample;
  invocation.inputs[oracle::kCoverageSlot] = hostCoverage;
  // The host's own sample positions, those of the standard pattern.
  for (std::uint32_t k = 0; k < 16; ++k)
    for (std::uint32_t a = 0; a < 2; ++a)
      invocation.inputs[{oracle::kSamplePositionElement, k, a}] = floatBits(pixels(kPattern[k][a]));
  return invocation;
}

// Whether conservative clip distances keep an emulated sample: 1/w positive
// and no clip distance negative there.
bool clipsKeep(const Scene& scene, const float centre[2], const int offset[2]) {
  const Fixed& origin = scene.polygon[0];
  if (!(planeAt(scene.reciprocalW, centre, origin, offset) > 0.0f)) return false;
  for (const Plane& clip : scene.clips)
    if (!(planeAt(clip, centre, origin, offset) >= 0.0f)) return false;
  return true;
}

ForcedCoverageOptions conservativePattern(std::uint32_t sampleCount, bool perSample,
                                          std::uint32_t clips = kClips) {
  ForcedCoverageOptions options;
  options.rasterValuePrefix = "ORQ_RASTER";
  options.conservative = options.driverSamplePattern = true;
  options.sampleCount = sampleCount;
  options.sampleShadingAllowed = perSample;
  options.occlusionVariantRequested = !perSample;
  options.clipDistanceCount = clips;
  return options;
}

// Loads the pass's output of `shader` with the pattern bound.
::testing::AssertionResult prepare(std::string_view shader, const ForcedCoverageOptions& options,
                                   bool perSample, DriverPattern& pattern,
                                   oracle::ShaderInterpreter& interpreter, PolygonInputs& ids) {
  std::string module;
  bool sampleFrequency = !perSample;
  if (!projectForcedTriangleCoverage(shader, options, module, sampleFrequency))
    return ::testing::AssertionFailure() << "the pass declined";
  if (sampleFrequency != perSample)
    return ::testing::AssertionFailure() << "sample frequency " << sampleFrequency;
  if (std::string why = oracle::verifyModuleText(module); !why.empty())
    return ::testing::AssertionFailure() << why << "\n" << module;
  if (!polygonInputs(module, ids) && !options.rasterValuePrefix.empty())
    return ::testing::AssertionFailure() << "no polygon inputs\n" << module;
  interpreter.bind(
      {oracle::ShaderResourceClass::cbuffer, static_cast<std::uint32_t>(-12), 0, &pattern.buffer});
  if (std::string why = interpreter.load(module); !why.empty()) return ::testing::AssertionFailure() << why;
  return ::testing::AssertionSuccess();
}

// Per-sample conservative rasterization at the driver's sixteen samples:
// the host runs a pixel as two passes of eight samples, sample bases 0 and
// 8, one invocation per host sample. A per-sample invocation's coverage
// output counts for its own sample alone, as on the GPU, so the samples the
// pixel's invocations store and survive with are exactly the emulated
// samples covered (the pixel's square meets the polygon, and 1/w and the
// clip distances pass at the sample) that the shader's own mask keeps, each
// once; no invocation stores an uncovered one, and each reads its sample
// index as its emulated sample.
TEST(ForcedSampleCoverage, PerSampleInvocationsCoverEachEmulatedSampleOnce) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DriverPattern pattern(random);
  constexpr std::uint32_t kHostSamples = 8;
  size_t stored = 0, partial = 0;
  for (std::uint32_t clips : {kClips, 0u}) {
    SCOPED_TRACE(std::to_string(clips) + " clip distances");
    oracle::ShaderInterpreter interpreter;
    PolygonInputs ids;
    ASSERT_TRUE(
        prepare(kSampleShader, conservativePattern(16, true, clips), true, pattern, interpreter, ids));
    // Ten scenes at least, and more while too few pixels have been seen: a
    // seed whose triangles come out small, or clipped away whole, would
    // check nothing a partly covered pixel shows.
    for (int t = 0; t < 10 || (t < 100 && (stored <= 40 || (clips && partial <= 5))); ++t) {
      const Scene scene = randomScene(random);
      std::vector<oracle::ShaderInvocation> invocations;
      std::vector<std::uint32_t> covered;
      forEachPixel(scene.polygon, [&](int x, int y) {
        const float centre[2] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
        std::uint32_t mask = 0;
        if (referenceOverlap(scene.polygon, {x * 256 + 128, y * 256 + 128}, 129).meets &&
            (!clips || planeAt(scene.reciprocalW, centre, scene.polygon[0], kCentre) > 0.0f))
          for (std::uint32_t s = 0; s < 16; ++s)
            if (!clips || clipsKeep(scene, centre, pattern.offsets[s])) mask |= 1u << s;
        covered.push_back(mask);
        for (std::uint32_t base : {0u, 8u})
          for (std::uint32_t i = 0; i < kHostSamples; ++i)
            invocations.push_back(sceneInvocation(scene, ids, x, y, i, base, kPattern[2 * i], 1u << i));
      });
      ASSERT_EQ(interpreter.run(invocations), "");
      for (size_t p = 0; p < covered.size(); ++p) {
        SCOPED_TRACE("triangle " + std::to_string(t) + ", pixel " + std::to_string(p));
        std::uint32_t kept = 0;
        for (std::uint32_t k = 0; k < 2 * kHostSamples; ++k) {
          const oracle::ShaderInvocation& invocation = invocations[2 * kHostSamples * p + k];
          const std::uint32_t base = k / kHostSamples * 8, i = k % kHostSamples;
          ASSERT_EQ(invocation.discarded, !(covered[p] >> (base + i) & 1)) << base + i;
          if (invocation.discarded) continue;
          const std::uint32_t own = invocation.outputs.at({ids.coverage, 0, 0});
          EXPECT_EQ(own & ~(covered[p] >> base), 0u) << "an uncovered sample stored";
          EXPECT_EQ(invocation.outputs.at({2, 0, 0}), base + i);
          if (own >> i & 1) kept |= 1u << (base + i);
        }
        EXPECT_EQ(kept, covered[p] & scene.mask);
        stored += kept != 0;
        partial += covered[p] != 0 && covered[p] != 0xFFFF;
      }
    }
  }
  EXPECT_GT(stored, 40u);
  EXPECT_GT(partial, 5u);
}

// With one sample of the driver's pattern the host runs its own samples:
// where the emulated sample is covered the coverage stored keeps the host's
// mask as it is (narrowed by the shader's own value), elsewhere the pixel is
// discarded. The shader's own coverage output and the one the pass adds
// for clip distances both do.
TEST(ForcedSampleCoverage, SingleSampleKeepsTheHostMaskWhereCovered) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DriverPattern pattern(random);
  // The shader's own value: its coverage, or'ed with MASK.
  const std::string own = replaced(pixelShader(), "%o = and i32 %v, %m", "%o = or i32 %v, %m");
  struct Case {
    const char* name;
    std::string shader;
    std::uint32_t clips;
    bool added;
  };
  const Case cases[] = {
      {"own coverage, clip distances", own, kClips, false},
      {"added coverage, clip distances", uncoveredShader(), kClips, true},
      {"own coverage", own, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oracle::ShaderInterpreter interpreter;
    PolygonInputs ids;
    ASSERT_TRUE(prepare(c.shader, conservativePattern(1, false, c.clips), false, pattern, interpreter, ids));
    // A host invocation always covers some sample.
    std::uniform_int_distribution<std::uint32_t> host(1, 15);
    size_t kept = 0, dropped = 0;
    // Sixteen scenes at least, and more while too few pixels were kept, or
    // narrowed by the shader's own value.
    for (int t = 0; t < 16 || (t < 100 && (kept <= 15 || (!c.added && dropped <= 10))); ++t) {
      const Scene scene = randomScene(random);
      std::vector<oracle::ShaderInvocation> invocations;
      std::vector<bool> covered;
      forEachPixel(scene.polygon, [&](int x, int y) {
        const float centre[2] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
        const std::uint32_t hostMask = host(random);
        bool sample = referenceOverlap(scene.polygon, {x * 256 + 128, y * 256 + 128}, 129).meets;
        if (c.clips)
          sample = sample && planeAt(scene.reciprocalW, centre, scene.polygon[0], kCentre) > 0.0f &&
                   clipsKeep(scene, centre, pattern.offsets[0]);
        covered.push_back(sample);
        invocations.push_back(sceneInvocation(scene, ids, x, y, 0, 0, kCentre, hostMask));
      });
      ASSERT_EQ(interpreter.run(invocations), "");
      for (size_t p = 0; p < covered.size(); ++p) {
        SCOPED_TRACE("triangle " + std::to_string(t) + ", pixel " + std::to_string(p));
        const oracle::ShaderInvocation& invocation = invocations[p];
        ASSERT_EQ(invocation.discarded, !covered[p]);
        if (!covered[p]) continue;
        const std::uint32_t hostMask = invocation.inputs.at(oracle::kCoverageSlot);
        const std::uint32_t expected = c.added ? hostMask : (1 | scene.mask) & hostMask;
        EXPECT_EQ(invocation.outputs.at({ids.coverage, 0, 0}), expected);
        ++kept;
        dropped += expected != hostMask;
      }
    }
    EXPECT_GT(kept, 15u);
    if (!c.added) {
      EXPECT_GT(dropped, 10u);
    }
  }
}

// An attribute the emulation evaluates itself, at the offsets of its sample
// (the adjusted sample index), of the pixel's centroid (its first covered
// sample, or the centre when all or none are), of a sample the shader
// names or a snapped offset it gives, is the interpolated plane evaluated
// there; a perspective one is then divided by 1/w evaluated at the same
// place. The pass's plane arithmetic is plain float, so the reference does
// the same operations and the values agree to the bit.
TEST(ForcedSampleCoverage, AttributesAreThePlanesAtTheirOffsets) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DriverPattern pattern(random);
  enum Mode {
    kIntrinsic,
    kStandard,
    kConservativePattern,
    kConservativeHost
  };
  struct Case {
    const char* name;
    std::string shader;
    ForcedCoverageOptions options;
    Mode mode;
    bool perSample;
    std::vector<std::uint32_t> bases;
    std::uint32_t hostSamples;
  };
  ForcedCoverageOptions standard;
  standard.rasterValuePrefix = "ORQ_RASTER";
  ForcedCoverageOptions driver = standard, perSample = standard;
  driver.driverSamplePattern = true;
  perSample.driverSamplePattern = perSample.sampleShadingAllowed = true;
  ForcedCoverageOptions intrinsic;
  intrinsic.driverSamplePattern = true;
  ForcedCoverageOptions hostSampled = conservativePattern(4, true, 0);
  hostSampled.driverSamplePattern = false;
  const Case cases[] = {
      {"intrinsic, driver's pattern", pixelShader(), intrinsic, kIntrinsic, false, {0}, 1},
      {"standard pattern", pixelShader(), standard, kStandard, false, {0}, 1},
      {"driver's pattern", pixelShader(), driver, kStandard, false, {0}, 1},
      {"driver's pattern per sample",
       std::string(kSampleShader),
       perSample,
       kStandard,
       true,
       {0, 4, 8, 12},
       4},
      {"conservative, driver's pattern per sample",
       std::string(kSampleShader),
       conservativePattern(16, true),
       kConservativePattern,
       true,
       {0, 8},
       8},
      {"conservative, host's samples",
       std::string(kSampleShader),
       hostSampled,
       kConservativeHost,
       true,
       {0},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oracle::ShaderInterpreter interpreter;
    PolygonInputs ids;
    ASSERT_TRUE(prepare(c.shader, c.options, c.perSample, pattern, interpreter, ids));
    const bool driverPattern = c.options.driverSamplePattern;
    auto offsetsOf = [&](std::uint32_t s, int out[2]) {
      const int* at = s >= 16 ? kCentre : driverPattern ? pattern.offsets[s] : kPattern[s];
      out[0] = at[0], out[1] = at[1];
    };
    size_t checked = 0, centroids = 0;
    for (int t = 0; t < 12; ++t) {
      const Scene scene = randomScene(random);
      struct Expected {
        bool discarded;
        std::uint32_t index;
        float values[13];
      };
      std::vector<oracle::ShaderInvocation> invocations;
      std::vector<Expected> expected;
      forEachPixel(scene.polygon, [&](int x, int y) {
        const float centre[2] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
        const Fixed& origin = scene.polygon[0];
        const Fixed middle{x * 256 + 128, y * 256 + 128};
        std::uint32_t mask = 0;
        bool overlap = true;
        if (c.mode == kStandard) {
          mask = referenceMask(scene.polygon, middle, driverPattern ? pattern.offsets : kPattern);
        } else {
          overlap = referenceOverlap(scene.polygon, middle, 129).meets;
          if (c.mode == kConservativePattern) {
            overlap = overlap && planeAt(scene.reciprocalW, centre, origin, kCentre) > 0.0f;
            for (std::uint32_t s = 0; s < 16; ++s)
              if (overlap && clipsKeep(scene, centre, pattern.offsets[s])) mask |= 1u << s;
          }
        }
        int centroid[2] = {0, 0};
        if (c.mode == kStandard && mask != 0 && mask != 0xFFFF) {
          offsetsOf(static_cast<std::uint32_t>(std::countr_zero(mask)), centroid);
          ++centroids;
        }
        for (std::uint32_t base : c.bases)
          for (std::uint32_t i = 0; i < c.hostSamples; ++i) {
            const std::uint32_t index = c.perSample ? base + i : 0;
            const int* host = c.perSample ? kPattern[index] : kCentre;
            invocations.push_back(sceneInvocation(scene, ids, x, y, i, base, host, 1u << i));
            Expected e{};
            e.index = index;
            if (c.mode == kIntrinsic)
              e.discarded = false;
            else if (c.mode == kStandard)
              e.discarded = c.perSample ? index >= 16 || !(mask >> index & 1) : mask == 0;
            else
              e.discarded = !overlap || (c.mode == kConservativePattern && !(mask >> index & 1));
            int sample[2] = {0, 0};
            if (c.perSample) offsetsOf(c.mode == kConservativeHost ? i : index, sample);
            int fifth[2];
            offsetsOf(5, fifth);
            const int snapped[2] = {3, -6}, wrapped[2] = {25 - 32, -9 + 16};
            const Plane* a = scene.attributes;
            auto w = [&](const int o[2]) { return planeAt(scene.reciprocalW, centre, origin, o); };
            e.values[0] = c.perSample ? attributeAt(a[0], sample) / w(sample) : a[0].value / w(kCentre);
            e.values[1] = c.perSample ? attributeAt(a[1], sample) : a[1].value;
            e.values[2] = attributeAt(a[2], centroid) / w(centroid);
            e.values[3] = attributeAt(a[3], centroid);
            e.values[4] = attributeAt(a[4], fifth) / w(fifth);
            e.values[5] = attributeAt(a[4], snapped) / w(snapped);
            e.values[6] = attributeAt(a[4], centroid) / w(centroid);
            e.values[7] = a[4].value / w(kCentre);
            e.values[8] = attributeAt(a[4], wrapped) / w(wrapped);
            // The position: at the sample per sample, else at the centre.
            const int* at = c.perSample ? sample : kCentre;
            e.values[9] = c.perSample ? centre[0] + pixels(at[0]) : centre[0];
            e.values[10] = c.perSample ? centre[1] + pixels(at[1]) : centre[1];
            e.values[11] = planeAt(scene.depth, centre, origin, at);
            e.values[12] = 1.0f / w(at);
            if (c.mode == kIntrinsic) {
              // The host interpolates as the shader says; only the sample
              // the shader names moves to the driver's pattern.
              for (std::uint32_t v = 0; v < 4; ++v) e.values[v] = a[v].value;
              e.values[4] = attributeAt(a[4], fifth);
              e.values[5] = attributeAt(a[4], snapped);
              e.values[6] = e.values[7] = a[4].value;
              e.values[8] = attributeAt(a[4], wrapped);
              e.values[11] = 0.0f;
              e.values[12] = 1.0f;
            }
            expected.push_back(e);
          }
      });
      ASSERT_EQ(interpreter.run(invocations), "");
      for (size_t k = 0; k < invocations.size(); ++k) {
        SCOPED_TRACE("triangle " + std::to_string(t) + ", invocation " + std::to_string(k));
        const oracle::ShaderInvocation& invocation = invocations[k];
        ASSERT_EQ(invocation.discarded, expected[k].discarded);
        if (invocation.discarded) continue;
        for (std::uint32_t v = 0; v < 13; ++v) {
          const oracle::SignatureSlot slot = v < 8   ? oracle::SignatureSlot{v / 4, 0, v % 4}
                                             : v < 9 ? oracle::SignatureSlot{4, 0, 0}
                                                     : oracle::SignatureSlot{5, 0, v - 9};
          EXPECT_EQ(invocation.outputs.at(slot), floatBits(expected[k].values[v]))
              << "value " << v << ": " << std::bit_cast<float>(invocation.outputs.at(slot)) << " for "
              << expected[k].values[v];
        }
        if (c.perSample) {
          EXPECT_EQ(invocation.outputs.at({2, 0, 0}), expected[k].index);
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 30u);
    if (c.mode == kStandard) {
      EXPECT_GT(centroids, 10u);
    }
  }
}

}  // namespace
}  // namespace orq::ddi
