%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }
%struct.RWByteAddressBuffer = type { i32 }
%"class.Texture2D<uint64_t>" = type { i64 }
%struct.SamplerState = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tx = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 56
  %l = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 4)
  %u = extractvalue %dx.types.ResRet.f32 %l, 0
  %v = extractvalue %dx.types.ResRet.f32 %l, 1
  %g = call %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32 223, %dx.types.Handle %tx, %dx.types.Handle %s, float %u, float %v, float undef, float undef, i32 1, i32 -2)
  %g0 = extractvalue %dx.types.ResRet.i64 %g, 0
  %g1 = extractvalue %dx.types.ResRet.i64 %g, 1
  %g2 = extractvalue %dx.types.ResRet.i64 %g, 2
  %g3 = extractvalue %dx.types.ResRet.i64 %g, 3
  %n = call %dx.types.ResRet.i32 @dx.op.textureGatherRaw.i32(i32 223, %dx.types.Handle %tx, %dx.types.Handle %s, float %u, float %v, float undef, float undef, i32 0, i32 0)
  %n0 = extractvalue %dx.types.ResRet.i32 %n, 0
  %n1 = extractvalue %dx.types.ResRet.i32 %n, 1
  %n2 = extractvalue %dx.types.ResRet.i32 %n, 2
  %n3 = extractvalue %dx.types.ResRet.i32 %n, 3
  %g0.lo = trunc i64 %g0 to i32
  %g0.up = lshr i64 %g0, 32
  %g0.hi = trunc i64 %g0.up to i32
  %g1.lo = trunc i64 %g1 to i32
  %g1.up = lshr i64 %g1, 32
  %g1.hi = trunc i64 %g1.up to i32
  %g2.lo = trunc i64 %g2 to i32
  %g2.up = lshr i64 %g2, 32
  %g2.hi = trunc i64 %g2.up to i32
  %g3.lo = trunc i64 %g3 to i32
  %g3.up = lshr i64 %g3, 32
  %g3.hi = trunc i64 %g3.up to i32
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %g0.lo, i32 %g0.hi, i32 %g1.lo, i32 %g1.hi, i8 15, i32 4)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, i32 %g2.lo, i32 %g2.hi, i32 %g3.lo, i32 %g3.hi, i8 15, i32 4)
  %out2 = add i32 %at, 40
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out2, i32 undef, i32 %n0, i32 %n1, i32 %n2, i32 %n3, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.textureGatherRaw.i32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 7}
!2 = !{!3, !10, null, !5}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<uint64_t>"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !7}
!5 = !{!6}
!6 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!7 = !{i32 0, i32 5}
!9 = !{void ()* @main, !"main", null, !2, !13}
!10 = !{!11}
!11 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!13 = !{i32 0, i64 17179869184, i32 4, !14}
!14 = !{i32 64, i32 1, i32 1}
