; A broadcasting node of the shapes the record-sharing pass rewrites: a
; shared input record, 32- and 64-bit atomics on it, a record barrier and
; the FinishedCrossGroupSharing query. The benchmarks repeat the entry's
; body inside the entry, each "$" in a name the copy's number.
target datalayout = "e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64"
target triple = "dxil-ms-dx"

%dx.types.NodeRecordHandle = type { i8* }
%dx.types.NodeRecordInfo = type { i32, i32 }
%struct.Shared = type { i32, [2 x i32], i64 }

define void @main() {
  %in$ = call %dx.types.NodeRecordHandle @dx.op.createNodeInputRecordHandle(i32 250, i32 0)
  %r$ = call %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32 251, %dx.types.NodeRecordHandle %in$, %dx.types.NodeRecordInfo { i32 355, i32 24 })
  %t$ = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %d$ = call %struct.Shared addrspace(6)* @dx.op.getNodeRecordPtr.struct.Shared(i32 239, %dx.types.NodeRecordHandle %r$, i32 0)
  %i$ = and i32 %t$, 1
  %c$ = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %d$, i32 0, i32 1, i32 %i$
  %a$ = atomicrmw add i32 addrspace(6)* %c$, i32 1 seq_cst
  %s$ = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %d$, i32 0, i32 2
  %w$ = zext i32 %t$ to i64
  %b$ = atomicrmw add i64 addrspace(6)* %s$, i64 %w$ seq_cst
  call void @dx.op.barrierByNodeRecordHandle(i32 246, %dx.types.NodeRecordHandle %r$, i32 5)
  %l$ = call i1 @dx.op.finishedCrossGroupSharing(i32 243, %dx.types.NodeRecordHandle %r$)
  ret void
}

declare %dx.types.NodeRecordHandle @dx.op.createNodeInputRecordHandle(i32, i32) #0
declare %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32, %dx.types.NodeRecordHandle, %dx.types.NodeRecordInfo) #0
declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32) #0
declare %struct.Shared addrspace(6)* @dx.op.getNodeRecordPtr.struct.Shared(i32, %dx.types.NodeRecordHandle, i32) #0
declare void @dx.op.barrierByNodeRecordHandle(i32, %dx.types.NodeRecordHandle, i32) #1
declare i1 @dx.op.finishedCrossGroupSharing(i32, %dx.types.NodeRecordHandle) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2, !3}

!0 = !{i32 1, i32 8}
!1 = !{!"lib", i32 6, i32 8}
!2 = !{null, !"", null, null, null}
!3 = !{void ()* @main, !"main", null, null, !4}
!4 = !{i32 8, i32 15, i32 13, i32 1, i32 15, !5, i32 16, i32 -1, i32 22, !6, i32 20, !7, i32 4, !6}
!5 = !{!"main", i32 0}
!6 = !{i32 64, i32 1, i32 1}
!7 = !{!8}
!8 = !{i32 1, i32 355, i32 2, !9}
!9 = !{i32 0, i32 24, i32 2, i32 8}
