// The double pass's conversions at their rounding and saturation boundaries:
// each conversion runs, after the pass, on the shader interpreter over a
// table of inputs on and around every boundary (every half, and every
// midpoint between neighbouring halves, where halves are involved), and each
// result must equal the IEEE conversion rounded to nearest even, integers
// truncated toward zero and saturated, a NaN giving 0.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/passes/dxil-double-arithmetic.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi {
namespace {

// Runs a table of conversions between double and the other number formats through the double pass
// and compares the interpreter's output with references computed on the host. A row of
// kConversions pairs an LLVM body with a reference function and an input generator; the test wraps
// the body in a shader, legalizes it, executes it over the inputs and compares the stored words.
// Inputs and results travel as 64-bit patterns, so one shader frame and one function signature
// serve all formats. The group size here is also the loop stride, and the shader's !11 metadata
// repeats it as a literal 64, so the two must change together.
constexpr std::uint32_t kThreads = 64;

// Thread t converts elements t, t + 64, ... below `count`: the i64 %src of
// bytes 8i of t0 becomes the i64 %bits of the body at bytes 8i of u0.
std::string conversionShader(const std::string& body, size_t count) {
  // The loop tests at the bottom, so a thread converts at least one element and `count` must be 64
  // or more. With 106 elements thread 5 does 5 and 69 and stops at 133, while thread 50 does 50
  // alone. The body is pasted between the load and the store, so it must define %bits and avoid
  // the frame's own names, such as %h, %lo or %r, which LLVM would reject as redefinitions.
  return R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }
%struct.ByteAddressBuffer = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
entry:
  %in = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  %tid = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  br label %loop

loop:
  %i = phi i32 [ %tid, %entry ], [ %next, %loop ]
  %at = mul i32 %i, 8
  %r = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at, i32 undef, i8 3, i32 4)
  %w0 = extractvalue %dx.types.ResRet.i32 %r, 0
  %w1 = extractvalue %dx.types.ResRet.i32 %r, 1
  %l = zext i32 %w0 to i64
  %h = zext i32 %w1 to i64
  %hs = shl i64 %h, 32
  %src = or i64 %l, %hs
)" + body +
         R"(
  %lo = trunc i64 %bits to i32
  %bh = lshr i64 %bits, 32
  %hi = trunc i64 %bh to i32
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %at, i32 undef, i32 %lo, i32 %hi, i32 undef, i32 undef, i8 3, i32 4)
  %next = add i32 %i, )" +
         std::to_string(kThreads) + R"(
  %more = icmp ult i32 %next, )" +
         std::to_string(count) + R"(
  br i1 %more, label %loop, label %done

done:
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare i32 @dx.op.threadId.i32(i32, i32)
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32)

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
!10 = !{i32 0, i64 4, i32 4, !11}
!11 = !{i32 64, i32 1, i32 1}
)";
}

// Comparing patterns instead of values tells -0.0 from 0.0 and shows an error of a single ulp.
std::uint64_t bitsOf(double value) {
  return std::bit_cast<std::uint64_t>(value);
}
double asDouble(std::uint64_t bits) {
  return std::bit_cast<double>(bits);
}

// References. A NaN result is marked by kAnyNaN: any NaN of the target
// format matches it.
constexpr std::uint64_t kAnyNaN = ~std::uint64_t{0};

// Decodes a half by hand, independently of the pass: 0x3C00 has exponent 15 and fraction 0, so it
// is 1024 * 2^(15 - 25) = 1. The result is exact, since a double holds every half. Multiplying by
// the sign keeps negative zero for 0x8000.
double halfValue(std::uint32_t h) {
  const double sign = h & 0x8000 ? -1.0 : 1.0;
  const int exponent = h >> 10 & 31;
  const double fraction = h & 1023;
  if (exponent == 31) return fraction != 0 ? NAN : sign * INFINITY;
  // Exponent 0 has no implied leading bit and a fixed step of 2^-24, so 0x0001 is 2^-24; the other
  // exponents add the implied 1024.
  return sign * (exponent != 0 ? std::ldexp(1024 + fraction, exponent - 25) : std::ldexp(fraction, -24));
}

// Drops the bits above 16 as the shader's trunc to i16 does, so both sides see the same half
// whatever the upper bits hold.
std::uint64_t halfToDouble(std::uint64_t h) {
  const double value = halfValue(static_cast<std::uint32_t>(h & 0xFFFF));
  return std::isnan(value) ? kAnyNaN : bitsOf(value);
}

// The half nearest to x, ties to even: x scaled to the half grid of its
// binade, rounded by nearbyint, and packed.
std::uint64_t doubleToHalf(std::uint64_t bits) {
  const double x = asDouble(bits);
  if (std::isnan(x)) return kAnyNaN;
  const std::uint64_t sign = std::signbit(x) ? 0x8000 : 0;
  const double magnitude = std::fabs(x);
  // 65520 is halfway between the largest half, 65504, and 65536. The fraction of 65504 is odd, so
  // the tie goes up and becomes infinity.
  if (magnitude >= 65520.0) return sign | 0x7C00;
  int exponent = 0;
  std::frexp(magnitude, &exponent);
  // frexp returns a mantissa in [0.5, 1), hence exponent - 1. Below 2^-14 the grid of halves stops
  // getting finer, so the binade is held at -14, with steps of 2^-24.
  const int binade = magnitude < std::ldexp(1.0, -14) ? -14 : exponent - 1;
  // Scaling by a power of two is exact here, so nearbyint does the one rounding. It follows the
  // host's rounding mode, which must be the default, nearest even.
  const double steps = std::nearbyint(std::ldexp(magnitude, 10 - binade));
  // For a subnormal the step count is the encoding itself, zero included. A count that rounds up
  // to 1024 is the smallest normal and is packed below.
  if (binade == -14 && steps < 1024) return sign | static_cast<std::uint64_t>(steps);
  const double rounded = std::ldexp(steps, binade - 10);
  // The exponent is taken again because rounding may carry into the next binade: 1.9999 scales to
  // 2047.9, rounds to 2048 steps and becomes 2.0, whose exponent 2 and fraction 0 pack as 0x4000.
  std::frexp(rounded, &exponent);
  const std::uint64_t fraction = static_cast<std::uint64_t>(std::ldexp(rounded, 11 - exponent)) - 1024;
  return sign | std::uint64_t(exponent + 14) << 10 | fraction;
}

// The host's own narrowing serves as reference, in its default rounding mode. The 32-bit pattern
// is returned zero-extended, matching the zext in the shader body.
std::uint64_t doubleToFloat(std::uint64_t bits) {
  const float value = static_cast<float>(asDouble(bits));
  return std::isnan(value) ? kAnyNaN : std::bit_cast<std::uint32_t>(value);
}

std::uint64_t floatToDouble(std::uint64_t bits) {
  const double value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  return std::isnan(value) ? kAnyNaN : bitsOf(value);
}

// Truncates first and then saturates, so 65535.5 still fits 16 unsigned bits and -0.5 becomes 0
// instead of falling below the range.
template <int Width, bool Signed>
std::uint64_t doubleToInteger(std::uint64_t bits) {
  const double x = std::trunc(asDouble(bits));
  if (std::isnan(x)) return 0;
  // The bound is a power of two because a double holds that exactly, whereas 2^63 - 1 would round
  // up to 2^63.
  const double top = std::ldexp(1.0, Signed ? Width - 1 : Width);  // first value out of range
  const double bottom = Signed ? -top : 0.0;
  std::uint64_t value = 0;
  // Both range tests come before the casts, since casting a double outside the integer's range is
  // undefined in C++. The lower limit itself takes the saturating branch, which gives the same
  // value.
  if (x >= top)
    value = Signed ? (std::uint64_t{1} << (Width - 1)) - 1 : ~std::uint64_t{0} >> (64 - Width);
  else if (x <= bottom)
    value = Signed ? std::uint64_t{0} - (std::uint64_t{1} << (Width - 1)) : 0;
  else
    value = Signed ? static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) : static_cast<std::uint64_t>(x);
  // The body extends the result as its signedness says.
  if constexpr (Width == 64) return value;
  // Rebuilds the extension the shader applies to a narrow result: for i16, -32768.99 truncates to
  // -32768, is cut to 0x8000 and is widened to 0xFFFFFFFFFFFF8000. The unsigned 65535 stays
  // 0xFFFF.
  const std::uint64_t mask = ~std::uint64_t{0} >> (64 - Width);
  value &= mask;
  if (Signed && value >> (Width - 1)) value |= ~mask;
  return value;
}

std::uint64_t signedToDouble(std::uint64_t bits) {
  return bitsOf(static_cast<double>(static_cast<std::int64_t>(bits)));
}
// The same pattern means something else here than in the signed reference: bit 63 alone is 2^63
// unsigned and -2^63 signed.
std::uint64_t unsignedToDouble(std::uint64_t bits) {
  return bitsOf(static_cast<double>(bits));
}

// Inputs.

// Every half, and around every midpoint between neighbours: the double
// midpoint itself and one double ulp either side.
std::vector<std::uint64_t> everyHalfBoundary(bool asHalves) {
  std::vector<std::uint64_t> inputs;
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    if (asHalves) {
      inputs.push_back(h);
      continue;
    }
    const double value = halfValue(h);
    if (std::isnan(value)) continue;
    inputs.push_back(bitsOf(value));
    // An infinity has no successor to form a midpoint with, so only its value is tested.
    if ((h & 0x7FFF) >= 0x7C00) continue;
    // The largest finite half is paired with 65536 instead of infinity, which puts the midpoint at
    // 65520, where rounding starts to overflow.
    const double next = (h & 0x7FFF) == 0x7BFF ? std::copysign(65536.0, value) : halfValue(h + 1);
    // A midpoint needs one bit more than a half's 11, so the double holds it exactly. Adding or
    // subtracting 1 on its pattern moves one ulp, which must decide the rounding one way or the
    // other.
    const std::uint64_t middle = bitsOf((value + next) / 2);
    for (std::uint64_t bits : {middle - 1, middle, middle + 1}) inputs.push_back(bits);
  }
  // A NaN as a double. In the table of halves, the shader and the reference both keep just the low
  // 16 bits, 0x0001, so there it is another smallest subnormal.
  inputs.push_back(0x7FF8000000000001);
  return inputs;
}

// Floats of every binade's edges and a random sample, as doubles on and
// around the midpoints between them and their successors.
std::vector<std::uint64_t> floatBoundaries(std::mt19937_64& random, bool asFloats) {
  // The fixed patterns include both sides of the step from subnormal to normal (0x7FFFFF,
  // 0x800000), the largest finite float, infinity, and a quiet and a signalling NaN.
  std::vector<std::uint32_t> floats = {0,          1,          2,          3,          0x7FFFFF,
                                       0x800000,   0x800001,   0x3F800000, 0x3FFFFFFF, 0x7F7FFFFE,
                                       0x7F7FFFFF, 0x7F800000, 0x7FC00000, 0x7F800001};
  for (std::uint32_t exponent = 0; exponent < 255; exponent += 7)
    floats.push_back(exponent << 23 | (random() & 0x7FFFFF));
  // The sign bit is cleared because the loop below adds both signs to each pattern. Infinities and
  // NaNs may turn up and are handled there.
  for (int k = 0; k < 512; ++k) floats.push_back(static_cast<std::uint32_t>(random()) & 0x7FFFFFFF);
  std::vector<std::uint64_t> inputs;
  for (std::uint32_t f : floats)
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      if (asFloats) {
        inputs.push_back(f | sign);
        continue;
      }
      const float value = std::bit_cast<float>(f | sign);
      inputs.push_back(bitsOf(value));
      if (!std::isfinite(value)) continue;
      // After the largest finite float, 2^128 stands in for infinity, so the midpoint is finite
      // and marks where narrowing overflows.
      const double next =
          f == 0x7F7FFFFF ? std::copysign(std::ldexp(1.0, 128), value) : std::bit_cast<float>((f + 1) | sign);
      const std::uint64_t middle = bitsOf((double(value) + next) / 2);
      for (std::uint64_t bits : {middle - 1, middle, middle + 1}) inputs.push_back(bits);
    }
  return inputs;
}

// Doubles on and around the edges of every integer range, and fractions
// that truncation must drop.
std::vector<std::uint64_t> integerRangeEdges() {
  std::vector<std::uint64_t> inputs;
  for (int width : {16, 31, 32, 53, 63, 64})
    for (double sign : {1.0, -1.0}) {
      const double edge = sign * std::ldexp(1.0, width);
      // From 2^53 on, some of these sums round back to the edge and repeat it. The two nextafter
      // calls below supply the distinct neighbours there; below 2^64, for example, the nearest
      // double is 2^64 - 2048.
      for (double delta : {-1.0, -0.5, 0.0, 0.5, 1.0}) inputs.push_back(bitsOf(edge + delta));
      inputs.push_back(bitsOf(std::nextafter(edge, 0.0)));
      // Aiming at twice the edge moves away from zero for either sign.
      inputs.push_back(bitsOf(std::nextafter(edge, 2 * edge)));
    }
  for (double value : {0.0, -0.0, 0.5, -0.5, 0.9999999999999999, -0.9999999999999999, 1.0, -1.0, 1.5, -1.5,
                       4.9e-324, -4.9e-324, 65535.5, 65535.0, 32767.99, -32768.99, 1e300, -1e300})
    inputs.push_back(bitsOf(value));
  for (std::uint64_t bits :
       {0x7FF0000000000000u, 0xFFF0000000000000u, 0x7FF8000000000000u, 0xFFF0000000000001u})
    inputs.push_back(bits);
  return inputs;
}

// Integers where a conversion to double must round: around 2^53 and its
// multiples, ties at every shift, and the ends of the 64-bit ranges.
std::vector<std::uint64_t> integerRoundingEdges(std::mt19937_64& random) {
  std::vector<std::uint64_t> inputs = {0,
                                       1,
                                       ~std::uint64_t{0},
                                       std::uint64_t{1} << 63,
                                       (std::uint64_t{1} << 63) - 1,
                                       (std::uint64_t{1} << 63) + 1};
  for (int shift = 0; shift <= 10; ++shift)
    for (std::uint64_t base :
         {(std::uint64_t{1} << 53) + 1, (std::uint64_t{1} << 53) + 3, (std::uint64_t{1} << 54) - 1})
      for (std::int64_t delta : {-1, 0, 1})
        for (bool negative : {false, true}) {
          // A base has 54 significant bits, one more than a double, so it is a tie at any shift:
          // 2^53 + 1 goes down to 2^53, 2^53 + 3 goes up to 2^53 + 4, and 2^54 - 1 carries into
          // the next binade. Once shifted, a delta of 1 breaks the tie.
          const std::uint64_t value = (base << shift) + static_cast<std::uint64_t>(delta);
          inputs.push_back(negative ? std::uint64_t{0} - value : value);
        }
  for (int k = 0; k < 256; ++k) {
    // The values have bit 53 as their top bit, so a shift of at most 10 reaches bit 63 and pushes
    // nothing out.
    const int shift = static_cast<int>(random() % 11);
    inputs.push_back(((random() >> 10) | (std::uint64_t{1} << 53))
                     << shift);  // a tie or near one at every shift
  }
  return inputs;
}

struct Conversion {
  // More than a label: the NaN check in the test reads the target format from the name's ending,
  // "half" or "float", and takes a double otherwise.
  const char* name;
  const char* body;  // %src (i64) to %bits (i64)
  std::uint64_t (*reference)(std::uint64_t);
  // Receives the test's one random engine, so the order of the rows decides which samples a given
  // seed yields.
  std::vector<std::uint64_t> (*inputs)(std::mt19937_64&);
};

// Results narrower than 64 bits are widened in the body. The choice of sext or zext must agree
// with the Signed argument of the row's reference, or negative results would differ in the upper
// bits.
const Conversion kConversions[] = {
    {"half to double",
     "  %s16 = trunc i64 %src to i16\n  %x = bitcast i16 %s16 to half\n  %d = fpext half %x to double\n"
     "  %bits = bitcast double %d to i64",
     halfToDouble, [](std::mt19937_64&) { return everyHalfBoundary(true); }},
    {"double to half",
     "  %d = bitcast i64 %src to double\n  %x = fptrunc double %d to half\n  %h16 = bitcast half %x to i16\n"
     "  %bits = zext i16 %h16 to i64",
     doubleToHalf, [](std::mt19937_64&) { return everyHalfBoundary(false); }},
    {"float to double",
     "  %s32 = trunc i64 %src to i32\n  %x = bitcast i32 %s32 to float\n  %d = fpext float %x to double\n"
     "  %bits = bitcast double %d to i64",
     floatToDouble, [](std::mt19937_64& random) { return floatBoundaries(random, true); }},
    {"double to float",
     "  %d = bitcast i64 %src to double\n  %x = fptrunc double %d to float\n  %f32 = bitcast float %x to "
     "i32\n"
     "  %bits = zext i32 %f32 to i64",
     doubleToFloat, [](std::mt19937_64& random) { return floatBoundaries(random, false); }},
    {"double to i16",
     "  %d = bitcast i64 %src to double\n  %x = fptosi double %d to i16\n  %bits = sext i16 %x to i64",
     doubleToInteger<16, true>, [](std::mt19937_64&) { return integerRangeEdges(); }},
    {"double to u16",
     "  %d = bitcast i64 %src to double\n  %x = fptoui double %d to i16\n  %bits = zext i16 %x to i64",
     doubleToInteger<16, false>, [](std::mt19937_64&) { return integerRangeEdges(); }},
    {"double to i32",
     "  %d = bitcast i64 %src to double\n  %x = fptosi double %d to i32\n  %bits = sext i32 %x to i64",
     doubleToInteger<32, true>, [](std::mt19937_64&) { return integerRangeEdges(); }},
    {"double to u32",
     "  %d = bitcast i64 %src to double\n  %x = fptoui double %d to i32\n  %bits = zext i32 %x to i64",
     doubleToInteger<32, false>, [](std::mt19937_64&) { return integerRangeEdges(); }},
    {"double to i64", "  %d = bitcast i64 %src to double\n  %bits = fptosi double %d to i64",
     doubleToInteger<64, true>, [](std::mt19937_64&) { return integerRangeEdges(); }},
    {"double to u64", "  %d = bitcast i64 %src to double\n  %bits = fptoui double %d to i64",
     doubleToInteger<64, false>, [](std::mt19937_64&) { return integerRangeEdges(); }},
    {"i64 to double", "  %d = sitofp i64 %src to double\n  %bits = bitcast double %d to i64", signedToDouble,
     integerRoundingEdges},
    {"u64 to double", "  %d = uitofp i64 %src to double\n  %bits = bitcast double %d to i64",
     unsignedToDouble, integerRoundingEdges},
};

TEST(DoubleConversions, MeetTheirRoundingAndSaturationBoundaries) {
  ASSERT_TRUE(oracle::denormalsPreserved()) << "flush-to-zero is on; exact comparison impossible";
  // A fresh seed per run varies the samples; the trace prints it, so a failure can be replayed by
  // fixing the seed to that value.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 random(seed);
  for (const Conversion& conversion : kConversions) {
    SCOPED_TRACE(std::string(conversion.name) + ", seed " + std::to_string(seed));
    // Generated before the shader, whose loop bound is the number of inputs.
    const std::vector<std::uint64_t> inputs = conversion.inputs(random);
    std::string after;
    ASSERT_TRUE(legalizeDoubleArithmeticModule(conversionShader(conversion.body, inputs.size()), after));
    ASSERT_EQ(oracle::verifyModuleText(after), "");
    oracle::ShaderInterpreter interpreter;
    ASSERT_EQ(interpreter.load(after), "");
    std::vector<std::uint8_t> in(inputs.size() * 8), out(inputs.size() * 8);
    // The shader takes the word at the lower address as the low half, which matches this copy on a
    // little-endian host.
    std::memcpy(in.data(), inputs.data(), in.size());
    interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &in, 0});
    interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
    // One group suffices, because its 64 threads stride through the whole table.
    ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
    size_t failures = 0;
    // Stops after eight mismatches per conversion, since one broken rounding step could otherwise
    // print thousands of lines.
    for (size_t k = 0; k < inputs.size() && failures < 8; ++k) {
      std::uint64_t got = 0;
      std::memcpy(&got, out.data() + k * 8, 8);
      const std::uint64_t want = conversion.reference(inputs[k]);
      if (want == kAnyNaN) {
        // NaN payloads are not compared. A half is tested on its pattern, exponent bits all set
        // and fraction not zero, because it has no host type here.
        const bool nan = std::string(conversion.name).ends_with("half")
                             ? (got & 0x7C00) == 0x7C00 && (got & 0x3FF) != 0
                         : std::string(conversion.name).ends_with("float")
                             ? std::isnan(std::bit_cast<float>(static_cast<std::uint32_t>(got)))
                             : std::isnan(asDouble(got));
        EXPECT_TRUE(nan) << std::hex << "input 0x" << inputs[k] << " gave 0x" << got;
        failures += !nan;
        continue;
      }
      EXPECT_EQ(got, want) << std::hex << "input 0x" << inputs[k];
      failures += got != want;
    }
  }
}

}  // namespace
}  // namespace orq::ddi
