; A compute shader of 2x2 threads that records sampler feedback: thread t of
; group g reads 16 floats at 64(4g + t) of the raw buffer t1 (the write's
; form 0 to 3, u, v, array index, LOD, bias, clamp, ddx u and v, ddy u and
; v) and writes the feedback of that sample of t0 through s0 into the map
; u0: writeSamplerFeedback (clamp undef), -Bias, -Level or -Grad.
target datalayout = "e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64"
target triple = "dxil-ms-dx"

%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float>, %"class.Texture2D<vector<float, 4> >::mips_type" }
%"class.Texture2D<vector<float, 4> >::mips_type" = type { i32 }
%struct.ByteAddressBuffer = type { i32 }
%"class.FeedbackTexture2D<0>" = type { i32 }
%struct.SamplerState = type { i32 }

define void @main() {
  %tid = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %gid = call i32 @dx.op.groupId.i32(i32 94, i32 2)
  %map.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %map = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %map.raw, %dx.types.ResourceProperties { i32 4113, i32 0 })
  %tex.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %tex = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tex.raw, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %in.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 1, i32 1, i32 0, i8 0 }, i32 1, i1 false)
  %in = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %in.raw, %dx.types.ResourceProperties { i32 11, i32 0 })
  %smp.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0, i1 false)
  %smp = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %smp.raw, %dx.types.ResourceProperties { i32 14, i32 0 })
  %g4 = shl i32 %gid, 2
  %slot = add i32 %g4, %tid
  %at0 = shl i32 %slot, 6
  %at1 = add i32 %at0, 16
  %at2 = add i32 %at0, 32
  %r0 = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %at0, i32 undef, i8 15, i32 4)
  %r1 = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %at1, i32 undef, i8 15, i32 4)
  %r2 = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %at2, i32 undef, i8 15, i32 4)
  %form.f = extractvalue %dx.types.ResRet.f32 %r0, 0
  %u = extractvalue %dx.types.ResRet.f32 %r0, 1
  %v = extractvalue %dx.types.ResRet.f32 %r0, 2
  %layer = extractvalue %dx.types.ResRet.f32 %r0, 3
  %lod = extractvalue %dx.types.ResRet.f32 %r1, 0
  %bias = extractvalue %dx.types.ResRet.f32 %r1, 1
  %clamp = extractvalue %dx.types.ResRet.f32 %r1, 2
  %dxu = extractvalue %dx.types.ResRet.f32 %r1, 3
  %dxv = extractvalue %dx.types.ResRet.f32 %r2, 0
  %dyu = extractvalue %dx.types.ResRet.f32 %r2, 1
  %dyv = extractvalue %dx.types.ResRet.f32 %r2, 2
  %form = fptoui float %form.f to i32
  switch i32 %form, label %plain [
    i32 1, label %biased
    i32 2, label %level
    i32 3, label %grad
  ]

plain:
  call void @dx.op.writeSamplerFeedback(i32 174, %dx.types.Handle %map, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float %layer, float undef, float undef)
  br label %done

biased:
  call void @dx.op.writeSamplerFeedbackBias(i32 175, %dx.types.Handle %map, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float %layer, float undef, float %bias, float %clamp)
  br label %done

level:
  call void @dx.op.writeSamplerFeedbackLevel(i32 176, %dx.types.Handle %map, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float %layer, float undef, float %lod)
  br label %done

grad:
  call void @dx.op.writeSamplerFeedbackGrad(i32 177, %dx.types.Handle %map, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float %layer, float undef, float %dxu, float %dxv, float 0.000000e+00, float %dyu, float %dyv, float 0.000000e+00, float %clamp)
  br label %done

done:
  %which = phi i32 [ 0, %plain ], [ 1, %biased ], [ 2, %level ], [ 3, %grad ]
  ret void
}

declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32) #0
declare i32 @dx.op.groupId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare void @dx.op.writeSamplerFeedback(i32, %dx.types.Handle, %dx.types.Handle, %dx.types.Handle, float, float, float, float, float) #2
declare void @dx.op.writeSamplerFeedbackBias(i32, %dx.types.Handle, %dx.types.Handle, %dx.types.Handle, float, float, float, float, float, float) #2
declare void @dx.op.writeSamplerFeedbackLevel(i32, %dx.types.Handle, %dx.types.Handle, %dx.types.Handle, float, float, float, float, float) #2
declare void @dx.op.writeSamplerFeedbackGrad(i32, %dx.types.Handle, %dx.types.Handle, %dx.types.Handle, float, float, float, float, float, float, float, float, float, float, float) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!14}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{!3, !7, null, !12}
!3 = !{!4, !6}
!4 = !{i32 0, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !5}
!5 = !{i32 0, i32 9}
!6 = !{i32 1, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 1, i32 1, i32 11, i32 0, null}
!7 = !{!8}
!8 = !{i32 0, %"class.FeedbackTexture2D<0>"* undef, !"", i32 0, i32 0, i32 1, i32 17, i1 false, i1 false, i1 false, !9}
!9 = !{i32 2, i32 0}
!12 = !{!13}
!13 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!14 = !{void ()* @main, !"main", null, !2, !15}
!15 = !{i32 4, !16}
!16 = !{i32 2, i32 2, i32 1}
