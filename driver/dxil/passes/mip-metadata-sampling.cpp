// The float tests every emulating section shares, and the sampler
// parameters of a sample site: constants from a static sampler, or the
// words of the sampler descriptor's metadata record loaded at run time.
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text.h"

#include <algorithm>
#include <bit>

namespace orq::ddi::mip {

std::string isWithinBounds(SiteEmitter& emit, FloatBounds bounds, std::string_view x) {
  std::string above = emit.binary("fcmp oge", "float", x, bounds.lower);
  std::string below = emit.binary("fcmp olt", "float", x, bounds.upper);
  return emit.binary("and", "i1", above, below);
}

std::string evaluateComparisonFunction(SiteEmitter& emit, std::string_view code, std::string_view reference,
                                       std::string_view x) {
  // D3D12_COMPARISON_FUNC 2 (less) to 7 (greater-equal), the reference
  // first; 8 (always) needs no compare and 1 (never) no term.
  static constexpr std::string_view kPredicates[] = {"fcmp olt", "fcmp oeq", "fcmp ole",
                                                     "fcmp ogt", "fcmp une", "fcmp oge"};
  std::string passes = emit.binary("icmp eq", "i32", code, "8");
  std::uint32_t function = 2;
  for (std::string_view predicate : kPredicates) {
    std::string chosen = emit.binary("icmp eq", "i32", code, decimal(function++));
    std::string holds = emit.binary(predicate, "float", reference, x);
    std::string term = emit.binary("and", "i1", chosen, holds);
    passes = emit.binary("or", "i1", passes, term);
  }
  return emit.cast("uitofp", "i1", passes, "float");
}

std::string emitFloatConstant(SiteEmitter& emit, float value) {
  return emit.cast("bitcast", "i32", decimal(std::bit_cast<std::uint32_t>(value)), "float");
}

bool loadSamplingState(Pass& pass, SiteEmitter& emit, const Binding& binding, const MipDescriptorRange* range,
                       SamplingState& state) {
  if (range) {
    if (range->stride != kSamplerRecordSize) return false;
    MetadataAccess access;
    if (!openDescriptorMetadata(pass, emit, binding, *range, access)) return false;
    // Outside the range the record offset is -1; the select keeps the load
    // there, past the buffer's end, rather than at 23.
    std::string at = emit.binary("add", "i32", access.byteOffset, decimal(kSamplerStateOffset));
    std::string offset = emit.select(access.inRange, "i32", at, "-1");
    std::string words = loadDescriptorMetadata(pass, emit, access, offset, 0xF);
    auto floatWord = [&](SamplerStateWord word) {
      return emit.cast("bitcast", "i32", extractMetadataWord(emit, words, word), "float");
    };
    state.samplerWord = extractMetadataWord(emit, words, kSamplerStatePacked);
    state.lodBias = floatWord(kSamplerStateLodBias);
    state.minLod = floatWord(kSamplerStateMinLod);
    state.maxLod = floatWord(kSamplerStateMaxLod);
    state.inRange = access.inRange;
    return true;
  }
  if (!pass.staticSamplers) return false;
  std::uint32_t reg = 0;
  if (!number(binding.indexValue, reg)) return false;
  const std::uint64_t key = std::uint64_t(std::uint32_t(binding.resource.space)) << 32 | reg;
  const auto& samplers = *pass.staticSamplers;
  auto found = std::find_if(samplers.begin(), samplers.end(),
                            [&](const FeedbackStaticSampler& s) { return s.binding == key; });
  if (found == samplers.end()) return false;
  state.samplerWord = decimal(found->packedState);
  state.lodBias = emitFloatConstant(emit, std::bit_cast<float>(found->mipLodBias));
  state.minLod = emitFloatConstant(emit, found->minLod);
  state.maxLod = emitFloatConstant(emit, found->maxLod);
  return true;
}

}  // namespace orq::ddi::mip
