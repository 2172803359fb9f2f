%struct.S = type { i32 }

define void @main() {
  %sum = fadd double 1.000000e+00, 2.000000e+00
  ret void
}

declare float @dx.op.unary.f32(i32, float)

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.entryPoints = !{!4}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"cs", i32 6, i32 0}
!3 = !{!5, null, null, null}
!4 = !{void ()* @main, !"main", null, !3, null}
!5 = !{!6}
!6 = !{i32 0, %struct.S* undef, !"", i32 0, i32 0, i32 2, i32 12, i32 0, null}
