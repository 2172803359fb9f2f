define void @main() {
  %row = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 0)
  %a = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 %row, i8 2, i32 0)
  %a2 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 %row, i8 2, i32 2)
  %b = call i32 @dx.op.loadInput.i32(i32 4, i32 2, i32 %row, i8 1, i32 1)
  %r = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 %row, i8 0, i32 2)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %a)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %a2)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %b)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 1, i32 %r)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ds", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, !20}
!3 = !{!4, !12, null}
!4 = !{!5, !8, !10}
!5 = !{i32 0, !"A", i8 9, i8 0, !6, i8 2, i32 3, i8 3, i32 0, i8 0, !7}
!6 = !{i32 0, i32 1, i32 2}
!7 = !{i32 3, i32 4, i32 2, i32 4}
!8 = !{i32 1, !"ROW", i8 5, i8 0, !9, i8 1, i32 1, i8 1, i32 3, i8 0, !11}
!9 = !{i32 0}
!10 = !{i32 2, !"B", i8 4, i8 0, !6, i8 1, i32 2, i8 2, i32 4, i8 0, !19}
!11 = !{i32 3, i32 1}
!12 = !{!13, !15}
!13 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, !14}
!14 = !{i32 3, i32 15}
!15 = !{i32 1, !"VALUE", i8 5, i8 0, !9, i8 1, i32 1, i8 2, i32 1, i8 0, !16}
!16 = !{i32 3, i32 3}
!19 = !{i32 2, i32 2}
!20 = !{i32 2, !21}
!21 = !{i32 2, i32 3}
