; A pixel shader of shader model 6.7 with a per-sample input: a 64-bit raw
; gather, a sample with offsets outside the classic range, a wave read of
; the first lane and a quad read of the helper-lane flag.
%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }
%"class.Texture2D<uint64_t>" = type { i64 }
%struct.SamplerState = type { i32 }

define void @main() {
  %t = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %u = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)  ; LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)
  %g = call %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32 223, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float 5.000000e-01, float undef, float undef, i32 0, i32 0)
  %v = extractvalue %dx.types.ResRet.i64 %g, 0
  %lo = trunc i64 %v to i32
  %r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %t, %dx.types.Handle %s, float %u, float 5.000000e-01, float undef, float undef, i32 9, i32 -9, i32 undef, float 0.000000e+00)
  %f = extractvalue %dx.types.ResRet.f32 %r, 0
  %fi = fptoui float %f to i32
  %first = call i32 @dx.op.waveReadLaneFirst.i32(i32 118, i32 %lo)  ; WaveReadLaneFirst(value)
  %helper = call i1 @dx.op.isHelperLane.i1(i32 221)
  %hz = zext i1 %helper to i32
  %q = call i32 @dx.op.quadReadLaneAt.i32(i32 122, i32 %hz, i32 1)
  %sum = add i32 %first, %q
  %total = add i32 %sum, %fi
  call void @dx.op.storeOutput.i32(i32 5, i32 0, i32 0, i8 0, i32 %total)
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #1
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) #1
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare i32 @dx.op.waveReadLaneFirst.i32(i32, i32) #2
declare i1 @dx.op.isHelperLane.i1(i32) #1
declare i32 @dx.op.quadReadLaneAt.i32(i32, i32, i32) #2
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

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
!10 = !{!15, !11, null}
!11 = !{!12}
!12 = !{i32 0, !"SV_Target", i8 5, i8 16, !14, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!13 = !{i32 0, i64 17179869184}
!14 = !{i32 0}
!15 = !{!16}
!16 = !{i32 0, !"TEXCOORD", i8 9, i8 0, !14, i8 6, i32 1, i8 1, i32 0, i8 0, null}
