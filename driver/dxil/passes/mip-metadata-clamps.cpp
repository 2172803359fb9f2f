// The LOD arguments of comparison samples kept within what the sampler
// allows, and the mip level of a load kept within what the view shows: a
// level the view's minimum-LOD clamp hides is read at level -1, which no view
// has, so it reads zeros as it would through the clamped view.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

namespace orq::ddi::mip {
namespace {

// The bias range of a sampler: -16 to 15.99 (15.99 rounded to a float).
constexpr std::string_view kLowestBias = "-1.600000e+01";
constexpr std::string_view kHighestBias = "0x402FFAE140000000";
constexpr std::string_view kMinusInfinity = "0xFFF0000000000000";
constexpr std::string_view kFloat = "float ";

std::string binaryFloat(DxilOp op, std::string_view a, std::string_view b) {
  return dxilCallText(op, "f32", "float", "", {a, "float " + std::string(b)});
}

}  // namespace

ValueName clampLodBiasArgument(SiteEmitter& emit, const std::vector<std::string_view>& args, DxilOp op) {
  const std::size_t bias = operandPosition(DxilOp::SampleCmpBias, OperandRole::bias);
  if (op != DxilOp::SampleCmpBias || args.size() <= bias) return {};
  ValueName raised = emit(binaryFloat(DxilOp::FMax, args[bias], kLowestBias));
  return emit(binaryFloat(DxilOp::FMin, "float " + raised, kHighestBias));
}

ValueName minLodClampArgument(SiteEmitter& emit, const std::vector<std::string_view>& args, DxilOp op) {
  std::size_t at =
      operandPosition(op == DxilOp::SampleCmpGrad ? op : DxilOp::SampleCmpBias, OperandRole::clamp);
  if (args.size() <= at || args[at] == "float undef" || args[at].size() <= kFloat.size()) return {};
  std::string_view clamp = std::string_view(args[at]).substr(kFloat.size());
  // A clamp of 0 (or NaN) is no clamp at all.
  ValueName given = emit({"fcmp one float ", clamp, ", ", kFloatZero});
  return emit.select(given, "float", clamp, kMinusInfinity);
}

ValueName clampMipLevel(SiteEmitter& emit, std::string_view minLodClamp, std::string_view mipCount,
                        std::string_view level) {
  ValueName hasMips = emit.compare("ne", "i32", mipCount, "0");
  ValueName last = emit.binary("sub", "i32", mipCount, "1");
  ValueName lastFloat = emit.cast("uitofp", "i32", last, "float");
  ValueName beyond = emit({"fcmp ogt float ", minLodClamp, ", ", lastFloat});
  ValueName everyLevelHidden = emit.binary("and", "i1", hasMips, beyond);
  ValueName clamp = emit({"select i1 ", everyLevelHidden, ", float ", kFloatZero, ", float ", minLodClamp});
  ValueName whole = emit.cast("fptosi", "float", clamp, "i32");
  ValueName below = emit.compare("slt", "i32", level, whole);
  ValueName hidden = emit.binary("and", "i1", hasMips, below);
  ValueName removed = emit.binary("or", "i1", everyLevelHidden, hidden);
  return emit.select(removed, "i32", "-1", level);
}

}  // namespace orq::ddi::mip
