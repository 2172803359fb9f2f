// Small modules that the feature legalization passes rewrite, for the pass
// list's tests and the execution proofs. The compute shaders run 64 threads
// a group over one byte-address UAV at register 0: thread t reads two words
// at 24 t and writes four results after them.
#pragma once

#include <string_view>

namespace orq::test {

// Integer division and remainder of the two words, unsigned and signed.
inline constexpr std::string_view kDivisionShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 24
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 8)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %q = udiv i32 %a, %b
  %r = urem i32 %a, %b
  %s = sdiv i32 %a, %b
  %m = srem i32 %a, %b
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %q, i32 %r, i32 %s, i32 %m, i8 15, i32 8)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 0}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 64, i32 1, i32 1}
)";

// Cos, Sin and IsNormal of the first word read as a float, and the second
// word passed through.
inline constexpr std::string_view kTranscendentalShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 24
  %l = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 1, i32 4)
  %x = extractvalue %dx.types.ResRet.f32 %l, 0
  %c = call float @dx.op.unary.f32(i32 12, float %x)
  %s = call float @dx.op.unary.f32(i32 13, float %x)
  %n = call i1 @dx.op.isSpecialFloat.f32(i32 11, float %x)
  %nf = uitofp i1 %n to float
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, float %c, float %s, float %nf, float %x, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare float @dx.op.unary.f32(i32, float) nounwind readnone
declare i1 @dx.op.isSpecialFloat.f32(i32, float) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 0}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 64, i32 1, i32 1}
)";

// UAddc of the two words, its sum and carry stored.
inline constexpr std::string_view kCarryShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.i32c = type { i32, i1 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 24
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 8)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %r = call %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 44, i32 %a, i32 %b)
  %sum = extractvalue %dx.types.i32c %r, 0
  %carry = extractvalue %dx.types.i32c %r, 1
  %c = zext i1 %carry to i32
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %sum, i32 %c, i32 undef, i32 undef, i8 3, i32 8)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32, i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 0}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 64, i32 1, i32 1}
)";

// A 64-bit raw gather read at texel 0 and at the status word, in a pixel
// shader whose only advanced texture operation it is.
inline constexpr std::string_view kRawGatherShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }
%"class.Texture2D<uint64_t>" = type { i64 }
%struct.SamplerState = type { i32 }

define void @main() {
  %t = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %g = call %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32 223, %dx.types.Handle %t, %dx.types.Handle %s, float 5.000000e-01, float 5.000000e-01, float undef, float undef, i32 0, i32 0)
  %v = extractvalue %dx.types.ResRet.i64 %g, 0
  %st = extractvalue %dx.types.ResRet.i64 %g, 4
  %lo = trunc i64 %v to i32
  %sum = add i32 %lo, %st
  call void @dx.op.storeOutput.i32(i32 5, i32 0, i32 0, i8 0, i32 %sum)
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) nounwind readonly
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"ps", i32 6, i32 7}
!2 = !{!3, null, null, !5}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<uint64_t>"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !7}
!5 = !{!6}
!6 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!7 = !{i32 0, i32 5}
!9 = !{void ()* @main, !"main", !10, !2, !13}
!10 = !{null, !11, null}
!11 = !{!12}
!12 = !{i32 0, !"SV_Target", i8 5, i8 16, !14, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!13 = !{i32 0, i64 17179869184}
!14 = !{i32 0}
)";

// A converted pixel shader with a rasterizer-ordered UAV, a coverage read
// and a loop.
inline constexpr std::string_view kLegacyRovShader = R"(%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
entry:
  %c = call i32 @dx.op.coverage.i32(i32 91)
  br label %loop

loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %next = add i32 %i, 1
  %done = icmp uge i32 %next, %c
  br i1 %done, label %exit, label %loop

exit:
  ret void
}

declare i32 @dx.op.coverage.i32(i32) nounwind readnone
declare float @dx.op.unary.f32(i32, float)

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.entryPoints = !{!4}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"ps", i32 6, i32 0}
!3 = !{null, !5, null, null}
!4 = !{void ()* @main, !"main", null, !3, null}
!5 = !{!6}
!6 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 true, null}
)";

// Carry and borrow of the two words, and bit scans and counts of the
// second word and of the first one's low half: thread t reads at 56 t and
// writes twelve results after the two words.
inline constexpr std::string_view kBitsShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.i32c = type { i32, i1 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 56
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 8)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %r = call %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 44, i32 %a, i32 %b)
  %sum = extractvalue %dx.types.i32c %r, 0
  %carry = extractvalue %dx.types.i32c %r, 1
  %d = call %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32 45, i32 %a, i32 %b)
  %difference = extractvalue %dx.types.i32c %d, 0
  %borrow = extractvalue %dx.types.i32c %d, 1
  %c = zext i1 %carry to i32
  %w = zext i1 %borrow to i32
  %half = trunc i32 %a to i16
  %hi16 = call i32 @dx.op.unaryBits.i16(i32 33, i16 %half)
  %shi16 = call i32 @dx.op.unaryBits.i16(i32 34, i16 %half)
  %lo16 = call i32 @dx.op.unaryBits.i16(i32 32, i16 %half)
  %n16 = call i32 @dx.op.unaryBits.i16(i32 31, i16 %half)
  %hi = call i32 @dx.op.unaryBits.i32(i32 33, i32 %b)
  %shi = call i32 @dx.op.unaryBits.i32(i32 34, i32 %b)
  %lo = call i32 @dx.op.unaryBits.i32(i32 32, i32 %b)
  %n = call i32 @dx.op.unaryBits.i32(i32 31, i32 %b)
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %sum, i32 %c, i32 %difference, i32 %w, i8 15, i32 8)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, i32 %hi16, i32 %shi16, i32 %lo16, i32 %n16, i8 15, i32 8)
  %out2 = add i32 %at, 40
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out2, i32 undef, i32 %hi, i32 %shi, i32 %lo, i32 %n, i8 15, i32 8)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.i32c @dx.op.binaryWithCarryOrBorrow.i32(i32, i32, i32) nounwind readnone
declare i32 @dx.op.unaryBits.i16(i32, i16) nounwind readnone
declare i32 @dx.op.unaryBits.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 2}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 64, i32 1, i32 1}
)";

// Htan of the first word read as a float and of its half: the float result
// and the half result's bits.
inline constexpr std::string_view kHtanShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 24
  %l = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 1, i32 4)
  %x = extractvalue %dx.types.ResRet.f32 %l, 0
  %y = call float @dx.op.unary.f32(i32 20, float %x)
  %x16 = fptrunc float %x to half
  %y16 = call half @dx.op.unary.f16(i32 20, half %x16)
  %bits16 = bitcast half %y16 to i16
  %wide16 = zext i16 %bits16 to i32
  %y16f = bitcast i32 %wide16 to float
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, float %y, float %y16f, float undef, float undef, i8 3, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare float @dx.op.unary.f32(i32, float) nounwind readnone
declare half @dx.op.unary.f16(i32, half) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 2}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 64, i32 1, i32 1}
)";

// The signed and unsigned 64-bit wave minimum, and the wave sum, of the
// 64-bit value at 32 t, written after it as pairs of words.
inline constexpr std::string_view kWaveMinimumShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 32
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 8)
  %lo = extractvalue %dx.types.ResRet.i32 %l, 0
  %hi = extractvalue %dx.types.ResRet.i32 %l, 1
  %wlo = zext i32 %lo to i64
  %whi = zext i32 %hi to i64
  %shi = shl i64 %whi, 32
  %x = or i64 %shi, %wlo
  %smin = call i64 @dx.op.waveActiveOp.i64(i32 119, i64 %x, i8 2, i8 0)
  %umin = call i64 @dx.op.waveActiveOp.i64(i32 119, i64 %x, i8 2, i8 1)
  %sum = call i64 @dx.op.waveActiveOp.i64(i32 119, i64 %x, i8 0, i8 1)
  %smin.lo = trunc i64 %smin to i32
  %smin.up = lshr i64 %smin, 32
  %smin.hi = trunc i64 %smin.up to i32
  %umin.lo = trunc i64 %umin to i32
  %umin.up = lshr i64 %umin, 32
  %umin.hi = trunc i64 %umin.up to i32
  %sum.lo = trunc i64 %sum to i32
  %sum.up = lshr i64 %sum, 32
  %sum.hi = trunc i64 %sum.up to i32
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %smin.lo, i32 %smin.hi, i32 %umin.lo, i32 %umin.hi, i8 15, i32 8)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, i32 %sum.lo, i32 %sum.hi, i32 undef, i32 undef, i8 3, i32 8)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare i64 @dx.op.waveActiveOp.i64(i32, i64, i8, i8) nounwind
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"cs", i32 6, i32 2}
!2 = !{null, !3, null, null}
!3 = !{!4}
!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!5 = !{void ()* @main, !"main", null, !2, !6}
!6 = !{i32 4, !7}
!7 = !{i32 64, i32 1, i32 1}
)";

// A 64-bit and a 32-bit raw gather of t0 at the two words read as floats
// (u, v), the first with texel offsets (1, -2): thread t reads at 56 t and
// writes the four 64-bit texels as pairs of words, then the four 32-bit ones.
inline constexpr std::string_view kGatherShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }
%struct.RWByteAddressBuffer = type { i32 }
%"class.Texture2D<uint64_t>" = type { i64 }
%struct.SamplerState = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tx = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 56
  %l = call %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 4)
  %u = extractvalue %dx.types.ResRet.f32 %l, 0
  %v = extractvalue %dx.types.ResRet.f32 %l, 1
  %g = call %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32 223, %dx.types.Handle %tx, %dx.types.Handle %s, float %u, float %v, float undef, float undef, i32 1, i32 -2)
  %g0 = extractvalue %dx.types.ResRet.i64 %g, 0
  %g1 = extractvalue %dx.types.ResRet.i64 %g, 1
  %g2 = extractvalue %dx.types.ResRet.i64 %g, 2
  %g3 = extractvalue %dx.types.ResRet.i64 %g, 3
  %n = call %dx.types.ResRet.i32 @dx.op.textureGatherRaw.i32(i32 223, %dx.types.Handle %tx, %dx.types.Handle %s, float %u, float %v, float undef, float undef, i32 0, i32 0)
  %n0 = extractvalue %dx.types.ResRet.i32 %n, 0
  %n1 = extractvalue %dx.types.ResRet.i32 %n, 1
  %n2 = extractvalue %dx.types.ResRet.i32 %n, 2
  %n3 = extractvalue %dx.types.ResRet.i32 %n, 3
  %g0.lo = trunc i64 %g0 to i32
  %g0.up = lshr i64 %g0, 32
  %g0.hi = trunc i64 %g0.up to i32
  %g1.lo = trunc i64 %g1 to i32
  %g1.up = lshr i64 %g1, 32
  %g1.hi = trunc i64 %g1.up to i32
  %g2.lo = trunc i64 %g2 to i32
  %g2.up = lshr i64 %g2, 32
  %g2.hi = trunc i64 %g2.up to i32
  %g3.lo = trunc i64 %g3 to i32
  %g3.up = lshr i64 %g3, 32
  %g3.hi = trunc i64 %g3.up to i32
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %g0.lo, i32 %g0.hi, i32 %g1.lo, i32 %g1.hi, i8 15, i32 4)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, i32 %g2.lo, i32 %g2.hi, i32 %g3.lo, i32 %g3.hi, i8 15, i32 4)
  %out2 = add i32 %at, 40
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out2, i32 undef, i32 %n0, i32 %n1, i32 %n2, i32 %n3, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.rawBufferLoad.f32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare %dx.types.ResRet.i64 @dx.op.textureGatherRaw.i64(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.textureGatherRaw.i32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind

attributes #0 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 7}
!2 = !{!3, !10, null, !5}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<uint64_t>"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !7}
!5 = !{!6}
!6 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!7 = !{i32 0, i32 5}
!9 = !{void ()* @main, !"main", null, !2, !13}
!10 = !{!11}
!11 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!13 = !{i32 0, i64 17179869184, i32 4, !14}
!14 = !{i32 64, i32 1, i32 1}
)";

// A texture load of t0 at texel (x, y) = the first word's low and high
// halves with the offsets (9, b), b the second word, and a point sample at
// the texel's centre with the offsets (b, -9): thread t reads at 40 t and
// writes both texels after the two words.
inline constexpr std::string_view kTexelOffsetShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.RWByteAddressBuffer = type { i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%struct.SamplerState = type { i32 }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tx = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %s = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 3, i32 0, i32 0, i1 false)
  %t = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %at = mul i32 %t, 40
  %l = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %at, i32 undef, i8 3, i32 4)
  %a = extractvalue %dx.types.ResRet.i32 %l, 0
  %b = extractvalue %dx.types.ResRet.i32 %l, 1
  %x = and i32 %a, 65535
  %y = lshr i32 %a, 16
  %r = call %dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32 66, %dx.types.Handle %tx, i32 0, i32 %x, i32 %y, i32 undef, i32 9, i32 %b, i32 undef)
  %r0 = extractvalue %dx.types.ResRet.i32 %r, 0
  %r1 = extractvalue %dx.types.ResRet.i32 %r, 1
  %r2 = extractvalue %dx.types.ResRet.i32 %r, 2
  %r3 = extractvalue %dx.types.ResRet.i32 %r, 3
  %xf = uitofp i32 %x to float
  %yf = uitofp i32 %y to float
  %xc = fadd float %xf, 5.000000e-01
  %yc = fadd float %yf, 5.000000e-01
  %u = fmul float %xc, 6.250000e-02
  %v = fmul float %yc, 6.250000e-02
  %p = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %tx, %dx.types.Handle %s, float %u, float %v, float undef, float undef, i32 %b, i32 -9, i32 undef, float 0.000000e+00)
  %p0 = extractvalue %dx.types.ResRet.f32 %p, 0
  %p1 = extractvalue %dx.types.ResRet.f32 %p, 1
  %p2 = extractvalue %dx.types.ResRet.f32 %p, 2
  %p3 = extractvalue %dx.types.ResRet.f32 %p, 3
  %out = add i32 %at, 8
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %h, i32 %out, i32 undef, i32 %r0, i32 %r1, i32 %r2, i32 %r3, i8 15, i32 4)
  %out1 = add i32 %at, 24
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %h, i32 %out1, i32 undef, float %p0, float %p1, float %p2, float %p3, i8 15, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) nounwind readnone
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) nounwind readonly
declare %dx.types.ResRet.i32 @dx.op.textureLoad.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32) nounwind readonly
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) nounwind readonly
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) nounwind
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) nounwind

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 7}
!2 = !{!3, !10, null, !5}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !7}
!5 = !{!6}
!6 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!7 = !{i32 0, i32 9}
!9 = !{void ()* @main, !"main", null, !2, !13}
!10 = !{!11}
!11 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!13 = !{i32 4, !14}
!14 = !{i32 64, i32 1, i32 1}
)";

}  // namespace orq::test
