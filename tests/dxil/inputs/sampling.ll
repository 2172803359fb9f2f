; A compute shader of one 2x2 quad that runs the sampling operations on the
; texture in slot 3 of the resource heap with the samplers in slots 0 (any)
; and 1 (comparison) of the sampler heap. Thread t reads its operands from
; t0 at 64t (float u, v, lod, comparison value, ddx u, ddx v, ddy u, ddy v,
; i32 x, y, mip, float bias) and writes 40 words to u0 at 160t: sampleLevel
; (4) and its fully-mapped answer, sample (4), sampleGrad (4),
; sampleCmpLevelZero, textureGather of red (4), textureLoad (4) and its
; fully-mapped answer, the clamped and the unclamped LOD, the dimensions of
; mip 0 (4) and sampleBias (4).
target datalayout = "e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64"
target triple = "dxil-ms-dx"

%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.Dimensions = type { i32, i32, i32, i32 }

define void @main() {
  %tid = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %in.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %in = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %in.raw, %dx.types.ResourceProperties { i32 11, i32 0 })
  %out.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %out.raw, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %tex.raw = call %dx.types.Handle @dx.op.createHandleFromHeap(i32 218, i32 3, i1 false, i1 false)
  %tex = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tex.raw, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %smp.raw = call %dx.types.Handle @dx.op.createHandleFromHeap(i32 218, i32 0, i1 true, i1 false)
  %smp = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %smp.raw, %dx.types.ResourceProperties { i32 14, i32 0 })
  %cmp.raw = call %dx.types.Handle @dx.op.createHandleFromHeap(i32 218, i32 1, i1 true, i1 false)
  %cmps = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %cmp.raw, %dx.types.ResourceProperties { i32 32782, i32 0 })
  %base = mul i32 %tid, 64
  %a = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %base, i32 undef, i8 15, i32 4)
  %b.at = add i32 %base, 16
  %b = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %in, i32 %b.at, i32 undef, i8 15, i32 4)
  %c.at = add i32 %base, 32
  %c = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %c.at, i32 undef, i8 15, i32 4)
  %u = extractvalue %dx.types.ResRet.f32 %a, 0
  %v = extractvalue %dx.types.ResRet.f32 %a, 1
  %lod = extractvalue %dx.types.ResRet.f32 %a, 2
  %ref = extractvalue %dx.types.ResRet.f32 %a, 3
  %dxu = extractvalue %dx.types.ResRet.f32 %b, 0
  %dxv = extractvalue %dx.types.ResRet.f32 %b, 1
  %dyu = extractvalue %dx.types.ResRet.f32 %b, 2
  %dyv = extractvalue %dx.types.ResRet.f32 %b, 3
  %x = extractvalue %dx.types.ResRet.i32 %c, 0
  %y = extractvalue %dx.types.ResRet.i32 %c, 1
  %mip = extractvalue %dx.types.ResRet.i32 %c, 2
  %biasbits = extractvalue %dx.types.ResRet.i32 %c, 3
  %bias = bitcast i32 %biasbits to float
  %o = mul i32 %tid, 160

  %level = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %lod)
  %level.0 = extractvalue %dx.types.ResRet.f32 %level, 0
  %level.1 = extractvalue %dx.types.ResRet.f32 %level, 1
  %level.2 = extractvalue %dx.types.ResRet.f32 %level, 2
  %level.3 = extractvalue %dx.types.ResRet.f32 %level, 3
  %at0 = add i32 %o, 0
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at0, i32 undef, float %level.0, float %level.1, float %level.2, float %level.3, i8 15, i32 4)
  %level.s = extractvalue %dx.types.ResRet.f32 %level, 4
  %level.m = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %level.s)
  %level.mi = zext i1 %level.m to i32
  %at4 = add i32 %o, 16
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %at4, i32 undef, i32 %level.mi, i32 undef, i32 undef, i32 undef, i8 1, i32 4)
  %implicit = call %dx.types.ResRet.f32 @dx.op.sample.f32(i32 60, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float undef)
  %implicit.0 = extractvalue %dx.types.ResRet.f32 %implicit, 0
  %implicit.1 = extractvalue %dx.types.ResRet.f32 %implicit, 1
  %implicit.2 = extractvalue %dx.types.ResRet.f32 %implicit, 2
  %implicit.3 = extractvalue %dx.types.ResRet.f32 %implicit, 3
  %at5 = add i32 %o, 20
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at5, i32 undef, float %implicit.0, float %implicit.1, float %implicit.2, float %implicit.3, i8 15, i32 4)
  %grad = call %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32 63, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %dxu, float %dxv, float undef, float %dyu, float %dyv, float undef, float undef)
  %grad.0 = extractvalue %dx.types.ResRet.f32 %grad, 0
  %grad.1 = extractvalue %dx.types.ResRet.f32 %grad, 1
  %grad.2 = extractvalue %dx.types.ResRet.f32 %grad, 2
  %grad.3 = extractvalue %dx.types.ResRet.f32 %grad, 3
  %at9 = add i32 %o, 36
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at9, i32 undef, float %grad.0, float %grad.1, float %grad.2, float %grad.3, i8 15, i32 4)
  %cmpz = call %dx.types.ResRet.f32 @dx.op.sampleCmpLevelZero.f32(i32 65, %dx.types.Handle %tex, %dx.types.Handle %cmps, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %ref)
  %cmpz.0 = extractvalue %dx.types.ResRet.f32 %cmpz, 0
  %at13 = add i32 %o, 52
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at13, i32 undef, float %cmpz.0, float undef, float undef, float undef, i8 1, i32 4)
  %gather = call %dx.types.ResRet.f32 @dx.op.textureGather.f32(i32 73, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 0)
  %gather.0 = extractvalue %dx.types.ResRet.f32 %gather, 0
  %gather.1 = extractvalue %dx.types.ResRet.f32 %gather, 1
  %gather.2 = extractvalue %dx.types.ResRet.f32 %gather, 2
  %gather.3 = extractvalue %dx.types.ResRet.f32 %gather, 3
  %at14 = add i32 %o, 56
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at14, i32 undef, float %gather.0, float %gather.1, float %gather.2, float %gather.3, i8 15, i32 4)
  %load = call %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32 66, %dx.types.Handle %tex, i32 %mip, i32 %x, i32 %y, i32 undef, i32 undef, i32 undef, i32 undef)
  %load.0 = extractvalue %dx.types.ResRet.f32 %load, 0
  %load.1 = extractvalue %dx.types.ResRet.f32 %load, 1
  %load.2 = extractvalue %dx.types.ResRet.f32 %load, 2
  %load.3 = extractvalue %dx.types.ResRet.f32 %load, 3
  %at18 = add i32 %o, 72
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at18, i32 undef, float %load.0, float %load.1, float %load.2, float %load.3, i8 15, i32 4)
  %load.s = extractvalue %dx.types.ResRet.f32 %load, 4
  %load.m = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %load.s)
  %load.mi = zext i1 %load.m to i32
  %at22 = add i32 %o, 88
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %at22, i32 undef, i32 %load.mi, i32 undef, i32 undef, i32 undef, i8 1, i32 4)
  %lod.c = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, i1 true)
  %at23 = add i32 %o, 92
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at23, i32 undef, float %lod.c, float undef, float undef, float undef, i8 1, i32 4)
  %lod.u = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, i1 false)
  %at24 = add i32 %o, 96
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at24, i32 undef, float %lod.u, float undef, float undef, float undef, i8 1, i32 4)
  %dims = call %dx.types.Dimensions @dx.op.getDimensions(i32 72, %dx.types.Handle %tex, i32 0)
  %dims.0 = extractvalue %dx.types.Dimensions %dims, 0
  %dims.1 = extractvalue %dx.types.Dimensions %dims, 1
  %dims.2 = extractvalue %dx.types.Dimensions %dims, 2
  %dims.3 = extractvalue %dx.types.Dimensions %dims, 3
  %at25 = add i32 %o, 100
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %at25, i32 undef, i32 %dims.0, i32 %dims.1, i32 %dims.2, i32 %dims.3, i8 15, i32 4)
  %biased = call %dx.types.ResRet.f32 @dx.op.sampleBias.f32(i32 61, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %bias, float undef)
  %biased.0 = extractvalue %dx.types.ResRet.f32 %biased, 0
  %biased.1 = extractvalue %dx.types.ResRet.f32 %biased, 1
  %biased.2 = extractvalue %dx.types.ResRet.f32 %biased, 2
  %biased.3 = extractvalue %dx.types.ResRet.f32 %biased, 3
  %at29 = add i32 %o, 116
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %at29, i32 undef, float %biased.0, float %biased.1, float %biased.2, float %biased.3, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32)
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1)
declare %dx.types.Handle @dx.op.createHandleFromHeap(i32, i32, i1, i1)
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties)
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32)
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32)
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float)
declare %dx.types.ResRet.f32 @dx.op.sample.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float)
declare %dx.types.ResRet.f32 @dx.op.sampleBias.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float, float)
declare %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float, float, float, float, float, float, float)
declare %dx.types.ResRet.f32 @dx.op.sampleCmpLevelZero.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float)
declare %dx.types.ResRet.f32 @dx.op.textureGather.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32)
declare %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32)
declare float @dx.op.calculateLOD.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, i1)
declare %dx.types.Dimensions @dx.op.getDimensions(i32, %dx.types.Handle, i32)
declare i1 @dx.op.checkAccessFullyMapped.i32(i32, i32)

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main, !"main", null, null, !3}
!3 = !{i32 4, !4}
!4 = !{i32 2, i32 2, i32 1}
