; A geometry shader that writes a position and an id and emits strips of
; them; bench-geometry-projection composes with it. The benchmarks repeat
; the entry's body inside the entry.
define void @main() {
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float 1.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float 2.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 7)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.emitStream(i32 97, i8 0)  ; EmitStream(streamId)
  call void @dx.op.emitThenCutStream(i32 99, i8 0)  ; EmitThenCutStream(streamId)
  ret void
}

declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #0
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.emitStream(i32, i8) #0
declare void @dx.op.emitThenCutStream(i32, i8) #0

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"gs", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, !4}
!3 = !{!5, !6, null}
!4 = !{i32 1, !7}
!5 = !{!8}
!6 = !{!8, !9}
!7 = !{i32 3, i32 300, i32 1, i32 5, i32 1}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !10, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!9 = !{i32 1, !"ID", i8 5, i8 0, !10, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!10 = !{i32 0}
