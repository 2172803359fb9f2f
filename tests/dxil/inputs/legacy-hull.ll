define void @patch() {
  %x0 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)
  %x1 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 1)
  %x2 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 2)
  %y1 = call float @dx.op.loadOutputControlPoint.f32(i32 103, i32 1, i32 0, i8 0, i32 1)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 0, i32 0, i8 0, float %x0)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 1, i32 0, i8 0, float %x1)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 2, i32 0, i8 0, float %x2)
  call void @dx.op.storePatchConstant.f32(i32 106, i32 3, i32 0, i8 0, float 2.000000e+00)
  %sum = fadd float %x0, %y1
  call void @dx.op.storePatchConstant.f32(i32 106, i32 4, i32 0, i8 1, float %sum)
  ret void
}

define void @main() {
  %id = call i32 @dx.op.outputControlPointID.i32(i32 107)
  %px = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 %id)
  %py = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 %id)
  %pz = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 2, i32 %id)
  %pw = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 3, i32 %id)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %px)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %py)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %pz)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %pw)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float %py)
  ret void
}

declare i32 @dx.op.outputControlPointID.i32(i32)
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare float @dx.op.loadOutputControlPoint.f32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)
declare void @dx.op.storePatchConstant.f32(i32, i32, i32, i8, float)
declare float @dx.op.unary.f32(i32, float)

!llvm.ident = !{!0}
!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.viewIdState = !{!4}
!dx.entryPoints = !{!5}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 0}
!2 = !{i32 1, i32 5}
!3 = !{!"hs", i32 6, i32 0}
!4 = !{[11 x i32] [i32 4, i32 5, i32 1, i32 18, i32 4, i32 8, i32 18, i32 133256, i32 0, i32 0, i32 0]}
!5 = !{void ()* @main, !"main", !6, null, !30}
!6 = !{!7, !10, !13}
!7 = !{!8}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!9 = !{i32 0}
!10 = !{!8, !11}
!11 = !{i32 1, !"SV_ClipDistance", i8 9, i8 6, !9, i8 2, i32 1, i8 1, i32 1, i8 0, null}
!13 = !{!14, !16, !18, !19, !20}
!14 = !{i32 0, !"SV_TessFactor", i8 9, i8 25, !9, i8 0, i32 1, i8 1, i32 0, i8 3, null}
!15 = !{i32 1}
!16 = !{i32 1, !"SV_TessFactor", i8 9, i8 25, !15, i8 0, i32 1, i8 1, i32 1, i8 3, null}
!17 = !{i32 2}
!18 = !{i32 2, !"SV_TessFactor", i8 9, i8 25, !17, i8 0, i32 1, i8 1, i32 2, i8 3, null}
!19 = !{i32 3, !"SV_InsideTessFactor", i8 9, i8 26, !9, i8 0, i32 1, i8 1, i32 3, i8 0, null}
!20 = !{i32 4, !"PATCH", i8 9, i8 0, !9, i8 0, i32 1, i8 2, i32 4, i8 0, null}
!30 = !{i32 3, !31}
!31 = !{void ()* @patch, i32 3, i32 3, i32 2, i32 3, i32 3, float 0.000000e+00}
