%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }
%struct.SamplerState = type { i32 }

; Thread (x, y) of group z asks texture z through sampler z for the LOD at
; u = x * a + y * b, v = y * c, with a, b and c words 0 to 2 of the group's
; 32-byte record in the parameter buffer, and writes the clamped and the unclamped
; answer.
define void @main() {
  %x = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %y = call i32 @dx.op.threadId.i32(i32 93, i32 1)
  %slot = call i32 @dx.op.groupId.i32(i32 94, i32 2)
  %t = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 -1, i32 0, i8 0 }, i32 %slot, i1 true)
  %ta = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %t, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %s = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 -1, i32 0, i8 3 }, i32 %slot, i1 true)
  %sa = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %s, %dx.types.ResourceProperties { i32 14, i32 0 })
  %p = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 1, i8 0 }, i32 0, i1 false)
  %pa = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %p, %dx.types.ResourceProperties { i32 11, i32 0 })
  %o = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %oa = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %o, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %record = mul i32 %slot, 32
  %w = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %pa, i32 %record, i32 undef, i8 7, i32 4)
  %w0 = extractvalue %dx.types.ResRet.i32 %w, 0
  %w1 = extractvalue %dx.types.ResRet.i32 %w, 1
  %w2 = extractvalue %dx.types.ResRet.i32 %w, 2
  %a = bitcast i32 %w0 to float
  %b = bitcast i32 %w1 to float
  %c = bitcast i32 %w2 to float
  %xf = uitofp i32 %x to float
  %yf = uitofp i32 %y to float
  %ua = fmul float %xf, %a
  %ub = fmul float %yf, %b
  %u = fadd float %ua, %ub
  %v = fmul float %yf, %c
  %clamped = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %ta, %dx.types.Handle %sa, float %u, float %v, float undef, i1 true)
  %unclamped = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %ta, %dx.types.Handle %sa, float %u, float %v, float undef, i1 false)
  %lane = mul i32 %y, 2
  %lx = add i32 %lane, %x
  %group = mul i32 %slot, 4
  %thread = add i32 %group, %lx
  %at = mul i32 %thread, 8
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %oa, i32 %at, i32 undef, float %clamped, float %unclamped, float undef, float undef, i8 3, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare i32 @dx.op.groupId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare float @dx.op.calculateLOD.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, i1) #1
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{!3, !6, null, !7}
!3 = !{!4, !5}
!4 = !{i32 0, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 -1, i32 2, i32 0, !11}
!5 = !{i32 1, %struct.ByteAddressBuffer* undef, !"", i32 1, i32 0, i32 1, i32 11, i32 0, null}
!6 = !{!12}
!12 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!7 = !{!8}
!8 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 -1, i32 0, null}
!9 = !{void ()* @main, !"main", null, !2, !13}
!11 = !{i32 0, i32 9}
!13 = !{i32 0, i64 16, i32 4, !14}
!14 = !{i32 2, i32 2, i32 1}
