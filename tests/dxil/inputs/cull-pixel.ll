define void @main() {
  %a = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 0, i32 undef)
  %d = call float @dx.op.loadInput.f32(i32 4, i32 2, i32 0, i8 1, i32 undef)
  %s = fadd float %a, %d
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %s)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 5}
!1 = !{!"ps", i32 6, i32 5}
!2 = !{void ()* @main, !"main", !3, null, null}
!3 = !{!4, !9, null}
!4 = !{!5, !7, !8}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 0}
!7 = !{i32 1, !"COLOR", i8 9, i8 0, !6, i8 2, i32 1, i8 3, i32 1, i8 0, null}
!8 = !{i32 2, !"SV_CullDistance", i8 9, i8 7, !6, i8 2, i32 1, i8 2, i32 3, i8 0, null}
!9 = !{!10}
!10 = !{i32 0, !"SV_Target", i8 9, i8 16, !6, i8 0, i32 1, i8 4, i32 0, i8 0, null}
