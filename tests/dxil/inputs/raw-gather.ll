%dx.types.Handle = type { i8* }
%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }
%"class.Texture2D<uint64_t>" = type { i64 }
%struct.SamplerState = type { i32 }

define void @main() {
  %t = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %g = call %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32 223, %dx.types.Handle %t, %dx.types.Handle %s, float 5.000000e-01, float 5.000000e-01, float undef, float undef, i32 0, i32 0)
  %v = extractvalue %dx.types.ResRet.i64 %g, 0
  %st = extractvalue %dx.types.ResRet.i64 %g, 4
  %lo = trunc i64 %v to i32
  %sum = add i32 %lo, %st
  call void @dx.op.storeOutput.i32(i32 5, i32 0, i32 0, i8 0, i32 %sum)
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) nounwind readonly
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"ps", i32 6, i32 7}
!2 = !{!3, null, null, !5}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<uint64_t>"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !7}
!5 = !{!6}
!6 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!7 = !{i32 0, i32 5}
!9 = !{void ()* @main, !"main", !10, !2, !13}
!10 = !{null, !11, null}
!11 = !{!12}
!12 = !{i32 0, !"SV_Target", i8 5, i8 16, !14, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!13 = !{i32 0, i64 17179869184}
!14 = !{i32 0}
