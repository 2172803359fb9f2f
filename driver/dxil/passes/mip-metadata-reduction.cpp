// A sample through a minimum or maximum reduction sampler, which the host
// would average, rewritten into a loop of level taps folded with FMin or
// FMax. The region has four blocks: prepare reads the sampler state and the
// view's record and decides whether the emulation can run (a view with mips,
// inside its range, asked for); start works out the level and tap pattern
// and makes the handles; loop takes one tap per iteration through the
// companion samplers on a view without the minimum-LOD clamp (the level is
// already clamped); done merges the folded values with the values the shader
// had before.
#include "driver/dxil/passes/mip-metadata-reduction.h"

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"
#include "driver/dxil/raw-call.h"

#include <bit>

namespace orq::ddi::mip {
namespace {

// Components read as alpha come from the second companion: the same bit of
// a static sampler's flags and of a heap sampler's record word 0.
constexpr std::uint32_t kAlphaFromSecond = kSamplerOpaqueBlack;
static_assert(kAlphaFromSecond == kStaticBorderEmulation);

// A tap is a level sample: the call's operands before the level, then the
// level.
const std::size_t kTapOperands = operandPosition(DxilOp::SampleLevel, OperandRole::lod);
const std::size_t kTextureOperand = operandPosition(DxilOp::SampleLevel, OperandRole::resource);
const std::size_t kSamplerOperand = operandPosition(DxilOp::SampleLevel, OperandRole::sampler);
const std::size_t kFirstCoordinate = operandPosition(DxilOp::SampleLevel, OperandRole::coordinate);

std::string bitcastToFloat(SiteEmitter& emit, std::string_view word) {
  return emit.cast("bitcast", "i32", word, "float");
}

std::string overloadOf(const RawCall& call) {
  std::string_view overload;
  return namedDxilOp(call, &overload) ? std::string(overload) : std::string();
}

// The sampler's flag word and state: constants of a static sampler, the
// words of a heap sampler's record otherwise.
struct ReductionSampler {
  std::string flags;
  SamplingState state;
};

ReductionSampler loadSampler(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                             const FeedbackStaticSampler* staticSampler) {
  ReductionSampler s;
  if (staticSampler) {
    s.flags = decimal(staticSampler->flags);
    s.state.samplerWord = decimal(staticSampler->packedState);
    s.state.lodBias = bitcastToFloat(emit, decimal(staticSampler->mipLodBias));
    s.state.minLod = emitFloatConstant(emit, staticSampler->minLod);
    s.state.maxLod = emitFloatConstant(emit, staticSampler->maxLod);
    return s;
  }
  const MetadataAccess& record = site.access;
  s.flags = extractMetadataWord(emit, loadDescriptorMetadata(pass, emit, record, record.byteOffset, 0x1), 0);
  std::string at = emit.binary("add", "i32", record.byteOffset, decimal(kSamplerStateOffset));
  std::string offset = emit.select(record.inRange, "i32", at, "-1");
  std::string words = loadDescriptorMetadata(pass, emit, record, offset, 0xF);
  s.state.samplerWord = extractMetadataWord(emit, words, kSamplerStatePacked);
  s.state.lodBias = bitcastToFloat(emit, extractMetadataWord(emit, words, kSamplerStateLodBias));
  s.state.minLod = bitcastToFloat(emit, extractMetadataWord(emit, words, kSamplerStateMinLod));
  s.state.maxLod = bitcastToFloat(emit, extractMetadataWord(emit, words, kSamplerStateMaxLod));
  s.state.inRange = record.inRange;
  return s;
}

// The words of the view's record the region reads.
struct ViewRecord {
  std::string inRange;
  std::string minLodClamp;
  std::string mipCount;
  std::string mapping;
  std::string maxMip;
};

bool loadView(Pass& pass, SiteEmitter& emit, const ReductionSite& site, bool heapSampler, ViewRecord& view) {
  MetadataAccess access = site.access;
  if (heapSampler && (!site.texture || !site.textureRange ||
                      !openDescriptorMetadata(pass, emit, *site.texture, *site.textureRange, access)))
    return false;
  std::string words = loadDescriptorMetadata(pass, emit, access, access.byteOffset, 0xF);
  view.inRange = access.inRange;
  view.minLodClamp = bitcastToFloat(emit, extractMetadataWord(emit, words, kViewMinLodClamp));
  view.mipCount = extractMetadataWord(emit, words, kViewVisibleMips);
  view.mapping = extractMetadataWord(emit, words, kViewComponentMapping);
  std::string last = emit.binary("sub", "i32", view.mipCount, "1");
  view.maxMip = emit.cast("uitofp", "i32", last, "float");
  return true;
}

// Coordinates and offsets a texture load of the kind reads.
std::pair<std::uint32_t, std::uint32_t> loadOperands(std::uint32_t kind) {
  switch (static_cast<ResourceKind>(kind)) {
    case ResourceKind::texture1D:
      return {1, 1};
    case ResourceKind::texture2D:
      return {2, 2};
    case ResourceKind::texture1DArray:
      return {2, 1};
    case ResourceKind::texture2DArray:
      return {3, 2};
    default:
      return {3, 3};
  }
}

// The element type of the result's colour components, and of component k.
std::string_view elementType(const RawCall& call) {
  return call.type == "%dx.types.ResRet.f16" ? "half" : "float";
}
std::string_view componentType(const RawCall& call, std::uint32_t component) {
  return component == kStatusComponent ? "i1" : elementType(call);
}

// Where the view's minimum-LOD clamp hides every mip the sample reads as a
// load at mip -1 does: zeros, and the status such a load gives.
void selectMissingView(Pass& pass, SiteEmitter& emit, const ReductionSite& site, const ViewRecord& view,
                       std::string_view cond, std::map<std::uint32_t, std::string>& values) {
  const RawCall& call = *site.call;
  std::string hidden = emit.binary("fcmp ogt", "float", view.minLodClamp, view.maxMip);
  std::string missing = emit.binary("and", "i1", cond, hidden);
  RawCall load = call;
  const std::string overload = overloadOf(call);
  const std::string callee = dxilCallee(DxilOp::TextureLoad, overload);
  load.callee = callee;
  const auto [coordinates, offsets] = loadOperands(site.kind);
  std::vector<std::string> args{opcodeOperand(DxilOp::TextureLoad), std::string(call.args[kTextureOperand]),
                                "i32 -1"};
  for (std::uint32_t i = 0; i < 3; ++i) args.push_back(i < coordinates ? "i32 0" : "i32 undef");
  for (std::uint32_t i = 0; i < 3; ++i) args.push_back(i < offsets ? "i32 0" : "i32 undef");
  const std::string result = emit.label("reduction.missing");
  emit.text() += rawRender(load, args, result, false);
  pass.declare(DxilOp::TextureLoad, overload);
  for (auto& [k, value] : values) {
    std::string loaded = emitResidencyStatusCheck(pass, emit, call.type, result, k);
    value = emit.select(missing, componentType(call, k), loaded, value);
  }
}

// The two companion samplers the taps read through: for a static sampler
// its own pair in space -13 (the second only where alpha comes from it), for
// a heap sampler the pair of its slot in the companion blocks.
bool companionHandles(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                      const FeedbackStaticSampler* staticSampler, std::string& first, std::string& second) {
  if (staticSampler) {
    const std::uint32_t r = static_cast<std::uint32_t>(staticSampler->index);
    auto companion = [&](std::uint32_t reg) {
      const std::string index = decimal(reg);
      CompanionRange range;
      range.space = kStaticCompanionSpace;
      range.lower = reg;
      range.index = index;
      range.typeText = site.samplerType;
      return createSamplerHandle(pass, emit, range);
    };
    first = companion(r);
    second = (staticSampler->flags & kAlphaFromSecond) ? companion(r + 1) : first;
    return !first.empty() && !second.empty();
  }
  // A slot past the companion groups' length, or outside the sampler's
  // range, reads the group's first companion.
  const MetadataAccess& record = site.access;
  std::string below = emit.binary("icmp ult", "i32", record.recordIndex, decimal(pass.hostValue));
  std::string usable = emit.binary("and", "i1", record.inRange, below);
  std::string slot = emit.select(usable, "i32", record.recordIndex, "0");
  first =
      borderCompanionHandle(pass, emit, site.companionBase + kSecondCompanionGroup, slot, site.samplerType);
  if (first.empty()) return false;
  second = borderCompanionHandle(pass, emit, site.companionBase, slot, site.samplerType);
  return !second.empty();
}

// The id of the view without the minimum-LOD clamp for the texture's record
// in `space`, adding the record on first use; false when no id is left or
// the texture's record does not read as an SRV record.
bool unclampedViewId(Pass& pass, const Binding& texture, std::int32_t space, std::uint32_t& id) {
  const auto key = std::make_pair(texture.resource.recordName, space);
  if (auto known = pass.unclampedViewIds.find(key); known != pass.unclampedViewIds.end()) {
    id = known->second;
    return true;
  }
  std::vector<std::string> record;
  constexpr std::size_t kSrvElements = kResourceSampleCount + 2;
  if (pass.nextSrvId == kNoId || !pass.model.get(texture.resource.recordName, record) ||
      record.size() != kSrvElements)
    return false;
  id = pass.nextSrvId++;
  record[kResourceId] = "i32 " + decimal(id);
  record[kResourceName] = "!\"ORQ_UnclampedView\"";
  record[kResourceSpace] = "i32 " + std::to_string(space);
  pass.unclampedViews.push_back(std::move(record));
  pass.unclampedViewIds.emplace(key, id);
  return true;
}

// The texture operand of the taps: the call's own, or its view without the
// minimum-LOD clamp where the range has one; "" when that view cannot be
// had.
std::string tapTexture(Pass& pass, SiteEmitter& emit, const ReductionSite& site) {
  const RawCall& call = *site.call;
  const std::int32_t space = site.textureRange ? site.textureRange->unclampedSpace : -1;
  if (space == -1) return std::string(call.args[kTextureOperand]);
  if (!site.texture) return {};
  const Binding& texture = *site.texture;
  const std::string index = "i32 " + texture.indexValue;
  auto annotated = [&](std::string_view handle) {
    pass.declare(DxilOp::AnnotateHandle, "");
    return emit(dxilCallText(DxilOp::AnnotateHandle, "", "%dx.types.Handle", "",
                             {concat({"%dx.types.Handle ", handle}), texture.properties}));
  };
  std::string handle;
  if (space == kHeapSpace) {
    if (pass.minor < kBindingHandleMinor || texture.properties.empty()) return {};
    std::string offset = loadBorderFlag(pass, emit, kHeapTextureOffsetWord);
    if (offset.empty()) return {};
    std::string slot = emit.binary("add", "i32", texture.indexValue, offset);
    pass.declare(DxilOp::CreateHandleFromHeap, "");
    handle = annotated(emit(dxilCallText(DxilOp::CreateHandleFromHeap, "", "%dx.types.Handle", "",
                                         {concat({"i32 ", slot}), "i1 false", "i1 true"})));
    return concat({"%dx.types.Handle ", handle});
  }
  std::uint32_t id = 0;
  if (!unclampedViewId(pass, texture, space, id)) return {};
  if (pass.minor < kBindingHandleMinor) {
    pass.declare(DxilOp::CreateHandle, "");
    handle = emit(dxilCallText(
        DxilOp::CreateHandle, "", "%dx.types.Handle", "",
        {"i8 " + decimal(numberOf(ResourceClass::srv)), "i32 " + decimal(id), index, "i1 true"}));
    return concat({"%dx.types.Handle ", handle});
  }
  if (texture.properties.empty()) return {};
  const std::uint32_t lower = texture.resource.lowerBound;
  const std::uint32_t upper =
      texture.resource.rangeSize == kUnbounded ? kUnbounded : lower + texture.resource.rangeSize - 1;
  std::string bound = emit(dxilCallText(
      DxilOp::CreateHandleFromBinding, "", "%dx.types.Handle", "",
      {handleBindingOperand({lower, upper, static_cast<std::uint32_t>(space), numberOf(ResourceClass::srv)}),
       index, "i1 true"}));
  return concat({"%dx.types.Handle ", annotated(bound)});
}

// The border colour a heap sampler's taps are held to, and whether it
// applies; "false" where it cannot.
struct BorderColour {
  std::array<std::string, 4> colour;
  std::string active = "false";
};

BorderColour loadBorderColour(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                              std::string_view flags, std::string_view alphaFromSecond) {
  BorderColour border;
  const MetadataAccess& record = site.access;
  std::string at = emit.binary("add", "i32", record.byteOffset, decimal(kSamplerBorderColourOffset));
  std::string offset = emit.select(record.inRange, "i32", at, "-1");
  std::string words = loadDescriptorMetadata(pass, emit, record, offset, 0xF);
  for (std::uint32_t i = 0; i < 4; ++i)
    border.colour[i] = bitcastToFloat(emit, extractMetadataWord(emit, words, i));
  std::string replaced = emit.bitTest(flags, kSamplerBorderEmulated);
  std::string firstOnly = emit.binary("xor", "i1", alphaFromSecond, "true");
  border.active = emit.binary("and", "i1", replaced, firstOnly);
  return border;
}

// Tap `index` of `taps` sits at (index + 0.5) / taps - 0.5 along the axis.
std::string tapPosition(SiteEmitter& emit, std::string_view index, std::string_view taps) {
  std::string position = emit.cast("uitofp", "i32", index, "float");
  position = emit.binary("fadd", "float", position, kFloatHalf);
  std::string count = emit.cast("uitofp", "i32", taps, "float");
  position = emit.binary("fdiv", "float", position, count);
  return emit.binary("fsub", "float", position, kFloatHalf);
}

// Half components are folded as floats.
std::string widenedHalf(SiteEmitter& emit, bool half, const std::string& v) {
  return half ? emit.cast("fpext", "half", v, "float") : v;
}
std::string narrowedHalf(SiteEmitter& emit, bool half, const std::string& v) {
  return half ? emit.cast("fptrunc", "float", v, "half") : v;
}

// A heap sampler's tap with the border colour active. A tap wholly on the
// border reads 0 through the first companion and 1 through the second:
// max(first, min(second, c)) gives c; either NaN keeps the first.
std::string borderHeldTap(SiteEmitter& emit, const BorderColour& border, std::string_view code,
                          std::string_view type, const std::string& first, const std::string& second,
                          const std::string& chosen) {
  const bool half = type == "half";
  std::string fv = widenedHalf(emit, half, first);
  std::string fw = widenedHalf(emit, half, second);
  std::string c = applyComponentMapping(emit, border.colour, code, "float");
  std::string low = emit.floatOp(DxilOp::FMin, fw, c);
  std::string high = emit.floatOp(DxilOp::FMax, fv, low);
  std::string unordered = emit.binary("fcmp uno", "float", fv, fw);
  std::string held = narrowedHalf(emit, half, emit.select(unordered, "float", fv, high));
  return emit.select(border.active, type, held, chosen);
}

// The accumulated colour component with the tap folded in: the larger of
// the two for a maximum reduction, the smaller for a minimum.
std::string foldedColour(SiteEmitter& emit, bool half, std::string_view isMax, const std::string& accumulated,
                         const std::string& tapValue) {
  std::string x = widenedHalf(emit, half, accumulated);
  std::string y = widenedHalf(emit, half, tapValue);
  std::string larger = emit.floatOp(DxilOp::FMax, x, y);
  std::string smaller = emit.floatOp(DxilOp::FMin, x, y);
  return narrowedHalf(emit, half, emit.select(isMax, "float", larger, smaller));
}

}  // namespace

bool emulateReductionSample(Pass& pass, SiteEmitter& emit, const ReductionSite& site, std::string_view entry,
                            std::string_view flags, const FeedbackStaticSampler* staticSampler,
                            std::map<std::uint32_t, std::string>& components, std::string& done) {
  // Every sample operation has its coordinates, offsets and one operand
  // more; a static sampler without companions has nothing to tap through.
  if (!site.call || site.call->args.size() <= kTapOperands || (staticSampler && staticSampler->index < 0))
    return false;
  const RawCall& call = *site.call;
  const bool heapSampler = staticSampler == nullptr;
  const std::string prepare = emit.label("reduction.prepare");
  const std::string start = emit.label("reduction.start");
  const std::string loop = emit.label("reduction.loop");
  const std::string doneLabel = emit.label("reduction.done");
  const std::string index = emit.label("reduction.index");
  const std::string next = emit.label("reduction.next");
  const std::string firstTap = emit.label("reduction.first");
  const std::string otherTap = emit.label("reduction.other");

  // Prepare: whether the emulation runs.
  if (heapSampler) {
    std::string wanted = emit.bitTest(flags, kHeapReduction);
    emit.line(concat({"  br i1 ", wanted, ", label ", prepare, ", label ", doneLabel}));
  } else {
    emit.line(concat({"  br label ", prepare}));
  }
  emit.beginBlock("reduction.prepare");
  const ReductionSampler sampler = loadSampler(pass, emit, site, staticSampler);
  ViewRecord view;
  if (!loadView(pass, emit, site, heapSampler, view)) return false;
  std::string cond = view.inRange;
  if (heapSampler) {
    cond = emit.binary("and", "i1", sampler.state.inRange, cond);
    std::string required = emit.bitTest(sampler.flags, kSamplerMinMaxReduction);
    cond = emit.binary("and", "i1", cond, required);
  }
  std::string hasMips = emit.binary("icmp ne", "i32", view.mipCount, "0");
  cond = emit.binary("and", "i1", cond, hasMips);
  std::map<std::uint32_t, std::string> before = components;
  if (site.missingView) selectMissingView(pass, emit, site, view, cond, before);
  std::string visible = emit.binary("fcmp ole", "float", view.minLodClamp, view.maxMip);
  cond = emit.binary("and", "i1", cond, visible);
  const ReductionDerivatives derivatives = reductionDerivatives(emit, site);
  emit.line(concat({"  br i1 ", cond, ", label ", start, ", label ", doneLabel}));

  // Start: the level, the tap pattern and the handles.
  emit.beginBlock("reduction.start");
  const ReductionLevel level =
      reductionLevelOfDetail(pass, emit, site, derivatives, sampler.state, view.minLodClamp, view.maxMip);
  std::string first, second;
  if (!companionHandles(pass, emit, site, staticSampler, first, second)) return false;
  const std::string texture = tapTexture(pass, emit, site);
  if (texture.empty()) return false;
  const std::string alphaFromSecond = emit.bitTest(sampler.flags, kAlphaFromSecond);
  const std::string isMax = emit.bitTest(sampler.state.samplerWord, kFilterMaximumReduction);
  const bool readsColour = !components.empty() && components.begin()->first < kStatusComponent;
  BorderColour border;
  if (heapSampler && readsColour) border = loadBorderColour(pass, emit, site, sampler.flags, alphaFromSecond);

  // Loop: one tap per iteration, folded into the accumulators.
  emit.line(concat({"  br label ", loop}));
  emit.beginBlock("reduction.loop");
  emit.line(concat({"  ", index, " = phi i32 [ 0, ", start, " ], [ ", next, ", ", loop, " ]"}));
  auto accumulator = [&](std::uint32_t k) {
    return emit.label(concat({"reduction.", decimal(k), ".accum"}));
  };
  auto iteration = [&](std::uint32_t k) { return emit.label(concat({"reduction.", decimal(k), ".value"})); };
  for (const auto& entryValue : components) {
    const std::uint32_t k = entryValue.first;
    const std::string_view initial = k == kStatusComponent ? std::string_view("true") : kFloatZero;
    emit.line(concat({"  ", accumulator(k), " = phi ", componentType(call, k), " [ ", initial, ", ", start,
                      " ], [ ", iteration(k), ", ", loop, " ]"}));
  }
  const std::string position = tapPosition(emit, index, level.taps);

  std::vector<std::string> args(call.args.begin(), call.args.begin() + kTapOperands);
  args[0] = opcodeOperand(DxilOp::SampleLevel);
  args[kTextureOperand] = texture;
  args[kSamplerOperand] = concat({"%dx.types.Handle ", first});
  if (reductionSpreadsTaps(site)) {
    for (std::uint32_t j = 0; j < 2; ++j) {
      std::string along = emit.binary("fmul", "float", position, level.axis[j]);
      std::string moved = emit.binary("fadd", "float", argumentValue(call, kFirstCoordinate + j), along);
      args[kFirstCoordinate + j] = concat({"float ", moved});
    }
  }
  args.push_back(concat({"float ", level.mip}));
  const std::string overload = overloadOf(call);
  RawCall tap = call;
  const std::string callee = dxilCallee(DxilOp::SampleLevel, overload);
  tap.callee = callee;
  emit.text() += rawRender(tap, args, firstTap, false);
  const bool twoTaps = second != first;
  if (twoTaps) {
    args[kSamplerOperand] = concat({"%dx.types.Handle ", second});
    emit.text() += rawRender(tap, args, otherTap, false);
  }
  const std::string isFirst = emit.binary("icmp eq", "i32", index, "0");
  const std::string_view type = elementType(call);
  const bool half = type == "half";
  for (const auto& entryValue : components) {
    const std::uint32_t k = entryValue.first;
    std::string v = emitResidencyStatusCheck(pass, emit, call.type, firstTap, k);
    std::string tapValue = v;
    if (k != kStatusComponent && twoTaps) {
      std::string w = emit({"extractvalue ", call.type, " ", otherTap, ", ", decimal(k)});
      std::string shifted = emit.binary("lshr", "i32", view.mapping, decimal(kMappingBits * k));
      std::string code = emit.binary("and", "i32", shifted, decimal(kMappingMask));
      std::string readsAlpha = emit.binary("icmp eq", "i32", code, decimal(kAlphaSelector));
      std::string pick = emit.binary("and", "i1", alphaFromSecond, readsAlpha);
      std::string chosen = emit.select(pick, type, w, v);
      tapValue = chosen;
      if (heapSampler) tapValue = borderHeldTap(emit, border, code, type, v, w, chosen);
    }
    std::string folded;
    if (k == kStatusComponent) {
      folded = emit.binary("and", "i1", accumulator(k), tapValue);
    } else {
      folded = foldedColour(emit, half, isMax, accumulator(k), tapValue);
    }
    const std::string_view valueType = componentType(call, k);
    emit.line(concat({"  ", iteration(k), " = select i1 ", isFirst, ", ", valueType, " ", tapValue, ", ",
                      valueType, " ", folded}));
  }
  emit.line(concat({"  ", next, " = add i32 ", index, ", 1"}));
  std::string more = emit.binary("icmp ult", "i32", next, level.taps);
  emit.line(concat({"  br i1 ", more, ", label ", loop, ", label ", doneLabel}));

  // Done: the folded values where the loop ran, the values before where it
  // did not.
  emit.beginBlock("reduction.done");
  for (auto& [k, value] : components) {
    const std::string_view valueType = componentType(call, k);
    std::string incoming = heapSampler ? concat({"[ ", value, ", ", entry, " ], "}) : std::string();
    value = emit({"phi ", valueType, " ", incoming, "[ ", before[k], ", ", prepare, " ], [ ", iteration(k),
                  ", ", loop, " ]"});
  }
  pass.declare(DxilOp::FAbs, "f32");
  pass.declare(DxilOp::FMax, "f32");
  pass.declare(DxilOp::SampleLevel, overload);
  done = doneLabel;
  return true;
}

}  // namespace orq::ddi::mip
