// The cube-face code the mip-metadata sections emit, compiled and run against
// the reference sampler: the face a direction selects and where on it the
// direction lands, the way back from a face position to a direction, and
// the derivatives of the face coordinates a cube sample filters with.
#include "driver/dxil/passes/mip-metadata-sampling.h"
#include "oracle/llvm-oracle.h"
#include "oracle/reference-sampler.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace mip = orq::ddi::mip;
namespace oracle = orq::oracle;
using orq::ddi::DxilOp;
using orq::ddi::numberOf;
using orq::ddi::ResourceKind;

constexpr std::uint32_t kParameters = 16;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The derivatives the stand-in DerivCoarseX and DerivCoarseY give a value:
// a test sets them for each coordinate it passes.
std::map<std::uint32_t, std::array<float, 2>> gDerivatives;

float unaryStandIn(std::int32_t op, float x) {
  if (op == std::int32_t(numberOf(DxilOp::FAbs))) return std::fabs(x);
  const bool alongX = op == std::int32_t(numberOf(DxilOp::DerivCoarseX));
  if (!alongX && op != std::int32_t(numberOf(DxilOp::DerivCoarseY))) return kNaN;
  auto it = gDerivatives.find(std::bit_cast<std::uint32_t>(x));
  return it == gDerivatives.end() ? kNaN : it->second[alongX ? 0 : 1];
}

// Emitted code run natively: the body reads float parameters %p0 to %p15
// and the i32 %face, and the results named are stored as 32-bit words.
class Kernel {
 public:
  using Function = void(const float*, std::int32_t, std::uint32_t*);

  // The site the code is emitted through, and the pass whose declarations
  // it adds to.
  std::string body;
  mip::SiteEmitter emit{"%k.", body};
  std::vector<orq::ddi::MipDescriptorRange> ranges;
  std::vector<std::uint64_t> direct;
  bool finalize = false;
  mip::Pass pass{"", ranges, direct, nullptr, 4, finalize};

  // Compiles the body with each result stored as i32 (floats by their bits).
  bool compile(const std::vector<std::pair<std::string, bool>>& results) {
    std::string text =
        "declare float @dx.op.unary.f32(i32, float)\n"
        "define void @kernel(float* %in, i32 %face, i32* %out) {\n";
    for (std::uint32_t i = 0; i < kParameters; ++i) {
      const std::string n = std::to_string(i);
      text += "  %in" + n + " = getelementptr float, float* %in, i32 " + n + "\n  %p" + n +
              " = load float, float* %in" + n + "\n";
    }
    text += body;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::string n = std::to_string(i);
      std::string word = results[i].first;
      if (results[i].second) {
        text += "  %bits" + n + " = bitcast float " + word + " to i32\n";
        word = "%bits" + n;
      }
      text += "  %at" + n + " = getelementptr i32, i32* %out, i32 " + n + "\n  store i32 " + word +
              ", i32* %at" + n + "\n";
    }
    text += "  ret void\n}\n";
    if (!jit.status().empty()) return false;
    EXPECT_EQ(jit.define("dx.op.unary.f32", reinterpret_cast<void*>(&unaryStandIn)), "");
    EXPECT_EQ(jit.add(text), "") << text;
    function = jit.function<Function>("kernel");
    EXPECT_NE(function, nullptr) << jit.lastError();
    count = results.size();
    return function != nullptr;
  }

  std::vector<std::uint32_t> run(const std::array<float, kParameters>& p, std::int32_t face = 0) {
    std::vector<std::uint32_t> out(count);
    function(p.data(), face, out.data());
    return out;
  }

 private:
  oracle::JitHarness jit;
  Function* function = nullptr;
  std::size_t count = 0;
};

float asFloat(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

// Face coordinates that one rounding of the float quotient and sum may set
// apart from the reference's wider arithmetic: a step of 2^-24, the unit in
// the last place at 0.5, however near 0 the coordinate is.
bool withinRounding(float a, float b) {
  return std::fabs(double(a) - double(b)) <= 0x1p-24;
}

const std::array<std::string, 3> kDirection = {"%p0", "%p1", "%p2"};

// Every face centre both ways round, every edge and corner, ties between
// major axes, zero and negative zero, a NaN and directions off the unit
// cube: the face is the reference's, and so are u and v exactly.
TEST(MipMetadataCube, FaceSelectionFollowsTheReference) {
  Kernel k;
  mip::CubeFaceProjection p = mip::selectCubeFace(k.pass, k.emit, kDirection, {});
  ASSERT_TRUE(k.compile({{p.face, false}, {p.u, true}, {p.v, true}, {p.ma, true}}));
  EXPECT_TRUE(k.pass.declarationSet.count("declare float @dx.op.unary.f32(i32, float)"));
  std::vector<std::array<float, 3>> directions = {{0, 0, 0},
                                                  {0, 0, -0.0f},
                                                  {kNaN, 0, 0},
                                                  {2, 0, 0},
                                                  {2, -1, 1},
                                                  {0.5f, 0.5f, 0.25f},
                                                  {0.5f, -0.5f, 0.25f},
                                                  {1, 0.25f, -1},
                                                  {3, 3, -3},
                                                  {1e-30f, -1e-30f, 1e-30f},
                                                  {1e30f, 2e30f, -5e29f}};
  // The 26 directions of {-1, 0, 1}^3 but zero: face centres, edges, corners.
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      for (int z = -1; z <= 1; ++z)
        if (x || y || z) directions.push_back({float(x), float(y), float(z)});
  // Points on every face's edges and off its centre.
  for (float a : {-1.0f, -0.5f, 0.0f, 0.75f, 1.0f})
    for (float b : {-1.0f, 0.25f, 1.0f}) {
      directions.push_back({1, a, b});
      directions.push_back({a, -1, b});
      directions.push_back({a, b, 1});
    }
  for (const auto& d : directions) {
    const oracle::CubeFaceCoordinates want = oracle::selectCubeFace(d[0], d[1], d[2]);
    const std::vector<std::uint32_t> got = k.run({d[0], d[1], d[2]});
    SCOPED_TRACE(testing::Message() << "direction " << d[0] << ", " << d[1] << ", " << d[2]);
    EXPECT_EQ(got[0], want.face);
    EXPECT_EQ(got[1], std::bit_cast<std::uint32_t>(want.u));
    EXPECT_EQ(got[2], std::bit_cast<std::uint32_t>(want.v));
  }
  // The divisor is the face's major component, or 1 where that is not
  // positive.
  EXPECT_EQ(asFloat(k.run({2, -1, 1})[3]), 2.0f);
  EXPECT_EQ(asFloat(k.run({0, 0, 0})[3]), 1.0f);
  EXPECT_EQ(asFloat(k.run({kNaN, 0, 0})[3]), 1.0f);

  // Random directions: the face exactly, u and v within a rounding step.
  const std::uint32_t seed = std::random_device{}();
  std::printf("cube-face directions: seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> component(-4, 4);
  for (int i = 0; i < 20000; ++i) {
    const std::array<float, 3> d = {component(random), component(random), component(random)};
    const oracle::CubeFaceCoordinates want = oracle::selectCubeFace(d[0], d[1], d[2]);
    const std::vector<std::uint32_t> got = k.run({d[0], d[1], d[2]});
    ASSERT_EQ(got[0], want.face) << "seed " << seed << " case " << i;
    ASSERT_TRUE(withinRounding(asFloat(got[1]), want.u)) << "seed " << seed << " case " << i;
    ASSERT_TRUE(withinRounding(asFloat(got[2]), want.v)) << "seed " << seed << " case " << i;
  }
}

// A given face projects whatever the direction's largest component, and the
// direction built from a face position comes back to that position with a
// major component of exactly one; face numbers past 5 take -Z's axes with
// z's sign turned.
TEST(MipMetadataCube, FacePositionsRoundTripThroughTheirDirections) {
  Kernel k;
  const std::array<std::string, 3> triple = mip::selectCubeFaceTriple(k.emit, "%face", "%p3", "%p4");
  mip::CubeFaceProjection back = mip::selectCubeFace(k.pass, k.emit, triple, "%face");
  mip::CubeFaceProjection given = mip::selectCubeFace(k.pass, k.emit, kDirection, "%face");
  ASSERT_TRUE(k.compile({{triple[0], true},
                         {triple[1], true},
                         {triple[2], true},
                         {back.u, true},
                         {back.v, true},
                         {back.ma, true},
                         {given.u, true},
                         {given.v, true},
                         {given.ma, true},
                         {back.face, false}}));
  EXPECT_EQ(back.face, "%face");
  for (std::int32_t face = 0; face < 6; ++face)
    for (float s : {-1.0f, -0.5f, 0.0f, 0.25f, 1.0f})
      for (float t : {-1.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "face " << face << " at " << s << ", " << t);
        const std::vector<std::uint32_t> got = k.run({0, 0, 0, s, t}, face);
        const std::array<float, 3> d = {asFloat(got[0]), asFloat(got[1]), asFloat(got[2])};
        // The reference selects the face itself: away from the edges the
        // direction must point at the face it was built on.
        const oracle::CubeFaceCoordinates want = oracle::selectCubeFace(d[0], d[1], d[2]);
        if (std::fabs(s) < 1 && std::fabs(t) < 1) {
          EXPECT_EQ(want.face, std::uint32_t(face));
        }
        EXPECT_EQ(asFloat(got[3]), s * 0.5f + 0.5f);
        EXPECT_EQ(asFloat(got[4]), t * 0.5f + 0.5f);
        EXPECT_EQ(asFloat(got[5]), 1.0f);
      }
  // Face 3 at (0.5, -0.5) is the direction (0.5, -1, 0.5).
  std::vector<std::uint32_t> got = k.run({0, 0, 0, 0.5f, -0.5f}, 3);
  EXPECT_EQ(asFloat(got[0]), 0.5f);
  EXPECT_EQ(asFloat(got[1]), -1.0f);
  EXPECT_EQ(asFloat(got[2]), 0.5f);
  // (-1, 0, 0) onto +X: behind the face, so it divides by 1.
  got = k.run({-1, 0, 0}, 0);
  EXPECT_EQ(asFloat(got[6]), 0.5f);
  EXPECT_EQ(asFloat(got[8]), 1.0f);
  // Face 6: (s, -t, -1) from a position, (x, -y, -z) as the face's axes.
  got = k.run({0.25f, 0.5f, -2.0f, 0.5f, 0.25f}, 6);
  EXPECT_EQ(asFloat(got[0]), 0.5f);
  EXPECT_EQ(asFloat(got[1]), -0.25f);
  EXPECT_EQ(asFloat(got[2]), -1.0f);
  EXPECT_EQ(asFloat(got[6]), 0.25f / 2 * 0.5f + 0.5f);
  EXPECT_EQ(asFloat(got[7]), -0.5f / 2 * 0.5f + 0.5f);
  EXPECT_EQ(asFloat(got[8]), 2.0f);
}

// The call operands of an operation, each "float %pN" from operand 3 on.
std::vector<std::string> callOperands(DxilOp op) {
  const std::size_t count = op == DxilOp::SampleCmpGrad ? 18 : op == DxilOp::CalculateLOD ? 7 : 13;
  std::vector<std::string> args(count, "float undef");
  args[0] = "i32 " + std::to_string(numberOf(op));
  args[1] = args[2] = "%dx.types.Handle %h";
  for (std::size_t i = 3; i < count; ++i) args[i] = "float %p" + std::to_string(i - 3);
  if (op == DxilOp::CalculateLOD) args[6] = "i1 true";
  return args;
}

// Operands as the pass holds them: views of the texts, which outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The face coordinates' derivatives along a direction's gradient, from the
// reference's face coordinates at either side of the direction.
std::array<float, 2> referenceFaceDerivative(const std::array<float, 3>& d, const std::array<float, 3>& g) {
  constexpr double kStep = 1.0 / 64;
  auto at = [&](double h) {
    return oracle::selectCubeFace(float(d[0] + h * g[0]), float(d[1] + h * g[1]), float(d[2] + h * g[2]));
  };
  const oracle::CubeFaceCoordinates ahead = at(kStep), behind = at(-kStep);
  return {float((ahead.u - behind.u) / (2 * kStep)), float((ahead.v - behind.v) / (2 * kStep))};
}

// A cube sample's coordinates are its face coordinates, and their screen
// derivatives are those of the face coordinates as the direction moves by
// its gradients: the operands of SampleCmpGrad, the coarse derivatives of
// the direction otherwise. Directions keep clear of the edges so that the
// reference's steps stay on one face.
TEST(MipMetadataCube, CubeDerivativesAreThoseOfTheFaceCoordinates) {
  for (DxilOp op : {DxilOp::SampleCmpGrad, DxilOp::SampleCmpBias, DxilOp::CalculateLOD}) {
    SCOPED_TRACE(testing::Message() << "operation " << numberOf(op));
    Kernel k;
    std::array<std::string, 2> coordinates, ddx, ddy;
    mip::CubeFaceProjection projection;
    ASSERT_TRUE(mip::projectCubeFace(k.pass, k.emit, views(callOperands(op)), op,
                                     numberOf(ResourceKind::textureCube), coordinates, ddx, ddy, projection));
    ASSERT_TRUE(k.compile({{projection.face, false},
                           {coordinates[0], true},
                           {coordinates[1], true},
                           {ddx[0], true},
                           {ddx[1], true},
                           {ddy[0], true},
                           {ddy[1], true}}));
    const std::uint32_t seed = std::random_device{}();
    std::printf("cube-face derivatives: seed %u\n", seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> minor(-0.8f, 0.8f), major(1, 3), gradient(-0.05f, 0.05f);
    std::uniform_int_distribution<std::uint32_t> faces(0, 5);
    for (int i = 0; i < 2000; ++i) {
      // A direction of major component at least 1 whose others are at most
      // 0.8, on a face the case draws.
      std::array<float, 3> d = {minor(random), minor(random), minor(random)};
      const std::uint32_t face = faces(random);
      d[face / 2] = (face & 1 ? -1.0f : 1.0f) * major(random);
      std::array<float, 3> gx, gy;
      for (std::uint32_t c = 0; c < 3; ++c) gx[c] = gradient(random), gy[c] = gradient(random);
      std::array<float, kParameters> p{d[0], d[1], d[2]};
      // SampleCmpGrad's gradients are operands 11 to 16, %p8 to %p13.
      for (std::uint32_t c = 0; c < 3; ++c) p[8 + c] = gx[c], p[11 + c] = gy[c];
      gDerivatives.clear();
      for (std::uint32_t c = 0; c < 3; ++c) gDerivatives[std::bit_cast<std::uint32_t>(d[c])] = {gx[c], gy[c]};
      if (gDerivatives.size() != 3) continue;  // two equal components: no telling them apart
      const std::vector<std::uint32_t> got = k.run(p);
      const oracle::CubeFaceCoordinates where = oracle::selectCubeFace(d[0], d[1], d[2]);
      ASSERT_EQ(got[0], face) << "seed " << seed << " case " << i;
      ASSERT_EQ(got[0], where.face) << "seed " << seed << " case " << i;
      ASSERT_TRUE(withinRounding(asFloat(got[1]), where.u)) << "seed " << seed << " case " << i;
      ASSERT_TRUE(withinRounding(asFloat(got[2]), where.v)) << "seed " << seed << " case " << i;
      const std::array<float, 2> wantX = referenceFaceDerivative(d, gx),
                                 wantY = referenceFaceDerivative(d, gy);
      // The reference's central differences are good to well under 1e-5 of
      // a face per unit of gradient here; a wrong axis or sign is off by
      // the whole derivative.
      for (std::uint32_t j = 0; j < 2; ++j) {
        EXPECT_NEAR(asFloat(got[3 + j]), wantX[j], 2e-5) << "seed " << seed << " case " << i << " ddx " << j;
        EXPECT_NEAR(asFloat(got[5 + j]), wantY[j], 2e-5) << "seed " << seed << " case " << i << " ddy " << j;
      }
    }
  }
}

// Planar kinds take their coordinates as they stand: derivatives are the
// gradient operands of SampleCmpGrad, else coarse derivatives, and a 1D
// texture's second coordinate is the middle of its one row, which does not
// move. Calls and kinds the sampling code does not filter are refused with nothing
// emitted.
TEST(MipMetadataCube, PlanarDerivativesAndRefusals) {
  struct Case {
    DxilOp op;
    ResourceKind kind;
    std::array<const char*, 6> expected;  // coordinates, ddx, ddy; "" for a derivative call
  };
  const Case kCases[] = {
      {DxilOp::SampleCmpGrad, ResourceKind::texture2D, {"%p0", "%p1", "%p8", "%p9", "%p11", "%p12"}},
      {DxilOp::SampleCmpGrad, ResourceKind::texture2DArray, {"%p0", "%p1", "%p8", "%p9", "%p11", "%p12"}},
      {DxilOp::SampleCmpGrad,
       ResourceKind::texture1DArray,
       {"%p0", "5.000000e-01", "%p8", "0.000000e+00", "%p11", "0.000000e+00"}},
      {DxilOp::SampleCmpBias,
       ResourceKind::texture1D,
       {"%p0", "5.000000e-01", "", "0.000000e+00", "", "0.000000e+00"}},
      {DxilOp::SampleCmpBias, ResourceKind::texture2D, {"%p0", "%p1", "", "", "", ""}},
      {DxilOp::CalculateLOD, ResourceKind::texture3D, {"%p0", "%p1", "", "", "", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "operation " << numberOf(c.op) << " kind " << numberOf(c.kind));
    Kernel k;
    std::array<std::string, 2> coordinates, ddx, ddy;
    mip::CubeFaceProjection projection;
    ASSERT_TRUE(mip::projectCubeFace(k.pass, k.emit, views(callOperands(c.op)), c.op, numberOf(c.kind),
                                     coordinates, ddx, ddy, projection));
    EXPECT_TRUE(projection.face.empty());
    const std::array<std::string, 6> got = {coordinates[0], coordinates[1], ddx[0], ddx[1], ddy[0], ddy[1]};
    const std::uint32_t axes[6] = {0, 1, 0, 1, 0, 1};
    std::uint32_t calls = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      if (*c.expected[i]) {
        EXPECT_EQ(got[i], c.expected[i]) << i;
        continue;
      }
      // A coarse derivative of the coordinate, along x for ddx, y for ddy.
      const DxilOp along = i < 4 ? DxilOp::DerivCoarseX : DxilOp::DerivCoarseY;
      const std::string call = "call float @dx.op.unary.f32(i32 " + std::to_string(numberOf(along)) +
                               ", float " + got[axes[i]] + ")";
      EXPECT_NE(k.body.find(got[i] + " = " + call), std::string::npos) << got[i] << " in\n" << k.body;
      ++calls;
    }
    std::size_t lines = 0;
    for (char ch : k.body) lines += ch == '\n';
    EXPECT_EQ(lines, calls) << k.body;
    EXPECT_TRUE(k.pass.declarationSet.count("declare float @dx.op.unary.f32(i32, float)"));
  }

  struct Refusal {
    DxilOp op;
    ResourceKind kind;
    int operandsAdded;
  };
  const Refusal kRefusals[] = {
      {DxilOp::SampleCmpGrad, ResourceKind::textureCubeArray, 0},
      {DxilOp::SampleCmpBias, ResourceKind::texture3D, 0},
      {DxilOp::SampleCmpGrad, ResourceKind::texture2DMS, 0},
      {DxilOp::CalculateLOD, ResourceKind::texture2DMSArray, 0},
      {DxilOp::SampleCmpBias, ResourceKind::typedBuffer, 0},
      {DxilOp::SampleCmpBias, ResourceKind::texture2D, -1},
      {DxilOp::SampleCmpGrad, ResourceKind::texture2D, -1},
      {DxilOp::CalculateLOD, ResourceKind::texture2D, 1},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(testing::Message() << "operation " << numberOf(r.op) << " kind " << numberOf(r.kind)
                                    << " operands " << r.operandsAdded);
    Kernel k;
    std::vector<std::string> args = callOperands(r.op);
    args.resize(args.size() + r.operandsAdded, "float undef");
    std::array<std::string, 2> coordinates{"c"}, ddx{"x"}, ddy{"y"};
    mip::CubeFaceProjection projection;
    EXPECT_FALSE(mip::projectCubeFace(k.pass, k.emit, views(args), r.op, numberOf(r.kind), coordinates, ddx,
                                      ddy, projection));
    EXPECT_EQ(k.body, "");
    EXPECT_EQ(coordinates[0] + ddx[0] + ddy[0], "cxy");
    EXPECT_TRUE(k.pass.declarationSet.empty());
  }
  // A cube array takes SampleCmpBias.
  Kernel k;
  std::array<std::string, 2> coordinates, ddx, ddy;
  mip::CubeFaceProjection projection;
  EXPECT_TRUE(mip::projectCubeFace(k.pass, k.emit, views(callOperands(DxilOp::SampleCmpBias)),
                                   DxilOp::SampleCmpBias, numberOf(ResourceKind::textureCubeArray),
                                   coordinates, ddx, ddy, projection));
  EXPECT_FALSE(projection.face.empty());
}

}  // namespace
