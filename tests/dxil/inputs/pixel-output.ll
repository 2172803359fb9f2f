define void @main() {
  %1 = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 0, i32 undef)
  %2 = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 2, i32 undef)
  %3 = fcmp ogt float %2, 5.000000e-01
  br i1 %3, label %4, label %10

4:
  %5 = call float @dx.op.unary.f32(i32 83, float %1)
  %6 = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 1, i32 undef)
  %7 = call float @dx.op.unary.f32(i32 86, float %6)
  %8 = fadd float %5, %7
  %9 = call i32 @dx.op.legacyF32ToF16(i32 130, float %8)
  br label %10

10:
  %11 = phi float [ %8, %4 ], [ %1, %0 ]
  %12 = phi i32 [ %9, %4 ], [ 7, %0 ]
  call void @dx.op.storeOutput.i32(i32 5, i32 0, i32 0, i8 0, i32 %12)
  %13 = bitcast float %11 to i32
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %13)
  call void @dx.op.storeOutput.f32(i32 5, i32 2, i32 0, i8 0, float %1)
  tail call void @dx.op.storeOutput.f32(i32 5, i32 3, i32 0, i8 0, float %11)
  call void @dx.op.storeOutput.f32(i32 5, i32 4, i32 0, i8 0, float %2)
  call void @dx.op.storeOutput.i32(i32 5, i32 5, i32 0, i8 0, i32 %12)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare float @dx.op.unary.f32(i32, float) #0
declare i32 @dx.op.legacyF32ToF16(i32, float) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.viewIdState = !{!21}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ps", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, !20}
!3 = !{!4, !8, null}
!4 = !{!5, !7}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 0}
!7 = !{i32 1, !"TEXCOORD", i8 9, i8 0, !6, i8 2, i32 1, i8 3, i32 1, i8 0, null}
!8 = !{!9, !10, !12, !14, !16, !17}
!9 = !{i32 0, !"SV_Target", i8 4, i8 16, !6, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!10 = !{i32 1, !"SV_Target", i8 4, i8 16, !11, i8 0, i32 1, i8 1, i32 1, i8 0, null}
!11 = !{i32 1}
!12 = !{i32 2, !"SV_Target", i8 9, i8 16, !13, i8 0, i32 1, i8 1, i32 2, i8 0, null}
!13 = !{i32 2}
!14 = !{i32 3, !"SV_Target", i8 9, i8 16, !15, i8 0, i32 1, i8 1, i32 3, i8 0, null}
!15 = !{i32 3}
!16 = !{i32 4, !"SV_Depth", i8 9, i8 17, !6, i8 0, i32 1, i8 1, i32 -1, i8 -1, null}
!17 = !{i32 5, !"SV_StencilRef", i8 5, i8 20, !6, i8 1, i32 1, i8 1, i32 -1, i8 -1, null}
!20 = !{i32 0, i64 2048}
!21 = !{[10 x i32] [i32 8, i32 13, i32 0, i32 0, i32 0, i32 0, i32 4369, i32 4113, i32 0, i32 0]}
