%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 24
  %l = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 1, i32 4)
  %x = extractvalue %dx.types.ResRet.f32 %l, 0
  %y = call float @dx.op.unary.f32(i32 20, float %x)
  %x16 = fptrunc float %x to half
  %y16 = call half @dx.op.unary.f16(i32 20, half %x16)
  %bits16 = bitcast half %y16 to i16
  %wide16 = zext i16 %bits16 to i32
  %y16f = bitcast i32 %wide16 to float
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, float %y, float %y16f, float undef, float undef, i8 3, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare float @dx.op.unary.f32(i32, float) nounwind readnone
declare half @dx.op.unary.f16(i32, half) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 2}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 64, i32 1, i32 1}
