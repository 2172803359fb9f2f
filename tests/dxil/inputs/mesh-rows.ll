define void @main() {
  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  call void @dx.op.setMeshOutputCounts(i32 168, i32 8, i32 8)
  %f = uitofp i32 %tid to float
  %g = fadd float %f, 5.000000e-01
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float %f, i32 %tid)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 0, float %f, i32 %tid)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 0, float %g, i32 0)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 1, float %g, i32 1)
  call void @dx.op.storeVertexOutput.i32(i32 171, i32 2, i32 %tid, i8 0, i32 %tid, i32 %tid)
  call void @dx.op.storePrimitiveOutput.i32(i32 172, i32 0, i32 %tid, i8 0, i32 %tid, i32 %tid)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare void @dx.op.setMeshOutputCounts(i32, i32, i32) #1
declare void @dx.op.storeVertexOutput.f32(i32, i32, i32, i8, float, i32) #1
declare void @dx.op.storeVertexOutput.i32(i32, i32, i32, i8, i32, i32) #1
declare void @dx.op.storePrimitiveOutput.i32(i32, i32, i32, i8, i32, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ms", i32 6, i32 5}
!2 = !{void ()* @main, !"main", !3, null, !20}
!3 = !{null, !4, !12}
!4 = !{!5, !8, !10}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, !7}
!6 = !{i32 0}
!7 = !{i32 3, i32 15}
!8 = !{i32 1, !"DATA", i8 9, i8 0, !9, i8 2, i32 4, i8 2, i32 1, i8 0, !11}
!9 = !{i32 0, i32 1, i32 2, i32 3}
!10 = !{i32 2, !"ID", i8 5, i8 0, !14, i8 1, i32 2, i8 1, i32 5, i8 0, !15}
!11 = !{i32 3, i32 3, i32 2, i32 3}
!12 = !{!13}
!13 = !{i32 0, !"PRIM", i8 5, i8 0, !14, i8 1, i32 2, i8 1, i32 0, i8 0, !15}
!14 = !{i32 0, i32 1}
!15 = !{i32 2, i32 1}
!20 = !{i32 9, !21}
!21 = !{!22, i32 8, i32 8, i32 2, i32 0}
!22 = !{i32 8, i32 1, i32 1}
