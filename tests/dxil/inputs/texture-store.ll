; A compute shader of four threads that writes textures: thread t stores
; (t, t + 0.5, 0, 1) into texel (t, 1) of slice 1 of the array u0 and then 9
; into its green channel alone, stores 10t into sample t of texel (1, 0) of
; the multisample u1 and reads it back into u3 at 16t, and records in the
; feedback map u2 a level-t sample of t0 at (0.1 + 0.25t, 0.1).
target datalayout = "e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64"
target triple = "dxil-ms-dx"

%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }

define void @main() {
  %tid = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %t = uitofp i32 %tid to float
  %array.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %array = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %array.raw, %dx.types.ResourceProperties { i32 4103, i32 1033 })
  %ms.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 1, i32 1, i32 0, i8 1 }, i32 1, i1 false)
  %ms = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ms.raw, %dx.types.ResourceProperties { i32 4099, i32 263177 })
  %map.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 2, i32 2, i32 0, i8 1 }, i32 2, i1 false)
  %map = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %map.raw, %dx.types.ResourceProperties { i32 4113, i32 0 })
  %out.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 3, i32 3, i32 0, i8 1 }, i32 3, i1 false)
  %out = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %out.raw, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %tex.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %tex = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tex.raw, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %smp.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0, i1 false)
  %smp = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %smp.raw, %dx.types.ResourceProperties { i32 14, i32 0 })
  %half = fadd float %t, 5.000000e-01
  call void @dx.op.textureStore.f32(i32 67, %dx.types.Handle %array, i32 %tid, i32 1, i32 1, float %t, float %half, float 0.000000e+00, float 1.000000e+00, i8 15)
  call void @dx.op.textureStore.f32(i32 67, %dx.types.Handle %array, i32 %tid, i32 1, i32 1, float 9.000000e+00, float 9.000000e+00, float 9.000000e+00, float 9.000000e+00, i8 2)
  %ten = fmul float %t, 1.000000e+01
  call void @dx.op.textureStoreSample.f32(i32 225, %dx.types.Handle %ms, i32 1, i32 0, i32 undef, float %ten, float %ten, float %ten, float %ten, i8 15, i32 %tid)
  %back = call %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32 66, %dx.types.Handle %ms, i32 %tid, i32 1, i32 0, i32 undef, i32 undef, i32 undef, i32 undef)
  %b0 = extractvalue %dx.types.ResRet.f32 %back, 0
  %b1 = extractvalue %dx.types.ResRet.f32 %back, 1
  %b2 = extractvalue %dx.types.ResRet.f32 %back, 2
  %b3 = extractvalue %dx.types.ResRet.f32 %back, 3
  %at = mul i32 %tid, 16
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at, i32 undef, float %b0, float %b1, float %b2, float %b3, i8 15, i32 4)
  %step = fmul float %t, 2.500000e-01
  %u = fadd float %step, 0x3FB99999A0000000
  call void @dx.op.writeSamplerFeedbackLevel(i32 176, %dx.types.Handle %map, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float 0x3FB99999A0000000, float undef, float undef, float %t)
  ret void
}

declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32)
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1)
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties)
declare void @dx.op.textureStore.f32(i32, %dx.types.Handle, i32, i32, i32, float, float, float, float, i8)
declare void @dx.op.textureStoreSample.f32(i32, %dx.types.Handle, i32, i32, i32, float, float, float, float, i8, i32)
declare %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32)
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32)
declare void @dx.op.writeSamplerFeedbackLevel(i32, %dx.types.Handle, %dx.types.Handle, %dx.types.Handle, float, float, float, float, float)

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main, !"main", null, null, !3}
!3 = !{i32 4, !4}
!4 = !{i32 4, i32 1, i32 1}
