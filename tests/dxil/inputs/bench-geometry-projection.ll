; The projection stage bench-geometry composes with: it emits each triangle
; of the shader's strips again, from the captured rows.
define void @main() {
  %x0 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)
  %x1 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 1)
  %x2 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 2)
  %id = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x0)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %id)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x1)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x2)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.cutStream(i32 98, i8 0)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1
declare void @dx.op.emitStream(i32, i8) #1
declare void @dx.op.cutStream(i32, i8) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"gs", i32 6, i32 0}
!1 = !{void ()* @main, !"main", !2, null, !3}
!2 = !{!4, !5, null}
!3 = !{i32 1, !6}
!4 = !{!7, !8}
!5 = !{!9, !10}
!6 = !{i32 3, i32 3, i32 1, i32 5, i32 1}
!7 = !{i32 0, !"ORQ_GS_CAPTURE", i8 9, i8 0, !11, i8 2, i32 1, i8 4, i32 0, i8 0, null}
!8 = !{i32 1, !"ORQ_GS_CAPTURE", i8 5, i8 0, !12, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!9 = !{i32 0, !"SV_Position", i8 9, i8 3, !11, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!10 = !{i32 1, !"ORQ_ID", i8 5, i8 0, !11, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!11 = !{i32 0}
!12 = !{i32 1}
