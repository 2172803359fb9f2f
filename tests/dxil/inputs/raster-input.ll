define void @main() {
  %b = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 0, i32 undef)
  %a0 = call float @dx.op.attributeAtVertex.f32(i32 137, i32 2, i32 0, i8 0, i8 0)
  %a1 = call float @dx.op.attributeAtVertex.f32(i32 137, i32 2, i32 0, i8 0, i8 1)
  %a2 = call float @dx.op.attributeAtVertex.f32(i32 137, i32 2, i32 0, i8 0, i8 2)
  %s0 = fadd float %b, %a0
  %s1 = fadd float %s0, %a1
  %s2 = fadd float %s1, %a2
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %s2)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare float @dx.op.attributeAtVertex.f32(i32, i32, i32, i8, i8) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.viewIdState = !{!14}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ps", i32 6, i32 1}
!2 = !{void ()* @main, !"main", !3, null, !13}
!3 = !{!4, !9, null}
!4 = !{!5, !7, !8}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 0}
!7 = !{i32 1, !"SV_Barycentrics", i8 9, i8 28, !6, i8 2, i32 1, i8 3, i32 -1, i8 -1, null}
!8 = !{i32 2, !"COLOR", i8 9, i8 0, !6, i8 1, i32 1, i8 1, i32 3, i8 0, null}
!9 = !{!10}
!10 = !{i32 0, !"SV_Target", i8 9, i8 16, !6, i8 0, i32 1, i8 4, i32 0, i8 0, null}
!13 = !{i32 0, i64 4194304}
!14 = !{[15 x i32] [i32 13, i32 4, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0, i32 1]}
