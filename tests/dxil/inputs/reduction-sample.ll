; A compute shader that samples the Texture2D at t1 through the sampler at
; s0. Thread t reads its operands from t0 at 64t (float u, v, w, array index,
; LOD, ddx of u, v, w, ddy of u, v, w, LOD clamp) and writes five words to u0
; at 32t: the four components and whether the sample was fully mapped. A
; test swaps the sampleGrad for the operation it proves; the implicit ones
; take their derivatives across each quad of four threads.
target datalayout = "e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64"
target triple = "dxil-ms-dx"

%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%struct.SamplerState = type { i32 }

define void @main() {
  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %in.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %in = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %in.raw, %dx.types.ResourceProperties { i32 11, i32 0 })
  %out.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %out.raw, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %tex.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 1, i32 1, i32 0, i8 0 }, i32 1, i1 false)
  %tex = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tex.raw, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %smp.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0, i1 false)
  %smp = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %smp.raw, %dx.types.ResourceProperties { i32 14, i32 0 })
  %base = mul i32 %tid, 64
  %a = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %base, i32 undef, i8 15, i32 4)
  %b.at = add i32 %base, 16
  %b = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %b.at, i32 undef, i8 15, i32 4)
  %c.at = add i32 %base, 32
  %c = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %c.at, i32 undef, i8 15, i32 4)
  %u = extractvalue %dx.types.ResRet.f32 %a, 0
  %v = extractvalue %dx.types.ResRet.f32 %a, 1
  %w = extractvalue %dx.types.ResRet.f32 %a, 2
  %index = extractvalue %dx.types.ResRet.f32 %a, 3
  %lod = extractvalue %dx.types.ResRet.f32 %b, 0
  %dxu = extractvalue %dx.types.ResRet.f32 %b, 1
  %dxv = extractvalue %dx.types.ResRet.f32 %b, 2
  %dxw = extractvalue %dx.types.ResRet.f32 %b, 3
  %dyu = extractvalue %dx.types.ResRet.f32 %c, 0
  %dyv = extractvalue %dx.types.ResRet.f32 %c, 1
  %dyw = extractvalue %dx.types.ResRet.f32 %c, 2
  %clamp = extractvalue %dx.types.ResRet.f32 %c, 3
  %s = call %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32 63, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float %w, float %index, i32 0, i32 0, i32 0, float %dxu, float %dxv, float %dxw, float %dyu, float %dyv, float %dyw, float %clamp)
  %s.0 = extractvalue %dx.types.ResRet.f32 %s, 0
  %s.1 = extractvalue %dx.types.ResRet.f32 %s, 1
  %s.2 = extractvalue %dx.types.ResRet.f32 %s, 2
  %s.3 = extractvalue %dx.types.ResRet.f32 %s, 3
  %s.status = extractvalue %dx.types.ResRet.f32 %s, 4
  %mapped = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %s.status)
  %mapped.word = zext i1 %mapped to i32
  %mapped.real = bitcast i32 %mapped.word to float
  %o = mul i32 %tid, 32
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %o, i32 undef, float %s.0, float %s.1, float %s.2, float %s.3, i8 15, i32 4)
  %o1 = add i32 %o, 16
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %o1, i32 undef, float %mapped.real, float undef, float undef, float undef, i8 1, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) #2
declare %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float, float, float, float, float, float, float) #1
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare %dx.types.ResRet.f32 @dx.op.sample.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare %dx.types.ResRet.f32 @dx.op.sampleBias.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float, float) #1
declare i1 @dx.op.checkAccessFullyMapped.i32(i32, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!11}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{!3, !7, null, !9}
!3 = !{!4, !5}
!4 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!5 = !{i32 1, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 1, i32 1, i32 2, i32 0, !6}
!6 = !{i32 0, i32 9}
!7 = !{!8}
!8 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{!10}
!10 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!11 = !{void ()* @main, !"main", null, !2, !12}
!12 = !{i32 0, i64 16, i32 4, !13}
!13 = !{i32 64, i32 1, i32 1}
