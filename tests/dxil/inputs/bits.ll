%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.i32c = type { i32, i1 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 56
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 8)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %r = call %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 44, i32 %a, i32 %b)
  %sum = extractvalue %dx.types.i32c %r, 0
  %carry = extractvalue %dx.types.i32c %r, 1
  %d = call %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 45, i32 %a, i32 %b)
  %difference = extractvalue %dx.types.i32c %d, 0
  %borrow = extractvalue %dx.types.i32c %d, 1
  %c = zext i1 %carry to i32
  %w = zext i1 %borrow to i32
  %half = trunc i32 %a to i16
  %hi16 = call i32 @dx.op.unaryBits.i16(i32 33, i16 %half)
  %shi16 = call i32 @dx.op.unaryBits.i16(i32 34, i16 %half)
  %lo16 = call i32 @dx.op.unaryBits.i16(i32 32, i16 %half)
  %n16 = call i32 @dx.op.unaryBits.i16(i32 31, i16 %half)
  %hi = call i32 @dx.op.unaryBits.i32(i32 33, i32 %b)
  %shi = call i32 @dx.op.unaryBits.i32(i32 34, i32 %b)
  %lo = call i32 @dx.op.unaryBits.i32(i32 32, i32 %b)
  %n = call i32 @dx.op.unaryBits.i32(i32 31, i32 %b)
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %sum, i32 %c, i32 %difference, i32 %w, i8 15, i32 8)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, i32 %hi16, i32 %shi16, i32 %lo16, i32 %n16, i8 15, i32 8)
  %out2 = add i32 %at, 40
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out2, i32 undef, i32 %hi, i32 %shi, i32 %lo, i32 %n, i8 15, i32 8)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32, i32, i32) nounwind readnone
declare i32 @dx.op.unaryBits.i16(i32, i16) nounwind readnone
declare i32 @dx.op.unaryBits.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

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
