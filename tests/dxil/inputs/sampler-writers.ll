%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

; Thread i reads case i (eight words at 32i: a code, a reference, a value, a
; selector and four components) and writes six words at 32i; a test puts
; the code under proof in place of the %out lines.
define void @main() {
  %i = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %t = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %ta = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %t, %dx.types.ResourceProperties { i32 11, i32 0 })
  %o = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %oa = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %o, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %at = mul i32 %i, 32
  %at1 = add i32 %at, 16
  %r0 = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %ta, i32 %at, i32 undef, i8 15, i32 4)
  %r1 = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %ta, i32 %at1, i32 undef, i8 15, i32 4)
  %code = extractvalue %dx.types.ResRet.i32 %r0, 0
  %rw = extractvalue %dx.types.ResRet.i32 %r0, 1
  %xw = extractvalue %dx.types.ResRet.i32 %r0, 2
  %selector = extractvalue %dx.types.ResRet.i32 %r0, 3
  %reference = bitcast i32 %rw to float
  %x = bitcast i32 %xw to float
  %c0 = extractvalue %dx.types.ResRet.i32 %r1, 0
  %c1 = extractvalue %dx.types.ResRet.i32 %r1, 1
  %c2 = extractvalue %dx.types.ResRet.i32 %r1, 2
  %c3 = extractvalue %dx.types.ResRet.i32 %r1, 3
  %f0 = bitcast i32 %c0 to float
  %f1 = bitcast i32 %c1 to float
  %f2 = bitcast i32 %c2 to float
  %f3 = bitcast i32 %c3 to float
  %out0 = or i32 0, 0
  %out1 = or i32 0, 0
  %out2 = or i32 0, 0
  %out3 = or i32 0, 0
  %out4 = or i32 0, 0
  %out5 = or i32 0, 0
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %oa, i32 %at, i32 undef, i32 %out0, i32 %out1, i32 %out2, i32 %out3, i8 15, i32 4)
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %oa, i32 %at1, i32 undef, i32 %out4, i32 %out5, i32 undef, i32 undef, i8 3, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) #2
declare float @dx.op.binary.f32(i32, float, float) #0

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{!3, !5, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!5 = !{!6}
!6 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{void ()* @main, !"main", null, !2, !13}
!13 = !{i32 0, i64 16, i32 4, !14}
!14 = !{i32 64, i32 1, i32 1}
