// Sampler state the host does not apply itself, done by the shader: the
// section decides for every texture load and sample whether its descriptor
// or static sampler needs emulation and routes the call to its treatment.
// Built here: the LOD rounding of level samples through descriptor samplers,
// the correction of comparison samples whose footprint reaches a border the
// host compares against its own border value, and the set-up of a
// descriptor sampler's border emulation.
#include "driver/dxil/passes/mip-metadata-sampler-emulation.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include <algorithm>

namespace orq::ddi::mip {
namespace {

using detail::startsWith;

// A level sample's LOD is rounded only below the last level a direct
// sampler admits.
constexpr std::string_view kDirectLodLimit = "1.500000e+01";
constexpr FloatBounds kUnitRange{kFloatZero, kFloatOne};

bool isPlainTexture(std::uint32_t kind) {
  return isKind(kind, {ResourceKind::texture1D, ResourceKind::texture2D, ResourceKind::texture3D,
                       ResourceKind::texture1DArray, ResourceKind::texture2DArray});
}

bool isFilterableTexture(std::uint32_t kind) {
  return isPlainTexture(kind) || isKind(kind, {ResourceKind::textureCube, ResourceKind::textureCubeArray});
}

bool isOneDimensional(std::uint32_t kind) {
  return isKind(kind, {ResourceKind::texture1D, ResourceKind::texture1DArray});
}

bool isFloatResult(std::string_view type) {
  return type == "%dx.types.ResRet.f32" || type == "%dx.types.ResRet.f16";
}

// The value of an operand after its type ("float %lod" gives "%lod").
std::string_view operandText(std::string_view operand) {
  return readOperandShape(operand).value;
}

// The call forms the section recognises by their operands.
bool isTextureLoadForm(const RawCall& call, DxilOp operation) {
  return operation == DxilOp::TextureLoad && callsOperation(call, DxilOp::TextureLoad) &&
         call.args.size() == dxilArgumentCount(DxilOp::TextureLoad) &&
         startsWith(call.args[operandPosition(DxilOp::TextureLoad, OperandRole::mip)], "i32 ");
}

bool isSampleLevelForm(const RawCall& call, DxilOp operation) {
  return operation == DxilOp::SampleLevel && callsOperation(call, DxilOp::SampleLevel) &&
         call.args.size() == dxilArgumentCount(DxilOp::SampleLevel) &&
         startsWith(call.args[operandPosition(DxilOp::SampleLevel, OperandRole::lod)], "float ");
}

bool isComparisonLevelZeroForm(const RawCall& call, DxilOp operation) {
  return operation == DxilOp::SampleCmpLevelZero && callsOperation(call, DxilOp::SampleCmpLevelZero) &&
         call.args.size() == dxilArgumentCount(DxilOp::SampleCmpLevelZero) &&
         startsWith(call.args[operandPosition(DxilOp::SampleCmpLevelZero, OperandRole::compare)], "float ");
}

// The gathers whose result the section can map component by component.
bool isGatherCall(const Pass& pass, const RawCall& call) {
  static const std::string kInteger = dxilCallee(DxilOp::TextureGather, "i32");
  static const std::string kShort = dxilCallee(DxilOp::TextureGather, "i16");
  static const std::string kAny = dxilOverloadPrefix(DxilOp::TextureGather);
  if (call.callee == kInteger || call.callee == kShort) return true;
  return pass.features.gather && startsWith(call.callee, kAny);
}

// The result types the section rewrites: float results, half results where
// the sampler's range admits them, integer results from shader model 6.7.
bool acceptsResult(const Pass& pass, const RawCall& call, const MipDescriptorRange* samplerRange) {
  const std::string_view type = call.type;
  if (type == "%dx.types.ResRet.f32") return true;
  if (type == "%dx.types.ResRet.f16") return samplerRange && samplerRange->samplerSecondRequirement == 1;
  return pass.minor >= kIntegerSampleMinor &&
         (type == "%dx.types.ResRet.i32" || type == "%dx.types.ResRet.i16");
}

// A direct sampler's level is rounded as D3D12 rounds it: to the nearest
// 1/256, and a level halfway between two mips to the coarser one. The host
// truncates to 1/256 and rounds halves down, so a direct sampler, whose
// state adds nothing to the LOD, samples the level D3D12 chooses once the
// shader gives it the rounded LOD. Rewrites the call's LOD operand.
void roundLevelOfDetail(SiteEmitter& emit, std::string_view word0, std::vector<std::string>& args) {
  const std::size_t lodOperand = operandPosition(DxilOp::SampleLevel, OperandRole::lod);
  const std::string lod(operandText(args[lodOperand]));
  const std::string direct = emit.bitTest(word0, kSamplerDirect);
  const std::string scaled = emit.binary("fmul", "float", lod, kFractionSteps);
  const std::string steps = emit.floatOp(DxilOp::RoundNe, scaled);
  const std::string nearest = emit.binary("fmul", "float", steps, kFractionStep);
  const std::string level = emit.select(direct, "float", nearest, lod);
  const std::string inRange = isWithinBounds(emit, {kFloatZero, kDirectLodLimit}, level);
  const std::string admitted = emit.select(inRange, "float", level, kFloatZero);
  const std::string whole =
      emit.cast("uitofp", "i32", emit.cast("fptoui", "float", admitted, "i32"), "float");
  const std::string fraction = emit.binary("fsub", "float", admitted, whole);
  const std::string halfway = emit.binary("fcmp oeq", "float", fraction, kFloatHalf);
  const std::string up = emit.binary("and", "i1", direct, halfway);
  const std::string coarser = emit.binary("fadd", "float", whole, kFloatOne);
  args[lodOperand] = "float " + emit.select(up, "float", coarser, level);
}

// A descriptor sampler's site: the sampler's record opened, a level
// sample's LOD rounded, and either the call rendered in place or, for a
// site with border emulation, the block split and the border block begun.
Section emulateDescriptorSite(Pass& pass, const RawCall& call, DxilOp operation, const Binding& texture,
                              const MipDescriptorRange* textureRange, const Binding& sampler,
                              const MipDescriptorRange& samplerRange, bool siteEmulation, bool reduction) {
  SamplerSite site(pass);
  if (!openDescriptorMetadata(pass, site.emit, sampler, samplerRange, site.access))
    return declined("a sampler's metadata buffer has no resource id left");
  std::vector<std::string> args(call.args.begin(), call.args.end());
  if (isSampleLevelForm(call, operation)) {
    const std::string words =
        loadDescriptorMetadata(pass, site.emit, site.access, site.access.byteOffset, 0x3);
    site.word0 = extractMetadataWord(site.emit, words, 0);
    roundLevelOfDetail(site.emit, site.word0, args);
    pass.declare(DxilOp::RoundNe, "f32");
  }
  const bool held = siteEmulation && samplerRange.samplerSecondRequirement == 1;
  if (!held) site.text += rawRender(call, args, call.result, true);
  if (!siteEmulation) {
    pass.replaceLine(std::move(site.text));
    return Section::done;
  }
  BorderSetup setup;
  if (!beginBorderEmulation(pass, site, call, args, texture, *textureRange, samplerRange, sampler, held,
                            reduction, setup))
    return Section::decline;
  return resolveBorderEmulation(pass, site, call, args, setup,
                                {&texture, textureRange, &sampler, &samplerRange, isGatherCall(pass, call)});
}

// Which part of the footprint of a comparison sample falls on border
// texels: per axis with border addressing, one minus the weight of the taps
// inside the texture, the coordinate snapped to 1/256 of a texel first.
std::string borderWeight(SiteEmitter& emit, const RawCall& call, std::uint32_t kind,
                         std::string_view packed) {
  const std::vector<std::string_view>& a = call.args;
  const std::string dimensions =
      emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "",
                        {a[operandPosition(DxilOp::SampleCmpLevelZero, OperandRole::resource)], "i32 0"}));
  const std::string linear = emit.bitTest(packed, kFilterLinearMagnification | kFilterAnisotropic);
  std::string coverage(kFloatOne);
  const std::uint32_t axes = isOneDimensional(kind) ? 1 : 2;
  for (std::uint32_t axis = 0; axis < axes; ++axis) {
    const std::string size =
        emit.cast("uitofp", "i32",
                  emit({"extractvalue %dx.types.Dimensions ", dimensions, ", ", decimal(axis)}), "float");
    const std::string_view coordinate =
        operandText(a[operandPosition(DxilOp::SampleCmpLevelZero, OperandRole::coordinate) + axis]);
    const std::string_view offsetOperand =
        a[operandPosition(DxilOp::SampleCmpLevelZero, OperandRole::offset) + axis];
    const std::string_view offset =
        isUndefOperand(offsetOperand, "i32") ? std::string_view("0") : operandText(offsetOperand);
    const std::string shift = emit.cast("sitofp", "i32", offset, "float");
    const std::string texels = emit.binary("fmul", "float", coordinate, size);
    const std::string steps = emit.binary("fmul", "float", texels, kFractionSteps);
    const std::string snapped =
        emit.binary("fmul", "float", emit.floatOp(DxilOp::RoundNe, steps), kFractionStep);
    const std::string centre = emit.select(linear, "float", kFloatHalf, kFloatZero);
    const std::string position = emit.binary("fsub", "float", snapped, centre);
    const std::string floor = emit.floatOp(DxilOp::RoundNi, position);
    const std::string fraction = emit.binary("fsub", "float", position, floor);
    const std::string first = emit.binary("fadd", "float", floor, shift);
    const std::string second = emit.binary("fadd", "float", first, kFloatOne);
    const FloatBounds texture{kFloatZero, size};
    const std::string firstInside = isWithinBounds(emit, texture, first);
    const std::string rest = emit.binary("fsub", "float", kFloatOne, fraction);
    const std::string firstLinear = emit.select(linear, "float", rest, kFloatOne);
    const std::string firstWeight = emit.select(firstInside, "float", firstLinear, kFloatZero);
    const std::string secondInside = isWithinBounds(emit, texture, second);
    const std::string secondRead = emit.binary("and", "i1", linear, secondInside);
    const std::string secondWeight = emit.select(secondRead, "float", fraction, kFloatZero);
    const std::string mode =
        emit.binary("and", "i32",
                    emit.binary("lshr", "i32", packed, decimal(axis == 0 ? kAddressUShift : kAddressVShift)),
                    decimal(kAddressMask));
    const std::string border =
        emit.binary("icmp eq", "i32", mode, decimal(D3D12_TEXTURE_ADDRESS_MODE_BORDER));
    const std::string inside = emit.binary("fadd", "float", firstWeight, secondWeight);
    const std::string factor = emit.select(border, "float", inside, kFloatOne);
    coverage = emit.binary("fmul", "float", coverage, factor);
  }
  return emit.binary("fsub", "float", kFloatOne, coverage);
}

// What a comparison sampler's record says of its border: the host's own
// border value, the comparison function, and the red of the sampler's
// border colour as the comparison reads it.
struct ComparisonBorder {
  std::string hostBorderIsOne;
  std::string function;
  std::string red;
};

ComparisonBorder readComparisonBorder(Pass& pass, SiteEmitter& emit, const MetadataAccess& samplerAccess,
                                      std::string_view word0) {
  ComparisonBorder border;
  border.hostBorderIsOne = emit.bitTest(word0, kSamplerHostBorderOne);
  border.function =
      emit.binary("and", "i32", emit.binary("lshr", "i32", word0, decimal(kSamplerComparisonShift)),
                  decimal(kSamplerComparisonMask));
  const std::string colourAt =
      emit.binary("add", "i32", samplerAccess.byteOffset, decimal(kSamplerBorderColourOffset));
  const std::string colourOffset = emit.select(samplerAccess.inRange, "i32", colourAt, "-1");
  const std::string red =
      extractMetadataWord(emit, loadDescriptorMetadata(pass, emit, samplerAccess, colourOffset, 0x1), 0);
  // An integer border colour compares as the number it holds.
  const std::string integerColour = emit.bitTest(word0, kSamplerIntegerBorder);
  const std::string asNumber = emit.cast("uitofp", "i32", red, "float");
  border.red = emit.select(integerColour, "float", asNumber, emit.cast("bitcast", "i32", red, "float"));
  return border;
}

// Whether the view's format is one of the UNORM depth formats, which
// compare a saturated reference.
std::string isUnormDepthFormat(SiteEmitter& emit, std::string_view format) {
  const std::string unorm16 = emit.binary("icmp eq", "i32", format, decimal(kR16Unorm));
  const std::string unorm24 = emit.binary("icmp eq", "i32", format, decimal(kR24UnormX8));
  return emit.binary("or", "i1", unorm16, unorm24);
}

// The comparison against the sampler's border colour less the one against
// the host's own border value.
std::string borderComparisonDifference(SiteEmitter& emit, std::string_view function,
                                       std::string_view reference, std::string_view borderValue,
                                       std::string_view hostBorder) {
  const std::string wanted = evaluateComparisonFunction(emit, function, reference, borderValue);
  const std::string hosts = evaluateComparisonFunction(emit, function, reference, hostBorder);
  return emit.binary("fsub", "float", wanted, hosts);
}

// A comparison sample through a descriptor comparison sampler whose record
// asks for the border correction: the host's result, with the weight of
// its border taps moved from the comparison against the host's own border
// value to the comparison against the sampler's border colour.
Section correctComparisonBorder(Pass& pass, const RawCall& call, const Binding& texture,
                                const MipDescriptorRange& textureRange, const Binding& sampler,
                                const MipDescriptorRange& samplerRange) {
  SamplerSite site(pass);
  SiteEmitter& emit = site.emit;
  MetadataAccess samplerAccess;
  if (!openDescriptorMetadata(pass, emit, sampler, samplerRange, samplerAccess))
    return declined("a sampler's metadata buffer has no resource id left");
  const std::string word0 = extractMetadataWord(
      emit, loadDescriptorMetadata(pass, emit, samplerAccess, samplerAccess.byteOffset, 0x1), 0);
  const std::string correct = emit.bitTest(word0, kSamplerComparisonBorder);
  site.text += rawRender(call, call.args, call.result, true);
  const bool half = call.type == "%dx.types.ResRet.f16";
  std::string hostResult = emit({"extractvalue ", call.type, " ", call.result, ", 0"});
  if (half) hostResult = emit.cast("fpext", "half", hostResult, "float");
  const std::string adjustLabel = emit.label("comparison.adjust");
  const std::string normalLabel = emit.label("comparison.normal");
  const std::string joinLabel = emit.label("comparison.join");
  const std::string enter = emit.binary("and", "i1", correct, samplerAccess.inRange);
  emit.line(concat({"  br i1 ", enter, ", label ", adjustLabel, ", label ", normalLabel}));
  emit.beginBlock("comparison.adjust");

  const ComparisonBorder border = readComparisonBorder(pass, emit, samplerAccess, word0);
  SamplingState state;
  if (!loadSamplingState(pass, emit, sampler, &samplerRange, state))
    return declined("a comparison sampler's state cannot be read from its record");
  MetadataAccess viewAccess;
  if (!openDescriptorMetadata(pass, emit, texture, textureRange, viewAccess))
    return declined("a texture's metadata buffer has no resource id left");
  const std::string view = loadDescriptorMetadata(pass, emit, viewAccess, viewAccess.byteOffset, 0xF);
  const std::string hasMips =
      emit.binary("icmp ne", "i32", extractMetadataWord(emit, view, kViewVisibleMips), "0");
  const std::string format = extractMetadataWord(emit, view, kViewFormat);
  const std::string unorm = isUnormDepthFormat(emit, format);
  // UNORM depth views compare a saturated reference, against a border
  // colour saturated likewise.
  const std::string_view given =
      operandText(call.args[operandPosition(DxilOp::SampleCmpLevelZero, OperandRole::compare)]);
  const std::string reference =
      emit.select(unorm, "float", emit.clamp(given, kUnitRange.lower, kUnitRange.upper), given);
  const std::string borderValue =
      emit.select(unorm, "float", emit.clamp(border.red, kUnitRange.lower, kUnitRange.upper), border.red);
  const std::string hostBorder = emit.select(border.hostBorderIsOne, "float", kFloatOne, kFloatZero);
  const std::string outside = borderWeight(emit, call, texture.resource.kind, state.samplerWord);
  const std::string difference =
      borderComparisonDifference(emit, border.function, reference, borderValue, hostBorder);
  const std::string adjustment = emit.binary("fmul", "float", outside, difference);
  const std::string readable = emit.binary("and", "i1", viewAccess.inRange, hasMips);
  const std::string sum = emit.binary("fadd", "float", hostResult, adjustment);
  const std::string corrected =
      emit.select(readable, "float", emit.clamp(sum, kUnitRange.lower, kUnitRange.upper), hostResult);
  emit.line("  br label " + joinLabel);
  emit.beginBlock("comparison.normal");
  emit.line("  br label " + joinLabel);
  emit.beginBlock("comparison.join");
  std::string value = emit(phi("float", {{hostResult, normalLabel}, {corrected, adjustLabel}}));
  if (half) value = emit.cast("fptrunc", "float", value, "half");
  const std::string_view type = half ? "half" : "float";

  // Every data component reads the corrected value; the status still
  // reads the host's call.
  for (const SampleUse& use : pass.resultExtracts.at(pass.lineIndex))
    if (use.component < kStatusComponent)
      pass.lineReplacements[use.line] = concat({"  ", use.value, " = ", select("true", type, value, value)});
  pass.declare(DxilOp::GetDimensions, "");
  pass.declare(DxilOp::RoundNe, "f32");
  pass.declare(DxilOp::FMax, "f32");
  pass.blockExitLabels[pass.blockOfLine.at(pass.lineIndex)] = joinLabel;
  pass.replaceLine(std::move(site.text));
  return Section::done;
}

// A site of a descriptor sampler: the reduction request and whether the
// site splits for border emulation decide its treatment.
Section emulateDescriptorSampler(Pass& pass, const RawCall& call, DxilOp operation, const Binding& texture,
                                 const MipDescriptorRange* textureRange, const Binding& sampler,
                                 const MipDescriptorRange& samplerRange) {
  const std::uint32_t kind = texture.resource.kind;
  const bool floatResult = isFloatResult(call.type);
  const bool reduction = isFilterableTexture(kind) && samplerRange.reduction == 1 && textureRange &&
                         samplerRange.stride == kSamplerRecordSize && floatResult &&
                         !isGatherCall(pass, call);
  auto uses = pass.resultExtracts.find(pass.lineIndex);
  bool siteEmulation =
      samplerRange.samplerRequirement == 1 && textureRange &&
      (textureRange->stride == kShortRecordBytes || textureRange->stride == kFullRecordBytes) &&
      acceptsResult(pass, call, &samplerRange) && uses != pass.resultExtracts.end() &&
      !uses->second.empty() && !pass.wholeResultCalls.count(pass.lineIndex) &&
      pass.blockOfLine.count(pass.lineIndex);
  siteEmulation =
      siteEmulation &&
      (reduction || std::any_of(uses->second.begin(), uses->second.end(),
                                [](const SampleUse& use) { return use.component < kStatusComponent; }));
  if (isComparisonLevelZeroForm(call, operation)) {
    const bool corrects = siteEmulation && sampler.resource.isComparisonSampler &&
                          samplerRange.stride == kSamplerRecordSize &&
                          isKind(kind, {ResourceKind::texture1D, ResourceKind::texture2D,
                                        ResourceKind::texture1DArray, ResourceKind::texture2DArray}) &&
                          floatResult;
    return corrects ? correctComparisonBorder(pass, call, texture, *textureRange, sampler, samplerRange)
                    : Section::done;
  }
  if (!siteEmulation && !isSampleLevelForm(call, operation)) return Section::done;
  return emulateDescriptorSite(pass, call, operation, texture, textureRange, sampler, samplerRange,
                               siteEmulation, reduction);
}

// A site of a static sampler, and a texture load through a view with a
// range: what the direct list and the static-sampler records ask for.
Section emulateStaticSampler(Pass& pass, const RawCall& call, DxilOp operation, const Binding& texture,
                             const MipDescriptorRange& textureRange, const Binding& sampler) {
  auto uses = pass.resultExtracts.find(pass.lineIndex);
  if (uses == pass.resultExtracts.end() || uses->second.empty() ||
      pass.wholeResultCalls.count(pass.lineIndex))
    return Section::done;
  std::uint32_t reg = 0;
  if (!number(sampler.indexValue, reg)) return Section::done;
  const std::uint64_t key = std::uint64_t(static_cast<std::uint32_t>(sampler.resource.space)) << 32 | reg;
  const std::uint32_t kind = texture.resource.kind;
  const bool direct =
      isSampleLevelForm(call, operation) && isPlainTexture(kind) &&
      std::find(pass.directSamplers.begin(), pass.directSamplers.end(), key) != pass.directSamplers.end();
  StaticSamplerRequest request;
  request.direct = direct;
  request.gather = isGatherCall(pass, call);
  const auto* records = pass.staticSamplers;
  const bool anyEmulated =
      records && std::any_of(records->begin(), records->end(),
                             [](const FeedbackStaticSampler& s) { return s.index != -1; });
  if (anyEmulated && (textureRange.stride == kFullRecordBytes || textureRange.stride == kShortRecordBytes) &&
      pass.blockOfLine.count(pass.lineIndex) && isFloatResult(call.type)) {
    auto record = std::find_if(records->begin(), records->end(), [&](const FeedbackStaticSampler& s) {
      return s.binding == key && s.index != -1;
    });
    if (record != records->end()) {
      if (record->flags & kStaticBorderEmulation) request.border = &*record;
      if ((record->flags & kStaticReductionEmulation) && isFilterableTexture(kind) && !request.gather)
        request.reduction = &*record;
    }
  }
  if (!direct && !request.border && !request.reduction) return Section::done;
  std::string_view overload;
  if (!namedDxilOp(call, &overload)) return Section::done;
  const bool typed = overload == "f32" || overload == "f16" || overload == "i32" || overload == "i16";
  if (!typed || call.type != concat({"%dx.types.ResRet.", overload})) return Section::done;
  if (isComparisonLevelZeroForm(call, operation)) return Section::done;
  request.elementType = overload == "f32" ? "float" : overload == "f16" ? "half" : std::string(overload);
  request.loadOverload = overload;
  return emulateStaticSamplerSite(pass, call, texture, textureRange, sampler, request);
}

}  // namespace

Section Pass::samplerEmulation(const RawCall& call, DxilOp operation) {
  const std::vector<std::string_view>& a = call.args;
  const bool load = isTextureLoadForm(call, operation);
  const bool sample = isSampleLevelForm(call, operation) ||
                      (features.sample && a.size() > kSamplerArgument && isSampleFamilyCall(call));
  if (!load && !sample) return Section::done;
  const Binding* texture = bindingOf(a[kHandleArgument]);
  if (!texture || texture->resource.isUAV) return Section::done;
  const std::uint32_t kind = texture->resource.kind;
  const bool ranged = load ? isPlainTexture(kind) : isFilterableTexture(kind);
  const MipDescriptorRange* textureRange = ranged ? findDescriptorRange(*texture) : nullptr;
  if (load) return textureRange ? emulateTextureLoad(*this, call, *texture, *textureRange) : Section::done;
  const Binding* sampler = bindingOf(a[kSamplerArgument]);
  if (!sampler || sampler->resource.kind != numberOf(ResourceKind::sampler)) return Section::done;
  // The component mapping of a gathered channel is read from its operand.
  if (isGatherCall(*this, call) && operandValue(a.back(), "i32").empty())
    return declined("a gather's channel is not an i32 operand");
  if (const MipDescriptorRange* samplerRange = findDescriptorRange(*sampler))
    return emulateDescriptorSampler(*this, call, operation, *texture, textureRange, *sampler, *samplerRange);
  if (!textureRange) return Section::done;
  return emulateStaticSampler(*this, call, operation, *texture, *textureRange, *sampler);
}

}  // namespace orq::ddi::mip
