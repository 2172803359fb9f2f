// Which texels an explicitly filtered sample reads, decided at run time from
// the sampler's state, the view's size and mips and the screen derivatives:
// the LOD with its biases and clamps, the one or two mip levels, the probes
// along the anisotropy axis and whether each probe reads a bilinear quad.
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"

namespace orq::ddi::mip {
namespace {

// 2^-16 as its bit pattern: the shortest footprint a relaxed LOD takes, so
// that its log is never -infinity.
constexpr std::uint32_t kShortestFootprintBits = 0x37800000;

std::string addFloat(SiteEmitter& emit, std::string_view a, std::string_view b) {
  return emit.binary("fadd", "float", a, b);
}

// The LOD of the footprint before any bias or clamp: from the minor axis
// under anisotropic filtering, else from the major one.
std::string footprintLod(SiteEmitter& emit, const SamplingFootprint2D& footprint,
                         std::string_view anisotropic, std::string_view shortest, bool strict) {
  std::string length = emit.select(anisotropic, "float", footprint.minorLength, footprint.majorLength);
  if (!strict) length = emit.floatOp(DxilOp::FMax, length, shortest);
  return emit.floatOp(DxilOp::Log, length);
}

// The sampler's MinLOD and MaxLOD, then the operation's and the view's
// minimum-LOD clamps. Which of MinLOD and MaxLOD wins when they cross is the
// caller's: the strict order lets MinLOD win.
std::string clampedLod(SiteEmitter& emit, const SamplingState& state, const FilterLodRequest& request,
                       std::string_view lod) {
  std::string clamped;
  if (request.levelZero)
    clamped = std::string(kFloatZero);
  else if (!request.strictLod)
    clamped = emit.floatOp(DxilOp::FMin, emit.floatOp(DxilOp::FMax, lod, state.minLod), state.maxLod);
  else
    clamped = emit.floatOp(DxilOp::FMax, state.minLod, emit.floatOp(DxilOp::FMin, state.maxLod, lod));
  if (!request.minLodClamp.empty()) clamped = emit.floatOp(DxilOp::FMax, clamped, request.minLodClamp);
  if (!request.levelZero && !request.viewMinLodClamp.empty())
    clamped = emit.floatOp(DxilOp::FMax, clamped, request.viewMinLodClamp);
  return clamped;
}

// One bilinear probe of level 0: what a gather reads.
FilterFootprint gatherFootprint() {
  FilterFootprint f;
  f.majorAxis = {std::string(kFloatZero), std::string(kFloatZero)};
  f.probes = "1";
  f.firstLevel = "0";
  f.secondLevel = "0";
  f.levelCount = "1";
  f.bilinear = "true";
  f.tapsPerProbe = "4";
  f.tapsPerLevel = "4";
  f.tapCount = "4";
  f.lod = std::string(kFloatZero);
  f.unclampedLod = std::string(kFloatZero);
  return f;
}

}  // namespace

FilterFootprint selectFilterLod(Pass& pass, SiteEmitter& emit, const SamplingState& state,
                                const FilterLodRequest& request) {
  pass.declare(DxilOp::Log, "f32");
  pass.declare(DxilOp::FMax, "f32");
  pass.declare(DxilOp::IsFinite, "f32");
  if (request.gather) return gatherFootprint();
  const std::string& word = state.samplerWord;
  FilterFootprint f;

  const std::string anisotropic = emit.bitTest(word, kFilterAnisotropic);
  // A maximum anisotropy of 0 counts as 1.
  const std::string shifted = emit.binary("lshr", "i32", word, decimal(kAnisotropyShift));
  const std::string field = emit.binary("and", "i32", shifted, decimal(kAnisotropyMask));
  const std::string belowOne = emit.binary("icmp ugt", "i32", "1", field);
  const std::string maxAnisotropy = emit.select(belowOne, "i32", "1", field);
  const std::string mipLinear = emit.bitTest(word, kFilterLinearMip);

  const std::array<std::string, 2> size = {emit.cast("uitofp", "i32", request.textureSize[0], "float"),
                                           emit.cast("uitofp", "i32", request.textureSize[1], "float")};
  const std::string anisotropyLimit = emit.cast("uitofp", "i32", maxAnisotropy, "float");
  SamplingFootprint2D footprint = samplingFootprint2D(emit, request.ddx, request.ddy, size, anisotropyLimit);
  f.majorAxis = std::move(footprint.majorAxis);
  const std::string shortest = emit.cast("bitcast", "i32", decimal(kShortestFootprintBits), "float");
  const std::string probesUp = emit.floatOp(DxilOp::RoundPi, footprint.probeCount);
  const std::string probes = emit.cast("fptoui", "float", probesUp, "i32");
  f.probes = emit.select(anisotropic, "i32", probes, "1");

  // A given LOD is not raised to the shortest footprint, but the sampler's
  // MipLODBias applies to it as to a computed one: D3D12 honours the bias
  // and the LOD range on SampleLevel, and the host's sampler does the same.
  f.unclampedLod = request.explicitLod;
  if (request.explicitLod.empty())
    f.unclampedLod = footprintLod(emit, footprint, anisotropic, shortest, request.strictLod);
  std::string lod = addFloat(emit, f.unclampedLod, state.lodBias);
  if (request.explicitLod.empty() && !request.lodBiasArgument.empty())
    lod = addFloat(emit, lod, request.lodBiasArgument);

  // A view without mips (a record read outside its range holds zeros) is
  // taken as one level: a last level of -1 would convert 2^32 to an integer,
  // which has no value.
  const std::string noMips = emit.binary("icmp eq", "i32", request.mipCount, "0");
  const std::string countLess1 = emit.binary("sub", "i32", request.mipCount, "1");
  const std::string last = emit.select(noMips, "i32", "0", countLess1);
  f.lod = clampedLod(emit, state, request, lod);

  // Minification (a positive LOD before it meets the view's levels) reads
  // with the min filter, magnification with the mag filter; anisotropic
  // filtering always reads quads.
  const std::string minifies = emit.binary("fcmp ogt", "float", f.lod, kFloatZero);
  const std::string minLinear = emit.bitTest(word, kFilterLinearMinification);
  const std::string magLinear = emit.bitTest(word, kFilterLinearMagnification);
  const std::string withinLevel = emit.select(minifies, "i1", minLinear, magLinear);
  f.bilinear = emit.binary("or", "i1", anisotropic, withinLevel);

  const std::string lastLevel = emit.cast("uitofp", "i32", last, "float");
  const std::string fitted = emit.clamp(f.lod, kFloatZero, lastLevel);
  const std::string scaled = emit.binary("fmul", "float", fitted, kFractionSteps);
  const std::string rounded = emit.floatOp(DxilOp::RoundNe, scaled);
  const std::string q = emit.binary("fmul", "float", rounded, kFractionStep);

  const std::string lower = emit.cast("fptoui", "float", emit.floatOp(DxilOp::RoundNi, q), "i32");
  const std::string upper = emit.cast("fptoui", "float", emit.floatOp(DxilOp::RoundPi, q), "i32");
  const std::string upperInside = emit.binary("icmp ult", "i32", upper, last);
  f.secondLevel = emit.select(upperInside, "i32", upper, last);
  // A point mip filter takes the nearest level, halves rounding up.
  const std::string halfUp = addFloat(emit, q, kFloatHalf);
  const std::string nearest = emit.cast("fptoui", "float", emit.floatOp(DxilOp::RoundNi, halfUp), "i32");
  const std::string nearestInside = emit.binary("icmp ult", "i32", nearest, last);
  const std::string nearestLevel = emit.select(nearestInside, "i32", nearest, last);
  f.firstLevel = emit.select(mipLinear, "i32", lower, nearestLevel);

  const std::string twoLevels = emit.binary("icmp ne", "i32", lower, f.secondLevel);
  const std::string blends = emit.binary("and", "i1", mipLinear, twoLevels);
  f.levelCount = emit.select(blends, "i32", "2", "1");
  f.tapsPerProbe = emit.select(f.bilinear, "i32", "4", "1");
  f.tapsPerLevel = emit.binary("mul", "i32", f.probes, f.tapsPerProbe);
  f.tapCount = emit.binary("mul", "i32", f.tapsPerLevel, f.levelCount);
  return f;
}

}  // namespace orq::ddi::mip
