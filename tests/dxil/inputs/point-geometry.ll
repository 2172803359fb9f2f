define void @main() {
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)
  %y = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 0)
  %v = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 0, i32 0)
  %keep = fcmp ogt float %v, 0.000000e+00
  br i1 %keep, label %emit, label %skip

emit:
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %y)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float %v)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 1, i8 1, float %x)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 2, i8 0, float %y)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.cutStream(i32 98, i8 0)
  br label %skip

skip:
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.emitStream(i32, i8) #1
declare void @dx.op.cutStream(i32, i8) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.viewIdState = !{!13}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 0}
!1 = !{!"gs", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, !11}
!3 = !{!4, !8, null}
!4 = !{!5, !7}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{i32 0}
!7 = !{i32 1, !"VALUE", i8 9, i8 0, !6, i8 0, i32 1, i8 1, i32 1, i8 0, null}
!8 = !{!5, !9}
!9 = !{i32 1, !"TEXCOORD", i8 9, i8 0, !10, i8 2, i32 3, i8 2, i32 1, i8 0, null}
!10 = !{i32 0, i32 1, i32 2}
!11 = !{i32 1, !12}
!12 = !{i32 1, i32 1, i32 1, i32 1, i32 1}
!13 = !{[10 x i32] [i32 5, i32 14, i32 513, i32 4098, i32 0, i32 0, i32 16, i32 0, i32 0, i32 0]}
