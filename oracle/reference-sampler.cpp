// The reference sampler: LOD and mip selection, the texel footprint of each
// filter under the address modes, and the reductions that combine it.
#include "oracle/reference-sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "oracle/shader-interpreter.h"

namespace orq::oracle {

namespace {

// The bias range of samplers and of the bias operand.
constexpr double kMinBias = -16.0, kMaxBias = 15.99;
constexpr std::uint32_t kMaxAnisotropy = 16;
// The LOD's fraction keeps eight bits.
constexpr double kLodSteps = 256.0;

enum class Reduction : std::uint32_t {
  standard = D3D12_FILTER_REDUCTION_TYPE_STANDARD,
  comparison = D3D12_FILTER_REDUCTION_TYPE_COMPARISON,
  minimum = D3D12_FILTER_REDUCTION_TYPE_MINIMUM,
  maximum = D3D12_FILTER_REDUCTION_TYPE_MAXIMUM,
};

// magLinear applies when the chosen LOD is 0 or less and minLinear above it; mipLinear blends two
// neighbouring levels.
struct Filter {
  bool minLinear, magLinear, mipLinear, anisotropic;
  Reduction reduction;
};

// Unpacks the bit field of D3D12_FILTER. D3D12_FILTER_ANISOTROPIC, 0x55, holds the anisotropic bit
// 0x40 plus a linear type for min, mag and mip, with standard reduction.
Filter filterOf(const D3D12_SAMPLER_DESC2& sampler) {
  const auto bits = std::uint32_t(sampler.Filter);
  auto linear = [&](unsigned shift) {
    return (bits >> shift & D3D12_FILTER_TYPE_MASK) == D3D12_FILTER_TYPE_LINEAR;
  };
  return {linear(D3D12_MIN_FILTER_SHIFT), linear(D3D12_MAG_FILTER_SHIFT), linear(D3D12_MIP_FILTER_SHIFT),
          (bits & D3D12_ANISOTROPIC_FILTERING_BIT) != 0,
          Reduction(bits >> D3D12_FILTER_REDUCTION_TYPE_SHIFT & D3D12_FILTER_REDUCTION_TYPE_MASK)};
}

bool nonNormalized(const D3D12_SAMPLER_DESC2& sampler) {
  return (samplerFlagBits(sampler) & kSamplerNonNormalizedCoordinates) != 0;
}

// Whether `reference` passes the comparison against the texel value.
bool compares(D3D12_COMPARISON_FUNC function, float reference, float value) {
  switch (function) {
    case D3D12_COMPARISON_FUNC_LESS:
      return reference < value;
    case D3D12_COMPARISON_FUNC_EQUAL:
      return reference == value;
    case D3D12_COMPARISON_FUNC_LESS_EQUAL:
      return reference <= value;
    case D3D12_COMPARISON_FUNC_GREATER:
      return reference > value;
    case D3D12_COMPARISON_FUNC_NOT_EQUAL:
      return reference != value;
    case D3D12_COMPARISON_FUNC_GREATER_EQUAL:
      return reference >= value;
    case D3D12_COMPARISON_FUNC_ALWAYS:
      return true;
    // NEVER ends up here. A NaN on either side fails the ordered tests and EQUAL, but passes
    // NOT_EQUAL.
    default:
      return false;
  }
}

float asFloat(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

// The border colour as texel bits of the texture's type, or what the host
// puts in its place when it cannot border with it.
Texel borderTexel(const D3D12_SAMPLER_DESC2& sampler, TexelType type, const HostSamplerProfile& profile) {
  // The float and integer colours share storage in the descriptor, so this flag decides which of
  // the two readings below means anything.
  const bool integerColour = (samplerFlagBits(sampler) & D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR) != 0;
  Texel colour{};
  for (std::uint32_t c = 0; c < 4; ++c) {
    const float f = sampler.FloatBorderColor[c];
    const std::uint32_t u = sampler.UintBorderColor[c];
    // The colour is converted by value to the texture's type: an integer 1 becomes the bits of
    // 1.0f in a float texture, and a float 1.0 becomes 1 in an integer one. The upper clamp, 2^31
    // - 128, is the largest float below 2^31, so the cast to int32 cannot overflow; NaN turns into
    // 0.
    if (type == TexelType::float32)
      colour[c] = integerColour ? std::bit_cast<std::uint32_t>(float(u)) : std::bit_cast<std::uint32_t>(f);
    else
      colour[c] =
          integerColour
              ? u
              : std::uint32_t(std::int32_t(std::isnan(f) ? 0 : std::clamp(f, -0x1p31f, 0x1p31f - 128)));
  }
  // Without custom colours three remain: transparent black, opaque black and opaque white. Past an
  // exact opaque black, red alone decides: (1, 0, 0, 1) becomes opaque white, while (0.5, 0.5,
  // 0.5, 1) becomes transparent black.
  if (profile.borderColours) return colour;
  const std::uint32_t one = type == TexelType::float32 ? std::bit_cast<std::uint32_t>(1.0f) : 1;
  const Texel opaqueBlack{0, 0, 0, one}, opaqueWhite{one, one, one, one};
  if (colour == opaqueBlack) return opaqueBlack;
  return colour[0] == one ? opaqueWhite : Texel{};
}

// Combines the weighted texels of one operation's footprint.
class Accumulator {
 public:
  Accumulator(const Texture& texture, const D3D12_SAMPLER_DESC2& sampler, Reduction reduction,
              std::optional<float> reference, const HostSamplerProfile& profile)
      : texture_(texture),
        sampler_(sampler),
        reduction_(reduction),
        reference_(reference.value_or(0)),
        profile_(profile),
        border_(borderTexel(sampler, texture.description().type, profile)) {
    // A host without min/max reduction gets the weighted average instead.
    if (!profile.minMaxReduction && (reduction == Reduction::minimum || reduction == Reduction::maximum))
      reduction_ = Reduction::standard;
    isFloat_ = texture.description().type == TexelType::float32;
  }

  // A texel of the footprint, or the border when `at` is empty.
  void add(const std::optional<TexelAddress>& at, double weight) {
    Texel texel = border_;
    if (at) {
      // One unmapped texel clears the status of the whole footprint, even at weight 0, since this
      // runs before any weight is looked at. Border taps leave it alone.
      mapped_ = mapped_ && texture_.mapped(*at);
      texel = texture_.read(*at);
    }
    if (!isFloat_) {
      // Integer texels are never blended: the first texel read stands.
      if (!any_) bits_ = texel;
      any_ = true;
      return;
    }
    // Texels are compared before they are weighted, so the result is the share that passes: four
    // taps of 0.25 with three passing give 0.75.
    if (reduction_ == Reduction::comparison) {
      sum_[0] += weight * comparisonValue(at.has_value(), asFloat(texel[0]));
      return;
    }
    for (std::uint32_t c = 0; c < 4; ++c) {
      const double v = asFloat(texel[c]);
      sum_[c] += weight * v;
      // A tap without weight must not win a minimum or maximum. On an exact texel centre the
      // second linear tap has weight 0, and its value would otherwise leak in.
      if (weight <= 0) continue;
      low_[c] = any_ ? std::min(low_[c], v) : v;
      high_[c] = any_ ? std::max(high_[c], v) : v;
    }
    // Set after the channel loop, so that all four channels take their first low_ and high_ from
    // the same texel and not from the initial 0.
    any_ = any_ || weight > 0;
  }

  SampleResult result() const {
    SampleResult r;
    r.fullyMapped = mapped_ || !profile_.residencyStatus;
    if (!isFloat_) {
      r.value = bits_;
      return r;
    }
    for (std::uint32_t c = 0; c < 4; ++c) {
      // A comparison gathers in sum_[0] alone, which is copied to all four channels here.
      const double v = reduction_ == Reduction::minimum      ? low_[c]
                       : reduction_ == Reduction::maximum    ? high_[c]
                       : reduction_ == Reduction::comparison ? sum_[0]
                                                             : sum_[c];
      r.value[c] = std::bit_cast<std::uint32_t>(float(v));
    }
    return r;
  }

 private:
  double comparisonValue(bool inside, float value) const {
    // A host without the border compares against its own border value, 1
    // when the colour's red is 1 and 0 otherwise.
    if (!inside && !profile_.comparisonBorder) value = asFloat(border_[0]) == 1.0f ? 1.0f : 0.0f;
    return compares(sampler_.ComparisonFunc, reference_, value) ? 1.0 : 0.0;
  }

  // The texture, sampler and profile are held by reference and must outlive the accumulator.
  const Texture& texture_;
  const D3D12_SAMPLER_DESC2& sampler_;
  Reduction reduction_;
  float reference_;
  const HostSamplerProfile& profile_;
  Texel border_;
  bool isFloat_ = true;
  bool mapped_ = true;
  // For integer textures, bits_ already holds a texel; for float ones, a texel of positive weight
  // has set low_ and high_.
  bool any_ = false;
  Texel bits_{};
  double sum_[4] = {}, low_[4] = {}, high_[4] = {};
};

// A texel index under an address mode, or none for the border.
std::optional<std::int64_t> addressed(std::int64_t i, std::uint32_t n, D3D12_TEXTURE_ADDRESS_MODE mode) {
  // The size must be above 0, as the wrapping modes take remainders by it. It is widened to 64
  // bits so that doubling it cannot wrap.
  const std::int64_t size = n;
  switch (mode) {
    case D3D12_TEXTURE_ADDRESS_MODE_WRAP: {
      // The remainder takes the sign of i: with size 4, index -1 gives -1, which is lifted to 3.
      const std::int64_t r = i % size;
      return r < 0 ? r + size : r;
    }
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR: {
      // The pattern repeats after twice the size, with its second half reversed. With size 4,
      // index 4 reads texel 3 and 7 reads 0; -1 is lifted to 7 and so also reads 0.
      std::int64_t r = i % (2 * size);
      if (r < 0) r += 2 * size;
      return r < size ? r : 2 * size - 1 - r;
    }
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE:
      // Reflects once about the edge at 0 and then clamps. With size 4, index -1 reads 0, -4 reads
      // 3, and -5 becomes 4 and is held at 3.
      return std::clamp<std::int64_t>(i < 0 ? -1 - i : i, 0, size - 1);
    case D3D12_TEXTURE_ADDRESS_MODE_BORDER:
      if (i < 0 || i >= size) return std::nullopt;
      return i;
    default:  // clamp
      return std::clamp<std::int64_t>(i, 0, size - 1);
  }
}

// Cubes count three because a request gives them a direction. Code that walks texels or measures
// footprints on a face uses two axes for them instead.
std::uint32_t spatialCoordinates(TextureKind kind) {
  switch (kind) {
    case TextureKind::texture1D:
    case TextureKind::texture1DArray:
      return 1;
    case TextureKind::texture3D:
    case TextureKind::textureCube:
    case TextureKind::textureCubeArray:
      return 3;
    default:
      return 2;
  }
}

// One axis of a footprint: up to two texel indices and their weights.
struct AxisTaps {
  // The second tap, if there is one, is first + 1. The defaults describe a single tap at index 0
  // with weight 1, which lets addLevel run its three loops over axes the texture lacks.
  std::int64_t first = 0;
  double weights[2] = {1, 0};
  std::uint32_t count = 1;
};

AxisTaps axisTaps(double texelCoordinate, bool linear, std::int32_t offset) {
  AxisTaps taps;
  if (!linear) {
    taps.first = texelIndex(texelCoordinate) + offset;
    return taps;
  }
  // Texel centres sit at halves, so after subtracting 0.5 the two nearest are at the floor and one
  // above. Coordinate 2.75 gives 2.25: texel 2 with weight 0.75 and texel 3 with 0.25. NaN reads
  // texel 0, and an infinite coordinate gets fraction 0, because infinity minus infinity would
  // make the weights NaN.
  const double a = std::isnan(texelCoordinate) ? 0 : texelCoordinate - 0.5;
  const double base = std::floor(a), fraction = std::isfinite(a) ? a - base : 0;
  taps.first = texelIndex(a) + offset;
  taps.weights[0] = 1 - fraction;
  taps.weights[1] = fraction;
  taps.count = 2;
  return taps;
}

// ---------------------------------------------------------------------------
// Cube faces.

// The face-space axes of each face: (sc, tc, ma) as a component index of the
// direction and its sign.
struct FaceAxis {
  std::uint32_t component;
  double sign;
};
// Rows are indexed by the face numbers majorFace returns: +x, -x, +y, -y, +z, -z. On face 0, for
// instance, s runs along -z, t along -y, and the major axis is +x. Changing a row changes both
// projection and its inverse, which share the table.
constexpr FaceAxis kFaceAxes[6][3] = {
    {{2, -1}, {1, -1}, {0, 1}}, {{2, 1}, {1, -1}, {0, -1}}, {{0, 1}, {2, 1}, {1, 1}},
    {{0, 1}, {2, -1}, {1, -1}}, {{0, 1}, {1, -1}, {2, 1}},  {{0, -1}, {1, -1}, {2, -1}},
};

double along(const FaceAxis& axis, const std::array<double, 3>& v) {
  return axis.sign * v[axis.component];
}

std::uint32_t majorFace(double x, double y, double z) {
  const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  // Ties go to z first, then y: (1, 1, 1) selects face 4 and (1, 1, 0) face 2. The zero vector
  // also selects face 4.
  if (az >= ax && az >= ay) return z < 0 ? 5 : 4;
  if (ay >= ax) return y < 0 ? 3 : 2;
  return x < 0 ? 1 : 0;
}

// The direction through face coordinates (s, t) in [-1, 1] of a face.
std::array<double, 3> faceDirection(std::uint32_t face, double s, double t) {
  // The major component stays at 1 or -1. Once s or t leaves [-1, 1], another component is the
  // largest, and projecting the direction again lands on a neighbouring face; acrossEdge relies on
  // this.
  std::array<double, 3> d{};
  d[kFaceAxes[face][0].component] = kFaceAxes[face][0].sign * s;
  d[kFaceAxes[face][1].component] = kFaceAxes[face][1].sign * t;
  d[kFaceAxes[face][2].component] = kFaceAxes[face][2].sign;
  return d;
}

struct FacePoint {
  std::uint32_t face;
  double u, v;
};

FacePoint projectOnFace(const std::array<double, 3>& d) {
  const std::uint32_t face = majorFace(d[0], d[1], d[2]);
  const double ma = along(kFaceAxes[face][2], d);
  // The zero vector has ma = 0; dividing by 1 instead puts it at the centre of its face. As an
  // ordinary case, (2, 1, 0) lies on face 0 with ma = 2, at u = 0.5 and v = 0.25.
  const double scale = ma > 0 ? ma : 1;
  return {face, along(kFaceAxes[face][0], d) / scale * 0.5 + 0.5,
          along(kFaceAxes[face][1], d) / scale * 0.5 + 0.5};
}

// The texel of a face's n x n grid that a texel index one step outside the
// face reads: the texel of the neighbouring face the texel centre's direction
// meets.
TexelAddress acrossEdge(const TexelAddress& at, std::uint32_t faceSlice, std::uint32_t face,
                        std::uint32_t n) {
  // faceSlice is the slice of the cube's first face, not of `face`. With n = 4, index (-1, 1) on
  // face 4 gives s = -1.25 and t = -0.25. That direction, (-1.25, 0.25, 1), meets face 1 at u =
  // 0.9 and v = 0.4, which is texel (3, 1).
  const double s = (double(at.x) + 0.5) / n * 2 - 1, t = (double(at.y) + 0.5) / n * 2 - 1;
  const FacePoint p = projectOnFace(faceDirection(face, s, t));
  TexelAddress r = at;
  r.slice = faceSlice + p.face;
  r.x = std::clamp<std::int64_t>(texelIndex(p.u * n), 0, n - 1);
  r.y = std::clamp<std::int64_t>(texelIndex(p.v * n), 0, n - 1);
  return r;
}

// ---------------------------------------------------------------------------
// LOD.

// The texel-space derivatives of a request at the view's most detailed mip,
// for a cube projected onto the face its direction selects.
struct Footprint {
  std::uint32_t axes = 2;
  // Kept in the units of the coordinates; multiplying by extent, as ellipseOf does, turns them
  // into texels.
  float dx[3] = {}, dy[3] = {};
  std::array<std::uint32_t, 3> extent{1, 1, 1};
};

Footprint footprintOf(const TextureView& view, const SampleRequest& request, bool texelCoordinates) {
  const Texture& texture = *view.texture;
  const std::uint32_t mip = view.mostDetailedMip;
  Footprint f;
  f.extent = {texture.width(mip), texture.height(mip), texture.depth(mip)};
  // Coordinates already in texels must not be scaled again, so the extent becomes 1.
  if (texelCoordinates) f.extent = {1, 1, 1};
  f.axes = spatialCoordinates(texture.description().kind);
  for (std::uint32_t i = 0; i < 3; ++i) f.dx[i] = request.ddx[i], f.dy[i] = request.ddy[i];
  if (!texture.isCube()) return f;
  // Face coordinates u = sc / ma / 2 + 1/2 change as the direction does.
  const std::array<double, 3> d{request.coordinates[0], request.coordinates[1], request.coordinates[2]};
  // The face is chosen from the direction alone, and both derivatives are projected onto that one
  // face, even if the neighbouring pixel falls on another.
  const std::uint32_t face = majorFace(d[0], d[1], d[2]);
  const double ma = along(kFaceAxes[face][2], d);
  auto project = [&](const std::array<float, 3>& derivative, float* out) {
    const std::array<double, 3> dd{derivative[0], derivative[1], derivative[2]};
    const double dma = along(kFaceAxes[face][2], dd);
    for (std::uint32_t j = 0; j < 2; ++j) {
      const double sc = along(kFaceAxes[face][j], d), dsc = along(kFaceAxes[face][j], dd);
      // The quotient rule for sc / ma, halved because u covers [0, 1] where sc / ma covers [-1,
      // 1]. For direction (0, 0, 1) and derivative (0.5, 0, 0) it gives 0.25.
      out[j] = float((dsc * ma - sc * dma) / (ma * ma) * 0.5);
    }
    out[2] = 0;
  };
  project(request.ddx, f.dx);
  project(request.ddy, f.dy);
  f.axes = 2;
  f.extent[2] = 1;
  return f;
}

// The ellipse of a 2D footprint in texels: its axes and the direction of the
// major one.
struct Ellipse {
  double major = 0, minor = 0;
  double direction[2] = {1, 0};
};

Ellipse ellipseOf(const Footprint& f) {
  const double ax = double(f.dx[0]) * f.extent[0], ay = double(f.dx[1]) * f.extent[1];
  const double bx = double(f.dy[0]) * f.extent[0], by = double(f.dy[1]) * f.extent[1];
  // These are the entries of the symmetric matrix [x y; y z] built from the two derivatives; its
  // eigenvalues are the squared axis lengths. Derivatives (4, 0) and (0, 1) give x = 16, y = 0, z
  // = 1 and root = 15, so major is 4 and minor 1. The clamps at 0 catch a small negative value
  // from rounding.
  const double x = ax * ax + bx * bx, y = ax * ay + bx * by, z = ay * ay + by * by;
  const double root = std::sqrt((x - z) * (x - z) + 4 * y * y);
  Ellipse e;
  e.major = std::sqrt(std::max(0.5 * (x + z + root), 0.0));
  e.minor = std::sqrt(std::max(0.5 * (x + z - root), 0.0));
  const double lambda = e.major * e.major;
  // Both (y, lambda - x) and (lambda - z, y) point along the major axis, but either can vanish, so
  // the longer is used. With x = 16, y = 0, z = 1 the first is zero and the second is (15, 0). For
  // a circle both vanish and the default direction stays.
  double vx = y, vy = lambda - x;
  if (std::hypot(vx, vy) < std::hypot(lambda - z, y)) vx = lambda - z, vy = y;
  const double length = std::hypot(vx, vy);
  if (length > 0) e.direction[0] = vx / length, e.direction[1] = vy / length;
  return e;
}

struct LodChoice {
  double lod = 0;  // after bias and clamps
  bool magnify = true;
  // Counted from the view's most detailed mip, not the texture's. Both entries are equal when one
  // level is read.
  std::uint32_t levels[2] = {0, 0};
  double mipWeight = 0;  // of levels[1]
  // Anisotropic probes along the major axis, in normalized coordinates.
  std::uint32_t probes = 1;
  double probeStep[2] = {0, 0};
};

double derivativeLod(const Footprint& f) {
  return levelOfDetail(f.extent, f.axes, f.dx, f.dy);
}

// The LOD a sample uses before it is fitted to the view's mips.
double biasedLod(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler, const SampleRequest& request,
                 double unbiased) {
  // The two biases are clamped separately, so a sampler bias of 20 counts as 15.99 before the
  // request's is added.
  double lod = unbiased + std::clamp<double>(sampler.MipLODBias, kMinBias, kMaxBias) +
               std::clamp<double>(request.bias, kMinBias, kMaxBias);
  if (std::isnan(lod)) lod = 0;
  // MinLOD is applied last and wins over a smaller MaxLOD. It also lifts the minus infinity that a
  // footprint without extent produces.
  lod = std::max<double>(std::min<double>(lod, sampler.MaxLOD), sampler.MinLOD);
  // This clamp and the view's come after the sampler's, so they can push the LOD above MaxLOD. A
  // NaN lodClamp fails the test and is ignored.
  if (request.lodClamp > lod) lod = request.lodClamp;
  return std::max<double>(lod, view.minLodClamp);
}

LodChoice chooseLod(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler, const SampleRequest& request,
                    const Filter& filter, const HostSamplerProfile& profile) {
  const bool texels = nonNormalized(sampler);
  const Footprint f = footprintOf(view, request, texels);
  LodChoice choice;
  double unbiased = 0;
  // Probing needs a two-dimensional footprint, which includes cube faces. 1D and 3D textures,
  // explicit LODs and texel coordinates take the other branches and keep one probe.
  const bool anisotropic = filter.anisotropic && f.axes == 2 && !request.lod && !texels;
  if (request.lod || texels) {
    unbiased = texels ? 0 : *request.lod;
  } else if (anisotropic) {
    const Ellipse e = ellipseOf(f);
    const double limit = std::clamp<std::uint32_t>(sampler.MaxAnisotropy, 1, kMaxAnisotropy);
    // The LOD follows the minor axis as far as the limit allows, and probes cover the rest. Axes
    // of 8 and 2 give ratio 4, LOD log2(8 / 4) = 1 and four probes. Axes of 32 and 1 under a limit
    // of 16 give LOD 1 and sixteen probes. A zero minor axis takes the full limit, and a footprint
    // without extent takes one probe.
    double ratio = e.minor > 0 ? std::min(e.major / e.minor, limit) : e.major > 0 ? limit : 1;
    if (!std::isfinite(ratio)) ratio = 1;
    unbiased = e.major > 0 ? std::log2(e.major / ratio) : -std::numeric_limits<double>::infinity();
    choice.probes = std::uint32_t(std::ceil(ratio));
    // Probes spread over the major axis of one pixel's footprint.
    for (std::uint32_t j = 0; j < 2; ++j)
      choice.probeStep[j] = e.direction[j] * e.major / choice.probes / std::max(f.extent[j], 1u);
  } else {
    unbiased = derivativeLod(f);
  }
  double lod = biasedLod(view, sampler, request, unbiased);
  // Snaps to steps of 1/256 in the way the host does. An LOD of 1.999 is 511.744 steps: rounding
  // gives 2, flooring 511/256. An infinite LOD skips this and is fitted to the view by the clamp
  // below.
  if (std::isfinite(lod))
    lod = (profile.lodRoundsToNearest ? std::nearbyint(lod * kLodSteps) : std::floor(lod * kLodSteps)) /
          kLodSteps;
  choice.lod = lod;
  // Decided before the LOD is fitted to the view's mips, so a view with a single mip can still use
  // the minification filter.
  choice.magnify = lod <= 0;
  const double last = double(view.mips() - 1);
  const double level = std::clamp(lod, 0.0, last);
  if (!filter.mipLinear) {
    // Point mip filtering rounds halves up: 1.5 selects level 2. With both levels equal and
    // mipWeight left at 0, callers read one level.
    choice.levels[0] = choice.levels[1] = std::uint32_t(std::min(std::floor(level + 0.5), last));
    return choice;
  }
  choice.levels[0] = std::uint32_t(std::floor(level));
  // With three mips, LOD 1.25 blends levels 1 and 2 with weight 0.25 on the second. At the last
  // mip both levels coincide and the weight is forced to 0.
  choice.levels[1] = std::min(choice.levels[0] + 1, view.mips() - 1);
  choice.mipWeight = choice.levels[1] == choice.levels[0] ? 0 : level - choice.levels[0];
  return choice;
}

// ---------------------------------------------------------------------------
// Footprints.

struct SamplePlace {
  std::uint32_t slice = 0;  // absolute; a cube's first face
  double coordinates[3] = {};
  std::uint32_t face = 0;  // cube textures
};

std::uint32_t arraySlice(const TextureView& view, float index, std::uint32_t slicesPerElement) {
  const std::uint32_t elements = std::max(view.slices() / slicesPerElement, 1u);
  // Under the default rounding mode halves go to the even index, so 2.5 selects element 2.
  // Clamping happens while the value is still a double, so a huge or negative index never reaches
  // the integer cast. In a cube array of two cubes, index 1 starts six slices after the view's
  // first.
  const double rounded = std::isnan(index) ? 0 : std::nearbyint(double(index));
  return view.firstArraySlice +
         std::uint32_t(std::clamp(rounded, 0.0, double(elements - 1))) * slicesPerElement;
}

SamplePlace placeOf(const TextureView& view, const SampleRequest& request) {
  const Texture& texture = *view.texture;
  const TextureKind kind = texture.description().kind;
  const std::uint32_t axes = spatialCoordinates(kind);
  SamplePlace place;
  place.slice = view.firstArraySlice;
  if (texture.isCube()) {
    // From here on a cube is a face plus two coordinates in [0, 1]; the direction is not needed
    // again.
    const FacePoint p =
        projectOnFace({request.coordinates[0], request.coordinates[1], request.coordinates[2]});
    place.face = p.face;
    place.coordinates[0] = p.u;
    place.coordinates[1] = p.v;
    if (kind == TextureKind::textureCubeArray) place.slice = arraySlice(view, request.coordinates[3], 6);
    return place;
  }
  for (std::uint32_t i = 0; i < axes; ++i) place.coordinates[i] = request.coordinates[i];
  // The array index directly follows the spatial coordinates: component 1 for a 1D array,
  // component 2 for a 2D one.
  if (texture.isArray()) place.slice = arraySlice(view, request.coordinates[axes], 1);
  return place;
}

// Adds the footprint of one level at one place, weighted by `weight`.
void addLevel(Accumulator& sum, const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
              const SamplePlace& place, std::uint32_t level, bool linear, const std::int32_t* offsets,
              double weight) {
  const Texture& texture = *view.texture;
  const std::uint32_t mip = view.mostDetailedMip + level;
  const std::uint32_t sizes[3] = {texture.width(mip), texture.height(mip), texture.depth(mip)};
  // Axes beyond this count keep the default tap. Cube offsets are dropped below, so a footprint
  // reaches at most one texel past a face, as acrossEdge expects.
  const std::uint32_t axes = texture.isCube() ? 2 : spatialCoordinates(texture.description().kind);
  const bool texels = nonNormalized(sampler);
  const D3D12_TEXTURE_ADDRESS_MODE modes[3] = {sampler.AddressU, sampler.AddressV, sampler.AddressW};
  AxisTaps taps[3];
  for (std::uint32_t i = 0; i < axes; ++i)
    taps[i] = axisTaps(texels ? place.coordinates[i] : place.coordinates[i] * sizes[i], linear,
                       texture.isCube() ? 0 : offsets[i]);
  for (std::uint32_t k = 0; k < taps[2].count; ++k) {
    for (std::uint32_t j = 0; j < taps[1].count; ++j) {
      for (std::uint32_t i = 0; i < taps[0].count; ++i) {
        // The axis weights multiply, so a footprint adds up to `weight`. Fractions of 0.25 and 0.5
        // give the first texel 0.75 * 0.5 = 0.375 of it.
        const double w = weight * taps[0].weights[i] * taps[1].weights[j] * taps[2].weights[k];
        const std::int64_t index[3] = {taps[0].first + i, taps[1].first + j, taps[2].first + k};
        TexelAddress at;
        at.mip = mip;
        at.slice = place.slice;
        if (texture.isCube()) {
          // Filtering continues across the faces' edges; a corner that no
          // face holds is the mean of the three texels that meet there.
          const std::uint32_t n = sizes[0];
          at.slice = place.slice + place.face;
          at.x = index[0];
          at.y = index[1];
          const bool outX = at.x < 0 || at.x >= n, outY = at.y < 0 || at.y >= n;
          if (!outX && !outY) {
            sum.add(at, w);
          } else if (outX != outY) {
            sum.add(acrossEdge(at, place.slice, place.face, n), w);
          } else {
            // Each neighbour is outside along one axis only, so acrossEdge has a single edge to
            // cross. For index (-1, -1) the three are (0, 0) on this face, (-1, 0) and (0, -1);
            // their thirds add up to w.
            TexelAddress corner = at, alongX = at, alongY = at;
            corner.x = std::clamp<std::int64_t>(at.x, 0, n - 1);
            corner.y = std::clamp<std::int64_t>(at.y, 0, n - 1);
            alongX.y = corner.y;
            alongY.x = corner.x;
            sum.add(corner, w / 3);
            sum.add(acrossEdge(alongX, place.slice, place.face, n), w / 3);
            sum.add(acrossEdge(alongY, place.slice, place.face, n), w / 3);
          }
          continue;
        }
        // Axes the texture lacks stay at index 0. One axis in the border is enough to make the
        // whole tap a border tap.
        std::optional<std::int64_t> addressedIndex[3] = {0, 0, 0};
        bool border = false;
        for (std::uint32_t a = 0; a < axes; ++a) {
          addressedIndex[a] = addressed(index[a], sizes[a], modes[a]);
          border = border || !addressedIndex[a];
        }
        if (border) {
          sum.add(std::nullopt, w);
          continue;
        }
        at.x = *addressedIndex[0];
        at.y = *addressedIndex[1];
        at.z = *addressedIndex[2];
        sum.add(at, w);
      }
    }
  }
}

bool usable(const TextureView& view) {
  return view.texture && view.mips() != 0 && view.slices() != 0;
}

}  // namespace

// The start is checked first, so the subtraction cannot wrap. A mipLevels larger than what remains
// is cut: ten mips viewed from mip 3 with 0xFFFFFFFF give 7. A result of 0 makes usable reject the
// view.
std::uint32_t TextureView::mips() const {
  if (!texture || mostDetailedMip >= texture->description().mipLevels) return 0;
  return std::min(mipLevels, texture->description().mipLevels - mostDetailedMip);
}

std::uint32_t TextureView::slices() const {
  if (!texture || firstArraySlice >= texture->description().arraySize) return 0;
  return std::min(arraySize, texture->description().arraySize - firstArraySlice);
}

// The texel index a coordinate in texels falls in: NaN reads as 0, and
// coordinates far outside any texture stay far outside without overflowing.
std::int64_t texelIndex(double texelCoordinate) {
  constexpr double kFar = 0x1p40;
  if (std::isnan(texelCoordinate)) return 0;
  // Clamping before the cast keeps infinities within range and leaves room for the offsets and
  // taps added afterwards.
  return std::int64_t(std::floor(std::clamp(texelCoordinate, -kFar, kFar)));
}

// Texel offsets of samples and loads keep their low four bits, those of
// gathers (which may be programmable) their low six.
std::int32_t texelOffset(std::int32_t offset, unsigned bits) {
  // Sign-extends the low bits as two's complement. With four bits, 7 stays 7, 8 becomes -8 and 15
  // becomes 7 - 8 = -1.
  const std::uint32_t mask = (1u << bits) - 1, sign = 1u << (bits - 1);
  const std::uint32_t low = std::uint32_t(offset) & mask;
  return std::int32_t(low & (sign - 1)) - std::int32_t(low & sign);
}

SampledLevels sampledLevels(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                            const SampleRequest& request, const HostSamplerProfile& profile) {
  SampledLevels r;
  if (!usable(view)) return r;
  const LodChoice lod = chooseLod(view, sampler, request, filterOf(sampler), profile);
  r.levels[0] = lod.levels[0];
  r.levels[1] = lod.levels[1];
  r.count = lod.mipWeight > 0 ? 2 : 1;
  return r;
}

D3D12_SAMPLER_DESC2 samplerDescription(D3D12_FILTER filter, D3D12_TEXTURE_ADDRESS_MODE mode) {
  // MinLOD stays 0 from this initialisation, so negative LODs are raised to 0, while MaxLOD below
  // is effectively unbounded.
  D3D12_SAMPLER_DESC2 s{};
  s.Filter = filter;
  s.AddressU = s.AddressV = s.AddressW = mode;
  s.MaxAnisotropy = 1;
  s.ComparisonFunc = D3D12_COMPARISON_FUNC_LESS;
  s.MaxLOD = std::numeric_limits<float>::max();
  return s;
}

bool withinFilterTolerance(float reference, float actual, float spread) {
  // NaN matches NaN and nothing else.
  if (std::isnan(reference) || std::isnan(actual)) return std::isnan(reference) == std::isnan(actual);
  const double slack =
      kFilterTolerance * std::fabs(double(spread)) + 1e-6 * std::max(1.0, std::fabs(double(reference)));
  return std::fabs(double(reference) - double(actual)) <= slack;
}

CubeFaceCoordinates selectCubeFace(float x, float y, float z) {
  const FacePoint p = projectOnFace({x, y, z});
  return {p.face, float(p.u), float(p.v)};
}

SampleResult sampleTexture(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                           const SampleRequest& request, const HostSamplerProfile& profile) {
  if (!usable(view)) return {};
  const Texture& texture = *view.texture;
  // Integer texels cannot be blended, so their filter is replaced by plain point sampling. A
  // compare value then selects comparison, whatever reduction the sampler's filter names.
  Filter filter = filterOf(sampler);
  if (texture.description().type != TexelType::float32)
    filter = {false, false, false, false, Reduction::standard};
  if (request.compareValue) filter.reduction = Reduction::comparison;
  const LodChoice lod = chooseLod(view, sampler, request, filter, profile);
  const bool linear = lod.magnify ? filter.magLinear : filter.minLinear;
  const SamplePlace place = placeOf(view, request);
  std::int32_t offsets[3];
  for (std::uint32_t i = 0; i < 3; ++i) offsets[i] = texelOffset(request.offsets[i], 4);
  Accumulator sum(texture, sampler, filter.reduction, request.compareValue, profile);
  const std::uint32_t levels = lod.mipWeight > 0 ? 2 : 1;
  for (std::uint32_t p = 0; p < lod.probes; ++p) {
    SamplePlace probe = place;
    // Probe centres are spaced evenly around the sample point. Four probes give t = -0.375,
    // -0.125, 0.125 and 0.375, in units of the major axis; multiplying by probes undoes the
    // division in probeStep. A single probe has t = 0 and stays in place.
    const double t = (double(p) + 0.5) / lod.probes - 0.5;
    for (std::uint32_t j = 0; j < 2; ++j) probe.coordinates[j] += t * lod.probes * lod.probeStep[j];
    for (std::uint32_t l = 0; l < levels; ++l) {
      // The weights over all probes and levels add up to 1: four probes with mipWeight 0.25 give
      // 0.1875 and 0.0625 per probe.
      const double w = (l == 0 ? 1 - lod.mipWeight : lod.mipWeight) / lod.probes;
      addLevel(sum, view, sampler, probe, lod.levels[l], linear, offsets, w);
    }
  }
  return sum.result();
}

SampleResult gatherTexture(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                           const SampleRequest& request, std::uint32_t channel,
                           const HostSamplerProfile& profile) {
  if (!usable(view) || channel > 3) return {};
  const Texture& texture = *view.texture;
  const SamplePlace place = placeOf(view, request);
  // Gathers read the most detailed level the view's clamp admits.
  const std::uint32_t level =
      std::uint32_t(std::clamp(std::floor(double(view.minLodClamp)), 0.0, double(view.mips() - 1)));
  std::int32_t offsets[3];
  for (std::uint32_t i = 0; i < 3; ++i) offsets[i] = texelOffset(request.offsets[i], 6);
  // The order of the result's components: lower left, lower right, upper right, upper left, with y
  // pointing down.
  const std::uint32_t corners[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  SampleResult result;
  for (std::uint32_t k = 0; k < 4; ++k) {
    // Each corner is a footprint of its own: one texel, weight 1.
    Accumulator one(texture, sampler, request.compareValue ? Reduction::comparison : Reduction::standard,
                    request.compareValue, profile);
    SamplePlace corner = place;
    const std::uint32_t mip = view.mostDetailedMip + level;
    const std::uint32_t sizes[2] = {texture.width(mip), texture.height(mip)};
    for (std::uint32_t j = 0; j < 2; ++j) {
      const double texelCoordinate =
          nonNormalized(sampler) ? place.coordinates[j] : place.coordinates[j] * sizes[j];
      // The centre of the corner's texel, in the place's own coordinates.
      const double centre = std::floor(texelCoordinate - 0.5) + corners[k][j] + 0.5;
      corner.coordinates[j] = nonNormalized(sampler) ? centre : centre / sizes[j];
    }
    addLevel(one, view, sampler, corner, level, false, offsets, 1);
    const SampleResult r = one.result();
    // A comparison has the same value in all channels, so `channel` does not matter there.
    result.value[k] = request.compareValue ? r.value[0] : r.value[channel];
    result.fullyMapped = result.fullyMapped && r.fullyMapped;
  }
  return result;
}

float calculateTextureLod(const TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                          const SampleRequest& request, bool clamped) {
  if (!usable(view)) return 0;
  const double unbiased = derivativeLod(footprintOf(view, request, false));
  if (!clamped) return float(unbiased);
  // The clamped form drops the request's bias but keeps the sampler's bias and the LOD clamps,
  // then fits the result to the view's mips. Neither form snaps to 1/256 or accounts for
  // anisotropy.
  SampleRequest noBias = request;
  noBias.bias = 0;
  const double lod = biasedLod(view, sampler, noBias, unbiased);
  return float(std::clamp(lod, 0.0, double(view.mips() - 1)));
}

SampleResult loadTexture(const TextureView& view, std::uint32_t mip, std::int64_t x, std::int64_t y,
                         std::int64_t zOrSlice, std::uint32_t sample) {
  SampleResult r;
  // Levels below the view's clamp read as if outside it.
  if (!usable(view) || mip >= view.mips() || double(mip) < std::floor(double(view.minLodClamp))) return r;
  const Texture& texture = *view.texture;
  const TextureKind kind = texture.description().kind;
  TexelAddress at;
  at.mip = view.mostDetailedMip + mip;
  at.x = x;
  at.sample = sample;
  at.slice = view.firstArraySlice;
  // The coordinate after the spatial ones is the array slice.
  const std::int64_t slice = kind == TextureKind::texture1DArray ? y : zOrSlice;
  // Cubes are loaded face by face, with the slice counting faces from the view's first. It is
  // checked against the view before being added, so a load cannot reach slices outside the view.
  if (texture.isArray() || texture.isCube()) {
    if (slice < 0 || slice >= view.slices()) return r;
    at.slice += std::uint32_t(slice);
  }
  // For a 1D array y was already used as the slice, and a plain 1D texture has no second
  // coordinate, so at.y keeps its default.
  if (kind != TextureKind::texture1D && kind != TextureKind::texture1DArray) at.y = y;
  if (kind == TextureKind::texture3D) at.z = zOrSlice;
  if (!texture.contains(at)) return r;
  r.value = texture.read(at);
  r.fullyMapped = texture.mapped(at);
  return r;
}

}  // namespace orq::oracle
