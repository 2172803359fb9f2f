; A compute shader of 64-bit atomics: on a raw UAV at a constant and at a
; computed offset (the uniform and the per-lane helper) and on groupshared
; memory, a compare-exchange of each kind with both parts of its result read.
; The benchmarks repeat the entry's body inside the entry, each "$" in a name
; the copy's number.
%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%struct.RWByteAddressBuffer = type { i32 }
@g = internal addrspace(3) global i64 undef, align 8

define void @main() {
  %ub$ = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %u$ = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ub$, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %x$ = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)  ; ThreadIdInGroup(component)
  %v$ = zext i32 %x$ to i64
  %a$ = call i64 @dx.op.atomicBinOp.i64(i32 78, %dx.types.Handle %u$, i32 0, i32 0, i32 undef, i32 undef, i64 %v$)  ; AtomicBinOp(handle,atomicOp,offset0,offset1,offset2,newValue)
  %o$ = mul i32 %x$, 8
  %b$ = call i64 @dx.op.atomicCompareExchange.i64(i32 79, %dx.types.Handle %u$, i32 %o$, i32 undef, i32 undef, i64 %a$, i64 %v$)  ; AtomicCompareExchange(handle,offset0,offset1,offset2,compareValue,newValue)
  %c$ = atomicrmw umax i64 addrspace(3)* @g, i64 %b$ seq_cst
  %p$ = cmpxchg i64 addrspace(3)* @g, i64 %c$, i64 %a$ seq_cst seq_cst
  %d$ = extractvalue { i64, i1 } %p$, 0
  %e$ = extractvalue { i64, i1 } %p$, 1
  %f$ = zext i1 %e$ to i64
  %s$ = add i64 %d$, %f$
  %w$ = call i64 @dx.op.atomicBinOp.i64(i32 78, %dx.types.Handle %u$, i32 8, i32 %o$, i32 undef, i32 undef, i64 %s$)  ; AtomicBinOp(handle,atomicOp,offset0,offset1,offset2,newValue)
  ret void
}

declare i32 @dx.op.threadIdInGroup.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare i64 @dx.op.atomicBinOp.i64(i32, %dx.types.Handle, i32, i32, i32, i32, i64) #1
declare i64 @dx.op.atomicCompareExchange.i64(i32, %dx.types.Handle, i32, i32, i32, i64, i64) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!5}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{void ()* @main, !"main", null, !5, !3}
!3 = !{i32 0, i64 403701760, i32 4, !4}
!4 = !{i32 64, i32 1, i32 1}
!5 = !{null, !6, null, null}
!6 = !{!7}
!7 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
