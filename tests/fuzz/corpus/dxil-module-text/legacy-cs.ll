target datalayout = "e-m:e-p:32:32-i64:64-f80:32-n8:16:32-a:0:32-S32"
target triple = "dxil-ms-dx"

%struct.S = type { i32 }
%dx.types.Handle = type { i8* }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false) ; CreateHandle
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare float @dx.op.unary.f32(i32, float)

!llvm.ident = !{!50}
!dx.shaderModel = !{!0}
!dx.valver = !{!51}
!dx.resources = !{!2}
!dx.entryPoints = !{!1}
!dx.viewIdState = !{!70}
!0 = !{!"vs", i32 6, i32 0}
!1 = !{void ()* @main, !"\01main", !5, !2, !60}
!2 = !{!3, !4, null, null}
!3 = !{!10}
!4 = !{!11}
!5 = !{!6, !8, null}
!6 = !{!7}
!7 = !{i32 0, !"A", i8 9, i8 0, !9, i8 2, i32 1, i8 2, i32 1, i8 2, null}
!8 = !{!12}
!9 = !{i32 0}
!10 = !{i32 0, %struct.S* undef, !"", i32 0, i32 0, i32 4, i32 12, i32 0, null}
!11 = !{i32 0, %struct.S addrspace(1)* undef, !"", i32 0, i32 0, i32 -1, i32 11, i1 false, i1 false, i1 false, null}
!12 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!50 = !{!"dxbc2dxil 1.2"}
!51 = !{i32 1, i32 4}
!60 = !{i32 0, i64 8388608}
!70 = !{[4 x i32] [i32 2, i32 4, i32 0, i32 0]}
