// The footprint of one pixel in a 2D texture: the axes of the ellipse its
// screen derivatives span in texels, how many probes an anisotropic filter
// takes along the major one, and that axis in normalized coordinates. The
// code is straight-line: degenerate and non-finite footprints select the
// longer derivative instead of the ellipse, so no branch is needed.
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"

namespace orq::ddi::mip {
namespace {

constexpr std::string_view kFour = "4.000000e+00";

std::string multiply(SiteEmitter& emit, std::string_view a, std::string_view b) {
  return emit.binary("fmul", "float", a, b);
}

std::string add(SiteEmitter& emit, std::string_view a, std::string_view b) {
  return emit.binary("fadd", "float", a, b);
}

std::string subtract(SiteEmitter& emit, std::string_view a, std::string_view b) {
  return emit.binary("fsub", "float", a, b);
}

std::string divide(SiteEmitter& emit, std::string_view a, std::string_view b) {
  return emit.binary("fdiv", "float", a, b);
}

std::string squaredLength(SiteEmitter& emit, std::string_view u, std::string_view v) {
  std::string uu = multiply(emit, u, u);
  std::string vv = multiply(emit, v, v);
  return add(emit, uu, vv);
}

std::string both(SiteEmitter& emit, std::string_view a, std::string_view b) {
  return emit.binary("and", "i1", a, b);
}

std::string isFinite(SiteEmitter& emit, std::string_view x) {
  return emit(dxilCallText(DxilOp::IsFinite, "f32", "i1", "", {concat({"float ", x})}));
}

std::string pick(SiteEmitter& emit, std::string_view condition, std::string_view a, std::string_view b) {
  return emit.select(condition, "float", a, b);
}

// x when it is above 0, else 1: a divisor that cannot be 0 or NaN.
std::string positiveOrOne(SiteEmitter& emit, std::string_view x) {
  std::string positive = emit.binary("fcmp ogt", "float", x, kFloatZero);
  return pick(emit, positive, x, kFloatOne);
}

}  // namespace

SamplingFootprint2D samplingFootprint2D(SiteEmitter& emit, const std::array<std::string, 2>& ddx,
                                        const std::array<std::string, 2>& ddy,
                                        const std::array<std::string, 2>& textureSize,
                                        std::string_view maxAnisotropy) {
  // The derivatives in texels: the columns X and Y of the Jacobian J.
  const std::string xu = multiply(emit, ddx[0], textureSize[0]);
  const std::string yu = multiply(emit, ddy[0], textureSize[0]);
  const std::string xv = multiply(emit, ddx[1], textureSize[1]);
  const std::string yv = multiply(emit, ddy[1], textureSize[1]);

  // The longer derivative, for footprints that span no proper ellipse.
  const std::string lengthX2 = squaredLength(emit, xu, xv);
  const std::string lengthY2 = squaredLength(emit, yu, yv);
  const std::string xLonger = emit.binary("fcmp oge", "float", lengthX2, lengthY2);
  const std::string longer2 = emit.floatOp(DxilOp::FMax, lengthX2, lengthY2);
  const std::string longer = emit.floatOp(DxilOp::Sqrt, longer2);

  // |det J| and X.Y.
  const std::string p = multiply(emit, xu, yv);
  const std::string q = multiply(emit, xv, yu);
  const std::string determinant = subtract(emit, p, q);
  const std::string area = emit.floatOp(DxilOp::FAbs, determinant);
  const std::string r = multiply(emit, xu, yu);
  const std::string s = multiply(emit, xv, yv);
  const std::string dot = add(emit, r, s);

  // J.J^T = [[A, B], [B, C]] and its larger eigenvalue, whose root is the
  // major axis' length.
  const std::string a1 = multiply(emit, xu, xu);
  const std::string a2 = multiply(emit, yu, yu);
  const std::string a = add(emit, a1, a2);
  const std::string c1 = multiply(emit, xv, xv);
  const std::string c2 = multiply(emit, yv, yv);
  const std::string c = add(emit, c1, c2);
  const std::string b1 = multiply(emit, xu, xv);
  const std::string b2 = multiply(emit, yu, yv);
  const std::string b = add(emit, b1, b2);
  const std::string difference = subtract(emit, a, c);
  const std::string difference2 = multiply(emit, difference, difference);
  const std::string b2Squared = multiply(emit, b, b);
  const std::string b2Times4 = multiply(emit, kFour, b2Squared);
  const std::string discriminant = add(emit, difference2, b2Times4);
  const std::string root = emit.floatOp(DxilOp::Sqrt, discriminant);
  const std::string trace = add(emit, a, c);
  const std::string sum = add(emit, trace, root);
  const std::string lambda = multiply(emit, kFloatHalf, sum);
  const std::string sigma = emit.floatOp(DxilOp::Sqrt, lambda);

  // The ellipse stands only with area, a tilt and finite lengths: axis-aligned
  // footprints are exact through the longer derivative.
  const std::string hasArea = emit.binary("fcmp ogt", "float", area, kFloatZero);
  const std::string tilted = emit.binary("fcmp one", "float", dot, kFloatZero);
  const std::string proper = both(emit, hasArea, tilted);
  const std::string sigmaFinite = isFinite(emit, sigma);
  const std::string areaFinite = isFinite(emit, area);
  const std::string finite = both(emit, sigmaFinite, areaFinite);
  const std::string shapeOk = both(emit, proper, finite);

  // The eigenvector of lambda from the row that keeps it away from zero.
  const std::string aAtLeastC = emit.binary("fcmp oge", "float", a, c);
  const std::string lambdaLessC = subtract(emit, lambda, c);
  const std::string eu = pick(emit, aAtLeastC, lambdaLessC, b);
  const std::string lambdaLessA = subtract(emit, lambda, a);
  const std::string ev = pick(emit, aAtLeastC, b, lambdaLessA);
  const std::string e2 = squaredLength(emit, eu, ev);
  const std::string eLength = emit.floatOp(DxilOp::Sqrt, e2);
  const std::string eFinite = isFinite(emit, eLength);
  const std::string ePositive = emit.binary("fcmp ogt", "float", eLength, kFloatZero);
  const std::string eOk = both(emit, eFinite, ePositive);
  const std::string useEllipse = both(emit, shapeOk, eOk);
  const std::string eLengthSafe = pick(emit, useEllipse, eLength, kFloatOne);

  SamplingFootprint2D footprint;
  footprint.majorLength = pick(emit, useEllipse, sigma, longer);

  // The minor axis, kept within maxAnisotropy of the major one, and the
  // probes: fewer when the minor axis is under a texel.
  const std::string majorSafe = positiveOrOne(emit, footprint.majorLength);
  const std::string minor = divide(emit, area, majorSafe);
  const std::string leastMinor = divide(emit, footprint.majorLength, maxAnisotropy);
  footprint.minorLength = emit.floatOp(DxilOp::FMax, minor, leastMinor);
  const std::string minorSafe = positiveOrOne(emit, footprint.minorLength);
  const std::string ratio = divide(emit, footprint.majorLength, minorSafe);
  const std::string ratioAtLeastOne = emit.floatOp(DxilOp::FMax, kFloatOne, ratio);
  const std::string anisotropy = emit.floatOp(DxilOp::FMin, maxAnisotropy, ratioAtLeastOne);
  const std::string minorUpToOne = emit.floatOp(DxilOp::FMin, kFloatOne, footprint.minorLength);
  const std::string probes = multiply(emit, anisotropy, minorUpToOne);
  footprint.probeCount = emit.floatOp(DxilOp::FMax, kFloatOne, probes);

  // The major axis: the unit eigenvector at the major length, per texture
  // axis in normalized coordinates; else the longer derivative as given.
  const std::array<const std::string*, 2> e = {&eu, &ev};
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string sizeSafe = positiveOrOne(emit, textureSize[k]);
    const std::string unit = divide(emit, *e[k], eLengthSafe);
    const std::string texels = multiply(emit, unit, sigma);
    const std::string normalized = divide(emit, texels, sizeSafe);
    const std::string derivative = pick(emit, xLonger, ddx[k], ddy[k]);
    footprint.majorAxis[k] = pick(emit, useEllipse, normalized, derivative);
  }
  return footprint;
}

}  // namespace orq::ddi::mip
