%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.ByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %c = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 112, i32 undef, i8 1, i32 4)
  %count = extractvalue %dx.types.ResRet.i32 %c, 0
  call void @dx.op.setMeshOutputCounts(i32 168, i32 4, i32 %count)
  %at = shl i32 %t, 4
  %d = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 15, i32 4)
  %d0 = extractvalue %dx.types.ResRet.f32 %d, 0
  %d1 = extractvalue %dx.types.ResRet.f32 %d, 1
  %e0 = extractvalue %dx.types.ResRet.f32 %d, 2
  %e1 = extractvalue %dx.types.ResRet.f32 %d, 3
  %x = uitofp i32 %t to float
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float %x, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 1, float 0.000000e+00, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 2, float 0.000000e+00, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 3, float 1.000000e+00, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 0, i8 0, float %d0, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 0, i8 1, float %d1, i32 %t)
  %r0 = and i32 %t, 0
  %r1 = add i32 %r0, 1
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 2, i32 %r0, i8 0, float %e0, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 2, i32 %r1, i8 0, float %e1, i32 %t)
  %emits = icmp ult i32 %t, 3
  br i1 %emits, label %emit, label %done

emit:
  %ia = mul i32 %t, 12
  %ib = add i32 %ia, 64
  %i = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %ib, i32 undef, i8 7, i32 4)
  %i0 = extractvalue %dx.types.ResRet.i32 %i, 0
  %i1 = extractvalue %dx.types.ResRet.i32 %i, 1
  %i2 = extractvalue %dx.types.ResRet.i32 %i, 2
  call void @dx.op.emitIndices(i32 169, i32 %t, i32 %i0, i32 %i1, i32 %i2)
  br label %done

done:
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #0
declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32) #1
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) #0
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) #0
declare void @dx.op.setMeshOutputCounts(i32, i32, i32) #2
declare void @dx.op.storeVertexOutput.f32(i32, i32, i32, i8, float, i32) #2
declare void @dx.op.emitIndices(i32, i32, i32, i32, i32) #2

attributes #0 = { nounwind readonly }
attributes #1 = { nounwind readnone }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 5}
!1 = !{!"ms", i32 6, i32 5}
!2 = !{!3, null, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!5 = !{void ()* @main, !"main", !6, !2, !14}
!6 = !{null, !7, null}
!7 = !{!8, !10, !11}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!9 = !{i32 0}
!10 = !{i32 1, !"SV_CullDistance", i8 9, i8 7, !9, i8 2, i32 1, i8 2, i32 1, i8 0, null}
!11 = !{i32 2, !"SV_CullDistance", i8 9, i8 7, !12, i8 2, i32 2, i8 1, i32 2, i8 0, null}
!12 = !{i32 1, i32 2}
!14 = !{i32 9, !15}
!15 = !{!16, i32 4, i32 3, i32 2, i32 0}
!16 = !{i32 4, i32 1, i32 1}
