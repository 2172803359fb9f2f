// The second half of a descriptor sampler's border emulation: the sample
// through the alternate companion, whose border is the host's other own
// value, tells each component's border taps apart from its texels; the
// border value the sampler's real colour gives replaces them, and the two
// paths of the split join again, through the min/max reduction where the
// sampler asks for it.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata-reduction.h"
#include "driver/dxil/passes/mip-metadata-sampler-emulation.h"
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

namespace orq::ddi::mip {
namespace {

// Stencil views read the stencil in component 1; their border comes from
// component 0.
constexpr std::uint32_t kStencilComponent = 1;
// Where each format class lies in BorderSetup::formatClasses.
enum FormatClass : std::size_t {
  stencil,
  unsigned8,
  unsigned16,
  signed8,
  signed16,
  unsigned10
};

}  // namespace

std::string mappingSelector(SiteEmitter& emit, const RawCall& call, bool gather, std::string_view mapping,
                            std::uint32_t component) {
  std::string shift = decimal(kMappingBits * component);
  if (gather) {
    // The entry declines a gather whose channel is not an i32 operand.
    const std::string_view channel = operandValue(call.args.back(), "i32");
    shift = emit.binary("mul", "i32", channel, decimal(kMappingBits));
  }
  const std::string shifted = emit.binary("lshr", "i32", mapping, shift);
  return emit.binary("and", "i32", shifted, decimal(kMappingMask));
}

namespace {

// An integer border value clamped to what the view's format holds, in the
// component type of the result.
std::string integerBorderValue(SiteEmitter& emit, const BorderSetup& s, std::string_view selector,
                               std::string_view mapped) {
  const auto& f = s.formatClasses;
  const std::string max16 = emit.select(f[unsigned16], "i32", "65535", "-1");
  const std::string max8 = emit.select(f[unsigned8], "i32", "255", max16);
  const std::string alpha = emit.binary("icmp eq", "i32", selector, decimal(kAlphaSelector));
  const std::string max10 = emit.select(alpha, "i32", "3", "1023");
  const std::string max = emit.select(f[unsigned10], "i32", max10, max8);
  const std::string above = emit.binary("icmp ugt", "i32", mapped, max);
  const std::string unsignedValue = emit.select(above, "i32", max, mapped);
  const std::string low = emit.select(f[signed8], "i32", "-128", "-32768");
  const std::string high = emit.select(f[signed8], "i32", "127", "32767");
  const std::string below = emit.binary("icmp slt", "i32", mapped, low);
  const std::string raised = emit.select(below, "i32", low, mapped);
  const std::string over = emit.binary("icmp sgt", "i32", raised, high);
  const std::string signedValue = emit.select(over, "i32", high, raised);
  const std::string isSigned = emit.binary("or", "i1", f[signed8], f[signed16]);
  std::string value = emit.select(isSigned, "i32", signedValue, unsignedValue);
  if (s.componentType == "i16") value = emit.cast("trunc", "i32", value, "i16");
  return value;
}

// A float component with its border taps moved from the host's own border
// value to the mapped colour: the base sample plus the difference the
// alternate border made, scaled to the colour.
std::string blendedBorderValue(SiteEmitter& emit, const BorderSetup& s, std::string_view base,
                               std::string_view alternate, std::string_view mapped) {
  const bool half = s.componentType == "half";
  const std::string b = half ? emit.cast("fpext", "half", base, "float") : std::string(base);
  const std::string alt = half ? emit.cast("fpext", "half", alternate, "float") : std::string(alternate);
  const std::string towardsAlternate = emit.binary("fsub", "float", alt, b);
  const std::string awayFromAlternate = emit.binary("fsub", "float", b, alt);
  const std::string weight = emit.select(s.hostBorderIsOne, "float", awayFromAlternate, towardsAlternate);
  const std::string lessOne = emit.binary("fsub", "float", mapped, kFloatOne);
  const std::string scale = emit.select(s.hostBorderIsOne, "float", lessOne, mapped);
  const std::string moved = emit.binary("fmul", "float", weight, scale);
  std::string value = emit.binary("fadd", "float", b, moved);
  if (half) value = emit.cast("fptrunc", "float", value, "half");
  if (!s.held) return value;
  // A border the host can only give with the call held is one of its own
  // values: a component of 1 is the alternate sample, any other the base.
  const std::string isOne = emit.binary("fcmp oeq", "float", mapped, kFloatOne);
  const std::string own = emit.select(isOne, s.componentType, alternate, base);
  return emit.select(s.heldResample, s.componentType, own, value);
}

}  // namespace

bool reductionOperation(const RawCall& call, DxilOp& op) {
  for (DxilOp candidate : {DxilOp::Sample, DxilOp::SampleBias, DxilOp::SampleLevel, DxilOp::SampleGrad})
    if (callsOperation(call, candidate)) {
      op = candidate;
      return true;
    }
  return false;
}

Section resolveBorderEmulation(Pass& pass, SamplerSite& site, const RawCall& call,
                               const std::vector<std::string>& args, BorderSetup& setup,
                               const BorderResolve& resolve) {
  SiteEmitter& emit = site.emit;
  const BorderSetup& s = setup;
  if (s.alternateHandle.empty()) return declined("a border companion sampler has no sampler id left");
  std::vector<std::string> resampled = args;
  resampled[2] = "%dx.types.Handle " + s.alternateHandle;
  const std::string alternate = emit.label("alternate");
  site.text += rawRender(call, resampled, alternate, false);

  const std::map<std::uint32_t, std::string>& bases = s.held ? s.transparent : s.normal;
  std::map<std::uint32_t, std::string> border;
  const std::string_view equal = s.integerResult ? "icmp eq" : "fcmp oeq";
  for (const auto& [c, base] : bases) {
    if (c == kStatusComponent) {
      border[c] = base;
      continue;
    }
    const std::string alt = emit({"extractvalue ", call.type, " ", alternate, ", ", decimal(c)});
    const std::string same = emit.binary(equal, s.componentType, base, alt);
    std::string selector = mappingSelector(emit, call, resolve.gather, s.mapping, c);
    if (s.integerResult) {
      const std::string second = emit.binary("icmp eq", "i32", selector, decimal(kStencilComponent));
      const std::string stencilSecond = emit.binary("and", "i1", s.formatClasses[stencil], second);
      selector = emit.select(stencilSecond, "i32", "0", selector);
    }
    const std::string mapped = applyComponentMapping(emit, s.colour, selector, s.arithmeticType);
    const std::string corrected = s.integerResult ? integerBorderValue(emit, s, selector, mapped)
                                                  : blendedBorderValue(emit, s, base, alt, mapped);
    // Where the two samples agree no border tap was read.
    const std::string differs = emit.binary("xor", "i1", same, "true");
    const std::string apply = emit.binary("and", "i1", s.emulate, differs);
    border[c] = emit.select(apply, s.componentType, corrected, base);
  }

  emit.line("  br label " + s.joinLabel);
  if (!s.held) {
    emit.beginBlock("normal");
    emit.line("  br label " + s.joinLabel);
  }
  emit.beginBlock("join");
  std::map<std::uint32_t, std::string> joined;
  for (const auto& [c, normal] : s.normal) {
    const std::string_view type = c == kStatusComponent ? std::string_view("i1") : s.componentType;
    joined[c] = emit(phi(type, {{normal, s.normalLabel}, {border.at(c), s.borderLabel}}));
  }

  std::string out = s.joinLabel;
  DxilOp op = DxilOp::Sample;
  // A reduction request on a sample the reduction does not rewrite keeps
  // the joined values: no min/max sampler compares or gathers.
  if (s.reduction && reductionOperation(call, op)) {
    ReductionSite r;
    r.call = &call;
    r.op = op;
    r.kind = resolve.texture->resource.kind;
    r.explicitLod = op == DxilOp::SampleLevel;
    r.access = site.access;
    r.texture = resolve.texture;
    r.textureRange = resolve.textureRange;
    r.samplerType = resolve.sampler->resource.typeText;
    r.companionBase = resolve.samplerRange->parameter;
    if (!emulateReductionSample(pass, emit, r, s.joinLabel, s.borderFlag, nullptr, joined, out))
      return declined("the min/max reduction of a descriptor sampler cannot bind what it reads");
  }

  for (const SampleUse& use : pass.resultExtracts.at(pass.lineIndex)) {
    auto value = joined.find(use.component);
    if (value == joined.end()) continue;
    if (use.component == kStatusComponent) {
      redefineSampleResult(pass, use, value->second);
      continue;
    }
    pass.lineReplacements[use.line] =
        concat({"  ", use.value, " = ", select("true", s.componentType, value->second, value->second)});
  }
  pass.blockExitLabels[pass.blockOfLine.at(pass.lineIndex)] = out;
  pass.replaceLine(std::move(site.text));
  return Section::done;
}

}  // namespace orq::ddi::mip
