// Comparison samples with gradients or a bias, which the host cannot take:
// the LOD they would use is computed in the shader from the gradients or
// the bias, the emulated sampler state and the view's limits, and the
// comparison is sampled at that level, once per probe along the footprint's
// anisotropy axis, and averaged.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

namespace orq::ddi::mip {
namespace {

// 2c - 1: a face coordinate as a position on the face.
std::string facePosition(SiteEmitter& emit, std::string_view c) {
  return emit.binary("fsub", "float", emit.binary("fmul", "float", c, "2.000000e+00"), kFloatOne);
}

}  // namespace

Section lowerComparisonSample(Pass& pass, const RawCall& call, DxilOp op) {
  const std::uint64_t line = pass.lineIndex;
  const bool half = call.type == "%dx.types.ResRet.f16";
  const std::size_t operands = dxilArgumentCount(op);
  if (call.result.empty() || !pass.blockOfLine.count(line) || pass.wholeResultCalls.count(line))
    return declined("a comparison sample with gradient or bias is used other than through its components");
  if ((!half && call.type != "%dx.types.ResRet.f32") || call.args.size() != operands)
    return declined("a comparison sample with gradient or bias is not of its operation's form");
  const std::string_view textureHandle = call.args[operandPosition(op, OperandRole::resource)];
  const Binding* texture = pass.bindingOf(textureHandle);
  const Binding* sampler = pass.bindingOf(call.args[operandPosition(op, OperandRole::sampler)]);
  if (!texture || !sampler || texture->resource.isUAV ||
      sampler->resource.kind != numberOf(ResourceKind::sampler))
    return declined("a comparison sample's texture or sampler has no binding of its kind");

  pass.needsFinalize = true;
  std::string text = std::move(pass.carriedSiteText);
  pass.reserveSiteText(text);
  SiteEmitter emit(pass.sitePrefix(".comparison."), text);
  SamplingState state;
  if (!loadSamplingState(pass, emit, *sampler, pass.findDescriptorRange(*sampler), state))
    return declined("a comparison sample's sampler has neither a metadata record nor a static description");
  const std::uint32_t kind = texture->resource.kind;
  const bool oneDimensional =
      isKind(kind, ResourceKind::texture1D) || isKind(kind, ResourceKind::texture1DArray);
  const bool cube = isKind(kind, ResourceKind::textureCube) || isKind(kind, ResourceKind::textureCubeArray);
  if (oneDimensional) dropAnisotropy(emit, state);
  const ViewDimensions view = loadViewDimensions(emit, textureHandle, oneDimensional);
  const std::array<std::string, 2>& size = view.size;
  const std::string& mips = view.mips;
  std::string viewClamp;
  if (!loadViewMinLodClamp(pass, emit, *texture, viewClamp))
    return declined("no range id is left for a comparison sample's view metadata");
  std::array<std::string, 2> coordinates, ddx, ddy;
  CubeFaceProjection projection;
  if (!projectCubeFace(pass, emit, call.args, op, kind, coordinates, ddx, ddy, projection))
    return declined("a comparison sample's texture is of a kind the filter does not measure");
  const std::string clampArgument = minLodClampArgument(emit, call.args, op);

  // What the host would answer 0 for: a null view, an invalid sampler, a
  // view or LOD clamp past every level the sampler and the view admit.
  std::string lastMip = emit.cast("uitofp", "i32", emit.binary("sub", "i32", mips, "1"), "float");
  std::string valid = emit.binary("and", "i1", state.inRange, emit.binary("icmp ne", "i32", mips, "0"));
  valid = emit.binary("and", "i1", valid, emit.binary("fcmp ole", "float", viewClamp, lastMip));
  if (!clampArgument.empty()) {
    std::string highest =
        emit.floatOp(DxilOp::FMin, emit.floatOp(DxilOp::FMax, state.minLod, state.maxLod), lastMip);
    valid = emit.binary("and", "i1", valid, emit.binary("fcmp ole", "float", clampArgument, highest));
  }

  const auto& block = pass.blockOfLine.at(line);
  auto relabelled = pass.blockExitLabels.find(block);
  const std::string entry = relabelled != pass.blockExitLabels.end() ? relabelled->second : block.second;
  const std::string start = emit.label("start"), loop = emit.label("loop"), done = emit.label("done"),
                    join = emit.label("join");
  const std::string iterator = emit.label("iterator"), next = emit.label("next"), accum = emit.label("accum"),
                    updated = emit.label("updated");
  emit.line(concat({"  br i1 ", valid, ", label ", start, ", label ", join}));
  emit.beginBlock("start");
  const std::string bias = clampLodBiasArgument(emit, call.args, op);
  // Chosen as a LOD query chooses it.
  FilterLodRequest request = queryLodRequest(size, ddx, ddy, mips, viewClamp);
  request.lodBiasArgument = bias;
  request.minLodClamp = clampArgument;
  const FilterFootprint footprint = selectFilterLod(pass, emit, state, request);
  const std::string count = emit.cast("uitofp", "i32", footprint.probes, "float");
  // The host adds the sampler's bias to the level it is given.
  const std::string lod = emit.binary("fsub", "float", footprint.lod, state.lodBias);
  emit.line("  br label " + loop);
  emit.beginBlock("loop");

  emit.line(concat({"  ", iterator, " = ", phi("i32", {{"0", start}, {next, loop}})}));
  emit.line(concat({"  ", accum, " = ", phi("float", {{kFloatZero, start}, {updated, loop}})}));
  // Probe i of n sits at (i + 0.5) / n - 0.5 along the axis.
  std::string t = emit.binary("fadd", "float", emit.cast("uitofp", "i32", iterator, "float"), kFloatHalf);
  t = emit.binary("fsub", "float", emit.binary("fdiv", "float", t, count), kFloatHalf);
  std::array<std::string, 2> probe;
  for (std::size_t j = 0; j < 2; ++j)
    probe[j] =
        emit.binary("fadd", "float", coordinates[j], emit.binary("fmul", "float", t, footprint.majorAxis[j]));
  // The operands up to the reference value, which SampleCmpLevel takes as
  // they stand before its LOD.
  const std::size_t levelOperands = operandPosition(DxilOp::SampleCmpLevel, OperandRole::lod);
  const std::size_t firstCoordinate = operandPosition(DxilOp::SampleCmpLevel, OperandRole::coordinate);
  std::vector<std::string> level(call.args.begin(), call.args.begin() + levelOperands);
  level[0] = opcodeOperand(DxilOp::SampleCmpLevel);
  if (cube) {
    // One after the other: the emitted order must not follow the compiler's.
    const std::string faceS = facePosition(emit, probe[0]);
    const std::string faceT = facePosition(emit, probe[1]);
    const std::array<std::string, 3> direction = selectCubeFaceTriple(emit, projection.face, faceS, faceT);
    for (std::size_t k = 0; k < 3; ++k) level[firstCoordinate + k] = "float " + direction[k];
  } else {
    level[firstCoordinate] = "float " + probe[0];
    // A 1D array's second coordinate is its slice.
    if (!oneDimensional) level[firstCoordinate + 1] = "float " + probe[1];
  }
  level.push_back("float " + lod);
  const std::string_view overload = half ? "f16" : "f32";
  RawCall sample = call;
  const std::string callee = dxilCallee(DxilOp::SampleCmpLevel, overload);
  sample.callee = callee;
  text += rawRender(sample, level, call.result, false);
  std::string compared = emit({"extractvalue ", call.type, " ", call.result, ", 0"});
  if (half) compared = emit.cast("fpext", "half", compared, "float");
  emit.line(concat({"  ", updated, " = ", binary("fadd", "float", accum, compared)}));
  emit.line(concat({"  ", next, " = ", binary("add", "i32", iterator, "1")}));
  std::string more = emit.binary("icmp ult", "i32", next, footprint.probes);
  emit.line(concat({"  br i1 ", more, ", label ", loop, ", label ", done}));
  emit.beginBlock("done");
  const std::string average = emit.binary("fdiv", "float", updated, count);
  emit.line("  br label " + join);
  emit.beginBlock("join");
  std::string result = emit(phi("float", {{kFloatZero, entry}, {average, done}}));
  if (half) result = emit.cast("fptrunc", "float", result, "half");

  const std::string_view type = half ? "half" : "float";
  auto uses = pass.resultExtracts.find(line);
  if (uses != pass.resultExtracts.end())
    for (const SampleUse& use : uses->second) {
      if (use.component == kStatusComponent) {
        if (!pass.lineReplacements.count(use.line))
          return declined("a comparison sample with gradient or bias has its status read");
        continue;
      }
      if (use.component > kStatusComponent)
        return declined("a comparison sample's result is read past its status");
      pass.lineReplacements[use.line] =
          concat({"  ", use.value, " = ", select("true", type, result, result)});
    }
  pass.blockExitLabels[block] = join;
  pass.declare(DxilOp::GetDimensions, "");
  pass.declare(DxilOp::SampleCmpLevel, overload);
  pass.replaceLine(std::move(text));
  // A compute stage's implicit derivatives need its threads laid out in quads.
  if (op == DxilOp::SampleCmpBias && pass.computeLike) pass.derivativeLayout = true;
  return Section::done;
}

}  // namespace orq::ddi::mip
