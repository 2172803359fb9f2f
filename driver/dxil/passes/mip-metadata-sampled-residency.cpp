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
constexpr std::uint32_t kCubeFaces = 6;

bool isOp(std::uint32_t opcode, std::initializer_list<DxilOp> ops) {
  for (DxilOp op : ops)
    if (opcode == numberOf(op)) return true;
  return false;
}

// The sampling operations whose footprint the branch repeats.
constexpr DxilOp kSampledOps[] = {
    DxilOp::Sample,           DxilOp::SampleBias,         DxilOp::SampleLevel,   DxilOp::SampleGrad,
    DxilOp::SampleCmp,        DxilOp::SampleCmpLevelZero, DxilOp::TextureGather, DxilOp::TextureGatherCmp,
    DxilOp::TextureGatherRaw, DxilOp::SampleCmpLevel,     DxilOp::SampleCmpGrad, DxilOp::SampleCmpBias};

// The operand count of each sampling operation, the opcode among them; 0
// for any other operation.
std::size_t operandCount(std::uint32_t opcode) {
  for (DxilOp op : kSampledOps)
    if (opcode == numberOf(op)) return dxilArgumentCount(op);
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
    return emit({"extractvalue %dx.types.Dimensions ", dims, ", ", decimal(i)});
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

}  // namespace

std::string sampledFootprintResidency(Pass& pass, ResidencySite& residency, const RawCall& call,
                                      std::uint32_t opcode, const Binding& texture,
                                      const ResidencyViewWords& view) {
  const std::vector<std::string>& a = call.args;
  const std::uint32_t kind = texture.resource.kind;
  const bool cube =
      kind == numberOf(ResourceKind::textureCube) || kind == numberOf(ResourceKind::textureCubeArray);
  const bool array =
      kind == numberOf(ResourceKind::texture2DArray) || kind == numberOf(ResourceKind::textureCubeArray);
  const bool gather =
      isOp(opcode, {DxilOp::TextureGather, DxilOp::TextureGatherCmp, DxilOp::TextureGatherRaw});
  const bool levelZero = opcode == numberOf(DxilOp::SampleCmpLevelZero);
  const bool gradientForm = isOp(opcode, {DxilOp::SampleCmpGrad, DxilOp::SampleCmpBias});
  const DxilOp op = static_cast<DxilOp>(opcode);
  auto block = pass.blockOfLine.find(pass.lineIndex);
  if ((!cube && !array && kind != numberOf(ResourceKind::texture2D)) || texture.resource.isUAV ||
      block == pass.blockOfLine.end()) {
    decline("a status-reading sample is not of a 2D, 2D-array or cube texture's view in a known block");
    return {};
  }
  if (a.size() != operandCount(opcode)) {
    decline("a status-reading sample has the wrong number of operands");
    return {};
  }
  auto floatValue = [&](std::size_t k) { return std::string(operandValue(a[k], "float")); };
  const std::size_t coordinate = operandPosition(op, OperandRole::coordinate);
  for (std::size_t k = coordinate; k <= coordinate + 3 && k < a.size(); ++k)
    if (floatValue(k).empty()) {
      decline("a status-reading sample's coordinate is no float");
      return {};
    }
  const Binding* sampler = pass.bindingOf(a[2]);
  if (!sampler || sampler->resource.kind != numberOf(ResourceKind::sampler)) {
    decline("a status-reading sample's sampler is not a sampler the pass binds");
    return {};
  }
  SiteEmitter& emit = residency.emit;
  SampledSite s{pass, emit, residency};
  SamplingState state;
  if (!loadSamplingState(pass, emit, *sampler, pass.findDescriptorRange(*sampler), state)) {
    decline("a status-reading sample's sampler has neither a 40-byte record nor a static record");
    return {};
  }

  std::array<std::string, 2> coordinates = {floatValue(coordinate), floatValue(coordinate + 1)};
  CubeFaceProjection projection;
  if (cube && !gradientForm) {
    projection = selectCubeFace(
        pass, emit, {floatValue(coordinate), floatValue(coordinate + 1), floatValue(coordinate + 2)}, "");
    coordinates = {projection.u, projection.v};
  }
  pass.declare(DxilOp::GetDimensions, "");
  const ValueName dims =
      emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "", {a[1], "i32 0"}));
  const std::string width = s.dimension(dims, 0), height = s.dimension(dims, 1), mips = s.dimension(dims, 3);
  const ValueName mostDetailed = extractMetadataWord(emit, view.words16, componentOf(kMostDetailedMip));
  const ValueName firstSlice = extractMetadataWord(emit, view.words32, componentOf(kFirstArraySlice));
  const ValueName viewClamp =
      emit.cast("bitcast", "i32", extractMetadataWord(emit, view.words0, kViewMinLodClamp), "float");

  // A null view, a sampler read outside its range, or a view clamped past
  // what the operation reads examines nothing.
  ValueName guard = s.emit.binary("and", "i1", state.inRange, s.emit.binary("icmp ne", "i32", mips, "0"));
  guard = s.emit.binary("and", "i1", view.tiled, guard);
  const std::string maxMip = s.lastAsFloat(mips);
  const std::string admitted =
      gather || levelZero
          ? s.emit.binary("fcmp ole", "float", s.emit.floatOp(DxilOp::RoundNi, viewClamp), kFloatZero)
          : s.emit.binary("fcmp ole", "float", viewClamp, maxMip);
  guard = s.emit.binary("and", "i1", guard, admitted);

  std::array<std::string, 2> ddx = {std::string(kFloatZero), std::string(kFloatZero)}, ddy = ddx;
  const bool explicitLod =
      isOp(opcode, {DxilOp::SampleLevel, DxilOp::SampleCmpLevelZero, DxilOp::SampleCmpLevel});
  if (gradientForm) {
    if (!projectCubeFace(pass, emit, a, op, kind, coordinates, ddx, ddy, projection)) {
      decline("a status-reading comparison sample cannot be projected onto its texture");
      return {};
    }
  } else if (!explicitLod && !gather) {
    const bool gradient = opcode == numberOf(DxilOp::SampleGrad);
    const std::uint32_t axes = cube ? 3 : 2;
    std::array<std::string, 3> dx, dy;
    for (std::uint32_t i = 0; i < axes; ++i) {
      dx[i] = gradient ? floatValue(operandPosition(op, OperandRole::ddx) + i)
                       : s.emit.floatOp(DxilOp::DerivCoarseX, floatValue(coordinate + i));
      dy[i] = gradient ? floatValue(operandPosition(op, OperandRole::ddy) + i)
                       : s.emit.floatOp(DxilOp::DerivCoarseY, floatValue(coordinate + i));
      if (dx[i].empty() || dy[i].empty()) {
        decline("a status-reading sample's gradient is no float");
        return {};
      }
    }
    if (cube) {
      const CubeFaceAxes fx = cubeFaceAxes(emit, projection.face, dx);
      const CubeFaceAxes fy = cubeFaceAxes(emit, projection.face, dy);
      const ValueName squared = s.emit.binary("fmul", "float", projection.ma, projection.ma);
      ddx = {faceCoordinateDerivative(s, projection, projection.sc, fx, fx.sc, squared),
             faceCoordinateDerivative(s, projection, projection.tc, fx, fx.tc, squared)};
      ddy = {faceCoordinateDerivative(s, projection, projection.sc, fy, fy.sc, squared),
             faceCoordinateDerivative(s, projection, projection.tc, fy, fy.tc, squared)};
    } else {
      ddx = {dx[0], dx[1]};
      ddy = {dy[0], dy[1]};
    }
  }

  std::string slice = "0";
  if (array) {
    const std::string elements = s.dimension(dims, 2);
    const std::string layer = floatValue(coordinate + (cube ? 3 : 2));
    const ValueName rounded = s.emit.floatOp(DxilOp::RoundNe, layer);
    slice = emit.cast("fptoui", "float", emit.clamp(rounded, kFloatZero, s.lastAsFloat(elements)), "i32");
    if (cube) slice = s.emit.binary("mul", "i32", slice, decimal(kCubeFaces));
  }

  std::string lodClamp;
  if (gradientForm) {
    lodClamp = minLodClampArgument(emit, a, op);
    if (!lodClamp.empty()) {
      // A clamp above every LOD the sampler admits leaves nothing to read.
      const ValueName highest = emit.floatOp(DxilOp::FMax, state.minLod, state.maxLod);
      const ValueName reachable = emit.floatOp(DxilOp::FMin, highest, maxMip);
      guard = s.emit.binary("and", "i1", guard, s.emit.binary("fcmp ole", "float", lodClamp, reachable));
    }
  } else if (std::size_t at = operandPosition(op, OperandRole::clamp)) {
    lodClamp = floatValue(at);
    if (lodClamp == "undef") lodClamp.clear();
  }

  emit.line(concat({"  br i1 ", guard, ", label ", emit.label("start"), ", label ", emit.label("join")}));
  emit.beginBlock("start");
  FilterLodRequest request;
  request.textureSize = {width, height};
  request.ddx = ddx;
  request.ddy = ddy;
  request.mipCount = mips;
  if (explicitLod && !levelZero) request.explicitLod = floatValue(operandPosition(op, OperandRole::lod));
  if (levelZero) request.explicitLod = kFloatZero;
  if (opcode == numberOf(DxilOp::SampleCmpBias)) request.lodBiasArgument = clampLodBiasArgument(emit, a, op);
  if (opcode == numberOf(DxilOp::SampleBias))
    request.lodBiasArgument = floatValue(operandPosition(op, OperandRole::bias));
  request.minLodClamp = lodClamp;
  request.viewMinLodClamp = viewClamp;
  request.gather = gather;
  request.levelZero = levelZero;
  request.strictLod = gradientForm;
  const FilterFootprint footprint = selectFilterLod(pass, emit, state, request);

  const std::string iterator = emit.label("iterator");
  const std::string accumulated = emit.label("accumulated");
  emit.line("  br label " + emit.label("loop"));
  emit.beginBlock("loop");
  emit.line(concat({"  ", iterator, " = phi i32 [ 0, ", emit.label("start"), " ], [ ", emit.label("next"),
                    ", ", emit.label("loop"), " ]"}));
  emit.line(concat({"  ", accumulated, " = phi i1 [ false, ", emit.label("start"), " ], [ ",
                    emit.label("updated"), ", ", emit.label("loop"), " ]"}));
  FilterTapRequest tapRequest;
  tapRequest.textureSize = {width, height};
  tapRequest.coordinates = coordinates;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string& operand = a[operandPosition(op, OperandRole::offset) + i];
    const std::string_view offset = operandValue(operand, "i32");
    if (offset.empty() && !isUndefOperand(operand, "i32")) {
      decline("a status-reading sample's texel offset is no i32");
      return {};
    }
    tapRequest.texelOffset[i] = offset.empty() || offset == "undef" ? "0" : std::string(offset);
  }
  tapRequest.tapIndex = iterator;
  tapRequest.gather = gather;
  if (cube) tapRequest.face = projection.face;
  const FilterTap tap = buildFilterFootprint(pass, emit, state, footprint, tapRequest);
  const ValueName mip = s.emit.binary("add", "i32", mostDetailed, tap.level);

  std::string notResident;
  if (!cube) {
    notResident = residency.lookupTextureResidency(mip, firstSlice, slice, tap.x, tap.y, tap.valid);
  } else {
    // Inside the face, or off both edges at a corner, the tap reads its own
    // face's (clamped) texel; off one edge it reads the neighbour's.
    const std::array<CubeAxis, 2> axes = {cubeAxis(s, footprint, tap.x, tap.width),
                                          cubeAxis(s, footprint, tap.y, tap.height)};
    const ValueName same = s.emit.binary("icmp eq", "i1", axes[0].outside, axes[1].outside);
    const ValueName enabled = s.emit.binary("and", "i1", tap.valid, same);
    const ValueName faceSlice = s.emit.binary("add", "i32", slice, tap.face);
    notResident =
        residency.lookupTextureResidency(mip, firstSlice, faceSlice, axes[0].texel, axes[1].texel, enabled);
    for (std::uint32_t i = 0; i < 2; ++i)
      notResident =
          s.emit.binary("or", "i1", notResident, acrossEdge(s, tap, axes, i, mip, firstSlice, slice));
  }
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
