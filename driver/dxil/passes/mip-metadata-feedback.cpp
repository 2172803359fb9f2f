// Sampler feedback the shader records itself: each write works out which
// mips and which mip regions of the paired texture the described sample
// would read and ORs one bit per mip into the region's mask word of the
// feedback map, which the pass re-declares as a plain u32 texture.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include <array>

namespace orq::ddi::mip {
namespace {

// The feedback map's metadata words, and the formats a map reports.
constexpr std::string_view kRegionSideMask = "65535";
// The guard in feedback() compares the format word of the map's view record with this value or the
// next one, chosen by the declared feedback kind, so a view of the other kind records nothing.
constexpr std::uint32_t kMinMipFormat = DXGI_FORMAT_SAMPLER_FEEDBACK_MIN_MIP_OPAQUE;
constexpr std::uint32_t kMipRegionUsedFormat = DXGI_FORMAT_SAMPLER_FEEDBACK_MIP_REGION_USED_OPAQUE;
// A mask word has one bit per mip.
constexpr std::string_view kMaskBits = "32";
// Address mode 1 wraps; every other mode clamps to [0, 1].
constexpr std::string_view kWrapMode = "1";

// Where each operand of the four writes sits (0 the opcode); 0 where the
// write has none.
struct WriteOperands {
  // Number of operands including the opcode; feedback() checks it against the call before it
  // indexes an operand.
  std::size_t count = 0;
  // Position 0 holds the opcode, so feedback() can test the fields from here on as booleans to see
  // whether the write carries that operand.
  std::size_t bias = 0;
  std::size_t lod = 0;
  std::size_t clamp = 0;
  std::size_t ddx = 0;
  std::size_t ddy = 0;
};

// An operation that is none of the three listed variants gets the layout of the plain write.
WriteOperands operandsOf(DxilOp operation) {
  DxilOp op = DxilOp::WriteSamplerFeedback;
  for (DxilOp other : {DxilOp::WriteSamplerFeedbackBias, DxilOp::WriteSamplerFeedbackLevel,
                       DxilOp::WriteSamplerFeedbackGrad})
    if (operation == other) op = other;
  // Filled by position: the order here must stay that of the fields of WriteOperands.
  return {dxilArgumentCount(op),
          operandPosition(op, OperandRole::bias),
          operandPosition(op, OperandRole::lod),
          operandPosition(op, OperandRole::clamp),
          operandPosition(op, OperandRole::ddx),
          operandPosition(op, OperandRole::ddy)};
}

// These positions come from the plain write but index the operands of all four, so they hold only
// while the four writes share their leading operands.
const std::size_t kMapOperand = operandPosition(DxilOp::WriteSamplerFeedback, OperandRole::feedbackMap);
const std::size_t kTextureOperand = operandPosition(DxilOp::WriteSamplerFeedback, OperandRole::resource);
const std::size_t kSamplerOperand = operandPosition(DxilOp::WriteSamplerFeedback, OperandRole::sampler);
const std::size_t kCoordinateOperand = operandPosition(DxilOp::WriteSamplerFeedback, OperandRole::coordinate);
// A 2D array's slice follows its two coordinates.
const std::size_t kArrayOperand = kCoordinateOperand + 2;

// One rewritten write: its emitter and the instruction writers it uses.
struct FeedbackSite {
  // Both references are borrowed from one feedback() call, and what the helpers emit lands in that
  // call's text in the order they are called.
  Pass& pass;
  SiteEmitter& emit;

  // Emits a compare and a select. The operands are views, so a temporary passed in has to last
  // until both are written, which the caller's full expression ensures.
  ValueName unsignedMin(std::string_view a, std::string_view b) {
    return emit.select(emit.binary("icmp ult", "i32", a, b), "i32", a, b);
  }
  // Used with "1" as a floor, for a mip's size and for the anisotropy, where a 0 would be
  // meaningless.
  ValueName unsignedMax(std::string_view a, std::string_view b) {
    return emit.select(emit.binary("icmp ugt", "i32", a, b), "i32", a, b);
  }
  // x rounded to the nearest 1/256.
  ValueName quantized(std::string_view x) {
    // RoundNe sends halves to the even step. For example 0.501 * 256 = 128.256 rounds to 128 and
    // comes back as 0.5.
    std::string scaled = emit.binary("fmul", "float", x, kFractionSteps);
    return emit.binary("fmul", "float", emit.floatOp(DxilOp::RoundNe, scaled), kFractionStep);
  }
  // Queries the view at mip 0 and emits a new call each time, so callers keep the result and take
  // its parts with dimension().
  ValueName dimensions(std::string_view handle) {
    pass.declare(DxilOp::GetDimensions, "");
    return emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "", {handle, "i32 0"}));
  }
  // Part 0 is the width, 1 the height, 2 the element count of an array and 3 the mip count.
  ValueName dimension(std::string_view dims, std::uint32_t i) {
    return emit({"extractvalue %dx.types.Dimensions ", dims, ", ", decimal(i)});
  }
};

// One axis of a tap: what the region coordinate is computed from.
struct TapAxis {
  // The normalized coordinate at the centre of the footprint, before a probe's offset is added.
  // All the text members are views into strings of feedback() and must not outlive them.
  std::string_view coordinate;
  // The extent in texels at mip 0; tapRegion() shifts it down to the tap's mip.
  std::string_view size;
  std::string_view majorAxis;
  std::uint32_t addressShift;
  // Texels per region along this axis. It is a divisor, so it must not be 0 when the loop runs.
  std::string_view region;
  // Not read by tapRegion(): the loop in feedback() compares the region it returns with this
  // bound.
  std::string_view mapSize;
};

// What one iteration of the write loop taps: its mip, its place along the
// footprint's major axis, its corner of a linear footprint, and the
// sampler's packed word and linear filter.
struct TapPlace {
  std::string_view mip;
  // A fraction of the major axis, centred on 0: with three probes it is -1/3, 0 and 1/3.
  std::string_view offset;
  // Bit 0 steps one texel along u and bit 1 one texel along v, so 0 to 3 name the four corners; a
  // point footprint has just tap 0.
  std::string_view tap;
  std::string_view word;
  std::string_view linear;
};

// The region of the map that a tap's texel falls in along one axis, the
// texel wrapped or clamped as the sampler's address mode for the axis says.
std::string tapRegion(FeedbackSite& site, const TapAxis& t, std::uint32_t axis, const TapPlace& p) {
  SiteEmitter& emit = site.emit;
  // A mip is never narrower than one texel: a width of 13 at mip 2 gives 3, and a width of 5 at
  // mip 4 shifts to 0 and is raised to 1.
  const std::string size = site.unsignedMax("1", site.emit.binary("lshr", "i32", t.size, p.mip));
  const std::string sizeFloat = site.emit.cast("uitofp", "i32", size, "float");
  const std::string position = site.emit.binary("fadd", "float", t.coordinate,
                                                site.emit.binary("fmul", "float", p.offset, t.majorAxis));
  const std::string mode = site.emit.binary(
      "and", "i32", site.emit.binary("lshr", "i32", p.word, decimal(t.addressShift)), decimal(kAddressMask));
  // The mode is known only at run time, so both the wrapped and the clamped results are emitted
  // and this bit selects between them, here and again for the texel index.
  const std::string wrap = site.emit.binary("icmp eq", "i32", mode, kWrapMode);
  // Frc subtracts the floor, so a position of -0.25 wraps to 0.75.
  const std::string wrapped = site.emit.floatOp(DxilOp::Frc, position);
  const std::string normalized =
      emit.select(wrap, "float", wrapped, site.emit.clamp(position, kFloatZero, kFloatOne));
  std::string texel = site.quantized(site.emit.binary("fmul", "float", normalized, sizeFloat));
  // A linear footprint starts half a texel lower. At size 8, coordinate 0.3 gives 2.4, quantized
  // to about 2.398; less 0.5 and floored it is texel 1, and the tap bit adds texel 2.
  texel = site.emit.binary("fsub", "float", texel, emit.select(p.linear, "float", kFloatHalf, kFloatZero));
  // Rounds down before the conversion, which truncates toward zero, and converts as signed: a
  // linear tap at coordinate 0 sits at -0.5 and has to become texel -1, not 0.
  texel = emit.cast("fptosi", "float", site.emit.floatOp(DxilOp::RoundNi, texel), "i32");
  const std::string bit =
      axis == 0 ? site.emit.binary("and", "i32", p.tap, "1")
                : site.emit.binary("and", "i32", site.emit.binary("lshr", "i32", p.tap, "1"), "1");
  texel = site.emit.binary("add", "i32", texel, bit);
  // The sign is tested separately because unsignedMin would read -1 as a huge number and pick the
  // last texel instead of the first.
  const std::string below = site.emit.binary("icmp slt", "i32", texel, "0");
  const std::string clampedTexel =
      emit.select(below, "i32", "0", site.unsignedMin(texel, site.emit.binary("sub", "i32", size, "1")));
  // Adding the size first keeps the unsigned remainder right for -1: at size 8, texel -1 becomes 7
  // and texel 8 becomes 0.
  const std::string wrappedTexel =
      site.emit.binary("urem", "i32", site.emit.binary("add", "i32", texel, size), size);
  texel = emit.select(wrap, "i32", wrappedTexel, clampedTexel);
  return site.emit.binary("udiv", "i32", texel, t.region);
}

}  // namespace

// Replaces one write with a guarded loop. The checks decline before the line is replaced; the
// emitted code then loads the view record, sampler state and sizes, branches on the guard to
// "start", runs loop, write and advance over the taps, and ends in "join".
Section Pass::feedback(const RawCall& call, DxilOp operation) {
  const std::vector<std::string_view>& a = call.args;
  const WriteOperands at = operandsOf(operation);
  // The rewrite splits the block that holds the write, so that block must be known for its new
  // exit label to be recorded at the end.
  auto block = blockOfLine.find(lineIndex);
  if (block == blockOfLine.end()) return declined("a sampler-feedback write stands outside a known block");
  // Must precede the operand reads below, which index the list without a bound check.
  if (a.size() != at.count) return declined("a sampler-feedback write has the wrong number of operands");
  const Binding* map = bindingOf(a[kMapOperand]);
  const Binding* texture = bindingOf(a[kTextureOperand]);
  const Binding* sampler = bindingOf(a[kSamplerOperand]);
  if (!map || !texture || !sampler)
    return declined("a sampler-feedback write names a handle the pass cannot bind");
  const std::uint32_t kind = map->resource.kind;
  const bool array = kind == numberOf(ResourceKind::feedbackTexture2DArray);
  const MipDescriptorRange* mapRange = findDescriptorRange(*map);
  // The range must have one of the two record strides, since the mip count, region size and format
  // are read from the map's record at run time.
  if (!isFeedbackMap(kind) || !mapRange ||
      (mapRange->stride != kShortRecordBytes && mapRange->stride != kFullRecordBytes))
    return declined("a feedback map has no descriptor range with view records");
  const ResourceKind paired = array ? ResourceKind::texture2DArray : ResourceKind::texture2D;
  if (texture->resource.kind != numberOf(paired))
    return declined("a feedback map's paired texture is not of the map's shape");
  // Every float operand is read typed; a write that passes one otherwise
  // cannot be followed.
  auto value = [&](std::size_t k) { return std::string(operandValue(a[k], "float")); };
  // The operands from the coordinates to the end are all read as floats, so once this loop passes,
  // value(k) is not empty in the code below.
  for (std::size_t k = kCoordinateOperand; k < a.size(); ++k)
    if (value(k).empty()) return declined("a sampler-feedback write has an operand that is no float");

  // The replacement is collected here and reaches the module only through replaceLine() at the
  // end.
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
  // One word packs both sides of a region: the width is its low 16 bits, the height the bits above
  // the shift.
  const std::string regionWidth = site.emit.binary("and", "i32", regions, kRegionSideMask);
  const std::string regionHeight = site.emit.binary("lshr", "i32", regions, decimal(kMapRegionHeightShift));

  SamplingState state;
  if (!loadSamplingState(*this, emit, *sampler, findDescriptorRange(*sampler), state))
    return declined("a sampler-feedback write's sampler has neither a 40-byte record nor a static record");

  const std::string dims = site.dimensions(a[kTextureOperand]);
  const std::string width = site.dimension(dims, 0);
  const std::string height = site.dimension(dims, 1);
  const std::string elements = array ? site.dimension(dims, 2) : std::string();
  const std::string textureMips = site.dimension(dims, 3);
  // The lesser of the two counts, so a 10-mip texture paired with a map of 8 mips records mips 0
  // to 7. It is 0 if either is 0, which fails the guard.
  const std::string mips = site.unsignedMin(mapMips, textureMips);

  // A null or rejected map reads zeros: no mips, no format, no regions.
  const bool minMip = map->resource.feedbackKind == numberOf(FeedbackKind::minMip);
  // Joins the conditions under which the loop may run at all. Its blocks rely on them: mips - 1
  // does not wrap and the region sides can be divided by.
  std::string guard = site.emit.binary("and", "i1", record.inRange, state.inRange);
  guard = site.emit.binary("and", "i1", guard, site.emit.binary("icmp ne", "i32", mips, "0"));
  guard = site.emit.binary(
      "and", "i1", guard,
      site.emit.binary("icmp eq", "i32", format, decimal(minMip ? kMinMipFormat : kMipRegionUsedFormat)));
  guard = site.emit.binary("and", "i1", guard, site.emit.binary("icmp ne", "i32", regionWidth, "0"));
  guard = site.emit.binary("and", "i1", guard, site.emit.binary("icmp ne", "i32", regionHeight, "0"));

  const std::string& word = state.samplerWord;
  const std::string anisotropic = emit.bitTest(word, kFilterAnisotropic);
  const std::string anisotropyField =
      site.emit.binary("and", "i32", site.emit.binary("lshr", "i32", word, decimal(kAnisotropyShift)),
                       decimal(kAnisotropyMask));
  // An anisotropy field of 0 counts as 1.
  const std::string maxAnisotropy = site.unsignedMax("1", anisotropyField);
  const std::string linearMip = emit.bitTest(word, kFilterLinearMip);

  // Derivatives are taken before the branch, while every lane of the quad
  // still runs.
  std::array<std::string, 2> ddx, ddy;
  // Explicit gradients are taken as given, with the v part right after the u part.
  if (at.ddx) {
    ddx = {value(at.ddx), value(at.ddx + 1)};
    ddy = {value(at.ddy), value(at.ddy + 1)};
  } else if (at.lod) {
    // The level comes from the operand, so no derivative is needed to find it.
    ddx = ddy = {std::string(kFloatZero), std::string(kFloatZero)};
  } else {
    ddx = {site.emit.floatOp(DxilOp::DerivCoarseX, value(kCoordinateOperand)),
           site.emit.floatOp(DxilOp::DerivCoarseX, value(kCoordinateOperand + 1))};
    ddy = {site.emit.floatOp(DxilOp::DerivCoarseY, value(kCoordinateOperand)),
           site.emit.floatOp(DxilOp::DerivCoarseY, value(kCoordinateOperand + 1))};
  }
  // What is emitted from here to "join" runs only where the guard holds.
  emit.line(concat({"  br i1 ", guard, ", label ", emit.label("start"), ", label ", emit.label("join")}));
  emit.beginBlock("start");

  const std::array<std::string, 2> textureSize = {site.emit.cast("uitofp", "i32", width, "float"),
                                                  site.emit.cast("uitofp", "i32", height, "float")};
  const std::string anisotropy = site.emit.cast("uitofp", "i32", maxAnisotropy, "float");
  const SamplingFootprint2D footprint = samplingFootprint2D(emit, ddx, ddy, textureSize, anisotropy);
  // The probe count is rounded up, so 2.3 becomes 3 probes; without anisotropic filtering one
  // probe stands at the centre.
  const std::string probes = emit.select(
      anisotropic, "i32",
      site.emit.cast("fptoui", "float", site.emit.floatOp(DxilOp::RoundPi, footprint.probeCount), "i32"),
      "1");
  std::string lod;
  if (at.lod) {
    lod = value(at.lod);
  } else {
    // Anisotropic filtering spreads its probes along the major axis, so the minor length sets the
    // level: lengths 2 and 8 give a LOD of 1, where the isotropic case gives 3.
    const std::string length =
        emit.select(anisotropic, "float", footprint.minorLength, footprint.majorLength);
    // Log is to base 2. The sampler's bias goes on here, and the shader's bias is added where the
    // write has one; an explicit level gets neither.
    lod = site.emit.binary("fadd", "float", site.emit.floatOp(DxilOp::Log, length), state.lodBias);
    if (at.bias) lod = site.emit.binary("fadd", "float", lod, value(at.bias));
  }
  const std::string highest = site.emit.binary("sub", "i32", mips, "1");
  std::string clamped = site.emit.clamp(lod, state.minLod, state.maxLod);
  // Comes after the sampler's limits and can only raise the LOD, so it may pass the sampler's
  // maximum; the clamp to the last mip still follows.
  if (at.clamp && value(at.clamp) != "undef") clamped = emit.floatOp(DxilOp::FMax, clamped, value(at.clamp));
  // The filter of a LOD of 0 or below is the magnification filter; an
  // anisotropic sampler counts as linear either way.
  const std::string minified = site.emit.binary("fcmp ogt", "float", clamped, kFloatZero);
  const std::string minLinear = emit.bitTest(word, kFilterLinearMinification);
  const std::string magLinear = emit.bitTest(word, kFilterLinearMagnification);
  const std::string linear =
      site.emit.binary("or", "i1", anisotropic, emit.select(minified, "i1", minLinear, magLinear));
  const std::string lastMip = site.emit.cast("uitofp", "i32", highest, "float");
  // Has to follow the choice of filter: a LOD of 2 on a single-mip texture is still minified, but
  // after this clamp it would be 0 and look magnified.
  clamped = site.emit.clamp(clamped, kFloatZero, lastMip);
  const std::string rawLod = site.emit.clamp(lod, kFloatZero, lastMip);
  // Quantizing lets a LOD next to a whole level settle on it: 2.001 becomes 2, so floor and
  // ceiling agree and one mip is recorded instead of two.
  const std::string q = site.quantized(clamped);
  const std::string floorMip =
      site.emit.cast("fptoui", "float", site.emit.floatOp(DxilOp::RoundNi, q), "i32");
  // Limited to the last mip, as is the nearest mip below, where a LOD of 1.3 gives 1 and 1.5 gives
  // 2.
  const std::string ceilingMip = site.unsignedMin(
      site.emit.cast("fptoui", "float", site.emit.floatOp(DxilOp::RoundPi, q), "i32"), highest);
  const std::string nearestMip = site.unsignedMin(
      site.emit.cast("fptoui", "float",
                     site.emit.floatOp(DxilOp::RoundNi, site.emit.binary("fadd", "float", q, kFloatHalf)),
                     "i32"),
      highest);
  std::string firstMip, mipCount;
  if (minMip) {
    // MinMip records the least mip the LOD alone reaches, ignoring the
    // sampler's and the shader's LOD limits.
    firstMip = site.emit.cast("fptoui", "float", site.emit.floatOp(DxilOp::RoundNi, rawLod), "i32");
    mipCount = "1";
  } else {
    // The loop takes ceilingMip for its second mip, so with linear mip filtering the first has to
    // be the floor. With nearest filtering the count stays 1 and ceilingMip is not reached.
    firstMip = emit.select(linearMip, "i32", floorMip, nearestMip);
    const std::string two =
        site.emit.binary("and", "i1", linearMip, site.emit.binary("icmp ne", "i32", floorMip, ceilingMip));
    mipCount = emit.select(two, "i32", "2", "1");
  }
  const std::string taps = emit.select(linear, "i32", "4", "1");
  // The loop counts taps within probes within mips, and divides by this product and by its
  // factors, so none of them may be 0.
  const std::string perMip = site.emit.binary("mul", "i32", probes, taps);
  // Three probes of four taps on two mips make 24 iterations.
  const std::string total = site.emit.binary("mul", "i32", perMip, mipCount);

  std::string slice = "undef";
  if (array) {
    // The slice is rounded to the nearest integer and held within the texture's elements: with 6
    // elements, 9.7 rounds to 10 and selects slice 5.
    const std::string layer = site.emit.floatOp(DxilOp::RoundNe, value(kArrayOperand));
    const std::string top = site.emit.binary("sub", "i32", elements, "1");
    slice = site.emit.cast("fptoui", "float",
                           site.emit.clamp(layer, kFloatZero, site.emit.cast("uitofp", "i32", top, "float")),
                           "i32");
  }
  // The map's own size bounds every write: a region or slice past it, or a
  // mip past its mips or its mask, writes nothing.
  const std::string mapDims = site.dimensions(a[kMapOperand]);
  const std::string mapWidth = site.dimension(mapDims, 0);
  const std::string mapHeight = site.dimension(mapDims, 1);
  std::string mapped = site.emit.binary("icmp ule", "i32", mips, kMaskBits);
  if (array)
    mapped = site.emit.binary("and", "i1", mapped,
                              site.emit.binary("icmp ult", "i32", slice, site.dimension(mapDims, 2)));

  // The iterator's phi names the next value before the instruction that defines it is emitted, so
  // both labels are fixed up front.
  const std::string iterator = emit.label("iterator");
  const std::string next = emit.label("next");
  emit.line("  br label " + emit.label("loop"));
  emit.beginBlock("loop");
  // A phi must open its block and name the direct predecessors. "start" is right only while no
  // other block begins between it and the loop.
  emit.line(concat({"  ", iterator, " = phi i32 [ 0, ", emit.label("start"), " ], [ ", next, ", ",
                    emit.label("advance"), " ]"}));
  // Splits the iterator into mip, probe and tap. With 3 probes of 4 taps, perMip is 12 and
  // iteration 17 is mip index 1, probe 5 / 4 = 1 and tap 17 % 4 = 1.
  const std::string mipIndex = site.emit.binary("udiv", "i32", iterator, perMip);
  const std::string mip =
      emit.select(site.emit.binary("icmp eq", "i32", mipIndex, "0"), "i32", firstMip, ceilingMip);
  const std::string probe =
      site.emit.binary("udiv", "i32", site.emit.binary("urem", "i32", iterator, perMip), taps);
  const std::string tap = site.emit.binary("urem", "i32", iterator, taps);
  // Probe i of n sits at (i + 0.5) / n - 0.5, so a single probe has offset 0 and the middle one of
  // three does too.
  const std::string centre =
      site.emit.binary("fadd", "float", site.emit.cast("uitofp", "i32", probe, "float"), kFloatHalf);
  const std::string spread =
      site.emit.binary("fdiv", "float", centre, site.emit.cast("uitofp", "i32", probes, "float"));
  const std::string offset = site.emit.binary("fsub", "float", spread, kFloatHalf);

  const std::string u = value(kCoordinateOperand), v = value(kCoordinateOperand + 1);
  const TapAxis axes[2] = {{u, width, footprint.majorAxis[0], kAddressUShift, regionWidth, mapWidth},
                           {v, height, footprint.majorAxis[1], kAddressVShift, regionHeight, mapHeight}};
  // Starts from the checks that do not change between iterations and adds this tap's mip; the two
  // region checks follow in the axis loop.
  std::string inside = site.emit.binary("and", "i1", mapped, site.emit.binary("icmp ult", "i32", mip, mips));
  std::array<std::string, 2> region;
  const TapPlace place{mip, offset, tap, word, linear};
  for (std::uint32_t axis = 0; axis < 2; ++axis) {
    region[axis] = tapRegion(site, axes[axis], axis, place);
    inside = site.emit.binary("and", "i1", inside,
                              site.emit.binary("icmp ult", "i32", region[axis], axes[axis].mapSize));
  }
  emit.line(concat({"  br i1 ", inside, ", label ", emit.label("write"), ", label ", emit.label("advance")}));
  emit.beginBlock("write");
  // Mip 3 sets bit 3, the value 8. The shift stays below 32 because "mapped" demands at most 32
  // mips and "inside" a mip below that count.
  const std::string mask = site.emit.binary("shl", "i32", "1", mip);
  declare(DxilOp::AtomicBinOp, "i32");
  // The OR is atomic because many lanes can hit one word at once, and repeating it changes
  // nothing, so taps that share a region need no filtering out. The returned old value is unused.
  emit(dxilCallText(DxilOp::AtomicBinOp, "i32", "i32", "",
                    {a[kMapOperand], "i32 " + decimal(numberOf(AtomicOp::bitOr)), "i32 " + region[0],
                     "i32 " + region[1], "i32 " + slice, "i32 " + mask}));
  emit.line("  br label " + emit.label("advance"));
  emit.beginBlock("advance");
  // Stands in "advance", which both the writing and the skipping path reach, so the next count is
  // defined whichever way the tap went.
  emit.line(concat({"  ", next, " = add i32 ", iterator, ", 1"}));
  // Tested at the bottom, so the body runs at least once after the guard.
  const std::string more = site.emit.binary("icmp ult", "i32", next, total);
  emit.line(concat({"  br i1 ", more, ", label ", emit.label("loop"), ", label ", emit.label("join")}));
  emit.beginBlock("join");

  declare(DxilOp::IsFinite, "f32");
  declare(DxilOp::Frc, "f32");
  declare(DxilOp::FMax, "f32");
  // Code after the write now runs in "join"; a later rewrite in the same block must name that
  // label as its predecessor, not the block's own.
  blockExitLabels[block->second] = emit.label("join");
  // The emitter appends to this text, so nothing may be emitted once it has been moved away.
  replaceLine(std::move(text));
  return Section::done;
}

}  // namespace orq::ddi::mip
