// Clip and cull distances linked as plain attributes: the elements keep
// their places and types and lose their system meaning, the shader computes
// what it did (held to the shader interpreter), and converted modules come
// out in the native layout.
#include <gtest/gtest.h>

#include <string>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/distance-linkage.h"
#include "hull-run.h"
#include "hull-shader.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "view-shader.h"

namespace orq::ddi {
namespace {

using test::kLegacyHullShader;
using test::replaced;

constexpr std::string_view kCull = "ORQ_CULL_DISTANCE", kClip = "ORQ_CLIP_DISTANCE";

// A pixel shader that writes its clip distance (element 1, two columns),
// its cull distance (element 2) and its layer (element 3) to its target.
constexpr std::string_view kDistancePixelShader = R"(define void @main() {
  %c0 = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 0, i32 undef)
  %c1 = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 1, i32 undef)
  %u = call float @dx.op.loadInput.f32(i32 4, i32 2, i32 0, i8 0, i32 undef)
  %l = call i32 @dx.op.loadInput.i32(i32 4, i32 3, i32 0, i8 0, i32 undef)
  %lf = uitofp i32 %l to float
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %c0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %c1)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %u)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %lf)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.entryPoints = !{!3}
!0 = !{!"compiler"}
!1 = !{i32 1, i32 5}
!2 = !{!"ps", i32 6, i32 0}
!3 = !{void ()* @main, !"main", !4, null, null}
!4 = !{!5, !11, null}
!5 = !{!6, !8, !9, !10}
!6 = !{i32 0, !"SV_Position", i8 9, i8 3, !7, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!7 = !{i32 0}
!8 = !{i32 1, !"SV_ClipDistance", i8 9, i8 6, !7, i8 2, i32 1, i8 2, i32 1, i8 0, null}
!9 = !{i32 2, !"SV_CullDistance", i8 9, i8 7, !7, i8 2, i32 1, i8 1, i32 1, i8 2, null}
!10 = !{i32 3, !"SV_RenderTargetArrayIndex", i8 5, i8 4, !7, i8 0, i32 1, i8 1, i32 2, i8 0, null}
!11 = !{!12}
!12 = !{i32 0, !"SV_Target", i8 9, i8 16, !7, i8 0, i32 1, i8 4, i32 0, i8 0, null}
)";

std::vector<SignatureElement> signature(std::string_view text, SignatureKind kind) {
  MetadataIndex metadata(text);
  EntryPoint entry;
  std::vector<SignatureElement> elements;
  EXPECT_TRUE(readEntryPoint(metadata, entry));
  EXPECT_TRUE(readSignature(metadata, entry, kind, elements));
  return elements;
}

// Each element of `after` is the one of `before` at the same place, with
// the distance kinds renamed and made arbitrary and every other field kept.
void expectLinked(const std::vector<SignatureElement>& before, const std::vector<SignatureElement>& after) {
  ASSERT_EQ(after.size(), before.size());
  for (size_t k = 0; k < before.size(); ++k) {
    const SignatureElement &b = before[k], &a = after[k];
    SCOPED_TRACE(b.semanticName);
    const bool distance =
        b.semanticKind == semantic::clipDistance || b.semanticKind == semantic::cullDistance;
    EXPECT_EQ(a.semanticName, !distance                                  ? b.semanticName
                              : b.semanticKind == semantic::cullDistance ? std::string(kCull)
                                                                         : std::string(kClip));
    EXPECT_EQ(a.semanticKind, distance ? std::uint32_t(semantic::arbitrary) : b.semanticKind);
    EXPECT_EQ(
        std::tie(a.id, a.componentType, a.semanticIndices, a.rows, a.columns, a.startRow, a.startColumn),
        std::tie(b.id, b.componentType, b.semanticIndices, b.rows, b.columns, b.startRow, b.startColumn));
  }
}

oracle::ShaderInvocation pixelRun(std::string_view text) {
  oracle::ShaderInterpreter interpreter(1);
  EXPECT_EQ(interpreter.load(text), "");
  std::vector<oracle::ShaderInvocation> runs(1);
  runs[0].inputs = {
      {{1, 0, 0}, 0x3f800000}, {{1, 0, 1}, 0xbf000000}, {{2, 0, 0}, 0x40400000}, {{3, 0, 0}, 5}};
  EXPECT_EQ(interpreter.run(runs), "");
  return runs[0];
}

TEST(DistanceLinkage, PixelInputsBecomeAttributesThatCarryTheSameValues) {
  std::string out;
  ASSERT_TRUE(projectCullDistanceModule(kDistancePixelShader, ShaderStage::Pixel, kCull, kClip, out, 0));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  expectLinked(signature(kDistancePixelShader, SignatureKind::input), signature(out, SignatureKind::input));
  // Mode 0 of a pixel shader leaves its outputs alone.
  EXPECT_NE(out.find("!11 = !{!12}"), std::string::npos);
  EXPECT_NE(out.find("!4 = !{"), std::string::npos);
  const auto before = pixelRun(kDistancePixelShader), after = pixelRun(out);
  EXPECT_EQ(after.outputs, before.outputs);
  EXPECT_EQ(after.outputs.size(), 4u);
}

// Converted pixel shaders get constant layer and viewport inputs as well;
// native ones keep their interpolation.
TEST(DistanceLinkage, ConvertedPixelShadersReadLayerAndViewportAsConstants) {
  const std::string legacy = replaced(kDistancePixelShader, "!\"compiler\"", "!\"dxbc2dxil 1.2\"");
  for (const auto& [module, interpolation] :
       {std::pair{std::string(kDistancePixelShader), 0u}, {legacy, 1u}}) {
    std::string out;
    ASSERT_TRUE(projectCullDistanceModule(module, ShaderStage::Pixel, kCull, kClip, out, 0));
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    EXPECT_EQ(signature(out, SignatureKind::input)[3].interpolationMode, interpolation);
    // The old node stays as it was, no longer referenced.
    EXPECT_NE(out.find("!10 = !{i32 3, !\"SV_RenderTargetArrayIndex\", i8 5, i8 4, !7, i8 0,"),
              std::string::npos);
  }
  // A converted shader with only a layer still has work: its interpolation.
  const std::string layerOnly = replaced(replaced(legacy, "!5 = !{!6, !8, !9, !10}", "!5 = !{!6, !10}"),
                                         "i32 4, i32 1, i32 0, i8 0", "i32 4, i32 3, i32 0, i8 0");
  std::string out;
  EXPECT_FALSE(
      projectCullDistanceModule(replaced(kDistancePixelShader, "!5 = !{!6, !8, !9, !10}", "!5 = !{!6, !10}"),
                                ShaderStage::Pixel, kCull, kClip, out, 0));
  ASSERT_TRUE(projectCullDistanceModule(layerOnly, ShaderStage::Pixel, kCull, kClip, out, 0));
  EXPECT_EQ(signature(out, SignatureKind::input)[1].interpolationMode, 1u);
}

// The converted hull shader: its clip distance output becomes an attribute,
// its patch constants take the native layout and its maximum factor 64, and
// both phases write what they wrote, the patch constants where the new
// signature puts them.
TEST(DistanceLinkage, ConvertedHullShaderComesOutInTheNativeLayout) {
  std::string out;
  ASSERT_TRUE(projectCullDistanceModule(kLegacyHullShader, ShaderStage::Hull, kCull, kClip, out, 0));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  expectLinked(signature(kLegacyHullShader, SignatureKind::output), signature(out, SignatureKind::output));
  EXPECT_EQ(signature(out, SignatureKind::patchConstant).size(), 3u);
  EXPECT_NE(out.find("i32 3, i32 3, float 6.400000e+01}"), std::string::npos);
  EXPECT_EQ(out.find("@dx.op.unary.f32"), std::string::npos);
  HullWrites before, after;
  std::string why;
  ASSERT_TRUE(runHull(kLegacyHullShader, 3, before, why)) << why;
  ASSERT_TRUE(runHull(out, 3, after, why)) << why;
  EXPECT_EQ(after.controlPoints, before.controlPoints);
  EXPECT_EQ(after.patchConstants, movedPatchConstants(kLegacyHullShader, out, before.patchConstants));
  // A converted hull shader without a tessellator state cannot be laid out.
  EXPECT_FALSE(
      projectCullDistanceModule(replaced(kLegacyHullShader, "!30 = !{i32 3, !31}", "!30 = !{i32 0, i64 0}"),
                                ShaderStage::Hull, kCull, kClip, out, 0));
  EXPECT_TRUE(out.empty());
}

// Layer and viewport elements count as work only when the caller asks for
// view routing (a non-zero mode); the flag refresh then keeps bit 0x200.
TEST(DistanceLinkage, LayerOutputsAloneNeedARoutingMode) {
  std::string out;
  EXPECT_FALSE(projectCullDistanceModule(test::kViewShader, ShaderStage::Vertex, kCull, kClip, out, 0));
  ASSERT_TRUE(projectCullDistanceModule(test::kViewShader, ShaderStage::Vertex, kCull, kClip, out, 2));
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  expectLinked(signature(test::kViewShader, SignatureKind::output), signature(out, SignatureKind::output));
  EXPECT_NE(out.find("!13 = !{i32 0, i64 2097664}"), std::string::npos);  // 0x200000 | 0x200
}

TEST(DistanceLinkage, DeclinesBadArgumentsAndMalformedSignatures) {
  const std::string pixel(kDistancePixelShader);
  struct Case {
    const char* name;
    std::string module;
    ShaderStage stage;
    std::string_view cull, clip;
    unsigned mode;
  };
  const Case cases[] = {
      {"mode 4", pixel, ShaderStage::Pixel, kCull, kClip, 4},
      {"compute", pixel, ShaderStage::Compute, kCull, kClip, 0},
      {"mesh", pixel, ShaderStage::Mesh, kCull, kClip, 0},
      {"no cull name", pixel, ShaderStage::Pixel, "", kClip, 0},
      {"no clip name", pixel, ShaderStage::Pixel, kCull, "", 0},
      {"another stage's module", pixel, ShaderStage::Vertex, kCull, kClip, 0},
      {"outputs only", pixel, ShaderStage::Pixel, kCull, kClip, 2},
      {"an element of ten fields",
       replaced(pixel, "i32 1, i8 2, i32 1, i8 0, null}", "i32 1, i8 2, i32 1, i8 0}"), ShaderStage::Pixel,
       kCull, kClip, 0},
      {"a kind that is no i8", replaced(pixel, "i8 5, i8 4, !7", "i8 5, i32 4, !7"), ShaderStage::Pixel,
       kCull, kClip, 0},
      {"no signatures", replaced(pixel, "!4, null, null}", "null, null, null}"), ShaderStage::Pixel, kCull,
       kClip, 0},
      {"no validator version", replaced(pixel, "!dx.valver = !{!1}\n", ""), ShaderStage::Pixel, kCull, kClip,
       0},
      {"a converted module of shader model 6.1",
       replaced(replaced(pixel, "!\"compiler\"", "!\"dxbc2dxil 1.2\""), "!\"ps\", i32 6, i32 0",
                "!\"ps\", i32 6, i32 1"),
       ShaderStage::Pixel, kCull, kClip, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_FALSE(projectCullDistanceModule(c.module, c.stage, c.cull, c.clip, out, c.mode));
    EXPECT_TRUE(out.empty());
  }
}

// Every corpus shader with a distance in the signature mode 0 selects is
// linked: no distance kind is left there, everything else is where it was,
// and the module verifies.
TEST(DistanceLinkage, CorpusDistancesAreLinked) {
  size_t linked = 0;
  for (const oracle::CorpusModule& module : oracle::testCorpusModules()) {
    ShaderModel model;
    if (!readShaderModel(MetadataIndex(module.text), model)) continue;
    const auto stage = std::find_if(std::begin(stageInfo), std::end(stageInfo),
                                    [&](const StageInfo& info) { return model.kind == info.name; });
    if (stage == std::end(stageInfo)) continue;
    const auto shaderStage = ShaderStage(stage - std::begin(stageInfo));
    const SignatureKind kind =
        shaderStage == ShaderStage::Pixel ? SignatureKind::input : SignatureKind::output;
    std::vector<SignatureElement> before;
    {
      MetadataIndex metadata(module.text);
      EntryPoint entry;
      if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, kind, before)) continue;
    }
    const bool distances = std::any_of(before.begin(), before.end(), [](const SignatureElement& e) {
      return e.semanticKind == semantic::clipDistance || e.semanticKind == semantic::cullDistance;
    });
    std::string out;
    const bool applied = projectCullDistanceModule(module.text, shaderStage, kCull, kClip, out, 0);
    if (!distances || shaderStage == ShaderStage::Compute || std::uint32_t(shaderStage) > 5) continue;
    SCOPED_TRACE(module.name);
    ASSERT_TRUE(applied);
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    expectLinked(before, signature(out, kind));
    ++linked;
  }
  std::printf("%zu corpus shaders with distances linked\n", linked);
}

}  // namespace
}  // namespace orq::ddi
