; A compute shader that reads a tiled texture with its residency status and
; a typed buffer's second component, and stores one of them. The benchmarks
; repeat the entry's body inside the entry, each "$" in a name the copy's
; number.
%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%"class.Buffer<vector<float, 4> >" = type { <4 x float> }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %x$ = call i32 @dx.op.threadId.i32(i32 93, i32 0)  ; ThreadId(component)
  %t$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %ta$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %t$, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %b$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 1, i32 1, i32 0, i8 0 }, i32 1, i1 false)
  %ba$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %b$, %dx.types.ResourceProperties { i32 10, i32 1033 })
  %o$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %oa$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %o$, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %r$ = call %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32 66, %dx.types.Handle %ta$, i32 0, i32 %x$, i32 %x$, i32 undef, i32 undef, i32 undef, i32 undef)
  %s$ = extractvalue %dx.types.ResRet.f32 %r$, 4
  %m$ = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %s$)
  %l$ = call %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32 68, %dx.types.Handle %ba$, i32 %x$, i32 undef)
  %c$ = extractvalue %dx.types.ResRet.f32 %l$, 1
  %f$ = select i1 %m$, float %c$, float 0.000000e+00
  %at$ = mul i32 %x$, 4
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %oa$, i32 %at$, i32 undef, float %f$, float undef, float undef, float undef, i8 1, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32) #1
declare i1 @dx.op.checkAccessFullyMapped.i32(i32, i32) #1
declare %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32, %dx.types.Handle, i32, i32) #1
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!5}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main, !"main", null, !5, !3}
!3 = !{i32 0, i64 16, i32 4, !4}
!4 = !{i32 64, i32 1, i32 1}
!5 = !{!6, !9, null, null}
!6 = !{!7, !8}
!7 = !{i32 0, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !11}
!8 = !{i32 1, %"class.Buffer<vector<float, 4> >"* undef, !"", i32 0, i32 1, i32 1, i32 10, i32 0, !11}
!9 = !{!10}
!10 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!11 = !{i32 0, i32 9}
