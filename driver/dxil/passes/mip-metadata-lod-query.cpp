// LOD queries that must follow what the driver emulates: the sampler's
// bias, LOD limits and anisotropy from its metadata record or static
// description, and the view's minimum-LOD clamp. The host's own answer knows
// neither, so the query is computed in the shader with the explicit filter's
// LOD selection.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

namespace orq::ddi::mip {
namespace {

// The operand of a query's third coordinate, which only a 3D texture
// differentiates beyond what the cube projection gives.
const std::size_t kDepthCoordinate = operandPosition(DxilOp::CalculateLOD, OperandRole::coordinate) + 2;
const std::size_t kClampedOperand = operandPosition(DxilOp::CalculateLOD, OperandRole::clamped);
const std::size_t kTextureOperand = operandPosition(DxilOp::CalculateLOD, OperandRole::resource);

std::string dimension(SiteEmitter& emit, std::string_view dims, std::uint32_t component) {
  return emit({"extractvalue %dx.types.Dimensions ", dims, ", ", decimal(component)});
}

// The three texel-space gradients of a 3D texture as the 2D pair the
// filter measures: the first along x, the second in the plane of both, so
// the pair keeps both lengths and the angle between them.
void reduceVolumeGradients(SiteEmitter& emit, std::string_view depthCoordinate,
                           const std::array<std::string, 3>& size, std::array<std::string, 2>& ddx,
                           std::array<std::string, 2>& ddy) {
  std::array<std::string, 3> gx, gy;
  for (std::size_t i = 0; i < 2; ++i) {
    gx[i] = emit.binary("fmul", "float", ddx[i], size[i]);
    gy[i] = emit.binary("fmul", "float", ddy[i], size[i]);
  }
  gx[2] = emit.binary("fmul", "float", emit.floatOp(DxilOp::DerivCoarseX, depthCoordinate), size[2]);
  gy[2] = emit.binary("fmul", "float", emit.floatOp(DxilOp::DerivCoarseY, depthCoordinate), size[2]);
  std::string xx(kFloatZero), yy(kFloatZero), xy(kFloatZero);
  for (std::size_t i = 0; i < 3; ++i) {
    xx = emit.binary("fadd", "float", xx, emit.binary("fmul", "float", gx[i], gx[i]));
    yy = emit.binary("fadd", "float", yy, emit.binary("fmul", "float", gy[i], gy[i]));
    xy = emit.binary("fadd", "float", xy, emit.binary("fmul", "float", gx[i], gy[i]));
  }
  std::string lx = emit.floatOp(DxilOp::Sqrt, xx);
  // A zero x gradient divides by 1: the y gradient is then all along y.
  std::string divisor = emit.select(emit.binary("fcmp ogt", "float", lx, kFloatZero), "float", lx, kFloatOne);
  std::string along = emit.binary("fdiv", "float", xy, divisor);
  std::string across = emit.binary("fsub", "float", yy, emit.binary("fmul", "float", along, along));
  std::string ly = emit.floatOp(DxilOp::Sqrt, emit.floatOp(DxilOp::FMax, kFloatZero, across));
  ddx = {lx, std::string(kFloatZero)};
  ddy = {along, ly};
}

}  // namespace

FilterLodRequest queryLodRequest(const std::array<std::string, 2>& textureSize,
                                 const std::array<std::string, 2>& ddx, const std::array<std::string, 2>& ddy,
                                 std::string_view mipCount, std::string_view viewMinLodClamp) {
  FilterLodRequest request;
  request.textureSize = textureSize;
  request.ddx = ddx;
  request.ddy = ddy;
  request.mipCount = mipCount;
  request.viewMinLodClamp = viewMinLodClamp;
  request.strictLod = true;
  return request;
}

void dropAnisotropy(SiteEmitter& emit, SamplingState& state) {
  state.samplerWord = emit.binary("and", "i32", state.samplerWord,
                                  std::to_string(~static_cast<std::int32_t>(kFilterAnisotropic)));
}

ViewDimensions loadViewDimensions(SiteEmitter& emit, std::string_view textureOperand, bool oneDimensional) {
  ViewDimensions view;
  view.dims =
      emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "", {textureOperand, "i32 0"}));
  view.size = {dimension(emit, view.dims, 0), oneDimensional ? "1" : dimension(emit, view.dims, 1)};
  view.mips = dimension(emit, view.dims, 3);
  return view;
}

bool loadViewMinLodClamp(Pass& pass, SiteEmitter& emit, const Binding& texture, std::string& clamp) {
  const MipDescriptorRange* range = pass.findDescriptorRange(texture);
  if (!range) {
    clamp = kFloatZero;
    return true;
  }
  MetadataAccess access;
  if (!openDescriptorMetadata(pass, emit, texture, *range, access)) return false;
  std::string words = loadDescriptorMetadata(pass, emit, access, access.byteOffset, 1);
  std::string word = emit.cast("bitcast", "i32", extractMetadataWord(emit, words, 0), "float");
  // A descriptor outside its range reads as unclamped.
  clamp = emit.select(access.inRange, "float", word, kFloatZero);
  return true;
}

Section rewriteLodQuery(Pass& pass, const RawCall& call, const Binding& sampler, const Binding& texture) {
  pass.needsFinalize = true;
  std::string text;
  pass.reserveSiteText(text);
  SiteEmitter emit(pass.sitePrefix(".comparison.lod."), text);
  SamplingState state;
  if (!loadSamplingState(pass, emit, sampler, pass.findDescriptorRange(sampler), state))
    return declined("a LOD query's sampler has neither a metadata record nor a static description");
  const std::uint32_t kind = texture.resource.kind;
  const bool oneDimensional =
      isKind(kind, ResourceKind::texture1D) || isKind(kind, ResourceKind::texture1DArray);
  const bool volume = isKind(kind, ResourceKind::texture3D);
  // The host filters 1D and 3D textures without anisotropy.
  if (oneDimensional || volume) dropAnisotropy(emit, state);
  const ViewDimensions view = loadViewDimensions(emit, call.args[kTextureOperand], oneDimensional);
  std::array<std::string, 2> size = view.size;
  const std::string& mips = view.mips;

  std::array<std::string, 2> coordinates, ddx, ddy;
  CubeFaceProjection projection;
  if (!projectCubeFace(pass, emit, call.args, DxilOp::CalculateLOD, kind, coordinates, ddx, ddy, projection))
    return declined("a LOD query's texture is of a kind the filter does not measure");
  if (volume) {
    const std::array<std::string, 3> texels = {
        emit.cast("uitofp", "i32", size[0], "float"), emit.cast("uitofp", "i32", size[1], "float"),
        emit.cast("uitofp", "i32", dimension(emit, view.dims, 2), "float")};
    reduceVolumeGradients(emit, operandValue(call.args[kDepthCoordinate], "float"), texels, ddx, ddy);
    size = {"1", "1"};
  }

  std::string viewClamp;
  if (!loadViewMinLodClamp(pass, emit, texture, viewClamp))
    return declined("no range id is left for a LOD query's view metadata");

  // A null view has no mips: the filter measures one level, the guard
  // answers 0.
  std::string hasMips = emit.binary("icmp ne", "i32", mips, "0");
  std::string levels = emit.select(hasMips, "i32", mips, "1");
  const FilterFootprint footprint =
      selectFilterLod(pass, emit, state, queryLodRequest(size, ddx, ddy, levels, viewClamp));

  std::string lastMip = emit.cast("uitofp", "i32", emit.binary("sub", "i32", levels, "1"), "float");
  std::string guard = emit.binary("and", "i1", state.inRange, hasMips);
  std::string value = footprint.unclampedLod;
  if (boolOperand(call.args[kClampedOperand]) == true) {
    // A view clamped past its last level has nothing to sample: 0.
    guard = emit.binary("and", "i1", guard, emit.binary("fcmp ole", "float", viewClamp, lastMip));
    value = emit.clamp(footprint.lod, kFloatZero, lastMip);
  }
  emit.line(concat({"  ", call.result, " = ", select(guard, "float", value, kFloatZero)}));
  pass.declare(DxilOp::GetDimensions, "");
  pass.replaceLine(std::move(text));
  return Section::done;
}

}  // namespace orq::ddi::mip
