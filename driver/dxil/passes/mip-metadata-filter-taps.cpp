// One tap of an explicit filter's footprint as a texel address: which level
// it reads, where on that level after the sampler's address modes, and
// whether the texel contributes. Straight-line code, so that one emission
// serves every tap of a loop over the tap index, whatever the sampler's state
// turns out to be at run time.
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"

namespace orq::ddi::mip {
namespace {

constexpr std::string_view kTwo = "2.000000e+00";
// Coordinates beyond +-34 clamp to the same edge texel in every clamping
// mode, and keep the texel arithmetic far inside i32.
constexpr FloatBounds kCoordinateRange = {"-3.400000e+01", "3.400000e+01"};

// The address modes the taps tell apart; any other code clamps.
struct AddressModes {
  std::string wrap, mirror, border, mirrorOnce;
};

AddressModes addressModes(SiteEmitter& emit, std::string_view word, std::uint32_t shift) {
  const std::string field = emit.binary("lshr", "i32", word, decimal(shift));
  const std::string mode = emit.binary("and", "i32", field, decimal(kAddressMask));
  AddressModes m;
  m.wrap = emit.binary("icmp eq", "i32", mode, decimal(D3D12_TEXTURE_ADDRESS_MODE_WRAP));
  m.mirror = emit.binary("icmp eq", "i32", mode, decimal(D3D12_TEXTURE_ADDRESS_MODE_MIRROR));
  m.border = emit.binary("icmp eq", "i32", mode, decimal(D3D12_TEXTURE_ADDRESS_MODE_BORDER));
  m.mirrorOnce = emit.binary("icmp eq", "i32", mode, decimal(D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE));
  return m;
}

// max(1, size >> level): a zero size counts as 1.
std::string levelExtent(SiteEmitter& emit, std::string_view size, std::string_view level) {
  const std::string zero = emit.binary("icmp ult", "i32", size, "1");
  const std::string base = emit.select(zero, "i32", "1", size);
  const std::string shifted = emit.binary("lshr", "i32", base, level);
  const std::string vanished = emit.binary("icmp ult", "i32", shifted, "1");
  return emit.select(vanished, "i32", "1", shifted);
}

// The normalized position under the address mode, on the texture's first
// period: wrapped into [0, 1), mirrored into (-2, 2) or clamped.
std::string reducedPosition(SiteEmitter& emit, const AddressModes& modes, std::string_view p, bool cube) {
  const std::string wrapped = emit.floatOp(DxilOp::Frc, p);
  const std::string halfP = emit.binary("fmul", "float", p, kFloatHalf);
  const std::string truncated = emit.floatOp(DxilOp::RoundZ, halfP);
  const std::string halfRest = emit.binary("fsub", "float", halfP, truncated);
  const std::string mirrored = emit.binary("fmul", "float", halfRest, kTwo);
  const std::string lowClamped = emit.floatOp(DxilOp::FMax, p, kCoordinateRange.lower);
  const std::string clamped = emit.floatOp(DxilOp::FMin, lowClamped, kCoordinateRange.upper);
  std::string reduced(p);
  if (!cube) {
    const std::string mirrorOrClamp = emit.select(modes.mirror, "float", mirrored, clamped);
    reduced = emit.select(modes.wrap, "float", wrapped, mirrorOrClamp);
  }
  // A NaN or infinite coordinate wraps and mirrors to NaN, whose integer
  // conversion has no value: held to the range it reads the edge texel.
  return emit.clamp(reduced, kCoordinateRange.lower, kCoordinateRange.upper);
}

// The texel index under each address mode, chosen at run time.
std::string addressedTexel(SiteEmitter& emit, const AddressModes& modes, std::string_view x,
                           std::string_view n) {
  const std::string negative = emit.binary("icmp slt", "i32", x, "0");
  const std::string reflected = emit.binary("sub", "i32", "-1", x);
  const std::string folded = emit.select(negative, "i32", reflected, x);
  const std::string onceInput = emit.select(modes.mirrorOnce, "i32", folded, x);
  const std::string belowZero = emit.binary("icmp slt", "i32", onceInput, "0");
  const std::string last = emit.binary("sub", "i32", n, "1");
  const std::string belowLast = emit.binary("icmp ult", "i32", onceInput, last);
  const std::string upperClamped = emit.select(belowLast, "i32", onceInput, last);
  const std::string clampTexel = emit.select(belowZero, "i32", "0", upperClamped);

  const std::string remainder = emit.binary("srem", "i32", x, n);
  const std::string remainderNegative = emit.binary("icmp slt", "i32", remainder, "0");
  const std::string remainderUp = emit.binary("add", "i32", remainder, n);
  const std::string wrapTexel = emit.select(remainderNegative, "i32", remainderUp, remainder);

  const std::string period = emit.binary("shl", "i32", n, "1");
  const std::string phase = emit.binary("srem", "i32", x, period);
  const std::string phaseNegative = emit.binary("icmp slt", "i32", phase, "0");
  const std::string phaseUp = emit.binary("add", "i32", phase, period);
  const std::string m = emit.select(phaseNegative, "i32", phaseUp, phase);
  const std::string forward = emit.binary("icmp ult", "i32", m, n);
  const std::string periodLast = emit.binary("sub", "i32", period, "1");
  const std::string backward = emit.binary("sub", "i32", periodLast, m);
  const std::string mirrorTexel = emit.select(forward, "i32", m, backward);

  const std::string mirrorOrClamp = emit.select(modes.mirror, "i32", mirrorTexel, clampTexel);
  return emit.select(modes.wrap, "i32", wrapTexel, mirrorOrClamp);
}

struct TapAxis {
  std::string size;
  std::string texel;
};

// One axis of the tap: the level's extent, the quad texel with its offset,
// the address mode, and the border and weight tests folded into `valid`.
TapAxis tapAxis(SiteEmitter& emit, const SamplingState& state, const FilterFootprint& footprint,
                const FilterTapRequest& request, std::uint32_t axis, std::string_view level,
                std::string_view corner, std::string_view position, std::string& valid) {
  const bool cube = !request.face.empty();
  TapAxis result;
  result.size = levelExtent(emit, request.textureSize[axis], level);
  const std::string sizeFloat = emit.cast("uitofp", "i32", result.size, "float");
  const AddressModes modes =
      addressModes(emit, state.samplerWord, axis == 0 ? kAddressUShift : kAddressVShift);
  const std::string reduced = reducedPosition(emit, modes, position, cube);

  const std::string texelPosition = emit.binary("fmul", "float", reduced, sizeFloat);
  const std::string scaled = emit.binary("fmul", "float", texelPosition, kFractionSteps);
  const std::string rounded = emit.floatOp(DxilOp::RoundNe, scaled);
  const std::string quantized = emit.binary("fmul", "float", rounded, kFractionStep);
  // A bilinear quad starts half a texel before the position.
  const std::string centreShift = emit.select(footprint.bilinear, "float", kFloatHalf, kFloatZero);
  const std::string shiftedPosition = emit.binary("fsub", "float", quantized, centreShift);
  const std::string baseFloat = emit.floatOp(DxilOp::RoundNi, shiftedPosition);
  const std::string base = emit.cast("fptosi", "float", baseFloat, "i32");
  // Bit 0 of the corner picks the right column, bit 1 the lower row.
  const std::string cornerBits = axis == 0 ? std::string(corner) : emit.binary("lshr", "i32", corner, "1");
  const std::string bit = emit.binary("and", "i32", cornerBits, "1");
  const std::string quadTexel = emit.binary("add", "i32", base, bit);
  const std::string x = emit.binary("add", "i32", quadTexel, request.texelOffset[axis]);
  const std::string inside = emit.binary("icmp ult", "i32", x, result.size);

  // A cube's texel stays as it is: one step off the face is the caller's.
  result.texel = cube ? x : addressedTexel(emit, modes, x, result.size);
  if (!cube) {
    const std::string notBorder = emit.binary("xor", "i1", modes.border, "true");
    const std::string borderOk = emit.binary("or", "i1", notBorder, inside);
    valid = emit.binary("and", "i1", valid, borderOk);
  }
  if (request.gather) return result;
  // The far texel of the quad carries the position's fraction as its
  // weight; without one it contributes nothing.
  const std::string weight = emit.binary("fsub", "float", shiftedPosition, baseFloat);
  const std::string nearSide = emit.binary("icmp eq", "i32", bit, "0");
  const std::string hasWeight = emit.binary("fcmp ogt", "float", weight, kFloatZero);
  const std::string weightOk = emit.binary("or", "i1", nearSide, hasWeight);
  valid = emit.binary("and", "i1", valid, weightOk);
  return result;
}

// The face and face coordinates of a position on a face, which may lie off
// it: through the direction of that position.
CubeFaceProjection reprojectOntoCube(Pass& pass, SiteEmitter& emit, std::string_view face,
                                     const std::array<std::string, 2>& position) {
  std::array<std::string, 2> centred;
  for (std::uint32_t axis = 0; axis < 2; ++axis) {
    const std::string doubled = emit.binary("fmul", "float", position[axis], kTwo);
    centred[axis] = emit.binary("fsub", "float", doubled, kFloatOne);
  }
  return selectCubeFace(pass, emit, selectCubeFaceTriple(emit, face, centred[0], centred[1]), "");
}

}  // namespace

FilterTap buildFilterFootprint(Pass& pass, SiteEmitter& emit, const SamplingState& state,
                               const FilterFootprint& footprint, const FilterTapRequest& request) {
  // tap = level index * tapsPerLevel + probe * tapsPerProbe + corner.
  const std::string& tap = request.tapIndex;
  const std::string levelIndex = emit.binary("udiv", "i32", tap, footprint.tapsPerLevel);
  const std::string isFirst = emit.binary("icmp eq", "i32", levelIndex, "0");
  FilterTap result;
  result.level = emit.select(isFirst, "i32", footprint.firstLevel, footprint.secondLevel);
  const std::string tapInLevel = emit.binary("urem", "i32", tap, footprint.tapsPerLevel);
  const std::string probe = emit.binary("udiv", "i32", tapInLevel, footprint.tapsPerProbe);
  const std::string corner = emit.binary("urem", "i32", tap, footprint.tapsPerProbe);
  // Probes at equal steps along the axis, centred on the sample position.
  const std::string probeFloat = emit.cast("uitofp", "i32", probe, "float");
  const std::string probeCentre = emit.binary("fadd", "float", probeFloat, kFloatHalf);
  const std::string probesFloat = emit.cast("uitofp", "i32", footprint.probes, "float");
  const std::string fraction = emit.binary("fdiv", "float", probeCentre, probesFloat);
  const std::string along = emit.binary("fsub", "float", fraction, kFloatHalf);
  std::array<std::string, 2> position;
  for (std::uint32_t axis = 0; axis < 2; ++axis) {
    const std::string step = emit.binary("fmul", "float", along, footprint.majorAxis[axis]);
    position[axis] = emit.binary("fadd", "float", request.coordinates[axis], step);
  }
  if (!request.face.empty()) {
    // A probe spread past the sample's face lies on the face its direction
    // meets.
    const CubeFaceProjection projection = reprojectOntoCube(pass, emit, request.face, position);
    position = {projection.u, projection.v};
    result.face = projection.face;
  }

  result.valid = "true";
  const TapAxis x =
      tapAxis(emit, state, footprint, request, 0, result.level, corner, position[0], result.valid);
  const TapAxis y =
      tapAxis(emit, state, footprint, request, 1, result.level, corner, position[1], result.valid);
  result.x = x.texel;
  result.y = y.texel;
  result.width = x.size;
  result.height = y.size;
  return result;
}

}  // namespace orq::ddi::mip
