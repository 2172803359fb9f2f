// Small modules that pick signature rows at run time: a domain shader that
// reads control-point inputs at a row it reads from another input, and a
// mesh shader that stores vertex and primitive outputs at its thread's row.
#pragma once

#include <string_view>

namespace orq::test {

// ROW.x is the row; A (3 rows, the dynamic-index mask beside a usage mask)
// is read at control points 0 and 2, B (2 rows of two columns, only the
// dynamic-index mask) at control point 1 and the one-row ROW itself at
// control point 2. SV_Position takes both A reads, VALUE the others.
inline constexpr std::string_view kDomainRowsShader = R"(define void @main() {
  %row = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 0)
  %a = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 %row, i8 2, i32 0)
  %a2 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 %row, i8 2, i32 2)
  %b = call i32 @dx.op.loadInput.i32(i32 4, i32 2, i32 %row, i8 1, i32 1)
  %r = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 %row, i8 0, i32 2)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %a)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %a2)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %b)
  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 1, i32 %r)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #1
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ds", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, !20}
!3 = !{!4, !12, null}
!4 = !{!5, !8, !10}
!5 = !{i32 0, !"A", i8 9, i8 0, !6, i8 2, i32 3, i8 3, i32 0, i8 0, !7}
!6 = !{i32 0, i32 1, i32 2}
!7 = !{i32 3, i32 4, i32 2, i32 4}
!8 = !{i32 1, !"ROW", i8 5, i8 0, !9, i8 1, i32 1, i8 1, i32 3, i8 0, !11}
!9 = !{i32 0}
!10 = !{i32 2, !"B", i8 4, i8 0, !6, i8 1, i32 2, i8 2, i32 4, i8 0, !19}
!11 = !{i32 3, i32 1}
!12 = !{!13, !15}
!13 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, !14}
!14 = !{i32 3, i32 15}
!15 = !{i32 1, !"VALUE", i8 5, i8 0, !9, i8 1, i32 1, i8 2, i32 1, i8 0, !16}
!16 = !{i32 3, i32 3}
!19 = !{i32 2, i32 2}
!20 = !{i32 2, !21}
!21 = !{i32 2, i32 3}
)";

// Each of eight threads stores at its thread id as the row: DATA (vertex
// output, 4 rows of two columns) twice at column 0 with float values and
// once at column 1, ID (vertex output, 2 rows) as i32, and PRIM (primitive
// output, 2 rows) as i32; SV_Position at row 0 is a constant-row store.
// Threads 4 to 7, and 2 to 7 for the two-row elements, name rows past
// their elements.
inline constexpr std::string_view kMeshRowsShader = R"(define void @main() {
  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  call void @dx.op.setMeshOutputCounts(i32 168, i32 8, i32 8)
  %f = uitofp i32 %tid to float
  %g = fadd float %f, 5.000000e-01
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float %f, i32 %tid)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 0, float %f, i32 %tid)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 0, float %g, i32 0)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 %tid, i8 1, float %g, i32 1)
  call void @dx.op.storeVertexOutput.i32(i32 171, i32 2, i32 %tid, i8 0, i32 %tid, i32 %tid)
  call void @dx.op.storePrimitiveOutput.i32(i32 172, i32 0, i32 %tid, i8 0, i32 %tid, i32 %tid)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare void @dx.op.setMeshOutputCounts(i32, i32, i32) #1
declare void @dx.op.storeVertexOutput.f32(i32, i32, i32, i8, float, i32) #1
declare void @dx.op.storeVertexOutput.i32(i32, i32, i32, i8, i32, i32) #1
declare void @dx.op.storePrimitiveOutput.i32(i32, i32, i32, i8, i32, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }

!dx.version = !{!0}
!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 6}
!1 = !{!"ms", i32 6, i32 5}
!2 = !{void ()* @main, !"main", !3, null, !20}
!3 = !{null, !4, !12}
!4 = !{!5, !8, !10}
!5 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, !7}
!6 = !{i32 0}
!7 = !{i32 3, i32 15}
!8 = !{i32 1, !"DATA", i8 9, i8 0, !9, i8 2, i32 4, i8 2, i32 1, i8 0, !11}
!9 = !{i32 0, i32 1, i32 2, i32 3}
!10 = !{i32 2, !"ID", i8 5, i8 0, !14, i8 1, i32 2, i8 1, i32 5, i8 0, !15}
!11 = !{i32 3, i32 3, i32 2, i32 3}
!12 = !{!13}
!13 = !{i32 0, !"PRIM", i8 5, i8 0, !14, i8 1, i32 2, i8 1, i32 0, i8 0, !15}
!14 = !{i32 0, i32 1}
!15 = !{i32 2, i32 1}
!20 = !{i32 9, !21}
!21 = !{!22, i32 8, i32 8, i32 2, i32 0}
!22 = !{i32 8, i32 1, i32 1}
)";

}  // namespace orq::test
