; A triangle mesh shader storing positions and two cull distances and
; emitting a primitive. The benchmarks repeat the entry's body inside the
; entry.
define void @main() {
  call void @dx.op.setMeshOutputCounts(i32 168, i32 3, i32 1)  ; SetMeshOutputCounts(numVertices,numPrimitives)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float 1.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 1, float 1.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 2, float 0.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 3, float 1.000000e+00, i32 0)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 0, i8 0, float -1.000000e+00, i32 1)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 0, i8 1, float 2.000000e+00, i32 2)  ; StoreVertexOutput(outputSigId,rowIndex,colIndex,value,vertexIndex)
  call void @dx.op.emitIndices(i32 169, i32 0, i32 0, i32 1, i32 2)  ; EmitIndices(PrimitiveIndex,VertexIndex0,VertexIndex1,VertexIndex2)
  ret void
}

declare void @dx.op.setMeshOutputCounts(i32, i32, i32) #0
declare void @dx.op.storeVertexOutput.f32(i32, i32, i32, i8, float, i32) #0
declare void @dx.op.emitIndices(i32, i32, i32, i32, i32) #0

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"ms", i32 6, i32 5}
!2 = !{void ()* @main, !"main", !3, null, !7}
!3 = !{null, !4, null}
!4 = !{!5, !6}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !10, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 1, !"SV_CullDistance", i8 9, i8 7, !10, i8 2, i32 1, i8 2, i32 1, i8 0, null}
!7 = !{i32 9, !8}
!8 = !{!9, i32 3, i32 1, i32 2, i32 0}
!9 = !{i32 32, i32 1, i32 1}
!10 = !{i32 0}
