// Small modules that the feature legalization passes rewrite, for the pass
// list's tests and the execution proofs. The compute shaders run 64 threads
// a group over one byte-address UAV at register 0: thread t reads two words
// at 24 t and writes four results after them.
#pragma once

#include <string>
#include <string_view>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

// Integer division and remainder of the two words, unsigned and signed.
inline const std::string& kDivisionShader = oracle::dxilFixture("division");

// Cos, Sin and IsNormal of the first word read as a float, and the second
// word passed through.
inline const std::string& kTranscendentalShader = oracle::dxilFixture("transcendental");

// UAddc of the two words, its sum and carry stored.
inline const std::string& kCarryShader = oracle::dxilFixture("carry");

// A 64-bit raw gather read at texel 0 and at the status word, in a pixel
// shader whose only advanced texture operation it is.
inline const std::string& kRawGatherShader = oracle::dxilFixture("raw-gather");

// A converted pixel shader with a rasterizer-ordered UAV, a coverage read
// and a loop.
inline const std::string& kLegacyRovShader = oracle::dxilFixture("legacy-rov");

// Carry and borrow of the two words, and bit scans and counts of the
// second word and of the first one's low half: thread t reads at 56 t and
// writes twelve results after the two words.
inline const std::string& kBitsShader = oracle::dxilFixture("bits");

// Htan of the first word read as a float and of its half: the float result
// and the half result's bits.
inline const std::string& kHtanShader = oracle::dxilFixture("htan");

// The signed and unsigned 64-bit wave minimum, and the wave sum, of the
// 64-bit value at 32 t, written after it as pairs of words.
inline const std::string& kWaveMinimumShader = oracle::dxilFixture("wave-minimum");

// A 64-bit and a 32-bit raw gather of t0 at the two words read as floats
// (u, v), the first with texel offsets (1, -2): thread t reads at 56 t and
// writes the four 64-bit texels as pairs of words, then the four 32-bit ones.
inline const std::string& kGatherShader = oracle::dxilFixture("gather");

// A texture load of t0 at texel (x, y) = the first word's low and high
// halves with the offsets (9, b), b the second word, and a point sample at
// the texel's centre with the offsets (b, -9): thread t reads at 40 t and
// writes both texels after the two words.
inline const std::string& kTexelOffsetShader = oracle::dxilFixture("texel-offset");

}  // namespace orq::test
