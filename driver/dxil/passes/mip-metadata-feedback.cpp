// Sampler feedback the shader records itself: each write works out which
// mips and which mip regions of the paired texture the described sample
// would read and ORs one bit per mip into the region's mask word of the
// feedback map, which the pass re-declares as a plain u32 texture.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata-kit.h"

#include <array>

namespace orq::ddi::mip {
namespace {

// The feedback map's metadata words, and the formats a map reports.
constexpr std::string_view kRegionSideMask = "65535";
constexpr std::uint32_t kMinMipFormat = 189;
constexpr std::uint32_t kMipRegionUsedFormat = 190;
// A mask word has one bit per mip.
constexpr std::string_view kMaskBits = "32";
// Address mode 1 wraps; every other mode clamps to [0, 1].
constexpr std::string_view kWrapMode = "1";

// Where each operand of the four writes sits (0 the opcode); 0 where the
// write has none.
struct WriteOperands {
  std::size_t count = 0;
  std::size_t bias = 0;
  std::size_t lod = 0;
  std::size_t clamp = 0;
  std::size_t ddx = 0;
  std::size_t ddy = 0;
};

WriteOperands operandsOf(std::uint32_t opcode) {
  DxilOp op = DxilOp::WriteSamplerFeedback;
  for (DxilOp other : {DxilOp::WriteSamplerFeedbackBias, DxilOp::WriteSamplerFeedbackLevel,
                       DxilOp::WriteSamplerFeedbackGrad})
    if (opcode == numberOf(other)) op = other;
  return {dxilArgumentCount(op),
          operandPosition(op, OperandRole::bias),
          operandPosition(op, OperandRole::lod),
          operandPosition(op, OperandRole::clamp),
          operandPosition(op, OperandRole::ddx),
          operandPosition(op, OperandRole::ddy)};
}

constexpr std::size_t kMapOperand = 1;
constexpr std::size_t kTextureOperand = 2;
constexpr std::size_t kSamplerOperand = 3;
const std::size_t kCoordinateOperand = operandPosition(DxilOp::WriteSamplerFeedback, OperandRole::coordinate);
// A 2D array's slice follows its two coordinates.
const std::size_t kArrayOperand = kCoordinateOperand + 2;

// One rewritten write: its emitter and the instruction writers it uses.
struct FeedbackSite {
  Pass& pass;
  SiteEmitter& emit;

  std::string op(std::string_view operation, std::string_view type, std::string_view a, std::string_view b) {
    return emitBinaryInstruction(emit, operation, type, a, b);
  }
  std::string unsignedMin(std::string_view a, std::string_view b) {
    return emitIntegerSelect(emit, op("icmp ult", "i32", a, b), a, b);
  }
  std::string unsignedMax(std::string_view a, std::string_view b) {
    return emitIntegerSelect(emit, op("icmp ugt", "i32", a, b), a, b);
  }
  std::string toFloat(std::string_view x) { return emitUnsignedToFloat(emit, x); }
  std::string toUnsigned(std::string_view x) { return emitFloatToUnsigned(emit, x); }
  std::string unary(DxilOp o, std::string_view x) { return emitUnaryFloatOp(emit, o, x); }
  std::string clamp(std::string_view x, std::string_view lower, std::string_view upper) {
    return clampToRange(emit, {lower, upper}, x);
  }
  // x rounded to the nearest 1/256.
  std::string quantized(std::string_view x) {
    std::string scaled = op("fmul", "float", x, kFractionSteps);
    return op("fmul", "float", unary(DxilOp::RoundNe, scaled), kFractionStep);
  }
  std::string dimensions(std::string_view handle) {
    pass.declare(DxilOp::GetDimensions, "");
    return emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "", {handle, "i32 0"}));
  }
  std::string dimension(std::string_view dims, std::uint32_t i) {
    return emit({"extractvalue %dx.types.Dimensions ", dims, ", ", decimal(i)});
  }
};

// One axis of a tap: what the region coordinate is computed from.
struct TapAxis {
  std::string_view coordinate;
  std::string_view size;
  std::string_view majorAxis;
  std::uint32_t addressShift;
  std::string_view region;
  std::string_view mapSize;
};

// What one iteration of the write loop taps: its mip, its place along the
// footprint's major axis, its corner of a linear footprint, and the
// sampler's packed word and linear filter.
struct TapPlace {
  std::string_view mip;
  std::string_view offset;
  std::string_view tap;
  std::string_view word;
  std::string_view linear;
};

// The region of the map that a tap's texel falls in along one axis, the
// texel wrapped or clamped as the sampler's address mode for the axis says.
std::string tapRegion(FeedbackSite& site, const TapAxis& t, std::uint32_t axis, const TapPlace& p) {
  SiteEmitter& emit = site.emit;
  const std::string size = site.unsignedMax("1", site.op("lshr", "i32", t.size, p.mip));
  const std::string sizeFloat = site.toFloat(size);
  const std::string position =
      site.op("fadd", "float", t.coordinate, site.op("fmul", "float", p.offset, t.majorAxis));
  const std::string mode =
      site.op("and", "i32", site.op("lshr", "i32", p.word, decimal(t.addressShift)), decimal(kAddressMask));
  const std::string wrap = site.op("icmp eq", "i32", mode, kWrapMode);
  const std::string wrapped = site.unary(DxilOp::Frc, position);
  const std::string normalized =
      emitSelectValue(emit, wrap, "float", wrapped, site.clamp(position, kFloatZero, kFloatOne));
  std::string texel = site.quantized(site.op("fmul", "float", normalized, sizeFloat));
  texel = site.op("fsub", "float", texel, emitSelectValue(emit, p.linear, "float", kFloatHalf, kFloatZero));
  texel = emit.cast("fptosi", "float", site.unary(DxilOp::RoundNi, texel), "i32");
  const std::string bit = axis == 0 ? site.op("and", "i32", p.tap, "1")
                                    : site.op("and", "i32", site.op("lshr", "i32", p.tap, "1"), "1");
  texel = site.op("add", "i32", texel, bit);
  const std::string below = site.op("icmp slt", "i32", texel, "0");
  const std::string clampedTexel =
      emitIntegerSelect(emit, below, "0", site.unsignedMin(texel, site.op("sub", "i32", size, "1")));
  const std::string wrappedTexel = site.op("urem", "i32", site.op("add", "i32", texel, size), size);
  texel = emitIntegerSelect(emit, wrap, wrappedTexel, clampedTexel);
  return site.op("udiv", "i32", texel, t.region);
}

}  // namespace

Section Pass::feedback(const RawCall& call, std::uint32_t opcode) {
  const std::vector<std::string>& a = call.args;
  const WriteOperands at = operandsOf(opcode);
  auto block = blockOfLine.find(lineIndex);
  if (block == blockOfLine.end()) return declined("a sampler-feedback write stands outside a known block");
  if (a.size() != at.count) return declined("a sampler-feedback write has the wrong number of operands");
  const Binding* map = bindingOf(a[kMapOperand]);
  const Binding* texture = bindingOf(a[kTextureOperand]);
  const Binding* sampler = bindingOf(a[kSamplerOperand]);
  if (!map || !texture || !sampler)
    return declined("a sampler-feedback write names a handle the pass cannot bind");
  const std::uint32_t kind = map->resource.kind;
  const bool array = kind == numberOf(ResourceKind::feedbackTexture2DArray);
  const MipDescriptorRange* mapRange = findDescriptorRange(*map);
  if (!isFeedbackMap(kind) || !mapRange ||
      (mapRange->stride != kShortRecordBytes && mapRange->stride != kFullRecordBytes))
    return declined("a feedback map has no descriptor range with view records");
  const ResourceKind paired = array ? ResourceKind::texture2DArray : ResourceKind::texture2D;
  if (texture->resource.kind != numberOf(paired))
    return declined("a feedback map's paired texture is not of the map's shape");
  // Every float operand is read typed; a write that passes one otherwise
  // cannot be followed.
  auto value = [&](std::size_t k) { return std::string(operandValue(a[k], "float")); };
  for (std::size_t k = kCoordinateOperand; k < a.size(); ++k)
    if (value(k).empty()) return declined("a sampler-feedback write has an operand that is no float");

  std::string text;
  reserveSiteText(text);
  SiteEmitter emit(sitePrefix("."), text);
  FeedbackSite site{*this, emit};
  MetadataAccess record;
  if (!openDescriptorMetadata(*this, emit, *map, *mapRange, record))
    return declined("no SRV range id is left for a metadata buffer");
  const std::string words = loadDescriptorMetadata(*this, emit, record, record.byteOffset, 15);
  const std::string mapMips = extractMetadataWord(emit, words, kMapMips);
  const std::string regions = extractMetadataWord(emit, words, kMapRegion);
  const std::string format = extractMetadataWord(emit, words, kMapFormat);
  const std::string regionWidth = site.op("and", "i32", regions, kRegionSideMask);
  const std::string regionHeight = site.op("lshr", "i32", regions, decimal(kMapRegionHeightShift));

  SamplingState state;
  if (!loadSamplingState(*this, emit, *sampler, findDescriptorRange(*sampler), state))
    return declined("a sampler-feedback write's sampler has neither a 40-byte record nor a static record");

  const std::string dims = site.dimensions(a[kTextureOperand]);
  const std::string width = site.dimension(dims, 0);
  const std::string height = site.dimension(dims, 1);
  const std::string elements = array ? site.dimension(dims, 2) : std::string();
  const std::string textureMips = site.dimension(dims, 3);
  const std::string mips = site.unsignedMin(mapMips, textureMips);

  // A null or rejected map reads zeros: no mips, no format, no regions.
  const bool minMip = map->resource.feedbackKind == 0;
  std::string guard = site.op("and", "i1", record.inRange, state.inRange);
  guard = site.op("and", "i1", guard, site.op("icmp ne", "i32", mips, "0"));
  guard = site.op("and", "i1", guard,
                  site.op("icmp eq", "i32", format, decimal(minMip ? kMinMipFormat : kMipRegionUsedFormat)));
  guard = site.op("and", "i1", guard, site.op("icmp ne", "i32", regionWidth, "0"));
  guard = site.op("and", "i1", guard, site.op("icmp ne", "i32", regionHeight, "0"));

  const std::string& word = state.samplerWord;
  const std::string anisotropic = emitBitTest(emit, word, kFilterAnisotropic);
  const std::string anisotropyField = site.op(
      "and", "i32", site.op("lshr", "i32", word, decimal(kAnisotropyShift)), decimal(kAnisotropyMask));
  const std::string maxAnisotropy = site.unsignedMax("1", anisotropyField);
  const std::string linearMip = emitBitTest(emit, word, kFilterLinearMip);

  // Derivatives are taken before the branch, while every lane of the quad
  // still runs.
  std::array<std::string, 2> ddx, ddy;
  if (at.ddx) {
    ddx = {value(at.ddx), value(at.ddx + 1)};
    ddy = {value(at.ddy), value(at.ddy + 1)};
  } else if (at.lod) {
    ddx = ddy = {std::string(kFloatZero), std::string(kFloatZero)};
  } else {
    ddx = {site.unary(DxilOp::DerivCoarseX, value(kCoordinateOperand)),
           site.unary(DxilOp::DerivCoarseX, value(kCoordinateOperand + 1))};
    ddy = {site.unary(DxilOp::DerivCoarseY, value(kCoordinateOperand)),
           site.unary(DxilOp::DerivCoarseY, value(kCoordinateOperand + 1))};
  }
  emit.line(concat({"  br i1 ", guard, ", label ", emit.label("start"), ", label ", emit.label("join")}));
  emit.beginBlock("start");

  const std::array<std::string, 2> textureSize = {site.toFloat(width), site.toFloat(height)};
  const std::string anisotropy = site.toFloat(maxAnisotropy);
  const SamplingFootprint2D footprint = samplingFootprint2D(emit, ddx, ddy, textureSize, anisotropy);
  const std::string probes = emitIntegerSelect(
      emit, anisotropic, site.toUnsigned(site.unary(DxilOp::RoundPi, footprint.probeCount)), "1");
  std::string lod;
  if (at.lod) {
    lod = value(at.lod);
  } else {
    const std::string length =
        emitSelectValue(emit, anisotropic, "float", footprint.minorLength, footprint.majorLength);
    lod = site.op("fadd", "float", site.unary(DxilOp::Log, length), state.lodBias);
    if (at.bias) lod = site.op("fadd", "float", lod, value(at.bias));
  }
  const std::string highest = site.op("sub", "i32", mips, "1");
  std::string clamped = site.clamp(lod, state.minLod, state.maxLod);
  if (at.clamp && value(at.clamp) != "undef")
    clamped = emitBinaryFloatOp(emit, DxilOp::FMax, clamped, value(at.clamp));
  // The filter of a LOD of 0 or below is the magnification filter; an
  // anisotropic sampler counts as linear either way.
  const std::string minified = site.op("fcmp ogt", "float", clamped, kFloatZero);
  const std::string minLinear = emitBitTest(emit, word, kFilterLinearMinification);
  const std::string magLinear = emitBitTest(emit, word, kFilterLinearMagnification);
  const std::string linear =
      site.op("or", "i1", anisotropic, emitSelectValue(emit, minified, "i1", minLinear, magLinear));
  const std::string lastMip = site.toFloat(highest);
  clamped = site.clamp(clamped, kFloatZero, lastMip);
  const std::string rawLod = site.clamp(lod, kFloatZero, lastMip);
  const std::string q = site.quantized(clamped);
  const std::string floorMip = site.toUnsigned(site.unary(DxilOp::RoundNi, q));
  const std::string ceilingMip = site.unsignedMin(site.toUnsigned(site.unary(DxilOp::RoundPi, q)), highest);
  const std::string nearestMip = site.unsignedMin(
      site.toUnsigned(site.unary(DxilOp::RoundNi, site.op("fadd", "float", q, kFloatHalf))), highest);
  std::string firstMip, mipCount;
  if (minMip) {
    // MinMip records the least mip the LOD alone reaches, ignoring the
    // sampler's and the shader's LOD limits.
    firstMip = site.toUnsigned(site.unary(DxilOp::RoundNi, rawLod));
    mipCount = "1";
  } else {
    firstMip = emitIntegerSelect(emit, linearMip, floorMip, nearestMip);
    const std::string two = site.op("and", "i1", linearMip, site.op("icmp ne", "i32", floorMip, ceilingMip));
    mipCount = emitIntegerSelect(emit, two, "2", "1");
  }
  const std::string taps = emitIntegerSelect(emit, linear, "4", "1");
  const std::string perMip = site.op("mul", "i32", probes, taps);
  const std::string total = site.op("mul", "i32", perMip, mipCount);

  std::string slice = "undef";
  if (array) {
    const std::string layer = site.unary(DxilOp::RoundNe, value(kArrayOperand));
    const std::string top = site.op("sub", "i32", elements, "1");
    slice = site.toUnsigned(site.clamp(layer, kFloatZero, site.toFloat(top)));
  }
  // The map's own size bounds every write: a region or slice past it, or a
  // mip past its mips or its mask, writes nothing.
  const std::string mapDims = site.dimensions(a[kMapOperand]);
  const std::string mapWidth = site.dimension(mapDims, 0);
  const std::string mapHeight = site.dimension(mapDims, 1);
  std::string mapped = site.op("icmp ule", "i32", mips, kMaskBits);
  if (array)
    mapped = site.op("and", "i1", mapped, site.op("icmp ult", "i32", slice, site.dimension(mapDims, 2)));

  const std::string iterator = emit.label("iterator");
  const std::string next = emit.label("next");
  emit.line("  br label " + emit.label("loop"));
  emit.beginBlock("loop");
  emit.line(concat({"  ", iterator, " = phi i32 [ 0, ", emit.label("start"), " ], [ ", next, ", ",
                    emit.label("advance"), " ]"}));
  const std::string mipIndex = site.op("udiv", "i32", iterator, perMip);
  const std::string mip =
      emitIntegerSelect(emit, site.op("icmp eq", "i32", mipIndex, "0"), firstMip, ceilingMip);
  const std::string probe = site.op("udiv", "i32", site.op("urem", "i32", iterator, perMip), taps);
  const std::string tap = site.op("urem", "i32", iterator, taps);
  const std::string centre = site.op("fadd", "float", site.toFloat(probe), kFloatHalf);
  const std::string spread = site.op("fdiv", "float", centre, site.toFloat(probes));
  const std::string offset = site.op("fsub", "float", spread, kFloatHalf);

  const std::string u = value(kCoordinateOperand), v = value(kCoordinateOperand + 1);
  const TapAxis axes[2] = {{u, width, footprint.majorAxis[0], kAddressUShift, regionWidth, mapWidth},
                           {v, height, footprint.majorAxis[1], kAddressVShift, regionHeight, mapHeight}};
  std::string inside = site.op("and", "i1", mapped, site.op("icmp ult", "i32", mip, mips));
  std::array<std::string, 2> region;
  const TapPlace place{mip, offset, tap, word, linear};
  for (std::uint32_t axis = 0; axis < 2; ++axis) {
    region[axis] = tapRegion(site, axes[axis], axis, place);
    inside = site.op("and", "i1", inside, site.op("icmp ult", "i32", region[axis], axes[axis].mapSize));
  }
  emit.line(concat({"  br i1 ", inside, ", label ", emit.label("write"), ", label ", emit.label("advance")}));
  emit.beginBlock("write");
  const std::string mask = site.op("shl", "i32", "1", mip);
  declare(DxilOp::AtomicBinOp, "i32");
  emit(dxilCallText(DxilOp::AtomicBinOp, "i32", "i32", "",
                    {a[kMapOperand], "i32 " + decimal(numberOf(AtomicOp::bitOr)), "i32 " + region[0],
                     "i32 " + region[1], "i32 " + slice, "i32 " + mask}));
  emit.line("  br label " + emit.label("advance"));
  emit.beginBlock("advance");
  emit.line(concat({"  ", next, " = add i32 ", iterator, ", 1"}));
  const std::string more = site.op("icmp ult", "i32", next, total);
  emit.line(concat({"  br i1 ", more, ", label ", emit.label("loop"), ", label ", emit.label("join")}));
  emit.beginBlock("join");

  declare(DxilOp::IsFinite, "f32");
  declare(DxilOp::Frc, "f32");
  declare(DxilOp::FMax, "f32");
  blockExitLabels[block->second] = emit.label("join");
  replaceLine(std::move(text));
  return Section::done;
}

}  // namespace orq::ddi::mip
