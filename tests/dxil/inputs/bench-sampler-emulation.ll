; A compute shader that compares through a descriptor comparison sampler and
; samples a level through a descriptor sampler, each result stored: the
; sampler emulation's border correction and LOD rounding. The benchmarks
; repeat the entry's body inside the entry, each "$" in a name the copy's
; number; every copy begins a block of its own.
%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%"class.Texture2D<float>" = type { float }
%struct.SamplerComparisonState = type { i32 }
%struct.SamplerState = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  br label %copy$
copy$:
  %g$ = call i32 @dx.op.groupId.i32(i32 94, i32 0)
  %u$ = uitofp i32 %g$ to float
  %t$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %ta$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %t$, %dx.types.ResourceProperties { i32 2, i32 265 })
  %c$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 15, i32 0, i8 3 }, i32 %g$, i1 false)
  %ca$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %c$, %dx.types.ResourceProperties { i32 14, i32 0 })
  %s$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 15, i32 1, i8 3 }, i32 %g$, i1 false)
  %sa$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %s$, %dx.types.ResourceProperties { i32 14, i32 0 })
  %o$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %oa$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %o$, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %r$ = call %dx.types.ResRet.f32 @dx.op.sampleCmpLevelZero.f32(i32 65, %dx.types.Handle %ta$, %dx.types.Handle %ca$, float %u$, float 5.000000e-01, float undef, float undef, i32 undef, i32 undef, i32 undef, float 5.000000e-01)
  %x$ = extractvalue %dx.types.ResRet.f32 %r$, 0
  %l$ = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %ta$, %dx.types.Handle %sa$, float %u$, float 5.000000e-01, float undef, float undef, i32 0, i32 0, i32 undef, float %u$)
  %y$ = extractvalue %dx.types.ResRet.f32 %l$, 0
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %oa$, i32 %g$, i32 undef, float %x$, float %y$, float undef, float undef, i8 3, i32 4)
  ret void
}

declare i32 @dx.op.groupId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.f32 @dx.op.sampleCmpLevelZero.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!20}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{!3, !7, null, !9}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<float>"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !6}
!6 = !{i32 0, i32 9}
!7 = !{!8}
!8 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{!10, !11}
!10 = !{i32 0, [16 x %struct.SamplerComparisonState]* undef, !"", i32 0, i32 0, i32 16, i32 1, null}
!11 = !{i32 1, [16 x %struct.SamplerState]* undef, !"", i32 1, i32 0, i32 16, i32 0, null}
!20 = !{void ()* @main, !"main", null, !2, !21}
!21 = !{i32 0, i64 16, i32 4, !22}
!22 = !{i32 1, i32 1, i32 1}
