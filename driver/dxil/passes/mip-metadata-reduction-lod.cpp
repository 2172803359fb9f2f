// The level of detail a reduction sampler would choose for the sample it
// replaces, worked out in the shader: derivatives of the coordinates (taken
// before the region branches, while every lane of the quad is still there),
// the footprint on the view's top mip, the sampler's and the call's biases
// and clamps, and the nearest mip after rounding to 1/256 as the hardware
// does. Anisotropic 2D footprints also give the taps along their major axis.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-reduction.h"

namespace orq::ddi::mip {
namespace {

constexpr std::string_view kFour = "4.000000e+00";

// The operand of a site's call in a role of its operation.
std::string_view roleValue(const ReductionSite& site, OperandRole role, std::uint32_t component = 0) {
  return argumentValue(*site.call, operandPosition(site.op, role) + component);
}

bool isCube(std::uint32_t kind) {
  return isKind(kind, ResourceKind::textureCube) || isKind(kind, ResourceKind::textureCubeArray);
}

bool isPlain2D(std::uint32_t kind) {
  return isKind(kind, ResourceKind::texture2D) || isKind(kind, ResourceKind::texture2DArray);
}

// Coordinates that move with the footprint: 1 for 1D textures and arrays, 2
// for 2D ones, 3 for volumes and cube directions.
std::uint32_t spatialDimensions(std::uint32_t kind) {
  if (isKind(kind, ResourceKind::texture1D) || isKind(kind, ResourceKind::texture1DArray)) return 1;
  return isPlain2D(kind) ? 2 : 3;
}

// "operation float a, b" of the float arithmetic (fmul, fadd, fsub, fdiv).
std::string arithmetic(SiteEmitter& emit, std::string_view operation, std::string_view a,
                       std::string_view b) {
  return emit.binary(operation, "float", a, b);
}
std::string fcmp(SiteEmitter& emit, std::string_view predicate, std::string_view a, std::string_view b) {
  return emit.binary(concat({"fcmp ", predicate}), "float", a, b);
}
std::string fselect(SiteEmitter& emit, std::string_view c, std::string_view a, std::string_view b) {
  return emit.select(c, "float", a, b);
}
std::string both(SiteEmitter& emit, std::string_view a, std::string_view b) {
  return emit.binary("and", "i1", a, b);
}

// The texture's top mip size through the call's own view, as floats.
std::array<std::string, 3> textureSize(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                                       std::uint32_t axes) {
  pass.declare(DxilOp::GetDimensions, "");
  std::string dimensions =
      emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "",
                        {site.call->args[operandPosition(site.op, OperandRole::resource)], "i32 0"}));
  std::array<std::string, 3> size;
  for (std::uint32_t i = 0; i < axes; ++i)
    size[i] = emit.cast("uitofp", "i32",
                        emit({"extractvalue %dx.types.Dimensions ", dimensions, ", ", decimal(i)}), "float");
  return size;
}

// The derivative pair of a cube direction moved onto its major face: the
// quotient rule on s / |m| and t / |m|.
struct CubeFace {
  std::string zMajor, yMajor, scale, negative;
  std::array<std::string_view, 3> direction;
};

CubeFace majorFace(SiteEmitter& emit, const ReductionSite& site) {
  CubeFace face;
  for (std::uint32_t i = 0; i < 3; ++i) face.direction[i] = roleValue(site, OperandRole::coordinate, i);
  const auto& [x, y, z] = face.direction;
  std::string ax = emit.floatOp(DxilOp::FAbs, x);
  std::string ay = emit.floatOp(DxilOp::FAbs, y);
  std::string az = emit.floatOp(DxilOp::FAbs, z);
  std::string overX = fcmp(emit, "oge", az, ax);
  std::string overY = fcmp(emit, "oge", az, ay);
  face.zMajor = both(emit, overX, overY);
  face.yMajor = fcmp(emit, "oge", ay, ax);
  std::string m = fselect(emit, face.zMajor, z, fselect(emit, face.yMajor, y, x));
  std::string am = emit.floatOp(DxilOp::FAbs, m);
  face.scale = fselect(emit, fcmp(emit, "ogt", am, kFloatZero), am, kFloatOne);
  face.negative = fcmp(emit, "olt", m, kFloatZero);
  return face;
}

std::array<std::string, 2> projectDerivative(SiteEmitter& emit, const CubeFace& face,
                                             const std::array<std::string, 3>& d) {
  const auto& [x, y, z] = face.direction;
  const std::string& g = face.scale;
  std::string dm = fselect(emit, face.zMajor, d[2], fselect(emit, face.yMajor, d[1], d[0]));
  std::string dabs = fselect(emit, face.negative, arithmetic(emit, "fsub", kFloatZero, dm), dm);
  std::string s = fselect(emit, face.zMajor, x, fselect(emit, face.yMajor, x, y));
  std::string t = fselect(emit, face.zMajor, y, z);
  std::string ds = fselect(emit, face.zMajor, d[0], fselect(emit, face.yMajor, d[0], d[1]));
  std::string dt = fselect(emit, face.zMajor, d[1], d[2]);
  // Operands are emitted left to right, so that the text does not depend on
  // the compiler's order of evaluation.
  auto quotient = [&](std::string_view dc, std::string_view c) {
    std::string scaled = arithmetic(emit, "fmul", g, dc);
    std::string moved = arithmetic(emit, "fmul", c, dabs);
    std::string numerator = arithmetic(emit, "fsub", scaled, moved);
    return arithmetic(emit, "fdiv", numerator, arithmetic(emit, "fmul", g, g));
  };
  std::string du = quotient(ds, s);
  std::string dv = quotient(dt, t);
  return {du, dv};
}

// The footprint of the 2D family: log2 of its length, and for 2D textures
// and arrays the taps along its major axis.
std::string footprint2D(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                        const ReductionDerivatives& d, const SamplingState& sampler, ReductionLevel& level) {
  const bool cube = isCube(site.kind);
  std::array<std::string, 3> size = textureSize(pass, emit, site, 2);
  std::array<std::string, 2> dx{d.ddx[0], d.ddx[1]}, dy{d.ddy[0], d.ddy[1]};
  std::string anisotropy(kFloatOne);
  if (cube) {
    const CubeFace face = majorFace(emit, site);
    dx = projectDerivative(emit, face, d.ddx);
    dy = projectDerivative(emit, face, d.ddy);
    // A face spans [-1, 1] of the direction: half the texels per unit.
    for (std::uint32_t i = 0; i < 2; ++i) size[i] = arithmetic(emit, "fmul", size[i], kFloatHalf);
  } else {
    pass.declare(DxilOp::IMax, "i32");
    std::string shifted = emit.binary("lshr", "i32", sampler.samplerWord, decimal(kAnisotropyShift));
    std::string field = emit.binary("and", "i32", shifted, decimal(kAnisotropyMask));
    std::string limit = emit.cast(
        "uitofp", "i32",
        emit(dxilCallText(DxilOp::IMax, "i32", "i32", "", {"i32 1", concat({"i32 ", field})})), "float");
    // Only an anisotropic filter reads the sampler's maximum anisotropy; a
    // point or linear filter keeps the isotropic LOD and one tap whatever
    // the description holds there.
    std::string anisotropic = emit.bitTest(sampler.samplerWord, kFilterAnisotropic);
    anisotropy = fselect(emit, anisotropic, limit, kFloatOne);
  }
  SamplingFootprint2D fp = samplingFootprint2D(emit, dx, dy, {size[0], size[1]}, anisotropy);
  if (cube) return emit.floatOp(DxilOp::Log, fp.majorLength);
  std::string lod = emit.floatOp(DxilOp::Log, fp.minorLength);
  level.axis = fp.majorAxis;
  level.taps = emit.cast("fptoui", "float", emit.floatOp(DxilOp::RoundPi, fp.probeCount), "i32");
  return lod;
}

// The footprint of 1D and 3D textures: log2 of the larger axis of the
// derivative ellipse (the longer derivative where it degenerates).
std::string footprintOther(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                           const ReductionDerivatives& d) {
  const std::uint32_t dims = spatialDimensions(site.kind);
  std::array<std::string, 3> size = textureSize(pass, emit, site, dims);
  std::string a(kFloatZero), b(kFloatZero), c(kFloatZero);
  for (std::uint32_t i = 0; i < dims; ++i) {
    std::string x = arithmetic(emit, "fmul", d.ddx[i], size[i]);
    std::string y = arithmetic(emit, "fmul", d.ddy[i], size[i]);
    a = arithmetic(emit, "fadd", a, arithmetic(emit, "fmul", x, x));
    b = arithmetic(emit, "fadd", b, arithmetic(emit, "fmul", y, y));
    c = arithmetic(emit, "fadd", c, arithmetic(emit, "fmul", x, y));
  }
  std::string length = emit.floatOp(DxilOp::FMax, a, b);
  if (dims == 3) {
    pass.declare(DxilOp::IsFinite, "f32");
    std::string difference = arithmetic(emit, "fsub", a, b);
    std::string sum = arithmetic(emit, "fadd", a, b);
    std::string square = arithmetic(emit, "fmul", difference, difference);
    std::string cross = arithmetic(emit, "fmul", kFour, arithmetic(emit, "fmul", c, c));
    std::string root = emit.floatOp(DxilOp::Sqrt, arithmetic(emit, "fadd", square, cross));
    std::string largest = arithmetic(emit, "fmul", kFloatHalf, arithmetic(emit, "fadd", sum, root));
    std::string product = arithmetic(emit, "fmul", a, b);
    std::string det = arithmetic(emit, "fsub", product, arithmetic(emit, "fmul", c, c));
    std::string regular = fcmp(emit, "ogt", det, kFloatZero);
    std::string finite = emit(dxilCallText(DxilOp::IsFinite, "f32", "i1", "", {concat({"float ", largest})}));
    length = fselect(emit, both(emit, regular, finite), largest, length);
  }
  return emit.floatOp(DxilOp::Log, emit.floatOp(DxilOp::Sqrt, length));
}

// The operand that clamps the LOD from below, or "" for an operation that
// has none.
std::string_view clampOperand(const ReductionSite& site) {
  if (operandPosition(site.op, OperandRole::clamp) == 0) return {};
  std::string_view value = roleValue(site, OperandRole::clamp);
  return value == "undef" ? std::string_view() : value;
}

}  // namespace

bool reductionSpreadsTaps(const ReductionSite& site) {
  return isPlain2D(site.kind) && !site.explicitLod;
}

ReductionDerivatives reductionDerivatives(SiteEmitter& emit, const ReductionSite& site) {
  ReductionDerivatives d;
  if (site.explicitLod) return d;
  const std::uint32_t dims = spatialDimensions(site.kind);
  for (std::uint32_t i = 0; i < dims; ++i) {
    if (site.op == DxilOp::SampleGrad) {
      d.ddx[i] = roleValue(site, OperandRole::ddx, i);
      d.ddy[i] = roleValue(site, OperandRole::ddy, i);
      continue;
    }
    std::string_view coordinate = roleValue(site, OperandRole::coordinate, i);
    d.ddx[i] = emit.floatOp(DxilOp::DerivCoarseX, coordinate);
    d.ddy[i] = emit.floatOp(DxilOp::DerivCoarseY, coordinate);
  }
  return d;
}

ReductionLevel reductionLevelOfDetail(Pass& pass, SiteEmitter& emit, const ReductionSite& site,
                                      const ReductionDerivatives& derivatives, const SamplingState& sampler,
                                      std::string_view minLodClamp, std::string_view maxMip) {
  pass.declare(DxilOp::FAbs, "f32");  // the unary.f32 function
  pass.declare(DxilOp::FMax, "f32");  // the binary.f32 function
  ReductionLevel level;
  level.taps = "1";
  std::string lod;
  if (site.explicitLod) {
    lod = roleValue(site, OperandRole::lod);
  } else if (spatialDimensions(site.kind) == 2 || isCube(site.kind)) {
    pass.declare(DxilOp::IsFinite, "f32");
    lod = footprint2D(pass, emit, site, derivatives, sampler, level);
  } else {
    lod = footprintOther(pass, emit, site, derivatives);
  }
  lod = arithmetic(emit, "fadd", lod, sampler.lodBias);
  if (site.op == DxilOp::SampleBias) lod = arithmetic(emit, "fadd", lod, roleValue(site, OperandRole::bias));
  lod = emit.floatOp(DxilOp::FMin, sampler.maxLod, lod);
  lod = emit.floatOp(DxilOp::FMax, sampler.minLod, lod);
  if (std::string_view clamp = clampOperand(site); !clamp.empty())
    lod = emit.floatOp(DxilOp::FMax, lod, clamp);
  lod = emit.floatOp(DxilOp::FMax, kFloatZero, lod);
  lod = emit.floatOp(DxilOp::FMax, minLodClamp, lod);
  lod = emit.floatOp(DxilOp::FMin, maxMip, lod);
  std::string steps = emit.floatOp(DxilOp::RoundNe, arithmetic(emit, "fmul", lod, kFractionSteps));
  std::string rounded = arithmetic(emit, "fmul", steps, kFractionStep);
  std::string nearest = emit.floatOp(DxilOp::RoundNi, arithmetic(emit, "fadd", rounded, kFloatHalf));
  level.mip = emit.floatOp(DxilOp::FMin, maxMip, nearest);
  return level;
}

}  // namespace orq::ddi::mip
