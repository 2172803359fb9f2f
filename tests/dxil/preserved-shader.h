// A compute shader of float arithmetic in a function that keeps fp32
// subnormals, for the preserved-fp32 passes.
#pragma once

#include <string>

namespace orq::test {

// Thread i reads floats a, b, c from bytes 12i of t0 and writes a + b,
// a - b, a * b, a / b and mad(a, b, c) to bytes 20i of u0. `attributes` is
// the text after "define void @main() ".
inline std::string floatShader(const std::string& attributes, const std::string& groups = "") {
  return R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() )" +
         attributes + R"( {
  %in = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %tid, 12
  %r = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at, i32 undef, i8 7, i32 4)
  %w0 = extractvalue %dx.types.ResRet.i32 %r, 0
  %w1 = extractvalue %dx.types.ResRet.i32 %r, 1
  %w2 = extractvalue %dx.types.ResRet.i32 %r, 2
  %a = bitcast i32 %w0 to float
  %b = bitcast i32 %w1 to float
  %c = bitcast i32 %w2 to float
  %sum = fadd fast float %a, %b, !note !20
  %difference = fsub float %a, %b
  %product = fmul nnan float %a, %b
  %quotient = fdiv arcp float %a, %b, !fpmath !21
  %mad = call float @dx.op.tertiary.f32(i32 46, float %a, float %b, float %c), !note !20
  %o0 = bitcast float %sum to i32
  %o1 = bitcast float %difference to i32
  %o2 = bitcast float %product to i32
  %o3 = bitcast float %quotient to i32
  %o4 = bitcast float %mad to i32
  %o = mul i32 %tid, 20
  %o16 = add i32 %o, 16
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %o, i32 undef, i32 %o0, i32 %o1, i32 %o2, i32 %o3, i8 15, i32 4)
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %o16, i32 undef, i32 %o4, i32 undef, i32 undef, i32 undef, i8 1, i32 4)
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare i32 @dx.op.threadId.i32(i32, i32)
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32)
declare float @dx.op.tertiary.f32(i32, float, float, float)

)" + groups +
         R"(
!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.resources = !{!4}
!dx.entryPoints = !{!9}

!1 = !{i32 1, i32 2}
!2 = !{i32 1, i32 7}
!3 = !{!"cs", i32 6, i32 2}
!4 = !{!5, !7, null, null}
!5 = !{!6}
!6 = !{i32 0, %struct.ByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i32 0, null}
!7 = !{!8}
!8 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{void ()* @main, !"main", null, !4, !10}
!10 = !{i32 0, i64 16, i32 4, !11}
!11 = !{i32 64, i32 1, i32 1}
!20 = !{}
!21 = !{float 2.500000e+00}
)";
}

inline const std::string kPreserving = "#0";
inline const std::string kPreservingGroup =
    "attributes #0 = { nounwind \"fp32-denorm-mode\"=\"preserve\" }\n";

/// The shader with its function in the preserving attribute group.
inline const std::string kPreservedShader = floatShader(kPreserving, kPreservingGroup);

}  // namespace orq::test
