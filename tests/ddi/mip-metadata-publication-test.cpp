// Pipeline publication of a pixel shader that tests the residency of a load
// through a root descriptor: on a host whose root signatures ask for
// residency emulation, the host receives the emulated variant, which reads
// the buffer's residency map, and the pipeline is created.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "driver/shader/shader-compiler-bridge.h"
#include "tests/ddi/pipeline-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kPublishShader = 0x10013;
constexpr UINT kRootParameterSrv = 3;

constexpr std::string_view kTargetLines =
    "target datalayout = "
    "\"e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64\"\n"
    "target triple = \"dxil-ms-dx\"\n";

// The container the stand-in compiler assembles from module text.
Bytes assembled(std::string_view text) {
  auto factory = assemblerFactory();
  DxcRef<dxc::IDxcUtils> utils;
  DxcRef<dxc::IDxcAssembler> assembler;
  DxcRef<dxc::IDxcBlobEncoding> blob;
  DxcRef<dxc::IDxcOperationResult> result;
  DxcRef<dxc::IDxcBlob> container;
  if (createCompilerObject(factory, dxc::CLSID_DxcUtils, utils) != S_OK ||
      createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler) != S_OK ||
      utils->CreateBlob(text.data(), std::uint32_t(text.size()), 65001, blob.put()) != S_OK ||
      assembler->AssembleToContainer(blob.get(), result.put()) != S_OK ||
      result->GetResult(container.put()) != S_OK || !container)
    return {};
  const auto* p = static_cast<const std::uint8_t*>(container->GetBufferPointer());
  return {p, p + container->GetBufferSize()};
}

// A vertex shader that writes its position.
std::string positionVertexShader() {
  return std::string(kTargetLines) + R"(
define void @main() {
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)
  ret void
}

declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #0

attributes #0 = { nounwind }

!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.entryPoints = !{!5}
!1 = !{i32 1, i32 0}
!2 = !{i32 1, i32 7}
!3 = !{!"vs", i32 6, i32 0}
!5 = !{void ()* @main, !"main", !6, null, null}
!6 = !{null, !7, null}
!7 = !{!8}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, !10}
!9 = !{i32 0}
!10 = !{i32 3, i32 15}
)";
}

// Writes 1 when the load of a root ByteAddressBuffer was fully mapped.
std::string residencyPixelShader() {
  return std::string(kTargetLines) + R"(
%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.ByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %r = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 16, i32 undef, i8 1, i32 4)
  %v = extractvalue %dx.types.ResRet.i32 %r, 0
  %s = extractvalue %dx.types.ResRet.i32 %r, 4
  %m = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %s)
  %f = uitofp i1 %m to float
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %f)
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #0
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare i1 @dx.op.checkAccessFullyMapped.i32(i32, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.resources = !{!4}
!dx.entryPoints = !{!7}
!1 = !{i32 1, i32 2}
!2 = !{i32 1, i32 7}
!3 = !{!"ps", i32 6, i32 2}
!4 = !{!5, null, null, null}
!5 = !{!6}
!6 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!7 = !{void ()* @main, !"main", !8, !4, null}
!8 = !{null, !9, null}
!9 = !{!10}
!10 = !{i32 0, !"SV_Target", i8 9, i8 16, !11, i8 0, i32 1, i8 1, i32 0, i8 0, !12}
!11 = !{i32 0}
!12 = !{i32 3, i32 1}
)";
}

bool holds(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST_F(PipelineTest, AShaderThatReadsResidencyIsPublishedEmulated) {
  start(kBaseA | kCapAWideNativeViews);
  RootParameter view{};
  view.type = kRootParameterSrv;
  view.descriptor = {0, 0, 0};
  RootSignature* root = rootSignature({1, &view, 0, nullptr, 0});
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->hostFeatures, 0u);
  const Bytes vertex = assembled(positionVertexShader());
  const Bytes pixel = assembled(residencyPixelShader());
  ASSERT_FALSE(vertex.empty());
  ASSERT_FALSE(pixel.empty());
  host->clearLog();
  ASSERT_NE(
      pipeline(graphicsArgs(root, shader(ShaderStage::Vertex, vertex), shader(ShaderStage::Pixel, pixel))),
      nullptr);
  bool emulated = false, native = false;
  for (const auto& call : host->calls(kPublishShader)) {
    emulated = emulated || holds(call.request, "ORQ_SparseRootMap");
    native = native || call.request == pixel;
  }
  EXPECT_TRUE(emulated) << "the host received no variant that reads the residency map";
  EXPECT_FALSE(native) << "the host received the shader as the application gave it";
}

}  // namespace
}  // namespace orq::ddi::test
