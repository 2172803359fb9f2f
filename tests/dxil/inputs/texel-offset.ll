%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.RWByteAddressBuffer = type { i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%struct.SamplerState = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tx = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 40
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 4)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %x = and i32 %a, 65535
  %y = lshr i32 %a, 16
  %r = call %dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32 66, %dx.types.Handle %tx, i32 0, i32 %x, i32 %y, i32 undef, i32 9, i32 %b, i32 undef)
  %r0 = extractvalue %dx.types.ResRet.i32 %r, 0
  %r1 = extractvalue %dx.types.ResRet.i32 %r, 1
  %r2 = extractvalue %dx.types.ResRet.i32 %r, 2
  %r3 = extractvalue %dx.types.ResRet.i32 %r, 3
  %xf = uitofp i32 %x to float
  %yf = uitofp i32 %y to float
  %xc = fadd float %xf, 5.000000e-01
  %yc = fadd float %yf, 5.000000e-01
  %u = fmul float %xc, 6.250000e-02
  %v = fmul float %yc, 6.250000e-02
  %p = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %tx, %dx.types.Handle %s, float %u, float %v, float undef, float undef, i32 %b, i32 -9, i32 undef, float 0.000000e+00)
  %p0 = extractvalue %dx.types.ResRet.f32 %p, 0
  %p1 = extractvalue %dx.types.ResRet.f32 %p, 1
  %p2 = extractvalue %dx.types.ResRet.f32 %p, 2
  %p3 = extractvalue %dx.types.ResRet.f32 %p, 3
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %r0, i32 %r1, i32 %r2, i32 %r3, i8 15, i32 4)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, float %p0, float %p1, float %p2, float %p3, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 7}
!2 = !{!3, !10, null, !5}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !7}
!5 = !{!6}
!6 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!7 = !{i32 0, i32 9}
!9 = !{void ()* @main, !"main", null, !2, !13}
!10 = !{!11}
!11 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!13 = !{i32 4, !14}
!14 = !{i32 64, i32 1, i32 1}
