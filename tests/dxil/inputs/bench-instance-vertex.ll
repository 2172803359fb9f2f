; A vertex shader that writes its instance id. The benchmarks repeat the
; entry's body inside the entry, each "$" in a name the copy's number.
define void @main() {
  %i$ = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %x$ = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x$)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %i$)  ; StoreOutput(outputSigId,rowIndex,colIndex,value)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"vs", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, null}
!3 = !{!4, !7, null}
!4 = !{!5, !6}
!5 = !{i32 0, !"POSITION", i8 9, i8 0, !10, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!6 = !{i32 1, !"SV_InstanceID", i8 5, i8 2, !10, i8 0, i32 1, i8 1, i32 1, i8 0, null}
!7 = !{!8, !9}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !10, i8 4, i32 1, i8 1, i32 0, i8 0, null}
!9 = !{i32 1, !"INSTANCE", i8 5, i8 0, !10, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!10 = !{i32 0}
