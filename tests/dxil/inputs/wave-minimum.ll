%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 32
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 8)
  %lo = extractvalue %dx.types.ResRet.i32 %l, 0
  %hi = extractvalue %dx.types.ResRet.i32 %l, 1
  %wlo = zext i32 %lo to i64
  %whi = zext i32 %hi to i64
  %shi = shl i64 %whi, 32
  %x = or i64 %shi, %wlo
  %smin = call i64 @dx.op.waveActiveOp.i64(i32 119, i64 %x, i8 2, i8 0)
  %umin = call i64 @dx.op.waveActiveOp.i64(i32 119, i64 %x, i8 2, i8 1)
  %sum = call i64 @dx.op.waveActiveOp.i64(i32 119, i64 %x, i8 0, i8 1)
  %smin.lo = trunc i64 %smin to i32
  %smin.up = lshr i64 %smin, 32
  %smin.hi = trunc i64 %smin.up to i32
  %umin.lo = trunc i64 %umin to i32
  %umin.up = lshr i64 %umin, 32
  %umin.hi = trunc i64 %umin.up to i32
  %sum.lo = trunc i64 %sum to i32
  %sum.up = lshr i64 %sum, 32
  %sum.hi = trunc i64 %sum.up to i32
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %smin.lo, i32 %smin.hi, i32 %umin.lo, i32 %umin.hi, i8 15, i32 8)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, i32 %sum.lo, i32 %sum.hi, i32 undef, i32 undef, i8 3, i32 8)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare i64 @dx.op.waveActiveOp.i64(i32, i64, i8, i8) nounwind
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

attributes #0 = { nounwind }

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
