; A compute shader of group (4, 3, 1), which LOD derivatives need flattened:
; a vector raw-buffer load and store, add with carry, divisions and an LOD
; query on a static sampler.
%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.i32c = type { i32, i1 }

define void @main() {
  %ub = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %u = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ub, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %tb = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %t = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %tb, %dx.types.ResourceProperties { i32 2, i32 265 })
  %sb = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %sb, %dx.types.ResourceProperties { i32 14, i32 0 })
  %x = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)  ; ThreadIdInGroup(component)
  %y = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 1)  ; ThreadIdInGroup(component)
  %at = mul i32 %x, 16
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %u, i32 %at, i32 undef, i8 3, i32 4)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %r = call %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 44, i32 %a, i32 %b)  ; UAddc(a,b)
  %sum = extractvalue %dx.types.i32c %r, 0
  %carry = extractvalue %dx.types.i32c %r, 1
  %q = udiv i32 %a, %b
  %m = srem i32 %sum, %b
  %xf = uitofp i32 %x to float
  %yf = uitofp i32 %y to float
  %lod = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %t, %dx.types.Handle %s, float %xf, float %yf, float undef, i1 false)
  %li = fptoui float %lod to i32
  %c = zext i1 %carry to i32
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %u, i32 %at, i32 undef, i32 %q, i32 %m, i32 %li, i32 %c, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.threadIdInGroup.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) #1
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) #2
declare %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32, i32, i32) #0
declare float @dx.op.calculateLOD.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, i1) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main, !"main", null, null, !3}
!3 = !{i32 4, !4}
!4 = !{i32 4, i32 3, i32 1}
