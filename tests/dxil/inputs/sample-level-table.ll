%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%struct.SamplerState = type { i32 }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

; Thread t of group g samples texture t0 (space 0) at a given level through
; sampler g of a table of 16 (s0, space 0): it reads case t (four words at
; 16t of t0, space 1: u, v and the LOD) and writes the four channels at
; 16 * (64g + t).
define void @main() {
entry:
  %g = call i32 @dx.op.groupId.i32(i32 94, i32 0)
  %t = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)
  %in.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 1, i8 0 }, i32 0, i1 false)
  %in = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %in.raw, %dx.types.ResourceProperties { i32 11, i32 0 })
  %out.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %out.raw, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %at = mul i32 %t, 16
  %case = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at, i32 undef, i8 7, i32 4)
  %uw = extractvalue %dx.types.ResRet.i32 %case, 0
  %vw = extractvalue %dx.types.ResRet.i32 %case, 1
  %lodw = extractvalue %dx.types.ResRet.i32 %case, 2
  %u = bitcast i32 %uw to float
  %v = bitcast i32 %vw to float
  %lod = bitcast i32 %lodw to float
  %tex.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %tex = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tex.raw, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %smp.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 15, i32 0, i8 3 }, i32 %g, i1 false)
  %smp = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %smp.raw, %dx.types.ResourceProperties { i32 14, i32 0 })
  %r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %tex, %dx.types.Handle %smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %lod)
  %x = extractvalue %dx.types.ResRet.f32 %r, 0
  %y = extractvalue %dx.types.ResRet.f32 %r, 1
  %z = extractvalue %dx.types.ResRet.f32 %r, 2
  %w = extractvalue %dx.types.ResRet.f32 %r, 3
  %row = mul i32 %g, 64
  %index = add i32 %row, %t
  %to = mul i32 %index, 16
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %out, i32 %to, i32 undef, float %x, float %y, float %z, float %w, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.groupId.i32(i32, i32) #0
declare i32 @dx.op.threadIdInGroup.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!20}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{!3, !7, null, !9}
!3 = !{!4, !5}
!4 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 1, i32 0, i32 1, i32 11, i32 0, null}
!5 = !{i32 1, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !6}
!6 = !{i32 0, i32 9}
!7 = !{!8}
!8 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{!10}
!10 = !{i32 0, [16 x %struct.SamplerState]* undef, !"", i32 0, i32 0, i32 16, i32 0, null}
!20 = !{void ()* @main, !"main", null, !2, !21}
!21 = !{i32 0, i64 16, i32 4, !22}
!22 = !{i32 64, i32 1, i32 1}
