// Texture loads and samples through static samplers, whose view records the
// shader reads: loads and direct-list level samples keep to the view's
// minimum-LOD clamp, which the host's view lacks; a border-emulated static
// sampler takes alpha from a white-border companion and the other
// components from a transparent-border one; a reduction-emulated one goes
// through the min/max reduction.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata-reduction.h"
#include "driver/dxil/passes/mip-metadata-sampler-emulation.h"
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include <array>

namespace orq::ddi::mip {
namespace {

// The operands of a load and a level sample this file rewrites.
const std::size_t kLoadMipOperand = operandPosition(DxilOp::TextureLoad, OperandRole::mip);
const std::size_t kLevelOperand = operandPosition(DxilOp::SampleLevel, OperandRole::lod);

// What the view's record says of its clamp: the clamp, whether the view
// has a mip, and whether the clamp lies past its last one.
struct ViewClamp {
  std::string clamp, valid, beyond;
};

// Opens the texture's record and reads its clamp; false when the record's
// buffer has no id left.
bool loadViewClamp(Pass& pass, SamplerSite& site, const Binding& texture, const MipDescriptorRange& range,
                   ViewClamp& out) {
  SiteEmitter& emit = site.emit;
  if (!openDescriptorMetadata(pass, emit, texture, range, site.access)) return false;
  const std::string words = loadDescriptorMetadata(pass, emit, site.access, site.access.byteOffset, 0x3);
  site.word0 = extractMetadataWord(emit, words, 0);
  const std::string mips = extractMetadataWord(emit, words, kViewVisibleMips);
  out.clamp = emit.cast("bitcast", "i32", site.word0, "float");
  out.valid = emit.binary("icmp ne", "i32", mips, "0");
  const std::string last = emit.cast("uitofp", "i32", emit.binary("sub", "i32", mips, "1"), "float");
  const std::string past = emit.binary("fcmp ogt", "float", out.clamp, last);
  out.beyond = emit.binary("and", "i1", out.valid, past);
  return true;
}

// The operands of a load at mip -1 of the texture, which reads zeros.
std::vector<std::string> missingLoadOperands(const RawCall& call, std::uint32_t kind) {
  // Coordinates and offsets a load of each kind takes.
  std::uint32_t coordinates = 2, offsets = 2;
  if (kind == numberOf(ResourceKind::texture1D)) coordinates = offsets = 1;
  if (kind == numberOf(ResourceKind::texture1DArray)) offsets = 1;
  if (kind == numberOf(ResourceKind::texture2DArray)) coordinates = 3;
  if (kind == numberOf(ResourceKind::texture3D)) coordinates = offsets = 3;
  std::vector<std::string> args{opcodeOperand(DxilOp::TextureLoad), std::string(call.args[kHandleArgument]),
                                "i32 -1"};
  for (std::uint32_t i = 0; i < 3; ++i) args.push_back(i < coordinates ? "i32 0" : "i32 undef");
  for (std::uint32_t i = 0; i < 3; ++i) args.push_back(i < offsets ? "i32 0" : "i32 undef");
  return args;
}

// The call's used components, each the value it reads of `result`.
std::map<std::uint32_t, std::string> usedComponents(Pass& pass, SiteEmitter& emit, const RawCall& call,
                                                    std::string_view result) {
  std::map<std::uint32_t, std::string> values;
  for (const SampleUse& use : pass.resultExtracts.at(pass.lineIndex))
    if (!values.count(use.component))
      values[use.component] = emitResidencyStatusCheck(pass, emit, call.type, result, use.component);
  return values;
}

// The border split of a border-emulated static sampler; `values` become
// the joined components. False when the module must be declined.
bool splitStaticBorder(Pass& pass, SamplerSite& site, const RawCall& call,
                       const std::vector<std::string>& args, const Binding& sampler,
                       const StaticSamplerRequest& request, const ViewClamp& view,
                       std::map<std::uint32_t, std::string>& values) {
  SiteEmitter& emit = site.emit;
  const std::string flag = loadBorderFlag(pass, emit, kBorderFlagsWord);
  if (flag.empty()) return decline("the border flag buffer has no constant-buffer id left");
  const std::string enabled = emit.bitTest(flag, kStaticBorders);
  const std::string normalLabel = emit.label("normal"), borderLabel = emit.label("border"),
                    joinLabel = emit.label("join");
  emit.line(concat({"  br i1 ", enabled, ", label ", borderLabel, ", label ", normalLabel}));
  emit.beginBlock("normal");
  site.text += rawRender(call, args, call.result, true);
  const std::map<std::uint32_t, std::string> normal = usedComponents(pass, emit, call, call.result);
  emit.line("  br label " + joinLabel);
  emit.beginBlock("border");

  // The record's two companions: transparent at its index, white past it.
  const std::uint32_t index = static_cast<std::uint32_t>(request.border->index);
  std::array<std::string, 2> results;
  const std::string_view words[2] = {"transparent", "white"};
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::string reg = decimal(index + k);
    CompanionRange range;
    range.space = kStaticCompanionSpace;
    range.lower = index + k;
    range.index = reg;
    range.typeText = sampler.resource.typeText;
    const std::string handle = createSamplerHandle(pass, emit, range);
    if (handle.empty()) return decline("a static sampler's border companion has no sampler id left");
    std::vector<std::string> resampled = args;
    resampled[2] = "%dx.types.Handle " + handle;
    results[k] = emit.label(words[k]);
    site.text += rawRender(call, resampled, results[k], false);
  }
  const std::string record = loadDescriptorMetadata(pass, emit, site.access, site.access.byteOffset, 0xF);
  const std::string mapping = extractMetadataWord(emit, record, kViewComponentMapping);
  std::map<std::uint32_t, std::string> border;
  for (const auto& [c, value] : normal) {
    const std::string transparent = emitResidencyStatusCheck(pass, emit, call.type, results[0], c);
    if (c == kStatusComponent) {
      border[c] = transparent;
      continue;
    }
    const std::string white = emit({"extractvalue ", call.type, " ", results[1], ", ", decimal(c)});
    const std::string selector = mappingSelector(emit, call, request.gather, mapping, c);
    const std::string alpha = emit.binary("icmp eq", "i32", selector, decimal(kAlphaSelector));
    const std::string fromWhite = emit.binary("and", "i1", view.valid, alpha);
    border[c] = emit.select(fromWhite, request.elementType, white, transparent);
  }
  emit.line("  br label " + joinLabel);
  emit.beginBlock("join");
  for (const auto& [c, value] : normal) {
    const std::string_view type = c == kStatusComponent ? std::string_view("i1") : request.elementType;
    values[c] = emit(phi(type, {{value, normalLabel}, {border.at(c), borderLabel}}));
  }
  pass.blockExitLabels[pass.blockOfLine.at(pass.lineIndex)] = joinLabel;
  return true;
}

}  // namespace

Section emulateTextureLoad(Pass& pass, const RawCall& call, const Binding& texture,
                           const MipDescriptorRange& textureRange) {
  SamplerSite site(pass);
  SiteEmitter& emit = site.emit;
  ViewClamp view;
  if (!loadViewClamp(pass, site, texture, textureRange, view))
    return declined("a texture's metadata buffer has no resource id left");
  // Levels finer than the clamp's whole part load nothing, and every level
  // of a view whose clamp lies past its last mip.
  const std::string clamp = emit.select(view.beyond, "float", kFloatZero, view.clamp);
  const std::string first = emit.cast("fptosi", "float", clamp, "i32");
  const std::string_view mip = operandValue(call.args[kLoadMipOperand], "i32");
  const std::string finer = emit.binary("icmp slt", "i32", mip, first);
  const std::string hidden = emit.binary("and", "i1", view.valid, finer);
  const std::string missing = emit.binary("or", "i1", view.beyond, hidden);
  std::vector<std::string> args(call.args.begin(), call.args.end());
  args[kLoadMipOperand] = "i32 " + emit.select(missing, "i32", "-1", mip);
  site.text += rawRender(call, args, call.result, true);
  pass.replaceLine(std::move(site.text));
  return Section::done;
}

Section emulateStaticSamplerSite(Pass& pass, const RawCall& call, const Binding& texture,
                                 const MipDescriptorRange& textureRange, const Binding& sampler,
                                 const StaticSamplerRequest& request) {
  SamplerSite site(pass);
  SiteEmitter& emit = site.emit;
  ViewClamp view;
  if (!loadViewClamp(pass, site, texture, textureRange, view))
    return declined("a texture's metadata buffer has no resource id left");
  std::vector<std::string> args(call.args.begin(), call.args.end());
  if (request.direct) {
    // A valid view never samples finer than its clamp.
    const std::string_view lod = operandValue(args[kLevelOperand], "float");
    const std::string finer = emit.binary("fcmp ogt", "float", view.clamp, lod);
    const std::string raise = emit.binary("and", "i1", view.valid, finer);
    args[kLevelOperand] = "float " + emit.select(raise, "float", view.clamp, lod);
  }

  std::map<std::uint32_t, std::string> values;
  DxilOp op = DxilOp::Sample;
  // Only the sample operations the reduction rewrites reduce; no min/max
  // sampler compares.
  const bool reduces = request.reduction && reductionOperation(call, op);
  const bool asCalled = !reduces && !request.border;
  if (reduces) {
    const std::string entry = emit.label("reduction.normal");
    emit.line("  br label " + entry);
    emit.beginBlock("reduction.normal");
    site.text += rawRender(call, args, call.result, true);
    values = usedComponents(pass, emit, call, call.result);
    ReductionSite r;
    r.call = &call;
    r.op = op;
    r.kind = texture.resource.kind;
    r.explicitLod = op == DxilOp::SampleLevel;
    r.access = site.access;
    r.texture = &texture;
    r.textureRange = &textureRange;
    r.samplerType = sampler.resource.typeText;
    std::string out;
    if (!emulateReductionSample(pass, emit, r, entry, "", request.reduction, values, out))
      return declined("the min/max reduction of a static sampler cannot bind what it reads");
    pass.blockExitLabels[pass.blockOfLine.at(pass.lineIndex)] = out;
  } else if (request.border) {
    if (!splitStaticBorder(pass, site, call, args, sampler, request, view, values)) return Section::decline;
  } else {
    site.text += rawRender(call, args, call.result, true);
  }

  // Where the clamp hides every mip, a direct-list sample reads what a load
  // at mip -1 reads.
  const std::string missing = emit.label("missing");
  if (request.direct) {
    RawCall load = call;
    const std::string callee = dxilCallee(DxilOp::TextureLoad, request.loadOverload);
    load.callee = callee;
    site.text += rawRender(load, missingLoadOperands(call, texture.resource.kind), missing, false);
    pass.declare(DxilOp::TextureLoad, request.loadOverload);
  }
  const std::string& e = request.elementType;
  for (const SampleUse& use : pass.resultExtracts.at(pass.lineIndex)) {
    if (use.component == kStatusComponent) {
      std::string status =
          asCalled ? emitResidencyStatusCheck(pass, emit, call.type, call.result, kStatusComponent)
                   : values.at(kStatusComponent);
      if (request.direct) {
        const std::string missed = emitResidencyStatusCheck(pass, emit, call.type, missing, kStatusComponent);
        status = emit.select(view.beyond, "i1", missed, status);
      }
      redefineSampleResult(pass, use, status);
      continue;
    }
    const std::string u = concat({emit.label("use."), decimal(use.line)});
    const std::string sampled = asCalled ? u + ".sample" : values.at(use.component);
    std::string text;
    if (asCalled)
      text = concat({"  ", sampled, " = extractvalue ", call.type, " ", call.result, ", ",
                     decimal(use.component), "\n"});
    if (request.direct) {
      const std::string loaded = u + ".missing";
      text += concat({"  ", loaded, " = extractvalue ", call.type, " ", missing, ", ", decimal(use.component),
                      "\n  ", use.value, " = ", select(view.beyond, e, loaded, sampled)});
    } else {
      text += concat({"  ", use.value, " = ", select("true", e, sampled, sampled)});
    }
    pass.lineReplacements[use.line] = std::move(text);
  }
  pass.replaceLine(std::move(site.text));
  return Section::done;
}

}  // namespace orq::ddi::mip
