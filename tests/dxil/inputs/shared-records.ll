; A broadcasting node whose thread groups share their input record: they
; add to it with 32- and 64-bit atomics, wait on it, and ask whether they
; were the last to finish with it; a 64-bit groupshared atomic beside.
target datalayout = "e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64"
target triple = "dxil-ms-dx"

%dx.types.NodeRecordHandle = type { i8* }
%dx.types.NodeRecordInfo = type { i32, i32 }
%dx.types.NodeHandle = type { i8* }
%dx.types.NodeInfo = type { i32, i32 }
%struct.Shared = type { i32, [2 x i32], i64 }
%struct.Child = type { i32 }

@total = external addrspace(3) global i64, align 8

define void @shared() {
  %input = call %dx.types.NodeRecordHandle @dx.op.createNodeInputRecordHandle(i32 250, i32 0)
  %record = call %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32 251, %dx.types.NodeRecordHandle %input, %dx.types.NodeRecordInfo { i32 355, i32 24 })
  %tid = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %data = call %struct.Shared addrspace(6)* @dx.op.getNodeRecordPtr.struct.Shared(i32 239, %dx.types.NodeRecordHandle %record, i32 0)
  %count = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %data, i32 0, i32 0
  %seen = atomicrmw add i32 addrspace(6)* %count, i32 1 seq_cst
  %slot = and i32 %tid, 1
  %pair = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %data, i32 0, i32 1, i32 %slot
  %swapped = cmpxchg i32 addrspace(6)* %pair, i32 0, i32 %tid seq_cst seq_cst
  %sum = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %data, i32 0, i32 2
  %wide = zext i32 %tid to i64
  %before = atomicrmw add i64 addrspace(6)* %sum, i64 %wide seq_cst
  %group = atomicrmw max i64 addrspace(3)* @total, i64 %before seq_cst
  call void @dx.op.barrierByNodeRecordHandle(i32 246, %dx.types.NodeRecordHandle %record, i32 5)
  %last = call i1 @dx.op.finishedCrossGroupSharing(i32 243, %dx.types.NodeRecordHandle %record)
  br i1 %last, label %emit, label %done

emit:
  %output = call %dx.types.NodeHandle @dx.op.createNodeOutputHandle(i32 247, i32 0)
  %child = call %dx.types.NodeHandle @dx.op.annotateNodeHandle(i32 249, %dx.types.NodeHandle %output, %dx.types.NodeInfo { i32 6, i32 4 })
  %allocated = call %dx.types.NodeRecordHandle @dx.op.allocateNodeOutputRecords(i32 238, %dx.types.NodeHandle %child, i32 1, i1 true)
  %out = call %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32 251, %dx.types.NodeRecordHandle %allocated, %dx.types.NodeRecordInfo { i32 38, i32 4 })
  %childData = call %struct.Child addrspace(6)* @dx.op.getNodeRecordPtr.struct.Child(i32 239, %dx.types.NodeRecordHandle %out, i32 0)
  %value = getelementptr inbounds %struct.Child, %struct.Child addrspace(6)* %childData, i32 0, i32 0
  store i32 %seen, i32 addrspace(6)* %value, align 4
  call void @dx.op.outputComplete(i32 241, %dx.types.NodeRecordHandle %out)
  br label %done

done:
  ret void
}

declare %dx.types.NodeRecordHandle @dx.op.createNodeInputRecordHandle(i32, i32) #0
declare %dx.types.NodeRecordHandle @dx.op.annotateNodeRecordHandle(i32, %dx.types.NodeRecordHandle, %dx.types.NodeRecordInfo) #0
declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32) #0
declare %struct.Shared addrspace(6)* @dx.op.getNodeRecordPtr.struct.Shared(i32, %dx.types.NodeRecordHandle, i32) #0
declare %struct.Child addrspace(6)* @dx.op.getNodeRecordPtr.struct.Child(i32, %dx.types.NodeRecordHandle, i32) #0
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
!3 = !{void ()* @shared, !"shared", null, null, !4}
!4 = !{i32 8, i32 15, i32 13, i32 1, i32 15, !5, i32 16, i32 -1, i32 22, !6, i32 20, !7, i32 21, !10, i32 4, !6}
!5 = !{!"shared", i32 0}
!6 = !{i32 4, i32 1, i32 1}
!7 = !{!8}
!8 = !{i32 1, i32 355, i32 2, !9}
!9 = !{i32 0, i32 24, i32 2, i32 8}
!10 = !{!11}
!11 = !{i32 1, i32 6, i32 2, !12, i32 3, i32 0, i32 0, !13}
!12 = !{i32 0, i32 4}
!13 = !{!"child", i32 0}
