%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.Dimensions = type { i32, i32, i32, i32 }
%"class.RWTexture2DMS<vector<float, 4>, 4>" = type { <4 x float> }
%"class.RWTexture2DMSArray<unsigned int, 4>" = type { i32 }

define void @main() {
  %x = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %y = call i32 @dx.op.threadId.i32(i32 93, i32 1)
  %s = call i32 @dx.op.threadId.i32(i32 93, i32 2)
  %t = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %ta = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %t, %dx.types.ResourceProperties { i32 4099, i32 263177 })
  %u = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 1, i32 1, i32 0, i8 1 }, i32 1, i1 false)
  %ua = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %u, %dx.types.ResourceProperties { i32 4104, i32 262405 })
  %r = call %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32 66, %dx.types.Handle %ta, i32 %s, i32 %x, i32 %y, i32 undef, i32 1, i32 -1, i32 undef)
  %v = extractvalue %dx.types.ResRet.f32 %r, 0
  call void @dx.op.textureStoreSample.f32(i32 225, %dx.types.Handle %ta, i32 %x, i32 %y, i32 undef, float %v, float %v, float %v, float %v, i8 15, i32 %s)
  %d = call %dx.types.Dimensions @dx.op.getDimensions(i32 72, %dx.types.Handle %ta, i32 undef)
  %w = extractvalue %dx.types.Dimensions %d, 0
  %n = extractvalue %dx.types.Dimensions %d, 3
  %e = call %dx.types.Dimensions @dx.op.getDimensions(i32 72, %dx.types.Handle %ua, i32 undef)
  %z = extractvalue %dx.types.Dimensions %e, 2
  %old = call i32 @dx.op.atomicBinOp.i32(i32 78, %dx.types.Handle %ua, i32 0, i32 %w, i32 %n, i32 %z, i32 1)
  %was = call i32 @dx.op.atomicCompareExchange.i32(i32 79, %dx.types.Handle %ua, i32 %x, i32 %y, i32 %old, i32 0, i32 1)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32) #1
declare void @dx.op.textureStoreSample.f32(i32, %dx.types.Handle, i32, i32, i32, float, float, float, float, i8, i32) #2
declare %dx.types.Dimensions @dx.op.getDimensions(i32, %dx.types.Handle, i32) #1
declare i32 @dx.op.atomicBinOp.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32) #2
declare i32 @dx.op.atomicCompareExchange.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{null, !5, null, null}
!5 = !{!6, !7}
!6 = !{i32 0, %"class.RWTexture2DMS<vector<float, 4>, 4>"* undef, !"", i32 0, i32 0, i32 1, i32 3, i1 false, i1 false, i1 false, !11}
!7 = !{i32 1, %"class.RWTexture2DMSArray<unsigned int, 4>"* undef, !"", i32 0, i32 1, i32 1, i32 8, i1 false, i1 false, i1 false, !12}
!9 = !{void ()* @main, !"main", null, !2, !13}
!11 = !{i32 0, i32 9}
!12 = !{i32 0, i32 5}
!13 = !{i32 0, i64 51539607568, i32 4, !14}
!14 = !{i32 4, i32 4, i32 4}
