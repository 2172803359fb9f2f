#include "bench/dxil-modules.h"

#include <map>
#include <string_view>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>

namespace orq::bench {
namespace {

constexpr std::string_view kHeader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.S = type { float }

)";

constexpr std::string_view kDeclarations = R"(
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #1
declare %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32, %dx.types.Handle, i32, i32) #1
declare float @dx.op.unary.f32(i32, float) #0
declare float @dx.op.binary.f32(i32, float, float) #0
declare float @dx.op.tertiary.f32(i32, float, float, float) #0
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #2
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #2
declare i32 @dx.op.legacyF32ToF16(i32, float) #0

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.viewIdState = !{!19}
!dx.entryPoints = !{!4}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"ps", i32 6, i32 0}
!3 = !{!5, null, null, null}
!4 = !{void ()* @main0, !"main0", !8, !3, !6}
!5 = !{!7}
!6 = !{i32 0, i64 8388608}
!7 = !{i32 0, %struct.S* undef, !"", i32 0, i32 0, i32 2, i32 12, i32 0, null}
!8 = !{!9, !11, null}
!9 = !{!10}
!10 = !{i32 0, !"TEXCOORD", i8 9, i8 0, !12, i8 2, i32 1, i8 1, i32 0, i8 0, null}
!11 = !{!13, !14, !15, !17}
!12 = !{i32 0}
!13 = !{i32 0, !"SV_Target", i8 9, i8 16, !12, i8 0, i32 1, i8 2, i32 0, i8 0, null}
!14 = !{i32 1, !"SV_Target", i8 4, i8 16, !16, i8 0, i32 1, i8 1, i32 1, i8 0, null}
!15 = !{i32 2, !"SV_Target", i8 9, i8 16, !18, i8 0, i32 1, i8 1, i32 2, i8 0, null}
!16 = !{i32 1}
!17 = !{i32 3, !"SV_Depth", i8 9, i8 17, !12, i8 0, i32 1, i8 1, i32 -1, i8 -1, null}
!18 = !{i32 2}
!19 = !{[6 x i32] [i32 4, i32 9, i32 275, i32 0, i32 0, i32 0]}
)";

// One function of a typical pixel-shader body: intrinsic calls, arithmetic,
// an extractvalue and comments.
void appendFunction(std::string& out, size_t n) {
  std::string id = std::to_string(n);
  out += "define void @main" + id + "() {\n";
  out += "entry:\n";
  out += "  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 " + id +
         ", i1 false)  ; CreateHandle(resourceClass,rangeId,index,nonUniformIndex)\n";
  out +=
      "  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; "
      "LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)\n";
  out +=
      "  %r = call %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32 68, %dx.types.Handle %h, "
      "i32 " +
      id + ", i32 undef)  ; BufferLoad(srv,index,wot)\n";
  out += "  %e0 = extractvalue %dx.types.ResRet.f32 %r, 0\n";
  out += "  %e1 = extractvalue %dx.types.ResRet.f32 %r, 1\n";
  out += "  %a = fadd fast float %e0, %x\n";
  out += "  %b = call float @dx.op.unary.f32(i32 6, float %a)  ; FAbs(value)\n";
  out += "  %c = call float @dx.op.binary.f32(i32 35, float %b, float %e1)  ; FMax(a,b)\n";
  out += "  %d = fmul fast float %c, 5.000000e-01\n";
  out += "  %f = call float @dx.op.unary.f32(i32 13, float %d)  ; Sin(value)\n";
  out +=
      "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %f)  ; "
      "StoreOutput(outputSigId,rowIndex,colIndex,value)\n";
  out +=
      "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %d)  ; "
      "StoreOutput(outputSigId,rowIndex,colIndex,value)\n";
  // The pixel-output passes' work: a legacy half conversion, a signed
  // target, a target above the dual-source pair, a depth output and, after
  // the entry block, a derivative of an input.
  out += "  %l = call i32 @dx.op.legacyF32ToF16(i32 130, float %d)  ; LegacyF32ToF16(value)\n";
  out += "  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %l)\n";
  out += "  call void @dx.op.storeOutput.f32(i32 5, i32 2, i32 0, i8 0, float %b)\n";
  out += "  br label %tail\n\ntail:\n";
  out += "  %g = call float @dx.op.unary.f32(i32 83, float %x)  ; DerivCoarseX(value)\n";
  out += "  call void @dx.op.storeOutput.f32(i32 5, i32 3, i32 0, i8 0, float %g)\n";
  out += "  ret void\n}\n\n";
}

// ---------------------------------------------------------------------------
// Feature families: the types, one function body (between its define line and
// its ret) and the declarations and metadata of each.

struct FeatureFamily {
  std::string_view name, types, body, tail;
  // Passes that take the entry function alone get its body repeated inside
  // it, each "$" in the body replaced by the copy's number.
  bool oneFunction = false;
};

// A compute shader of group (4, 3, 1), which LOD derivatives need flattened:
// a vector raw-buffer load and store, add with carry, divisions and an LOD
// query on a static sampler.
constexpr FeatureFamily kCompute = {
    "compute", R"(%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.i32c = type { i32, i1 }
)",
    R"(  %ub = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %u = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ub, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %tb = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %t = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tb, %dx.types.ResourceProperties { i32 2, i32 265 })
  %sb = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %sb, %dx.types.ResourceProperties { i32 14, i32 0 })
  %x = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)  ; ThreadIdInGroup(component)
  %y = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 1)  ; ThreadIdInGroup(component)
  %at = mul i32 %x, 16
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %u, i32 %at, i32 undef, i8 3, i32 4)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %r = call %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 44, i32 %a, i32 %b)  ; UAddc(a,b)
  %sum = extractvalue %dx.types.i32c %r, 0
  %carry = extractvalue %dx.types.i32c %r, 1
  %q = udiv i32 %a, %b
  %m = srem i32 %sum, %b
  %xf = uitofp i32 %x to float
  %yf = uitofp i32 %y to float
  %lod = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %t, %dx.types.Handle %s, float %xf, float %yf, float undef, i1 false)
  %li = fptoui float %lod to i32
  %c = zext i1 %carry to i32
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %u, i32 %at, i32 undef, i32 %q, i32 %m, i32 %li, i32 %c, i8 15, i32 4)
)",
    R"(
declare i32 @dx.op.threadIdInGroup.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) #2
declare %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32, i32, i32) #0
declare float @dx.op.calculateLOD.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, i1) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main0, !"main0", null, null, !3}
!3 = !{i32 4, !4}
!4 = !{i32 4, i32 3, i32 1}
)"};

// A pixel shader of shader model 6.7 with a per-sample input: a 64-bit raw
// gather, a sample with offsets outside the classic range, a wave read of
// the first lane and a quad read of the helper-lane flag.
constexpr FeatureFamily kPixel = {
    "pixel", R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }
%"class.Texture2D<uint64_t>" = type { i64 }
%struct.SamplerState = type { i32 }
)",
    R"(  %t = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %u = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %g = call %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32 223, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float 5.000000e-01, float undef, float undef, i32 0, i32 0)
  %v = extractvalue %dx.types.ResRet.i64 %g, 0
  %lo = trunc i64 %v to i32
  %r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float 5.000000e-01, float undef, float undef, i32 9, i32 -9, i32 undef, float 0.000000e+00)
  %f = extractvalue %dx.types.ResRet.f32 %r, 0
  %fi = fptoui float %f to i32
  %first = call i32 @dx.op.waveReadLaneFirst.i32(i32 118, i32 %lo)  ; WaveReadLaneFirst(value)
  %helper = call i1 @dx.op.isHelperLane.i1(i32 221)
  %hz = zext i1 %helper to i32
  %q = call i32 @dx.op.quadReadLaneAt.i32(i32 122, i32 %hz, i32 1)
  %sum = add i32 %first, %q
  %total = add i32 %sum, %fi
  call void @dx.op.storeOutput.i32(i32 5, i32 0, i32 0, i8 0, i32 %total)
)",
    R"(
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #1
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) #1
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare i32 @dx.op.waveReadLaneFirst.i32(i32, i32) #2
declare i1 @dx.op.isHelperLane.i1(i32) #1
declare i32 @dx.op.quadReadLaneAt.i32(i32, i32, i32) #2
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"ps", i32 6, i32 7}
!2 = !{!3, null, null, !5}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<uint64_t>"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !7}
!5 = !{!6}
!6 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!7 = !{i32 0, i32 5}
!9 = !{void ()* @main0, !"main0", !10, !2, !13}
!10 = !{!15, !11, null}
!11 = !{!12}
!12 = !{i32 0, !"SV_Target", i8 5, i8 16, !14, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!13 = !{i32 0, i64 17179869184}
!14 = !{i32 0}
!15 = !{!16}
!16 = !{i32 0, !"TEXCOORD", i8 9, i8 0, !14, i8 6, i32 1, i8 1, i32 0, i8 0, null}
)"};

// A vertex shader that writes its position from its input.
constexpr FeatureFamily kVertex = {
    "vertex", "",
    R"(  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %y = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %a = fmul fast float %x, 2.000000e+00
  %b = fadd fast float %y, %a
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %a)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %b)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
)",
    R"(
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"vs", i32 6, i32 0}
!2 = !{void ()* @main0, !"main0", !3, null, null}
!3 = !{!4, !6, null}
!4 = !{!5}
!5 = !{i32 0, !"POSITION", i8 9, i8 0, !8, i8 0, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{!7}
!7 = !{i32 0, !"SV_Position", i8 9, i8 3, !8, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!8 = !{i32 0}
)"};

// A converted pixel shader with a rasterizer-ordered UAV, a coverage read
// and a loop.
constexpr FeatureFamily kConverted = {"converted", "%struct.RWByteAddressBuffer = type { i32 }\n",
                                      R"(entry:
  %c = call i32 @dx.op.coverage.i32(i32 91)  ; Coverage()
  br label %loop

loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %next = add i32 %i, 1
  %done = icmp uge i32 %next, %c
  br i1 %done, label %exit, label %loop

exit:
)",
                                      R"(
declare i32 @dx.op.coverage.i32(i32) #0
declare float @dx.op.unary.f32(i32, float) #0

attributes #0 = { nounwind readnone }

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.entryPoints = !{!4}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"ps", i32 6, i32 0}
!3 = !{null, !5, null, null}
!4 = !{void ()* @main0, !"main0", null, !3, null}
!5 = !{!6}
!6 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 true, null}
)"};

// View instancing and raster-input projection: a pixel shader that reads
// its view index, an input at a vertex and a layer index, with its view-ID
// state; and a vertex shader that reads its view index and writes a layer.
constexpr FeatureFamily kView = {"view", "",
                                 R"(  %v = call i32 @dx.op.viewID.i32(i32 138)  ; ViewID()
  %x = call float @dx.op.attributeAtVertex.f32(i32 137, i32 0, i32 0, i8 0, i8 0)  ; AttributeAtVertex(inputSigId,inputRowIndex,inputColIndex,VertexID)
  %l = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %s = add i32 %l, %v
  %f = uitofp i32 %s to float
  %y = fadd fast float %x, %f
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %y)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
)",
                                 R"(
declare i32 @dx.op.viewID.i32(i32) #0
declare float @dx.op.attributeAtVertex.f32(i32, i32, i32, i8, i8) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.viewIdState = !{!10}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"ps", i32 6, i32 1}
!2 = !{void ()* @main0, !"main0", !3, null, !9}
!3 = !{!4, !7, null}
!4 = !{!5, !6}
!5 = !{i32 0, !"COLOR", i8 9, i8 0, !8, i8 1, i32 1, i8 1, i32 0, i8 0, null}
!6 = !{i32 1, !"SV_RenderTargetArrayIndex", i8 5, i8 4, !8, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!7 = !{!11}
!8 = !{i32 0}
!9 = !{i32 0, i64 6291456}
!10 = !{[8 x i32] [i32 5, i32 1, i32 1, i32 1, i32 0, i32 0, i32 0, i32 1]}
!11 = !{i32 0, !"SV_Target", i8 9, i8 16, !8, i8 0, i32 1, i8 1, i32 0, i8 0, null}
)"};

constexpr FeatureFamily kViewVertex = {"view-vertex", "",
                                       R"(  %v = call i32 @dx.op.viewID.i32(i32 138)  ; ViewID()
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %l = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %w = add i32 %l, %v
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %w)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
)",
                                       R"(
declare i32 @dx.op.viewID.i32(i32) #0
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.viewIdState = !{!11}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"vs", i32 6, i32 1}
!2 = !{void ()* @main0, !"main0", !3, null, !10}
!3 = !{!4, !7, null}
!4 = !{!5, !6}
!5 = !{i32 0, !"A", i8 9, i8 0, !12, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!6 = !{i32 1, !"B", i8 5, i8 0, !12, i8 0, i32 1, i8 1, i32 1, i8 0, null}
!7 = !{!8, !9}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !12, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!9 = !{i32 1, !"SV_RenderTargetArrayIndex", i8 5, i8 4, !12, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!10 = !{i32 0, i64 2097152}
!11 = !{[8 x i32] [i32 5, i32 5, i32 17, i32 15, i32 0, i32 0, i32 0, i32 16]}
!12 = !{i32 0}
)"};

// A domain shader that reads control-point inputs at a row it reads from
// another input, and a mesh shader that stores outputs at its thread's row.
constexpr FeatureFamily kDomainRows = {
    "domain-rows", "",
    R"(  %row = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 0)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %a = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 %row, i8 2, i32 0)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %b = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 %row, i8 1, i32 2)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %a)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %b)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
)",
    R"(
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ds", i32 6, i32 0}
!2 = !{void ()* @main0, !"main0", !3, null, !11}
!3 = !{!4, !7, null}
!4 = !{!5, !6}
!5 = !{i32 0, !"A", i8 9, i8 0, !8, i8 2, i32 4, i8 3, i32 0, i8 0, !10}
!6 = !{i32 1, !"ROW", i8 5, i8 0, !9, i8 1, i32 1, i8 1, i32 4, i8 0, null}
!7 = !{!13}
!8 = !{i32 0, i32 1, i32 2, i32 3}
!9 = !{i32 0}
!10 = !{i32 3, i32 6, i32 2, i32 6}
!11 = !{i32 2, !12}
!12 = !{i32 2, i32 3}
!13 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, null}
)"};

constexpr FeatureFamily kMeshRows = {
    "mesh-rows", "",
    R"(  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)  ; ThreadId(component)
  %f = uitofp i32 %tid to float
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float %f, i32 %tid)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 0, float %f, i32 %tid)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 1, float %f, i32 %tid)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storePrimitiveOutput.i32(i32 172, i32 0, i32 %tid, i8 0, i32 %tid, i32 %tid)  ; StorePrimitiveOutput(outputSigId,rowIndex,colIndex,value,primitiveIndex)
)",
    R"(
declare i32 @dx.op.threadId.i32(i32, i32) #0
declare void @dx.op.storeVertexOutput.f32(i32, i32, i32, i8, float, i32) #1
declare void @dx.op.storePrimitiveOutput.i32(i32, i32, i32, i8, i32, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ms", i32 6, i32 5}
!2 = !{void ()* @main0, !"main0", !3, null, !12}
!3 = !{null, !4, !7}
!4 = !{!5, !6}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 1, !"DATA", i8 9, i8 0, !10, i8 2, i32 4, i8 2, i32 1, i8 0, !11}
!7 = !{!8}
!8 = !{i32 0, !"PRIM", i8 5, i8 0, !9, i8 1, i32 1, i8 1, i32 0, i8 0, null}
!9 = !{i32 0}
!10 = !{i32 0, i32 1, i32 2, i32 3}
!11 = !{i32 3, i32 3, i32 2, i32 3}
!12 = !{i32 9, !13}
!13 = !{!14, i32 8, i32 8, i32 2, i32 0}
!14 = !{i32 8, i32 1, i32 1}
)"};

// A geometry shader that writes a position and an id and emits strips of
// them; the projection stage below composes with it.
constexpr FeatureFamily kGeometry = {
    "geometry", "",
    R"(  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float 1.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float 2.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 7)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.emitStream(i32 97, i8 0)  ; EmitStream(streamId)
  call void @dx.op.emitThenCutStream(i32 99, i8 0)  ; EmitThenCutStream(streamId)
)",
    R"(
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #0
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.emitStream(i32, i8) #0
declare void @dx.op.emitThenCutStream(i32, i8) #0

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"gs", i32 6, i32 0}
!2 = !{void ()* @main0, !"main0", !3, null, !4}
!3 = !{!5, !6, null}
!4 = !{i32 1, !7}
!5 = !{!8}
!6 = !{!8, !9}
!7 = !{i32 3, i32 300, i32 1, i32 5, i32 1}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !10, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!9 = !{i32 1, !"ID", i8 5, i8 0, !10, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!10 = !{i32 0}
)",
    true};

// A converted hull shader: each tessellation factor an element of its own,
// a clip distance among the control-point outputs, and patch-constant
// stores throughout.
constexpr FeatureFamily kHull = {
    "hull", "",
    R"(  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 0, i32 0, i8 0, float %x)  ; StorePatchConstant(outputSigID,row,col,value)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 1, i32 0, i8 0, float %x)  ; StorePatchConstant(outputSigID,row,col,value)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 2, i32 0, i8 0, float %x)  ; StorePatchConstant(outputSigID,row,col,value)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 3, i32 0, i8 0, float %x)  ; StorePatchConstant(outputSigID,row,col,value)
)",
    R"(
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storePatchConstant.f32(i32, i32, i32, i8, float) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.entryPoints = !{!3}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"hs", i32 6, i32 0}
!3 = !{void ()* @main0, !"main0", !4, null, !15}
!4 = !{!5, !7, !9}
!5 = !{!6}
!6 = !{i32 0, !"SV_Position", i8 9, i8 3, !17, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!7 = !{!6, !8}
!8 = !{i32 1, !"SV_ClipDistance", i8 9, i8 6, !17, i8 2, i32 1, i8 1, i32 1, i8 0, null}
!9 = !{!10, !11, !12, !13}
!10 = !{i32 0, !"SV_TessFactor", i8 9, i8 25, !17, i8 0, i32 1, i8 1, i32 0, i8 3, null}
!11 = !{i32 1, !"SV_TessFactor", i8 9, i8 25, !18, i8 0, i32 1, i8 1, i32 1, i8 3, null}
!12 = !{i32 2, !"SV_TessFactor", i8 9, i8 25, !19, i8 0, i32 1, i8 1, i32 2, i8 3, null}
!13 = !{i32 3, !"SV_InsideTessFactor", i8 9, i8 26, !17, i8 0, i32 1, i8 1, i32 3, i8 0, null}
!15 = !{i32 3, !16}
!16 = !{void ()* @main0, i32 3, i32 3, i32 2, i32 3, i32 3, float 0.000000e+00}
!17 = !{i32 0}
!18 = !{i32 1}
!19 = !{i32 2}
)"};

// A point geometry shader emitting one vertex per invocation.
constexpr FeatureFamily kGeometryPoint = {
    "geometry-point", "",
    R"(  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %x)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.emitStream(i32 97, i8 0)  ; EmitStream(streamId)
  call void @dx.op.cutStream(i32 98, i8 0)  ; CutStream(streamId)
)",
    R"(
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.emitStream(i32, i8) #1
declare void @dx.op.cutStream(i32, i8) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"gs", i32 6, i32 0}
!2 = !{void ()* @main0, !"main0", !3, null, !6}
!3 = !{!4, !4, null}
!4 = !{!5}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !8, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 1, !7}
!7 = !{i32 1, i32 1, i32 1, i32 1, i32 1}
!8 = !{i32 0}
)"};

// A vertex shader that writes its instance id.
constexpr FeatureFamily kInstanceVertex = {
    "instance-vertex", "",
    R"(  %i$ = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %x$ = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x$)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %i$)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
)",
    R"(
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"vs", i32 6, i32 0}
!2 = !{void ()* @main0, !"main0", !3, null, null}
!3 = !{!4, !7, null}
!4 = !{!5, !6}
!5 = !{i32 0, !"POSITION", i8 9, i8 0, !10, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!6 = !{i32 1, !"SV_InstanceID", i8 5, i8 2, !10, i8 0, i32 1, i8 1, i32 1, i8 0, null}
!7 = !{!8, !9}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !10, i8 4, i32 1, i8 1, i32 0, i8 0, null}
!9 = !{i32 1, !"INSTANCE", i8 5, i8 0, !10, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!10 = !{i32 0}
)",
    true};

// A triangle mesh shader storing positions and two cull distances and
// emitting a primitive.
constexpr FeatureFamily kMeshCull = {
    "mesh-cull", "",
    R"(  call void @dx.op.setMeshOutputCounts(i32 168, i32 3, i32 1)  ; SetMeshOutputCounts(numVertices,numPrimitives)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float 1.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 1, float 1.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 2, float 0.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 3, float 1.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 0, i8 0, float -1.000000e+00, i32 1)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 0, i8 1, float 2.000000e+00, i32 2)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.emitIndices(i32 169, i32 0, i32 0, i32 1, i32 2)  ; EmitIndices(PrimitiveIndex,VertexIndex0,VertexIndex1,VertexIndex2)
)",
    R"(
declare void @dx.op.setMeshOutputCounts(i32, i32, i32) #0
declare void @dx.op.storeVertexOutput.f32(i32, i32, i32, i8, float, i32) #0
declare void @dx.op.emitIndices(i32, i32, i32, i32, i32) #0

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"ms", i32 6, i32 5}
!2 = !{void ()* @main0, !"main0", !3, null, !7}
!3 = !{null, !4, null}
!4 = !{!5, !6}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !10, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 1, !"SV_CullDistance", i8 9, i8 7, !10, i8 2, i32 1, i8 2, i32 1, i8 0, null}
!7 = !{i32 9, !8}
!8 = !{!9, i32 3, i32 1, i32 2, i32 0}
!9 = !{i32 32, i32 1, i32 1}
!10 = !{i32 0}
)",
    true};

// A compute shader of 64-bit atomics: on a raw UAV at a constant and at a
// computed offset (the uniform and the per-lane helper) and on groupshared
// memory, a compare-exchange of each kind with both parts of its result read.
constexpr FeatureFamily kAtomic64 = {
    "atomic64", R"(%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%struct.RWByteAddressBuffer = type { i32 }
@g = internal addrspace(3) global i64 undef, align 8
)",
    R"(  %ub$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %u$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ub$, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %x$ = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)  ; ThreadIdInGroup(component)
  %v$ = zext i32 %x$ to i64
  %a$ = call i64 @dx.op.atomicBinOp.i64(i32 78, %dx.types.Handle %u$, i32 0, i32 0, i32 undef, i32 undef, i64 %v$)  ; AtomicBinOp(handle,atomicOp,offset0,offset1,offset2,newValue)
  %o$ = mul i32 %x$, 8
  %b$ = call i64 @dx.op.atomicCompareExchange.i64(i32 79, %dx.types.Handle %u$, i32 %o$, i32 undef, i32 undef, i64 %a$, i64 %v$)  ; AtomicCompareExchange(handle,offset0,offset1,offset2,compareValue,newValue)
  %c$ = atomicrmw umax i64 addrspace(3)* @g, i64 %b$ seq_cst
  %p$ = cmpxchg i64 addrspace(3)* @g, i64 %c$, i64 %a$ seq_cst seq_cst
  %d$ = extractvalue { i64, i1 } %p$, 0
  %e$ = extractvalue { i64, i1 } %p$, 1
  %f$ = zext i1 %e$ to i64
  %s$ = add i64 %d$, %f$
  %w$ = call i64 @dx.op.atomicBinOp.i64(i32 78, %dx.types.Handle %u$, i32 8, i32 %o$, i32 undef, i32 undef, i64 %s$)  ; AtomicBinOp(handle,atomicOp,offset0,offset1,offset2,newValue)
)",
    R"(
declare i32 @dx.op.threadIdInGroup.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare i64 @dx.op.atomicBinOp.i64(i32, %dx.types.Handle, i32, i32, i32, i32, i64) #1
declare i64 @dx.op.atomicCompareExchange.i64(i32, %dx.types.Handle, i32, i32, i32, i64, i64) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!5}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main0, !"main0", null, !5, !3}
!3 = !{i32 0, i64 403701760, i32 4, !4}
!4 = !{i32 64, i32 1, i32 1}
!5 = !{null, !6, null, null}
!6 = !{!7}
!7 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
)",
    true};

constexpr const FeatureFamily* kFamilies[] = {
    &kCompute,  &kPixel,    &kVertex, &kConverted,     &kView,           &kViewVertex, &kDomainRows,
    &kMeshRows, &kGeometry, &kHull,   &kGeometryPoint, &kInstanceVertex, &kMeshCull,   &kAtomic64};

}  // namespace

const std::string& generatedModule(size_t bytes) {
  static std::map<size_t, std::string> modules;
  std::string& text = modules[bytes];
  if (!text.empty()) return text;
  text.reserve(bytes + 4096);
  text += kHeader;
  size_t functions = 0;
  while (text.size() < bytes) appendFunction(text, functions++);
  text += kDeclarations;
  for (size_t n = 20; n < 20 + functions / 8; ++n)
    text += "!" + std::to_string(n) + " = !{i32 " + std::to_string(n) + ", !\"node\", null}\n";
  return text;
}

std::string_view featureFamily(std::string_view pass) {
  static const std::pair<std::string_view, std::string_view> kPasses[] = {
      {"raw-gather", "pixel"},
      {"texture-offsets", "pixel"},
      {"scalarize-raw-buffer", "compute"},
      {"integer-intrinsics", "compute"},
      {"integer-division", "compute"},
      {"empty-wave-read-first", "pixel"},
      {"sample-helper", "pixel"},
      {"legacy-rov-loop", "converted"},
      {"guard-band", "vertex"},
      {"compute-lod", "compute"},
      // View instancing and raster-input projection.
      {"view-id", "view"},
      {"view-linkage", "view"},
      {"view-routing", "view-vertex"},
      {"raster-input-projection", "view"},
      {"raster-input-rebind", "view"},
      {"repack-inputs", "view"},
      // Signature rows picked at run time.
      {"domain-input-rows", "domain-rows"},
      {"mesh-output-rows", "mesh-rows"},
      {"compose-geometry-projection", "geometry"},
      // Tessellation and distance linkage.
      {"hull-input-count", "hull"},
      {"distance-linkage", "hull"},
      {"mark-stream-output", "geometry-point"},
      {"stream-output-instance", "instance-vertex"},
      {"mesh-cull-distance", "mesh-cull"},
      // 64-bit atomics.
      {"atomic64", "atomic64"},
  };
  for (const auto& [name, family] : kPasses)
    if (name == pass) return family;
  return {};
}

const std::string& featureModule(std::string_view family, size_t bytes) {
  static std::map<std::pair<std::string, size_t>, std::string> modules;
  std::string& text = modules[{std::string(family), bytes}];
  if (!text.empty()) return text;
  const FeatureFamily* chosen = kFamilies[0];
  for (const FeatureFamily* candidate : kFamilies)
    if (candidate->name == family) chosen = candidate;
  text.reserve(bytes + 4096);
  text += chosen->types;
  text += '\n';
  if (chosen->oneFunction) {
    text += "define void @main0() {\n";
    for (size_t n = 0; text.size() < bytes; ++n)
      for (char c : chosen->body) c == '$' ? text += std::to_string(n) : text += c;
    text += "  ret void\n}\n\n";
  }
  for (size_t n = 0; text.size() < bytes; ++n) {
    text += "define void @main" + std::to_string(n) + "() {\n";
    text += chosen->body;
    text += "  ret void\n}\n\n";
  }
  text += chosen->tail;
  return text;
}

const std::string& geometryProjection() {
  static const std::string text = R"(define void @main() {
  %x0 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)
  %x1 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 1)
  %x2 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 2)
  %id = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x0)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %id)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x1)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x2)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.cutStream(i32 98, i8 0)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1
declare void @dx.op.emitStream(i32, i8) #1
declare void @dx.op.cutStream(i32, i8) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"gs", i32 6, i32 0}
!1 = !{void ()* @main, !"main", !2, null, !3}
!2 = !{!4, !5, null}
!3 = !{i32 1, !6}
!4 = !{!7, !8}
!5 = !{!9, !10}
!6 = !{i32 3, i32 3, i32 1, i32 5, i32 1}
!7 = !{i32 0, !"ORQ_GS_CAPTURE", i8 9, i8 0, !11, i8 2, i32 1, i8 4, i32 0, i8 0, null}
!8 = !{i32 1, !"ORQ_GS_CAPTURE", i8 5, i8 0, !12, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!9 = !{i32 0, !"SV_Position", i8 9, i8 3, !11, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!10 = !{i32 1, !"ORQ_ID", i8 5, i8 0, !11, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!11 = !{i32 0}
!12 = !{i32 1}
)";
  return text;
}

bool parseWithLlvm(const std::string& text, std::string& error) {
  llvm::LLVMContext context;
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, diagnostic, context);
  if (!module) error = diagnostic.getMessage().str();
  return module != nullptr;
}

void timeLlvmParse(benchmark::State& state, const std::string& text) {
  std::string error;
  for (auto _ : state) {
    if (!parseWithLlvm(text, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace orq::bench
