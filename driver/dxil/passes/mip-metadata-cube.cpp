// Cube faces for the explicit filter: which face a direction selects, where
// on that face it lands, the way back from a face position to a direction,
// and the 2D coordinates and screen derivatives a sample filters with. All
// of it is straight-line code: every run-time choice is a select, so the
// section that calls it keeps its blocks as they are.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"

namespace orq::ddi::mip {
namespace {

constexpr std::string_view kMinusOne = "-1.000000e+00";

// Faces in D3D12's order.
enum Face : std::uint32_t {
  kPositiveX,
  kNegativeX,
  kPositiveY,
  kNegativeY,
  kPositiveZ,
  kNegativeZ
};

std::string negate(SiteEmitter& emit, std::string_view x) {
  return emit({"fsub float -0.000000e+00, ", x});
}

// a on face k, b on any other face.
std::string selectOnFace(SiteEmitter& emit, std::string_view face, Face k, std::string_view a,
                         std::string_view b) {
  std::string isFace = emit.binary("icmp eq", "i32", face, decimal(k));
  return emit.select(isFace, "float", a, b);
}

// The kinds whose coordinates the sampling code turns into a 2D footprint; a 3D
// texture only for LOD queries, which add the third axis themselves, and
// no cube array for SampleCmpGrad, whose gradients the host could not take
// there either.
bool filtersKind(DxilOp op, std::uint32_t kind) {
  if (isKind(kind, ResourceKind::texture3D)) return op == DxilOp::CalculateLOD;
  if (isKind(kind, ResourceKind::textureCubeArray)) return op != DxilOp::SampleCmpGrad;
  return isKind(kind, ResourceKind::texture1D) || isKind(kind, ResourceKind::texture2D) ||
         isKind(kind, ResourceKind::textureCube) || isKind(kind, ResourceKind::texture1DArray) ||
         isKind(kind, ResourceKind::texture2DArray);
}

// The float operands the projection reads, without their type; false when
// one is not a float operand, so nothing is emitted on text that would not
// verify.
bool readFloats(const std::vector<std::string_view>& args, std::size_t first, std::size_t count,
                std::array<std::string, 3>& values) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view value = operandValue(args[first + i], "float");
    if (value.empty()) return false;
    values[i] = std::string(value);
  }
  return true;
}

}  // namespace

CubeFaceAxes cubeFaceAxes(SiteEmitter& emit, std::string_view face,
                          const std::array<std::string, 3>& direction) {
  const std::string& x = direction[0];
  const std::string& y = direction[1];
  const std::string& z = direction[2];
  std::string nx = negate(emit, x), ny = negate(emit, y), nz = negate(emit, z);
  CubeFaceAxes axes;
  std::string s = selectOnFace(emit, face, kNegativeZ, nx, x);
  s = selectOnFace(emit, face, kNegativeX, z, s);
  axes.sc = selectOnFace(emit, face, kPositiveX, nz, s);
  std::string t = selectOnFace(emit, face, kNegativeY, nz, ny);
  axes.tc = selectOnFace(emit, face, kPositiveY, z, t);
  // A face number outside 0 to 5 projects as -Z does, with z's sign turned.
  std::string m = selectOnFace(emit, face, kPositiveZ, z, nz);
  m = selectOnFace(emit, face, kNegativeY, ny, m);
  m = selectOnFace(emit, face, kPositiveY, y, m);
  m = selectOnFace(emit, face, kNegativeX, nx, m);
  axes.ma = selectOnFace(emit, face, kPositiveX, x, m);
  return axes;
}

CubeFaceProjection selectCubeFace(Pass& pass, SiteEmitter& emit, const std::array<std::string, 3>& direction,
                                  std::string_view face) {
  CubeFaceProjection projection;
  if (face.empty()) {
    const std::string& x = direction[0];
    const std::string& y = direction[1];
    const std::string& z = direction[2];
    std::string ax = emit.floatOp(DxilOp::FAbs, x);
    std::string ay = emit.floatOp(DxilOp::FAbs, y);
    std::string az = emit.floatOp(DxilOp::FAbs, z);
    // Ordered compares: ties go to z, then y, and a NaN magnitude loses
    // every compare, so x is the axis of last resort.
    std::string zOverY = emit.binary("fcmp oge", "float", az, ay);
    std::string zOverX = emit.binary("fcmp oge", "float", az, ax);
    std::string zMajor = emit.binary("and", "i1", zOverY, zOverX);
    std::string yMajor = emit.binary("fcmp oge", "float", ay, ax);
    std::string xyBase = emit.select(yMajor, "i32", decimal(kPositiveY), decimal(kPositiveX));
    std::string base = emit.select(zMajor, "i32", decimal(kPositiveZ), xyBase);
    std::string xyValue = emit.select(yMajor, "float", y, x);
    std::string major = emit.select(zMajor, "float", z, xyValue);
    // -0.0 is not below 0.0: it selects the positive face.
    std::string negative = emit.binary("fcmp olt", "float", major, kFloatZero);
    std::string negativeBit = emit.cast("zext", "i1", negative, "i32");
    projection.face = emit.binary("add", "i32", base, negativeBit);
  } else {
    projection.face = std::string(face);
  }
  CubeFaceAxes axes = cubeFaceAxes(emit, projection.face, direction);
  // A direction behind the face (or zero, or NaN there) divides by 1.
  std::string positive = emit.binary("fcmp ogt", "float", axes.ma, kFloatZero);
  projection.ma = emit.select(positive, "float", axes.ma, kFloatOne);
  auto faceCoordinate = [&](std::string_view value) {
    std::string ratio = emit.binary("fdiv", "float", value, projection.ma);
    std::string scaled = emit.binary("fmul", "float", ratio, kFloatHalf);
    return emit.binary("fadd", "float", scaled, kFloatHalf);
  };
  projection.u = faceCoordinate(axes.sc);
  projection.v = faceCoordinate(axes.tc);
  projection.sc = std::move(axes.sc);
  projection.tc = std::move(axes.tc);
  pass.declare(DxilOp::FAbs, "f32");
  return projection;
}

std::array<std::string, 3> selectCubeFaceTriple(SiteEmitter& emit, std::string_view face, std::string_view u,
                                                std::string_view v) {
  std::string nu = negate(emit, u), nv = negate(emit, v);
  std::array<std::string, 3> direction;
  std::string x = selectOnFace(emit, face, kNegativeZ, nu, u);
  x = selectOnFace(emit, face, kNegativeX, kMinusOne, x);
  direction[0] = selectOnFace(emit, face, kPositiveX, kFloatOne, x);
  std::string y = selectOnFace(emit, face, kNegativeY, kMinusOne, nv);
  direction[1] = selectOnFace(emit, face, kPositiveY, kFloatOne, y);
  std::string z = selectOnFace(emit, face, kPositiveZ, kFloatOne, kMinusOne);
  z = selectOnFace(emit, face, kNegativeY, nv, z);
  z = selectOnFace(emit, face, kPositiveY, v, z);
  z = selectOnFace(emit, face, kNegativeX, u, z);
  direction[2] = selectOnFace(emit, face, kPositiveX, nu, z);
  return direction;
}

bool projectCubeFace(Pass& pass, SiteEmitter& emit, const std::vector<std::string_view>& args, DxilOp op,
                     std::uint32_t kind, std::array<std::string, 2>& coordinates,
                     std::array<std::string, 2>& ddx, std::array<std::string, 2>& ddy,
                     CubeFaceProjection& projection) {
  if (args.size() != dxilArgumentCount(op) || !filtersKind(op, kind)) return false;
  const bool gradients = op == DxilOp::SampleCmpGrad;
  const bool cube = isKind(kind, ResourceKind::textureCube) || isKind(kind, ResourceKind::textureCubeArray);
  const bool oneDimensional =
      isKind(kind, ResourceKind::texture1D) || isKind(kind, ResourceKind::texture1DArray);
  const std::size_t axes = cube ? 3 : oneDimensional ? 1 : 2;
  std::array<std::string, 3> position, gradientX, gradientY;
  if (!readFloats(args, operandPosition(op, OperandRole::coordinate), axes, position)) return false;
  if (gradients && (!readFloats(args, operandPosition(op, OperandRole::ddx), axes, gradientX) ||
                    !readFloats(args, operandPosition(op, OperandRole::ddy), axes, gradientY)))
    return false;
  pass.declare(DxilOp::FAbs, "f32");

  if (!cube) {
    coordinates = {position[0], oneDimensional ? std::string(kFloatHalf) : position[1]};
    for (std::size_t j = 0; j < 2; ++j) {
      if (j == 1 && oneDimensional) {
        ddx[j] = ddy[j] = std::string(kFloatZero);
      } else {
        ddx[j] = gradients ? gradientX[j] : emit.floatOp(DxilOp::DerivCoarseX, coordinates[j]);
        ddy[j] = gradients ? gradientY[j] : emit.floatOp(DxilOp::DerivCoarseY, coordinates[j]);
      }
    }
    return true;
  }

  projection = selectCubeFace(pass, emit, position, {});
  coordinates = {projection.u, projection.v};
  if (!gradients)
    for (std::size_t k = 0; k < 3; ++k) {
      gradientX[k] = emit.floatOp(DxilOp::DerivCoarseX, position[k]);
      gradientY[k] = emit.floatOp(DxilOp::DerivCoarseY, position[k]);
    }
  // The face coordinate sc / ma * 0.5 + 0.5 changes by the quotient rule:
  // (ma * dsc - sc * dma) / ma^2 * 0.5, with the gradient carried onto the
  // face's axes.
  const CubeFaceAxes alongX = cubeFaceAxes(emit, projection.face, gradientX);
  const CubeFaceAxes alongY = cubeFaceAxes(emit, projection.face, gradientY);
  const std::string squared = emit.binary("fmul", "float", projection.ma, projection.ma);
  auto faceDerivative = [&](const CubeFaceAxes& d, std::size_t j) {
    const std::string& axis = j == 0 ? projection.sc : projection.tc;
    std::string p = emit.binary("fmul", "float", projection.ma, j == 0 ? d.sc : d.tc);
    std::string q = emit.binary("fmul", "float", axis, d.ma);
    std::string r = emit.binary("fsub", "float", p, q);
    std::string s = emit.binary("fdiv", "float", r, squared);
    return emit.binary("fmul", "float", s, kFloatHalf);
  };
  ddx[0] = faceDerivative(alongX, 0);
  ddy[0] = faceDerivative(alongY, 0);
  ddx[1] = faceDerivative(alongX, 1);
  ddy[1] = faceDerivative(alongY, 1);
  return true;
}

}  // namespace orq::ddi::mip
