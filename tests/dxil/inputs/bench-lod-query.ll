; A compute shader whose threads ask a heap texture through a heap sampler
; for the clamped LOD at a position of their id, and store it. The
; benchmarks repeat the entry's body inside the entry, each "$" in a name
; the copy's number: one LOD-query site per copy.
%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%struct.RWByteAddressBuffer = type { i32 }
%struct.SamplerState = type { i32 }

define void @main() {
  %x$ = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %t$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 -1, i32 0, i8 0 }, i32 %x$, i1 true)
  %ta$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %t$, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %s$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 -1, i32 0, i8 3 }, i32 %x$, i1 true)
  %sa$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %s$, %dx.types.ResourceProperties { i32 14, i32 0 })
  %o$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %oa$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %o$, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %u$ = uitofp i32 %x$ to float
  %v$ = fmul float %u$, 5.000000e-01
  %l$ = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %ta$, %dx.types.Handle %sa$, float %u$, float %v$, float undef, i1 true)
  %at$ = mul i32 %x$, 4
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %oa$, i32 %at$, i32 undef, float %l$, float undef, float undef, float undef, i8 1, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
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
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 -1, i32 2, i32 0, !11}
!6 = !{!12}
!12 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!7 = !{!8}
!8 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 -1, i32 0, null}
!9 = !{void ()* @main, !"main", null, !2, !13}
!11 = !{i32 0, i32 9}
!13 = !{i32 0, i64 16, i32 4, !14}
!14 = !{i32 64, i32 1, i32 1}
