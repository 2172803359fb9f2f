// The residency of what a sample or gather reads on a tiled texture: the
// shader repeats the sampler's choice of LOD, levels and taps and looks up
// the tile of every texel a tap reads, across a cube face's edge too. The
// sample itself stays the host's; only its status comes from here.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-residency.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include <array>
#include <initializer_list>

namespace orq::ddi::mip {
namespace {

constexpr std::string_view kTwo = "2.000000e+00";
constexpr std::string_view kMinusOne = "-1.000000e+00";

bool isOp(DxilOp operation, std::initializer_list<DxilOp> ops) {
  for (DxilOp op : ops)
    if (operation == op) return true;
  return false;
}

// The sampling operations whose footprint the branch repeats.
constexpr DxilOp kSampledOps[] = {
    DxilOp::Sample,           DxilOp::SampleBias,         DxilOp::SampleLevel,   DxilOp::SampleGrad,
    DxilOp::SampleCmp,        DxilOp::SampleCmpLevelZero, DxilOp::TextureGather, DxilOp::TextureGatherCmp,
    DxilOp::TextureGatherRaw, DxilOp::SampleCmpLevel,     DxilOp::SampleCmpGrad, DxilOp::SampleCmpBias};

// The operand count of each sampling operation, the opcode among them; 0
// for any other operation.
std::size_t operandCount(DxilOp operation) {
  for (DxilOp op : kSampledOps)
    if (operation == op) return dxilArgumentCount(op);
  return 0;
}

// The branch's emitter and the instruction writers it uses.
struct SampledSite {
  Pass& pass;
  SiteEmitter& emit;
  ResidencySite& residency;

  ValueName lastAsFloat(std::string_view count) {
    return emit.cast("uitofp", "i32", emit.binary("sub", "i32", count, "1"), "float");
  }
  ValueName dimension(std::string_view dims, std::uint32_t i) {
    return emit.extract("%dx.types.Dimensions", dims, i);
  }
};

// The face-space derivative of a face coordinate: the quotient rule on
// sc / ma (or tc / ma), halved for the [0, 1] range.
std::string faceCoordinateDerivative(SampledSite& s, const CubeFaceProjection& p,
                                     const std::string& axisValue, const CubeFaceAxes& d,
                                     const std::string& axisDerivative, std::string_view squared) {
  const ValueName a = s.emit.binary("fmul", "float", p.ma, axisDerivative);
  const ValueName b = s.emit.binary("fmul", "float", axisValue, d.ma);
  const ValueName quotient = s.emit.binary("fdiv", "float", s.emit.binary("fsub", "float", a, b), squared);
  return s.emit.binary("fmul", "float", quotient, kFloatHalf);
}

// The texel of a cube tap clamped into its face, and the tap's position
// across the edge it steps over on that axis.
struct CubeAxis {
  std::string low;
  std::string outside;
  std::string texel;
  std::string faceCoordinate;
  std::string sign;
};

CubeAxis cubeAxis(SampledSite& s, const FilterFootprint& footprint, std::string_view t, std::string_view n) {
  CubeAxis a;
  a.low = s.emit.binary("icmp slt", "i32", t, "0");
  const ValueName high = s.emit.binary("icmp uge", "i32", t, n);
  a.outside = s.emit.binary("and", "i1", footprint.bilinear, high);
  const ValueName within = s.emit.binary("icmp ult", "i32", t, n);
  const ValueName upper = s.emit.select(within, "i32", t, s.emit.binary("sub", "i32", n, "1"));
  a.texel = s.emit.select(a.low, "i32", "0", upper);
  // The texel centre mapped to [-1, 1].
  const ValueName centre =
      s.emit.binary("fadd", "float", s.emit.cast("uitofp", "i32", a.texel, "float"), kFloatHalf);
  const ValueName fraction = s.emit.binary("fdiv", "float", centre, s.emit.cast("uitofp", "i32", n, "float"));
  a.faceCoordinate =
      s.emit.binary("fsub", "float", s.emit.binary("fmul", "float", fraction, kTwo), kFloatOne);
  a.sign = s.emit.select(a.low, "float", kMinusOne, kFloatOne);
  return a;
}

// Whether the texel across the edge of axis `i` of a cube tap is not
// resident: the tap's position pushed past that edge lands on the
// neighbouring face, at the texel the edge's position projects to.
std::string acrossEdge(SampledSite& s, const FilterTap& tap, const std::array<CubeAxis, 2>& axes,
                       std::uint32_t i, std::string_view mip, std::string_view firstSlice,
                       std::string_view slice) {
  std::array<std::string, 2> edge = {axes[0].faceCoordinate, axes[1].faceCoordinate};
  std::array<std::string, 2> far = edge;
  edge[i] = axes[i].sign;
  far[i] = s.emit.binary("fmul", "float", axes[i].sign, kTwo);
  const std::array<std::string, 3> farDirection = selectCubeFaceTriple(s.emit, tap.face, far[0], far[1]);
  const CubeFaceProjection neighbour = selectCubeFace(s.pass, s.emit, farDirection, "");
  const std::array<std::string, 3> edgeDirection = selectCubeFaceTriple(s.emit, tap.face, edge[0], edge[1]);
  const CubeFaceProjection onEdge = selectCubeFace(s.pass, s.emit, edgeDirection, neighbour.face);
  const std::array<const std::string*, 2> coordinates = {&onEdge.u, &onEdge.v};
  const std::array<const std::string*, 2> sizes = {&tap.width, &tap.height};
  std::array<std::string, 2> texel;
  for (std::uint32_t j = 0; j < 2; ++j) {
    const ValueName w = s.emit.clamp(*coordinates[j], kFloatZero, kFloatOne);
    const ValueName scaled =
        s.emit.binary("fmul", "float", w, s.emit.cast("uitofp", "i32", *sizes[j], "float"));
    const ValueName t = s.emit.cast("fptoui", "float", scaled, "i32");
    const ValueName within = s.emit.binary("icmp ult", "i32", t, *sizes[j]);
    texel[j] = s.emit.select(within, "i32", t, s.emit.binary("sub", "i32", *sizes[j], "1"));
  }
  const ValueName enabled = s.emit.binary("and", "i1", tap.valid, axes[i].outside);
  const ValueName faceSlice = s.emit.binary("add", "i32", slice, neighbour.face);
  return s.residency.lookupTextureResidency(mip, firstSlice, faceSlice, texel[0], texel[1], enabled);
}

// What the branch knows of the call: its operands, its operation and how
// the operation samples the texture's kind.
struct SampledCall {
  const std::vector<std::string_view>& a;
  DxilOp op;
  bool cube = false;
  bool array = false;
  bool gather = false;
  bool levelZero = false;
  bool gradientForm = false;  // a comparison sample with gradient or bias
  bool explicitLod = false;
  std::size_t coordinate = 0;

  std::string floatValue(std::size_t k) const { return std::string(operandValue(a[k], "float")); }
  std::string roleValue(OperandRole role, std::uint32_t component = 0) const {
    return floatValue(operandPosition(op, role) + component);
  }
};

SampledCall describeSampledCall(const RawCall& call, DxilOp operation, std::uint32_t kind) {
  SampledCall c{call.args, operation};
  c.cube = kind == numberOf(ResourceKind::textureCube) || kind == numberOf(ResourceKind::textureCubeArray);
  c.array =
      kind == numberOf(ResourceKind::texture2DArray) || kind == numberOf(ResourceKind::textureCubeArray);
  c.gather = isOp(operation, {DxilOp::TextureGather, DxilOp::TextureGatherCmp, DxilOp::TextureGatherRaw});
  c.levelZero = operation == DxilOp::SampleCmpLevelZero;
  c.gradientForm = isOp(operation, {DxilOp::SampleCmpGrad, DxilOp::SampleCmpBias});
  c.explicitLod = isOp(operation, {DxilOp::SampleLevel, DxilOp::SampleCmpLevelZero, DxilOp::SampleCmpLevel});
  c.coordinate = operandPosition(c.op, OperandRole::coordinate);
  return c;
}

// The call's sampler, when the call has its operation's form and a sampler
// the pass binds; null (declined) otherwise.
const Binding* formedSampler(Pass& pass, const SampledCall& c) {
  if (c.a.size() != operandCount(c.op)) {
    decline("a status-reading sample has the wrong number of operands");
    return nullptr;
  }
  for (std::size_t k = c.coordinate; k <= c.coordinate + 3 && k < c.a.size(); ++k)
    if (c.floatValue(k).empty()) {
      decline("a status-reading sample's coordinate is no float");
      return nullptr;
    }
  const Binding* sampler = pass.bindingOf(c.a[operandPosition(c.op, OperandRole::sampler)]);
  if (!sampler || sampler->resource.kind != numberOf(ResourceKind::sampler)) {
    decline("a status-reading sample's sampler is not a sampler the pass binds");
    return nullptr;
  }
  return sampler;
}

// The view as the branch reads it: its top mip's size and mip count, where
// it starts in the resource, and its minimum-LOD clamp.
struct SampledView {
  ValueName dims;
  std::string width, height, mips;
  ValueName mostDetailed, firstSlice, viewClamp;
  std::string maxMip;  // the last mip, as a float
};

SampledView readSampledView(SampledSite& s, const SampledCall& c, const ResidencyViewWords& words) {
  SiteEmitter& emit = s.emit;
  s.pass.declare(DxilOp::GetDimensions, "");
  SampledView v;
  v.dims = emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "",
                             {c.a[operandPosition(c.op, OperandRole::resource)], "i32 0"}));
  v.width = s.dimension(v.dims, 0);
  v.height = s.dimension(v.dims, 1);
  v.mips = s.dimension(v.dims, 3);
  v.mostDetailed = extractMetadataWord(emit, words.words16, componentOf(kMostDetailedMip));
  v.firstSlice = extractMetadataWord(emit, words.words32, componentOf(kFirstArraySlice));
  v.viewClamp =
      emit.cast("bitcast", "i32", extractMetadataWord(emit, words.words0, kViewMinLodClamp), "float");
  return v;
}

// Whether the branch examines anything: a null view, a sampler read outside
// its range, or a view clamped past what the operation reads examines
// nothing. Fills the view's last mip on the way.
std::string admissionGuard(SampledSite& s, const SampledCall& c, const SamplingState& state, SampledView& v,
                           std::string_view tiled) {
  ValueName guard = s.emit.binary("and", "i1", state.inRange, s.emit.binary("icmp ne", "i32", v.mips, "0"));
  guard = s.emit.binary("and", "i1", tiled, guard);
  v.maxMip = s.lastAsFloat(v.mips);
  const std::string admitted =
      c.gather || c.levelZero
          ? s.emit.binary("fcmp ole", "float", s.emit.floatOp(DxilOp::RoundNi, v.viewClamp), kFloatZero)
          : s.emit.binary("fcmp ole", "float", v.viewClamp, v.maxMip);
  return s.emit.binary("and", "i1", guard, admitted);
}

// The derivatives of the face coordinates of a cube sample, from those of
// its direction.
void cubeFaceDerivatives(SampledSite& s, const CubeFaceProjection& projection,
                         const std::array<std::string, 3>& dx, const std::array<std::string, 3>& dy,
                         std::array<std::string, 2>& ddx, std::array<std::string, 2>& ddy) {
  const CubeFaceAxes fx = cubeFaceAxes(s.emit, projection.face, dx);
  const CubeFaceAxes fy = cubeFaceAxes(s.emit, projection.face, dy);
  const ValueName squared = s.emit.binary("fmul", "float", projection.ma, projection.ma);
  ddx = {faceCoordinateDerivative(s, projection, projection.sc, fx, fx.sc, squared),
         faceCoordinateDerivative(s, projection, projection.tc, fx, fx.tc, squared)};
  ddy = {faceCoordinateDerivative(s, projection, projection.sc, fy, fy.sc, squared),
         faceCoordinateDerivative(s, projection, projection.tc, fy, fy.tc, squared)};
}

// The screen derivatives of the coordinates the filter measures: the
// call's gradients or the coarse derivatives of its coordinates; zero for
// an operation that gives its LOD or gathers. False (declined) when an
// operand does not read.
bool footprintDerivatives(SampledSite& s, const SampledCall& c, std::uint32_t kind,
                          std::array<std::string, 2>& coordinates, CubeFaceProjection& projection,
                          std::array<std::string, 2>& ddx, std::array<std::string, 2>& ddy) {
  ddx = {std::string(kFloatZero), std::string(kFloatZero)};
  ddy = ddx;
  if (c.gradientForm) {
    if (projectCubeFace(s.pass, s.emit, c.a, c.op, kind, coordinates, ddx, ddy, projection)) return true;
    decline("a status-reading comparison sample cannot be projected onto its texture");
    return false;
  }
  if (c.explicitLod || c.gather) return true;
  const bool gradient = c.op == DxilOp::SampleGrad;
  const std::uint32_t axes = c.cube ? 3 : 2;
  std::array<std::string, 3> dx, dy;
  for (std::uint32_t i = 0; i < axes; ++i) {
    dx[i] = gradient ? c.roleValue(OperandRole::ddx, i)
                     : s.emit.floatOp(DxilOp::DerivCoarseX, c.floatValue(c.coordinate + i));
    dy[i] = gradient ? c.roleValue(OperandRole::ddy, i)
                     : s.emit.floatOp(DxilOp::DerivCoarseY, c.floatValue(c.coordinate + i));
    if (dx[i].empty() || dy[i].empty()) {
      decline("a status-reading sample's gradient is no float");
      return false;
    }
  }
  if (c.cube) {
    cubeFaceDerivatives(s, projection, dx, dy, ddx, ddy);
  } else {
    ddx = {dx[0], dx[1]};
    ddy = {dy[0], dy[1]};
  }
  return true;
}

// The first array slice the call reads: its layer rounded and clamped, a
// cube's times its six faces; 0 off an array.
std::string sampledSlice(SampledSite& s, const SampledCall& c, std::string_view dims) {
  if (!c.array) return "0";
  const std::string elements = s.dimension(dims, 2);
  const std::string layer = c.floatValue(c.coordinate + (c.cube ? 3 : 2));
  const ValueName rounded = s.emit.floatOp(DxilOp::RoundNe, layer);
  std::string slice =
      s.emit.cast("fptoui", "float", s.emit.clamp(rounded, kFloatZero, s.lastAsFloat(elements)), "i32");
  if (c.cube) slice = s.emit.binary("mul", "i32", slice, decimal(kCubeFaces));
  return slice;
}

// The call's minimum-LOD clamp, "" for none. A comparison sample's clamp
// above every LOD the sampler admits leaves nothing to read: the guard
// takes that in.
std::string sampledLodClamp(SampledSite& s, const SampledCall& c, const SamplingState& state,
                            std::string_view maxMip, std::string& guard) {
  if (c.gradientForm) {
    std::string lodClamp = minLodClampArgument(s.emit, c.a, c.op);
    if (!lodClamp.empty()) {
      const ValueName highest = s.emit.floatOp(DxilOp::FMax, state.minLod, state.maxLod);
      const ValueName reachable = s.emit.floatOp(DxilOp::FMin, highest, maxMip);
      guard = s.emit.binary("and", "i1", guard, s.emit.binary("fcmp ole", "float", lodClamp, reachable));
    }
    return lodClamp;
  }
  if (operandPosition(c.op, OperandRole::clamp) == 0) return {};
  std::string lodClamp = c.roleValue(OperandRole::clamp);
  if (lodClamp == "undef") lodClamp.clear();
  return lodClamp;
}

// The LOD, levels and taps the sampler chooses for the call.
FilterFootprint sampledFilterLod(SampledSite& s, const SampledCall& c, const SamplingState& state,
                                 const SampledView& v, const std::array<std::string, 2>& ddx,
                                 const std::array<std::string, 2>& ddy, const std::string& lodClamp) {
  FilterLodRequest request;
  request.textureSize = {v.width, v.height};
  request.ddx = ddx;
  request.ddy = ddy;
  request.mipCount = v.mips;
  if (c.explicitLod && !c.levelZero) request.explicitLod = c.roleValue(OperandRole::lod);
  if (c.levelZero) request.explicitLod = kFloatZero;
  if (c.op == DxilOp::SampleCmpBias) request.lodBiasArgument = clampLodBiasArgument(s.emit, c.a, c.op);
  if (c.op == DxilOp::SampleBias) request.lodBiasArgument = c.roleValue(OperandRole::bias);
  request.minLodClamp = lodClamp;
  request.viewMinLodClamp = v.viewClamp;
  request.gather = c.gather;
  request.levelZero = c.levelZero;
  request.strictLod = c.gradientForm;
  return selectFilterLod(s.pass, s.emit, state, request);
}

// The call's texel offsets, 0 where undefined; false (declined) for one
// that is no i32.
bool sampledTexelOffsets(const SampledCall& c, std::array<std::string, 2>& offsets) {
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string_view operand = c.a[operandPosition(c.op, OperandRole::offset) + i];
    const std::string_view offset = operandValue(operand, "i32");
    if (offset.empty() && !isUndefOperand(operand, "i32")) {
      decline("a status-reading sample's texel offset is no i32");
      return false;
    }
    offsets[i] = offset.empty() || offset == "undef" ? "0" : std::string(offset);
  }
  return true;
}

// Whether the texels of one tap are not resident (i1). Inside a cube face,
// or off both edges at a corner, the tap reads its own face's (clamped)
// texel; off one edge it reads the neighbour's.
std::string tapNotResident(SampledSite& s, const SampledCall& c, const FilterFootprint& footprint,
                           const FilterTap& tap, std::string_view mip, std::string_view firstSlice,
                           std::string_view slice) {
  if (!c.cube) return s.residency.lookupTextureResidency(mip, firstSlice, slice, tap.x, tap.y, tap.valid);
  const std::array<CubeAxis, 2> axes = {cubeAxis(s, footprint, tap.x, tap.width),
                                        cubeAxis(s, footprint, tap.y, tap.height)};
  const ValueName same = s.emit.binary("icmp eq", "i1", axes[0].outside, axes[1].outside);
  const ValueName enabled = s.emit.binary("and", "i1", tap.valid, same);
  const ValueName faceSlice = s.emit.binary("add", "i32", slice, tap.face);
  std::string notResident =
      s.residency.lookupTextureResidency(mip, firstSlice, faceSlice, axes[0].texel, axes[1].texel, enabled);
  for (std::uint32_t i = 0; i < 2; ++i)
    notResident = s.emit.binary("or", "i1", notResident, acrossEdge(s, tap, axes, i, mip, firstSlice, slice));
  return notResident;
}

}  // namespace

std::string sampledFootprintResidency(Pass& pass, ResidencySite& residency, const RawCall& call,
                                      DxilOp operation, const Binding& texture,
                                      const ResidencyViewWords& view) {
  const std::uint32_t kind = texture.resource.kind;
  const SampledCall c = describeSampledCall(call, operation, kind);
  auto block = pass.blockOfLine.find(pass.lineIndex);
  if ((!c.cube && !c.array && kind != numberOf(ResourceKind::texture2D)) || texture.resource.isUAV ||
      block == pass.blockOfLine.end()) {
    decline("a status-reading sample is not of a 2D, 2D-array or cube texture's view in a known block");
    return {};
  }
  const Binding* sampler = formedSampler(pass, c);
  if (!sampler) return {};
  SiteEmitter& emit = residency.emit;
  SampledSite s{pass, emit, residency};
  SamplingState state;
  if (!loadSamplingState(pass, emit, *sampler, pass.findDescriptorRange(*sampler), state)) {
    decline("a status-reading sample's sampler has neither a 40-byte record nor a static record");
    return {};
  }

  std::array<std::string, 2> coordinates = {c.floatValue(c.coordinate), c.floatValue(c.coordinate + 1)};
  CubeFaceProjection projection;
  if (c.cube && !c.gradientForm) {
    projection = selectCubeFace(
        pass, emit,
        {c.floatValue(c.coordinate), c.floatValue(c.coordinate + 1), c.floatValue(c.coordinate + 2)}, "");
    coordinates = {projection.u, projection.v};
  }
  SampledView v = readSampledView(s, c, view);
  std::string guard = admissionGuard(s, c, state, v, view.tiled);
  std::array<std::string, 2> ddx, ddy;
  if (!footprintDerivatives(s, c, kind, coordinates, projection, ddx, ddy)) return {};
  const std::string slice = sampledSlice(s, c, v.dims);
  const std::string lodClamp = sampledLodClamp(s, c, state, v.maxMip, guard);

  emit.line(concat({"  br i1 ", guard, ", label ", emit.label("start"), ", label ", emit.label("join")}));
  emit.beginBlock("start");
  const FilterFootprint footprint = sampledFilterLod(s, c, state, v, ddx, ddy, lodClamp);

  const std::string iterator = emit.label("iterator");
  const std::string accumulated = emit.label("accumulated");
  emit.line("  br label " + emit.label("loop"));
  emit.beginBlock("loop");
  emit.line(concat({"  ", iterator, " = phi i32 [ 0, ", emit.label("start"), " ], [ ", emit.label("next"),
                    ", ", emit.label("loop"), " ]"}));
  emit.line(concat({"  ", accumulated, " = phi i1 [ false, ", emit.label("start"), " ], [ ",
                    emit.label("updated"), ", ", emit.label("loop"), " ]"}));
  FilterTapRequest tapRequest;
  tapRequest.textureSize = {v.width, v.height};
  tapRequest.coordinates = coordinates;
  if (!sampledTexelOffsets(c, tapRequest.texelOffset)) return {};
  tapRequest.tapIndex = iterator;
  tapRequest.gather = c.gather;
  if (c.cube) tapRequest.face = projection.face;
  const FilterTap tap = buildFilterFootprint(pass, emit, state, footprint, tapRequest);
  const ValueName mip = s.emit.binary("add", "i32", v.mostDetailed, tap.level);
  const std::string notResident = tapNotResident(s, c, footprint, tap, mip, v.firstSlice, slice);
  emit.line(concat({"  ", emit.label("updated"), " = or i1 ", accumulated, ", ", notResident}));
  emit.line(concat({"  ", emit.label("next"), " = add i32 ", iterator, ", 1"}));
  const ValueName more = s.emit.binary("icmp ult", "i32", emit.label("next"), footprint.tapCount);
  emit.line(concat({"  br i1 ", more, ", label ", emit.label("loop"), ", label ", emit.label("join")}));
  emit.beginBlock("join");

  auto relabelled = pass.blockExitLabels.find(block->second);
  const std::string& entry =
      relabelled != pass.blockExitLabels.end() ? relabelled->second : block->second.second;
  const ValueName result = emit(
      concat({"phi i1 [ false, ", entry, " ], [ ", emit.label("updated"), ", ", emit.label("loop"), " ]"}));
  pass.blockExitLabels[block->second] = emit.label("join");
  return result;
}

}  // namespace orq::ddi::mip
