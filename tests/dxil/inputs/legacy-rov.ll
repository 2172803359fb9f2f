%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
entry:
  %c = call i32 @dx.op.coverage.i32(i32 91)
  br label %loop

loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %next = add i32 %i, 1
  %done = icmp uge i32 %next, %c
  br i1 %done, label %exit, label %loop

exit:
  ret void
}

declare i32 @dx.op.coverage.i32(i32) nounwind readnone
declare float @dx.op.unary.f32(i32, float)

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.entryPoints = !{!4}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"ps", i32 6, i32 0}
!3 = !{null, !5, null, null}
!4 = !{void ()* @main, !"main", null, !3, null}
!5 = !{!6}
!6 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 true, null}
