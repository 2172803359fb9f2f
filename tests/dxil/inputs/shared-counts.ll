; A broadcasting node whose thread groups count into the input record they
; share: every thread adds its id plus one to one of four words and its id
; to a 64-bit sum, the groups wait on the record, and the group that
; finishes last reads the totals atomically into an output record.
target datalayout = "e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64"
target triple = "dxil-ms-dx"

%dx.types.NodeRecordHandle = type { i8* }
%dx.types.NodeRecordInfo = type { i32, i32 }
%dx.types.NodeHandle = type { i8* }
%dx.types.NodeInfo = type { i32, i32 }
%struct.Counts = type { [4 x i32], i64 }

define void @count() {
entry:
  %input = call %dx.types.NodeRecordHandle @dx.op.createNodeInputRecordHandle(i32 250, i32 0)
  %record = call %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32 251, %dx.types.NodeRecordHandle %input, %dx.types.NodeRecordInfo { i32 355, i32 24 })
  %tid = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %data = call %struct.Counts addrspace(6)* @dx.op.getNodeRecordPtr.struct.Counts(i32 239, %dx.types.NodeRecordHandle %record, i32 0)
  %slot = and i32 %tid, 3
  %word = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %data, i32 0, i32 0, i32 %slot
  %add = add i32 %tid, 1
  %old = atomicrmw add i32 addrspace(6)* %word, i32 %add seq_cst
  %sum = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %data, i32 0, i32 1
  %wide = zext i32 %tid to i64
  %before = atomicrmw add i64 addrspace(6)* %sum, i64 %wide seq_cst
  call void @dx.op.barrierByNodeRecordHandle(i32 246, %dx.types.NodeRecordHandle %record, i32 5)
  %last = call i1 @dx.op.finishedCrossGroupSharing(i32 243, %dx.types.NodeRecordHandle %record)
  br i1 %last, label %emit, label %done

emit:
  %output = call %dx.types.NodeHandle @dx.op.createNodeOutputHandle(i32 247, i32 0)
  %node = call %dx.types.NodeHandle @dx.op.annotateNodeHandle(i32 249, %dx.types.NodeHandle %output, %dx.types.NodeInfo { i32 6, i32 24 })
  %allocated = call %dx.types.NodeRecordHandle @dx.op.allocateNodeOutputRecords(i32 238, %dx.types.NodeHandle %node, i32 1, i1 false)
  %out = call %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32 251, %dx.types.NodeRecordHandle %allocated, %dx.types.NodeRecordInfo { i32 38, i32 24 })
  %totals = call %struct.Counts addrspace(6)* @dx.op.getNodeRecordPtr.struct.Counts(i32 239, %dx.types.NodeRecordHandle %out, i32 0)
  %w0 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %data, i32 0, i32 0, i32 0
  %w1 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %data, i32 0, i32 0, i32 1
  %w2 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %data, i32 0, i32 0, i32 2
  %w3 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %data, i32 0, i32 0, i32 3
  %v0 = atomicrmw or i32 addrspace(6)* %w0, i32 0 seq_cst
  %v1 = atomicrmw or i32 addrspace(6)* %w1, i32 0 seq_cst
  %v2 = atomicrmw or i32 addrspace(6)* %w2, i32 0 seq_cst
  %v3 = atomicrmw or i32 addrspace(6)* %w3, i32 0 seq_cst
  %total = atomicrmw or i64 addrspace(6)* %sum, i64 0 seq_cst
  %o0 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %totals, i32 0, i32 0, i32 0
  %o1 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %totals, i32 0, i32 0, i32 1
  %o2 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %totals, i32 0, i32 0, i32 2
  %o3 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %totals, i32 0, i32 0, i32 3
  %o4 = getelementptr inbounds %struct.Counts, %struct.Counts addrspace(6)* %totals, i32 0, i32 1
  store i32 %v0, i32 addrspace(6)* %o0, align 4
  store i32 %v1, i32 addrspace(6)* %o1, align 4
  store i32 %v2, i32 addrspace(6)* %o2, align 4
  store i32 %v3, i32 addrspace(6)* %o3, align 4
  store i64 %total, i64 addrspace(6)* %o4, align 8
  call void @dx.op.outputComplete(i32 241, %dx.types.NodeRecordHandle %out)
  br label %done

done:
  ret void
}

declare %dx.types.NodeRecordHandle @dx.op.createNodeInputRecordHandle(i32, i32) #0
declare %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32, %dx.types.NodeRecordHandle, %dx.types.NodeRecordInfo) #0
declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32) #0
declare %struct.Counts addrspace(6)* @dx.op.getNodeRecordPtr.struct.Counts(i32, %dx.types.NodeRecordHandle, i32) #0
declare void @dx.op.barrierByNodeRecordHandle(i32, %dx.types.NodeRecordHandle, i32) #1
declare i1 @dx.op.finishedCrossGroupSharing(i32, %dx.types.NodeRecordHandle) #1
declare %dx.types.NodeHandle @dx.op.createNodeOutputHandle(i32, i32) #0
declare %dx.types.NodeHandle @dx.op.annotateNodeHandle(i32, %dx.types.NodeHandle, %dx.types.NodeInfo) #0
declare %dx.types.NodeRecordHandle @dx.op.allocateNodeOutputRecords(i32, %dx.types.NodeHandle, i32, i1) #1
declare void @dx.op.outputComplete(i32, %dx.types.NodeRecordHandle) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2, !3}

!0 = !{i32 1, i32 8}
!1 = !{!"lib", i32 6, i32 8}
!2 = !{null, !"", null, null, null}
!3 = !{void ()* @count, !"count", null, null, !4}
!4 = !{i32 8, i32 15, i32 13, i32 1, i32 15, !5, i32 16, i32 -1, i32 22, !6, i32 20, !7, i32 21, !10, i32 4, !13}
!5 = !{!"count", i32 0}
!6 = !{i32 1, i32 1, i32 1}
!7 = !{!8}
!8 = !{i32 1, i32 355, i32 2, !9}
!9 = !{i32 0, i32 24, i32 2, i32 8}
!10 = !{!11}
!11 = !{i32 1, i32 6, i32 2, !9, i32 3, i32 0, i32 0, !12}
!12 = !{!"totals", i32 0}
!13 = !{i32 4, i32 1, i32 1}
