// The generated emulation stages executed: the driver writes a stage, the
// stand-in compiler checks it and hands over the very text it checked, and
// the CPU Vulkan driver runs it behind a vertex stage fed from a buffer.
// What the stage emits (captured with transform feedback) is held to C++
// references of the formulas: dropped and kept primitives, distances,
// markers, and the covering primitive's polygon rows, planes and corners.
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-geometry-stream-internal.h"
#include "driver/shader/shader-replay-vertex.h"
#include "driver/shader/shader-stream-capture.h"
#include "oracle/vulkan-test.h"
#include "tests/shader/geometry-stream-support.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Float4 = std::array<float, 4>;
using oracle::Capture;
using oracle::VulkanStage;

/// The upstream stage's register space for its vertex values.
constexpr std::int64_t kVertexSpace = 9;
constexpr std::uint32_t kFixedPoint = 256;  // 1/256 pixel

/// An upstream vertex stage whose outputs are `members`, read from a buffer.
struct Upstream {
  std::string text;
  std::uint32_t members = 0;
};

Upstream upstreamStage(const std::vector<std::string>& members) {
  return {oracle::bufferFedVertexStage(members, kVertexSpace), std::uint32_t(members.size())};
}

std::vector<std::uint8_t> bytesOf(const std::vector<Float4>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(Float4));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

struct Vertex {
  double x, y, z, w;
};

/// Triangles for a stage: why, and the three clip-space vertices.
struct TriangleCase {
  const char* why;
  std::array<Vertex, 3> vertices;
};

/// A vertex's values for an upstream stage of a position and TEXCOORD1: the
/// position, and its x, y and w, which perspective-correct weights carry to
/// a point that projects onto where they were taken.
void appendPositionAndXyw(std::vector<Float4>& values, const Vertex& v) {
  values.push_back({float(v.x), float(v.y), float(v.z), float(v.w)});
  values.push_back({float(v.x), float(v.y), float(v.w), 0});
}

/// The driver's viewport constants: one viewport of `width` x `height` at
/// the origin, depth 0 to 1, its positions unscaled.
std::vector<std::uint8_t> viewportConstants(float width, float height) {
  std::vector<std::uint8_t> constants(512, 0);
  const float rect[4] = {width, height, 0, 0}, depth[4] = {0, 1, 1, 1};
  std::memcpy(constants.data(), rect, 16);
  std::memcpy(constants.data() + 256, depth, 16);
  return constants;
}

class GeneratedStagesVulkanTest : public test::CompilerFixture {
 protected:
  oracle::VulkanRunner* vk = nullptr;
  void SetUp() override {
    test::CompilerFixture::SetUp();
    vk = oracle::vulkanForTest();
  }

  /// The container of the upstream stage, as the driver reads it.
  Bytes container(const Upstream& u) { return test::compileStage(u.text, L"vs_6_0"); }

  /// Generates the geometry stage of `request` and returns the text the
  /// stand-in checked for it; empty, with the test failed, otherwise.
  /// The same text twice is compiled once in a process: the first check is
  /// kept.
  std::string generated(const GeometryStreamRequest& request) {
    static std::map<std::string, std::string> checked;
    const std::string written = test::textOf(request);
    if (auto it = checked.find(written); it != checked.end()) return it->second;
    orqDxcReset();
    Bytes out;
    EXPECT_TRUE(geometryStreamVariant(request, out)) << written;
    std::string text = lastChecked("gs_");
    if (!text.empty()) checked[written] = text;
    return text;
  }

  /// The last text of `profile` ("vs_", "gs_") the stand-in checked since
  /// the last reset; empty, with the test failed, when there is none.
  static std::string lastChecked(std::string_view profile) {
    const auto sources = test::compiledSources();
    for (auto it = sources.rbegin(); it != sources.rend(); ++it)
      if (it->arguments.find("-T " + std::string(profile)) != std::string::npos) return it->text;
    ADD_FAILURE() << "no " << profile << " stage was compiled here (a text another test compiled?)";
    return {};
  }

  static bool compiled(const std::string& text, VulkanStage stage, oracle::SpirvProgram& program) {
    std::string log;
    if (oracle::compileHlslToSpirv(text, stage, program, log)) return true;
    ADD_FAILURE() << log << text;
    return false;
  }

  /// Runs `geometry` (none when empty) behind `upstream` over `vertices`
  /// (one float4 per member per vertex) and captures what it emits.
  bool run(const Upstream& upstream, const std::string& geometry, std::uint32_t topology,
           const std::vector<Float4>& values, std::vector<oracle::VulkanBuffer> buffers, Capture& capture) {
    oracle::SpirvProgram vs, gs;
    if (!compiled(upstream.text, VulkanStage::Vertex, vs) ||
        (!geometry.empty() && !compiled(geometry, VulkanStage::Geometry, gs)))
      return false;
    buffers.push_back({kVertexSpace, 0, bytesOf(values)});
    oracle::DrawRequest draw;
    draw.vertex = &vs;
    draw.geometry = geometry.empty() ? nullptr : &gs;
    draw.topology = topology;
    draw.vertexCount = std::uint32_t(values.size() / upstream.members);
    draw.capture = true;
    draw.captureVertices = 64 * draw.vertexCount;
    std::string why;
    if (!vk->draw(draw, buffers, &capture, why)) {
      ADD_FAILURE() << why << "\n" << geometry;
      return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// The stream generator's pass-through work: culling, clip distances and the
// validity marker, over triangles each case drops or keeps.

TEST_F(GeneratedStagesVulkanTest, CullingClipDistancesAndTheMarker) {
  if (!vk) return;
  struct Case {
    const char* why;
    std::uint32_t clipComponents;  // 0: no distances, a validity marker instead
    std::vector<float> cull;       // per vertex of two triangles
    std::vector<bool> kept;        // per triangle
    bool routing = false;          // layer and viewport as routing values
  } const cases[] = {
      {"all three behind the cull plane", 1, {-1, -2, -0.5f, -1, 0, -1}, {false, true}},
      {"three clip components", 3, {1, 1, 1, -1, -1, 1}, {true, true}},
      {"five clip components, a NaN cull distance", 5, {NAN, NAN, NAN, 1, 2, 3}, {false, true}},
      {"the validity marker", 0, {0, 0, 0, 0, 0, 0}, {true, true}},
      {"view routing from the first vertex", 2, {1, 1, 1, 1, 1, 1}, {true, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> members{"float4 p : SV_Position", "float cull : ORQ_CULL0"};
    if (c.clipComponents)
      members.push_back("float" + std::to_string(std::min(c.clipComponents, 4u)) + " clip : ORQ_CLIP0");
    if (c.clipComponents > 4)
      members.push_back("float" + std::to_string(c.clipComponents - 4) + " more : ORQ_CLIP1");
    if (c.routing) {
      members.push_back("uint layer : ORQ_CULL_ROUTING_LAYER");
      members.push_back("uint viewport : ORQ_CULL_ROUTING_VIEWPORT");
    }
    const Upstream upstream = upstreamStage(members);
    const Bytes vertex = container(upstream);
    const std::vector<std::uint32_t> order = test::outputOrder(vertex);
    ShaderOutputWire marker{};
    GeometryStreamRequest r{.upstream = &vertex, .primitiveKind = 3, .upstreamOutputOrder = &order};
    if (c.clipComponents) {
      r.cullDistanceName = "ORQ_CULL";
      r.clipDistanceName = "ORQ_CLIP";
    } else {
      r.validityOutput = &marker;
    }
    const std::string text = generated(r);
    if (text.empty()) continue;

    std::vector<Float4> values;
    for (std::uint32_t v = 0; v < 6; ++v) {
      values.push_back({float(v), float(v) * 0.5f, 0.25f, 1.0f});
      values.push_back({c.cull[v], 0, 0, 0});
      if (c.clipComponents)
        values.push_back({float(v) + 0.5f, float(v) + 1.5f, float(v) + 2.5f, float(v) + 3.5f});
      if (c.clipComponents > 4) values.push_back({-float(v), -2.0f * v, -3.0f * v, -4.0f * v});
      if (c.routing) {
        values.push_back({std::bit_cast<float>(v + 1), 0, 0, 0});
        values.push_back({std::bit_cast<float>(v % 3 + 4), 0, 0, 0});
      }
    }
    Capture capture;
    if (!run(upstream, text, 3, values, {}, capture)) continue;

    std::vector<std::uint32_t> expected;
    for (std::uint32_t t = 0; t < 2; ++t)
      if (c.kept[t])
        for (std::uint32_t v = 3 * t; v < 3 * t + 3; ++v) expected.push_back(v);
    ASSERT_EQ(capture.vertices(0), expected.size()) << text;
    const auto clip = std::find_if(capture.outputs.begin(), capture.outputs.end(),
                                   [](const auto& o) { return o.semantic.rfind("SV_CLIPDISTANCE", 0) == 0; });
    ASSERT_EQ(clip != capture.outputs.end(), c.clipComponents != 0) << text;
    if (c.clipComponents) {
      EXPECT_EQ(clip->bytes, 4 * c.clipComponents);
    }
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
      const std::uint32_t v = expected[i];
      EXPECT_EQ(capture.real("SV_POSITION", i, 0), float(v));
      if (!c.clipComponents) {
        EXPECT_EQ(capture.word("ORQ_SO_VALID0", i), 1u);
      }
      if (c.routing) {  // the first vertex's values, for the whole primitive
        EXPECT_EQ(capture.word("SV_RENDERTARGETARRAYINDEX", i), v / 3 * 3 + 1);
        EXPECT_EQ(capture.word("SV_VIEWPORTARRAYINDEX", i), 4u);
      }
      for (std::uint32_t k = 0; k < c.clipComponents; ++k) {
        const float want = k < 4 ? float(v) + 0.5f + float(k) : -float(k - 3) * float(v);
        EXPECT_EQ(capture.real(clip->semantic, i, k), want) << "vertex " << v << " component " << k;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The covering primitive of forced coverage: the clipped polygon in 1/256
// pixel, the depth plane and the box corners in winding order, for small,
// large (the cross products of a primitive over 181 pixels pass 2^31),
// clipped and degenerate triangles.

/// The reference: the polygon clipped to the four side planes, projected
/// and snapped as the stage does it.
std::vector<std::array<std::int64_t, 2>> referencePolygon(const std::vector<Vertex>& vertices, double width,
                                                          double height,
                                                          const std::vector<std::vector<double>>& user = {}) {
  // A vertex with its user distances, interpolated alike.
  struct Point {
    Vertex v;
    std::vector<double> user;
  };
  std::vector<Point> polygon;
  for (std::size_t i = 0; i < vertices.size(); ++i)
    polygon.push_back({vertices[i], user.empty() ? std::vector<double>{} : user[i]});
  const std::size_t planes = 4 + (user.empty() ? 0 : user[0].size());
  for (std::size_t plane = 0; plane < planes; ++plane) {
    const auto distance = [&](const Point& p) {
      switch (plane) {
        case 0:
          return p.v.w + p.v.x;
        case 1:
          return p.v.w - p.v.x;
        case 2:
          return p.v.w + p.v.y;
        case 3:
          return p.v.w - p.v.y;
        default:
          return p.user[plane - 4];
      }
    };
    std::vector<Point> out;
    Point a = polygon.back();
    for (const Point& b : polygon) {
      const double da = distance(a), db = distance(b);
      if ((da < 0 && db > 0) || (da > 0 && db < 0)) {
        const double t = da / (da - db);
        Point crossing{{a.v.x + (b.v.x - a.v.x) * t, a.v.y + (b.v.y - a.v.y) * t, a.v.z + (b.v.z - a.v.z) * t,
                        a.v.w + (b.v.w - a.v.w) * t},
                       a.user};
        for (std::size_t k = 0; k < a.user.size(); ++k) crossing.user[k] += (b.user[k] - a.user[k]) * t;
        out.push_back(crossing);
      }
      if (db >= 0) out.push_back(b);
      a = b;
    }
    polygon = out;
    if (polygon.size() < 3) return {};
  }
  std::vector<std::array<std::int64_t, 2>> screen;
  for (const Point& p : polygon)
    screen.push_back({std::llround((width / 2 + p.v.x / p.v.w * width / 2) * kFixedPoint),
                      std::llround((height / 2 - p.v.y / p.v.w * height / 2) * kFixedPoint)});
  return screen;
}

/// The polygon rows a covering stage wrote for its first corner: the
/// snapped vertices, then the count.
std::vector<std::int32_t> polygonRows(const Capture& capture, std::uint32_t rows, std::uint32_t lastWidth) {
  std::vector<std::int32_t> out;
  for (std::uint32_t j = 0; j < rows; ++j)
    for (std::uint32_t k = 0; k < (j + 1 < rows ? 4u : lastWidth); ++k)
      out.push_back(std::int32_t(capture.word("ORQ_CLIP_POLYGON" + std::to_string(j), 0, k)));
  return out;
}

TEST_F(GeneratedStagesVulkanTest, CoveringTrianglePolygonPlanesAndCorners) {
  if (!vk) return;
  constexpr double kWidth = 1024, kHeight = 768;
  const Upstream upstream = upstreamStage({"float4 p : SV_Position", "float3 t : TEXCOORD1"});
  const Bytes vertex = container(upstream);
  const std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 1, 2}};
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .interpolations = &modes,
                                .clipPolygonName = "ORQ_CLIP_POLYGON"};
  const std::string text = generated(r);
  ASSERT_FALSE(text.empty());

  const TriangleCase cases[] = {
      {"small, counter-clockwise on screen",
       {{{-0.1, -0.1, 0.5, 1}, {0.1, -0.1, 0.5, 1}, {0, 0.1, 0.25, 1}}}},
      {"small, clockwise on screen", {{{-0.1, -0.1, 0.5, 1}, {0, 0.1, 0.25, 1}, {0.1, -0.1, 0.5, 1}}}},
      // Twice its area in 1/256 pixel squared passes 2^31: a 32-bit sum
      // of the cross products turns its winding round.
      {"200 by 200 pixels", {{{-0.2, -0.2, 0.5, 1}, {0.190625, -0.2, 0.5, 1}, {-0.2, 0.3208, 0.75, 1}}}},
      {"600 pixels wide, perspective", {{{-0.6, -0.7, 0.2, 1}, {1.2, -0.8, 1.0, 2}, {0.1, 0.9, 0.6, 1.5}}}},
      {"900 pixels wide, clockwise", {{{-0.9, 0.9, 0.1, 1}, {0.9, 0.8, 0.9, 1}, {0.85, -0.95, 0.5, 1}}}},
      {"clipped by three side planes", {{{-3, -0.5, 0.5, 1}, {3, -0.5, 0.5, 1}, {0, 4, 0.5, 1}}}},
      {"degenerate: on one line", {{{-0.5, -0.5, 0.5, 1}, {0, 0, 0.5, 1}, {0.5, 0.5, 0.5, 1}}}},
      {"outside the view", {{{2, 2, 0.5, 1}, {3, 2, 0.5, 1}, {2, 3, 0.5, 1}}}},
  };
  const std::vector<std::uint8_t> viewport = viewportConstants(float(kWidth), float(kHeight));

  for (const TriangleCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Float4> values;
    for (const Vertex& v : c.vertices) appendPositionAndXyw(values, v);
    Capture capture;
    if (!run(upstream, text, 3, values, {{oracle::glslangSet(-12), 0, viewport}}, capture)) continue;

    const auto polygon = referencePolygon({c.vertices.begin(), c.vertices.end()}, kWidth, kHeight);
    std::int64_t area = 0;
    for (std::size_t e = 0; e < polygon.size(); ++e) {
      const auto& a = polygon[e];
      const auto& b = polygon[(e + 1) % polygon.size()];
      area += a[0] * b[1] - a[1] * b[0];
    }
    if (polygon.empty() || area == 0) {
      EXPECT_EQ(capture.vertices(0), 0u) << text;
      continue;
    }
    // The four corners are one strip, captured as two triangles: corner 3
    // is the second triangle's middle vertex.
    ASSERT_EQ(capture.vertices(0), 6u);
    const auto record = [](std::uint32_t corner) { return corner < 3 ? corner : 4u; };

    // The rows: the snapped polygon, then its vertex count.
    const std::vector<std::int32_t> rows = polygonRows(capture, 5, 3);
    ASSERT_EQ(std::uint32_t(rows[18]), polygon.size());
    for (std::size_t i = 0; i < polygon.size(); ++i)
      for (int axis = 0; axis < 2; ++axis)
        EXPECT_NEAR(rows[2 * i + axis], polygon[i][axis], 1) << "vertex " << i << " axis " << axis;

    // The box around the polygon with a pixel of margin, its corners in
    // the order that keeps the winding of the polygon.
    std::int64_t lower[2] = {polygon[0][0], polygon[0][1]}, upper[2] = {lower[0], lower[1]};
    for (const auto& p : polygon)
      for (int axis = 0; axis < 2; ++axis) {
        lower[axis] = std::min(lower[axis], p[axis]);
        upper[axis] = std::max(upper[axis], p[axis]);
      }
    const double low[2] = {std::floor(lower[0] / 256.0) - 1, std::floor(lower[1] / 256.0) - 1};
    const double high[2] = {std::floor((upper[0] + 255) / 256.0) + 1,
                            std::floor((upper[1] + 255) / 256.0) + 1};
    for (std::uint32_t corner = 0; corner < 4; ++corner) {
      const std::uint32_t ordered = area > 0 ? corner : corner ^ 1;
      const double px = (ordered & 1) ? high[0] : low[0], py = (ordered & 2) ? high[1] : low[1];
      EXPECT_NEAR(capture.real("SV_POSITION", record(corner), 0), (px - kWidth / 2) * 2 / kWidth, 1e-5)
          << corner;
      EXPECT_NEAR(capture.real("SV_POSITION", record(corner), 1), (py - kHeight / 2) * 2 / -kHeight, 1e-5)
          << corner;
      // The corner's homogeneous weights interpolate the clip position
      // perspective-correctly: it projects back onto the corner.
      const float tx = capture.real("TEXCOORD1", record(corner), 0),
                  ty = capture.real("TEXCOORD1", record(corner), 1),
                  tw = capture.real("TEXCOORD1", record(corner), 2);
      EXPECT_NEAR(kWidth / 2 + tx / tw * kWidth / 2, px, 1e-2 * std::max(1.0, std::abs(px))) << corner;
      EXPECT_NEAR(kHeight / 2 - ty / tw * kHeight / 2, py, 1e-2 * std::max(1.0, std::abs(py))) << corner;
    }

    // The depth plane, from the snapped vertex 0, gives each unclipped
    // vertex's depth.
    const float plane[3] = {capture.real("ORQ_CLIP_POLYGON_ZW0", 0, 0),
                            capture.real("ORQ_CLIP_POLYGON_ZW0", 0, 1),
                            capture.real("ORQ_CLIP_POLYGON_ZW0", 0, 2)};
    if (polygon.size() == 3) {
      for (std::size_t i = 0; i < 3; ++i) {
        const double dx = double(rows[2 * i] - rows[0]) / 256, dy = double(rows[2 * i + 1] - rows[1]) / 256;
        const double z = c.vertices[i].z / c.vertices[i].w;
        EXPECT_NEAR(plane[0] + plane[1] * dx + plane[2] * dy, z, 1e-3) << "vertex " << i;
      }
    }
  }
}

// User clip planes cut the covering polygon like the side planes: each
// distance is interpolated with the clip weights of the polygon's vertices.
TEST_F(GeneratedStagesVulkanTest, CoveringTriangleClippedByUserPlanes) {
  if (!vk) return;
  constexpr double kWidth = 1024, kHeight = 768;
  const Upstream upstream =
      upstreamStage({"float4 p : SV_Position", "float3 t : TEXCOORD1", "float2 clip : ORQ_CLIP0"});
  const Bytes vertex = container(upstream);
  const std::vector<std::uint32_t> order = test::outputOrder(vertex);
  const std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 1, 2}};
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .cullDistanceName = "ORQ_CULL",
                                .clipDistanceName = "ORQ_CLIP",
                                .upstreamOutputOrder = &order,
                                .interpolations = &modes,
                                .clipPolygonName = "ORQ_CLIP_POLYGON",
                                .userClipPlaneCount = 2};
  const std::string text = generated(r);
  ASSERT_FALSE(text.empty());
  struct Case {
    const char* why;
    std::array<Vertex, 3> vertices;
    std::vector<std::vector<double>> distances;  // per vertex, per plane
  } const cases[] = {
      {"cut once",
       {{{-0.5, -0.5, 0.5, 1}, {0.5, -0.5, 0.5, 1}, {0, 0.5, 0.5, 1}}},
       {{1, 1}, {-1, 1}, {1, 1}}},
      {"cut by both, and by a side",
       {{{-2, -0.5, 0.5, 1}, {0.5, -0.5, 0.5, 1}, {0, 0.5, 0.5, 1}}},
       {{1, -0.5}, {-1, 1}, {1, 1}}},
      {"wholly behind one",
       {{{-0.5, -0.5, 0.5, 1}, {0.5, -0.5, 0.5, 1}, {0, 0.5, 0.5, 1}}},
       {{1, -1}, {1, -2}, {1, -3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Float4> values;
    for (std::size_t i = 0; i < 3; ++i) {
      appendPositionAndXyw(values, c.vertices[i]);
      values.push_back({float(c.distances[i][0]), float(c.distances[i][1]), 0, 0});
    }
    Capture capture;
    if (!run(upstream, text, 3, values, {{oracle::glslangSet(-12), 0, viewportConstants(kWidth, kHeight)}},
             capture))
      continue;
    const auto polygon =
        referencePolygon({c.vertices.begin(), c.vertices.end()}, kWidth, kHeight, c.distances);
    if (polygon.empty()) {
      EXPECT_EQ(capture.vertices(0), 0u) << text;
      continue;
    }
    ASSERT_EQ(capture.vertices(0), 6u) << text;
    // Room for one more vertex per user plane: six rows, the count last.
    const std::vector<std::int32_t> rows = polygonRows(capture, 6, 3);
    ASSERT_EQ(std::uint32_t(rows[22]), polygon.size());
    for (std::size_t i = 0; i < polygon.size(); ++i)
      for (int axis = 0; axis < 2; ++axis)
        EXPECT_NEAR(rows[2 * i + axis], polygon[i][axis], 1) << "vertex " << i << " axis " << axis;
  }
}

// A point's covering primitive: the one-pixel square around it snapped to
// 1/256 pixel, its depth a constant plane, the box a pixel wider each way.
TEST_F(GeneratedStagesVulkanTest, CoveringPointSquare) {
  if (!vk) return;
  constexpr double kWidth = 1024, kHeight = 768;
  const Upstream upstream = upstreamStage({"float4 p : SV_Position", "float3 t : TEXCOORD1"});
  const Bytes vertex = container(upstream);
  const std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 1, 2}};
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 1,
                                .interpolations = &modes,
                                .clipPolygonName = "ORQ_CLIP_POLYGON"};
  const std::string text = generated(r);
  ASSERT_FALSE(text.empty());
  struct Case {
    const char* why;
    Vertex point;
    bool drawn;
  } const cases[] = {
      {"inside", {0.25, -0.125, 0.5, 1}, true},
      {"perspective, far from the origin", {1.2, 1.1, 1.5, 2}, true},
      {"on the left edge", {-1, 0, 0.5, 1}, true},
      {"outside the view", {1.5, 0, 0.5, 1}, false},
      {"a NaN coordinate", {NAN, 0, 0.5, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Float4> values;
    appendPositionAndXyw(values, c.point);
    Capture capture;
    if (!run(upstream, text, 0, values, {{oracle::glslangSet(-12), 0, viewportConstants(kWidth, kHeight)}},
             capture))
      continue;
    if (!c.drawn) {
      EXPECT_EQ(capture.vertices(0), 0u);
      continue;
    }
    ASSERT_EQ(capture.vertices(0), 6u);  // one strip of four corners
    const double px = kWidth / 2 + c.point.x / c.point.w * kWidth / 2;
    const double py = kHeight / 2 - c.point.y / c.point.w * kHeight / 2;
    const std::int32_t lower[2] = {std::int32_t(std::lround((px - 0.5) * kFixedPoint)),
                                   std::int32_t(std::lround((py - 0.5) * kFixedPoint))};
    const std::int32_t upper[2] = {lower[0] + 256, lower[1] + 256};
    const std::int32_t square[] = {lower[0], lower[1], upper[0], lower[1],
                                   upper[0], upper[1], lower[0], upper[1]};
    for (std::uint32_t i = 0; i < 8; ++i)
      EXPECT_NEAR(std::int32_t(capture.word("ORQ_CLIP_POLYGON" + std::to_string(i / 4), 0, i % 4)), square[i],
                  1)
          << i;
    EXPECT_EQ(capture.word("ORQ_CLIP_POLYGON2", 0), 4u);
    EXPECT_NEAR(capture.real("ORQ_CLIP_POLYGON_ZW0", 0, 0), c.point.z / c.point.w, 1e-6);
    EXPECT_EQ(capture.real("ORQ_CLIP_POLYGON_ZW0", 0, 1), 0.0f);
    EXPECT_NEAR(capture.real("ORQ_CLIP_POLYGON_ZW1", 0, 0), 1 / c.point.w, 1e-6);
    const double low[2] = {double(lower[0] >> 8) - 1, double(lower[1] >> 8) - 1};
    const double high[2] = {double((upper[0] + 255) >> 8) + 1, double((upper[1] + 255) >> 8) + 1};
    for (std::uint32_t corner = 0; corner < 4; ++corner) {
      const std::uint32_t record = corner < 3 ? corner : 4;
      const double cx = (corner & 1) ? high[0] : low[0], cy = (corner & 2) ? high[1] : low[1];
      EXPECT_NEAR(capture.real("SV_POSITION", record, 0), (cx - kWidth / 2) * 2 / kWidth, 1e-5) << corner;
      EXPECT_NEAR(capture.real("SV_POSITION", record, 1), (cy - kHeight / 2) * 2 / -kHeight, 1e-5) << corner;
    }
  }
}

// ---------------------------------------------------------------------------
// Lines drawn as quads: the segment clipped to the view volume (and to depth
// with depth clip), then widened across its screen direction by the line
// width, its attributes taken at the clipped ends.

TEST_F(GeneratedStagesVulkanTest, LinesBecomeClippedQuadsOfTheLineWidth) {
  if (!vk) return;
  constexpr double kWidth = 640, kHeight = 480, kLineWidth = 3;
  const Upstream upstream = upstreamStage({"float4 p : SV_Position", "float3 t : TEXCOORD1"});
  const Bytes vertex = container(upstream);
  const std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 1, 2}};
  struct Case {
    const char* why;
    bool depthClip;
    Vertex a, b;
  } const cases[] = {
      {"inside", false, {-0.5, -0.25, 0.5, 1}, {0.5, 0.5, 0.5, 1}},
      {"across the right edge, perspective", false, {0.2, 0.1, 0.5, 1}, {3, 0.4, 1.5, 2}},
      {"across both side edges, 1900 pixels long", false, {-4, -0.5, 0.5, 1}, {4, 0.5, 0.5, 1}},
      {"in front of the near plane, depth clip", true, {0, 0, -0.5, 1}, {0.5, 0.5, 0.5, 1}},
      {"in front of the near plane, no depth clip", false, {0, 0, -0.5, 1}, {0.5, 0.5, 0.5, 1}},
      {"outside the view", false, {2, 2, 0.5, 1}, {3, 2.5, 0.5, 1}},
      {"no length on screen", false, {0.25, 0.25, 0.5, 1}, {0.5, 0.5, 0.5, 2}},
      {"a NaN endpoint", false, {NAN, 0, 0.5, 1}, {0.5, 0.5, 0.5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const GeometryStreamRequest r{.upstream = &vertex,
                                  .primitiveKind = 2,
                                  .interpolations = &modes,
                                  .lineMode = true,
                                  .depthClip = c.depthClip,
                                  .lineWidth = float(kLineWidth)};
    const std::string text = generated(r);
    if (text.empty()) continue;
    std::vector<Float4> values;
    for (const Vertex& v : {c.a, c.b}) appendPositionAndXyw(values, v);
    Capture capture;
    if (!run(upstream, text, 1, values, {{oracle::glslangSet(-12), 0, viewportConstants(kWidth, kHeight)}},
             capture))
      continue;

    // The reference clip of the segment to [lo, hi].
    double lo = 0, hi = 1;
    bool dropped = std::isnan(c.a.x);
    const auto plane = [&](double da, double db) {
      if (da < 0 && db < 0) dropped = true;
      if (da < 0)
        lo = std::max(lo, da / (da - db));
      else if (db < 0)
        hi = std::min(hi, da / (da - db));
    };
    plane(c.a.w + c.a.x, c.b.w + c.b.x);
    plane(c.a.w - c.a.x, c.b.w - c.b.x);
    plane(c.a.w + c.a.y, c.b.w + c.b.y);
    plane(c.a.w - c.a.y, c.b.w - c.b.y);
    if (c.depthClip) {
      plane(c.a.z, c.b.z);
      plane(c.a.w - c.a.z, c.b.w - c.b.z);
    }
    const auto at = [&](double t) {
      return Vertex{c.a.x + (c.b.x - c.a.x) * t, c.a.y + (c.b.y - c.a.y) * t, c.a.z + (c.b.z - c.a.z) * t,
                    c.a.w + (c.b.w - c.a.w) * t};
    };
    const Vertex p = at(lo), q = at(hi);
    const double dx = (q.x / q.w - p.x / p.w) * kWidth, dy = (q.y / q.w - p.y / p.w) * -kHeight;
    const double length = std::sqrt(dx * dx + dy * dy);
    if (dropped || lo >= hi || length == 0) {
      EXPECT_EQ(capture.vertices(0), 0u) << text;
      continue;
    }
    ASSERT_EQ(capture.vertices(0), 6u) << text;  // one strip of four corners
    const double offset[2] = {-dy / length / kWidth * kLineWidth, dx / length / -kHeight * kLineWidth};
    for (std::uint32_t corner = 0; corner < 4; ++corner) {
      const std::uint32_t record = corner < 3 ? corner : 4;
      const Vertex& end = corner < 2 ? p : q;
      const double t = corner < 2 ? lo : hi, side = corner & 1 ? -1 : 1;
      const double want[4] = {end.x + offset[0] * end.w * side, end.y + offset[1] * end.w * side, end.z,
                              end.w};
      for (std::uint32_t k = 0; k < 4; ++k)
        EXPECT_NEAR(capture.real("SV_POSITION", record, k), want[k], 1e-5 * std::max(1.0, std::abs(want[k])))
            << "corner " << corner << " component " << k;
      // Perspective-correct at the clipped end: the attribute there.
      const Vertex e = at(t);
      const double attribute[3] = {e.x, e.y, e.w};
      for (std::uint32_t k = 0; k < 3; ++k)
        EXPECT_NEAR(capture.real("TEXCOORD1", record, k), attribute[k],
                    1e-5 * std::max(1.0, std::abs(attribute[k])))
            << "corner " << corner << " component " << k;
    }
    // The quad is the line width wide in pixels.
    const double across[2] = {
        (capture.real("SV_POSITION", 0, 0) / p.w - capture.real("SV_POSITION", 1, 0) / p.w) * kWidth / 2,
        (capture.real("SV_POSITION", 0, 1) / p.w - capture.real("SV_POSITION", 1, 1) / p.w) * kHeight / 2};
    EXPECT_NEAR(std::hypot(across[0], across[1]), kLineWidth, 1e-3);
  }
}

// ---------------------------------------------------------------------------
// Conservative mode with stream output: the stage emits a triangle that
// covers every pixel the original touches, in the original's winding, and
// each emitted vertex carries the captured components of the vertex it
// stands for.

TEST_F(GeneratedStagesVulkanTest, ConservativeTriangleCoversAndCarriesItsCapture) {
  if (!vk) return;
  constexpr double kWidth = 800, kHeight = 600;
  const Upstream upstream = upstreamStage({"float4 p : SV_Position", "float4 t : TEXCOORD0"});
  const Bytes vertex = container(upstream);
  const Bytes pixel = test::pixelShader("float4 p : SV_Position");
  const std::vector<RasterInputInterpolation> modes;
  const auto outputs = test::fields(vertex, kFourCCOsg1);
  const SignatureField* texcoord = test::named(outputs, "TEXCOORD");
  ASSERT_TRUE(texcoord);
  StreamOutputWire streamOutput{};
  streamOutput.entryCount = 1;
  streamOutput.strideCount = 1;
  streamOutput.strides[0] = 8;
  streamOutput.entries[0] = {0, 0, texcoord->registerIndex, 0x5};
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .pixel = &pixel,
                                .interpolations = &modes,
                                .clipPolygonName = "ORQ_CLIP_POLYGON",
                                .conservative = true,
                                .streamOutput = &streamOutput};
  const std::string text = generated(r);
  ASSERT_FALSE(text.empty());

  const TriangleCase cases[] = {
      {"small", {{{-0.1, -0.1, 0.5, 1}, {0.1, -0.1, 0.5, 1}, {0, 0.1, 0.25, 1}}}},
      {"small, the other winding", {{{-0.1, -0.1, 0.5, 1}, {0, 0.1, 0.25, 1}, {0.1, -0.1, 0.5, 1}}}},
      {"500 pixels across", {{{-0.6, -0.7, 0.2, 1}, {0.7, -0.6, 0.9, 1}, {0.1, 0.9, 0.6, 1}}}},
      {"thinner than a pixel", {{{-0.5, 0, 0.5, 1}, {0.5, 0.001, 0.5, 1}, {0.5, 0.002, 0.5, 1}}}},
  };
  std::vector<std::uint8_t> constants = viewportConstants(float(kWidth), float(kHeight));
  constants.resize(1024, 0);
  for (const TriangleCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Float4> values;
    for (std::uint32_t k = 0; k < 3; ++k) {
      const Vertex& v = c.vertices[k];
      values.push_back({float(v.x), float(v.y), float(v.z), float(v.w)});
      values.push_back({float(k) + 0.25f, -1.0f, float(k) * 3.0f + 0.5f, 7.0f});
    }
    Capture capture;
    if (!run(upstream, text, 3, values, {{oracle::glslangSet(-12), 0, constants}}, capture)) continue;
    ASSERT_EQ(capture.vertices(0), 3u) << text;

    const auto pixelOf = [&](double x, double y, double w) {
      return std::array<double, 2>{kWidth / 2 + x / w * kWidth / 2, kHeight / 2 - y / w * kHeight / 2};
    };
    std::array<std::array<double, 2>, 3> original, emitted;
    for (std::uint32_t k = 0; k < 3; ++k) {
      original[k] = pixelOf(c.vertices[k].x, c.vertices[k].y, c.vertices[k].w);
      emitted[k] = pixelOf(capture.real("SV_POSITION", k, 0), capture.real("SV_POSITION", k, 1),
                           capture.real("SV_POSITION", k, 3));
      // The captured components of vertex k: its x and z.
      EXPECT_EQ(capture.real("ORQ_SO_RAW_1X0", k, 0), float(k) + 0.25f) << k;
      EXPECT_EQ(capture.real("ORQ_SO_RAW_1X0", k, 1), float(k) * 3.0f + 0.5f) << k;
    }
    const auto edge = [](const std::array<double, 2>& a, const std::array<double, 2>& b,
                         const std::array<double, 2>& p) {
      return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
    };
    const double originalArea = edge(original[0], original[1], original[2]);
    const double emittedArea = edge(emitted[0], emitted[1], emitted[2]);
    EXPECT_GT(originalArea * emittedArea, 0) << "the winding turned";
    EXPECT_GE(std::abs(emittedArea), std::abs(originalArea));
    // Every original vertex, and the pixel square around it, lies inside.
    for (const auto& v : original)
      for (const double dx : {-0.5, 0.5})
        for (const double dy : {-0.5, 0.5})
          for (std::uint32_t e = 0; e < 3; ++e)
            EXPECT_GE(edge(emitted[e], emitted[(e + 1) % 3], {v[0] + dx, v[1] + dy}) * emittedArea, -1e-6)
                << "edge " << e;
  }
}

// ---------------------------------------------------------------------------
// Projection records: the conservative stage counts each triangle into the
// record buffer, stores its corners' values in the record the count gives
// (while there is room) and streams a token per corner; the plan's replay
// vertex shader turns the tokens back into the corners.

TEST_F(GeneratedStagesVulkanTest, ProjectionRecordsReplayTheCorners) {
  if (!vk) return;
  constexpr double kWidth = 800, kHeight = 600;
  constexpr std::uint32_t kCapacity = 2;  // records for two of the three triangles
  const Upstream upstream = upstreamStage({"float4 p : SV_Position", "float3 t : TEXCOORD1"});
  const Bytes vertex = container(upstream);
  const Bytes pixel = test::pixelShader("float4 p : SV_Position, float3 t : TEXCOORD1");
  const std::vector<RasterInputInterpolation> modes;
  std::vector<RasterInputProjection> projections(1);
  projections[0].projectedName = "ORQ_RASTER_VALUE_0X";
  projections[0].componentType = 9;
  projections[0].interpolationMode = 2;
  projections[0].barycentric = true;
  RasterSidecarPlan plan;
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .pixel = &pixel,
                                .projections = &projections,
                                .interpolations = &modes,
                                .clipPolygonName = "ORQ_CLIP_POLYGON",
                                .conservative = true,
                                .projectCorners = true,
                                .sidecarPlan = &plan};
  orqDxcReset();
  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(r, out)) << test::textOf(r);
  const std::string geometry = lastChecked("gs_"), replay = lastChecked("vs_");
  ASSERT_FALSE(geometry.empty() || replay.empty());

  const std::array<Vertex, 9> triangles{{{-0.1, -0.1, 0.5, 1},
                                         {0.1, -0.1, 0.5, 1},
                                         {0, 0.1, 0.25, 1},
                                         {-0.6, -0.7, 0.2, 1},
                                         {0.7, -0.6, 0.9, 1},
                                         {0.1, 0.9, 0.6, 1},
                                         {0.2, 0.2, 0.5, 1},
                                         {0.3, 0.2, 0.5, 1},
                                         {0.2, 0.3, 0.5, 1}}};
  std::vector<Float4> values;
  for (const Vertex& v : triangles) appendPositionAndXyw(values, v);
  std::vector<std::uint8_t> constants = viewportConstants(float(kWidth), float(kHeight));
  constants.resize(1024, 0);
  std::vector<std::uint8_t> records(16 + std::size_t(kCapacity) * 3 * plan.replayWire.stride, 0);
  std::memcpy(records.data() + 4, &kCapacity, 4);
  std::vector<oracle::VulkanBuffer> buffers{{oracle::glslangSet(-12), 0, constants},
                                            {oracle::glslangSet(-15), 0, records}};
  oracle::SpirvProgram vs, gs, replayProgram;
  ASSERT_TRUE(compiled(upstream.text, VulkanStage::Vertex, vs) &&
              compiled(geometry, VulkanStage::Geometry, gs) &&
              compiled(replay, VulkanStage::Vertex, replayProgram));
  buffers.push_back({kVertexSpace, 0, bytesOf(values)});
  oracle::DrawRequest draw;
  draw.vertex = &vs;
  draw.geometry = &gs;
  draw.vertexCount = 9;
  draw.capture = true;
  draw.captureVertices = 9;
  Capture tokens;
  std::string why;
  ASSERT_TRUE(vk->draw(draw, buffers, &tokens, why)) << why;
  ASSERT_EQ(tokens.vertices(0), 9u);
  std::uint32_t counted = 0;
  std::memcpy(&counted, buffers[1].data.data(), 4);
  EXPECT_EQ(counted, 3u);  // every triangle is counted, stored or not

  const auto* token = tokens.output("ORQ_CAPTURE_TOKEN0");
  ASSERT_TRUE(token);
  oracle::DrawRequest again;
  again.vertex = &replayProgram;
  again.vertexCount = 9;
  again.attributes = {{"ORQ_REPLAY0", 98 /* R32_UINT */, token->offset}};
  again.vertexData = &tokens.records[0];
  again.vertexStride = tokens.strides[0];
  again.capture = true;
  again.captureVertices = 9;
  std::vector<oracle::VulkanBuffer> recordBuffer{buffers[1]};
  Capture corners;
  ASSERT_TRUE(vk->draw(again, recordBuffer, &corners, why)) << why << replay;
  ASSERT_EQ(corners.vertices(0), 9u);
  for (std::uint32_t k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    const std::uint32_t triangle = k / 3;
    if (triangle >= kCapacity) {
      EXPECT_EQ(tokens.word("ORQ_CAPTURE_TOKEN0", k), 0xFFFFFFFFu);
      EXPECT_EQ(corners.real("SV_POSITION", k, 0), 2.0f);  // outside the view: nothing drawn
      continue;
    }
    EXPECT_EQ(tokens.word("ORQ_CAPTURE_TOKEN0", k), k);
    EXPECT_EQ(corners.word("ORQ_CLIP_POLYGON_KEY0", k), triangle);
    for (std::uint32_t c = 0; c < 4; ++c)
      EXPECT_EQ(corners.word("SV_POSITION", k, c), tokens.word("SV_POSITION", k, c)) << c;
    // The corner's weights sum to one (w is 1) and carry the attribute
    // onto the corner.
    const float weights = corners.real("ORQ_RASTER_VALUE_0X0", k, 0) +
                          corners.real("ORQ_RASTER_VALUE_0X0", k, 1) +
                          corners.real("ORQ_RASTER_VALUE_0X0", k, 2);
    EXPECT_NEAR(weights, 1.0f, 1e-4);
    const float x = corners.real("SV_POSITION", k, 0), y = corners.real("SV_POSITION", k, 1);
    EXPECT_NEAR(corners.real("TEXCOORD1", k, 0) / corners.real("TEXCOORD1", k, 2), x, 1e-3);
    EXPECT_NEAR(corners.real("TEXCOORD1", k, 1) / corners.real("TEXCOORD1", k, 2), y, 1e-3);
  }
}

// ---------------------------------------------------------------------------
// Capture and replay: the outputs of a stage captured as a stream-output
// declaration of every element lays them out, then drawn again by the
// replay vertex shader from the captured records, come back bit for bit.

/// The Vulkan format of a 32-bit DXGI vertex format the replay layout uses.
std::uint32_t vulkanFormat(std::uint32_t dxgi) {
  switch (dxgi) {
    case 2:
      return 109;  // R32G32B32A32_SFLOAT
    case 3:
      return 107;
    case 4:
      return 108;
    case 6:
      return 106;  // R32G32B32_SFLOAT
    case 7:
      return 104;
    case 8:
      return 105;
    case 16:
      return 103;  // R32G32_SFLOAT
    case 17:
      return 101;
    case 18:
      return 102;
    case 41:
      return 100;  // R32_SFLOAT
    case 42:
      return 98;
    case 43:
      return 99;
    default:
      return 0;
  }
}

TEST_F(GeneratedStagesVulkanTest, CapturedOutputsReplayBitForBit) {
  if (!vk) return;
  struct Case {
    const char* why;
    std::vector<std::string> members;
  } const cases[] = {
      {"position and attributes",
       {"float4 p : SV_Position", "float3 t : TEXCOORD1", "uint id : ORQ_ID", "float2 w : COLOR0"}},
      {"integers and a wide set",
       {"uint2 k : ORQ_KEY", "float4 p : SV_Position", "float4 a : TEXCOORD0", "float4 b : TEXCOORD5",
        "float c : FOG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Upstream upstream = upstreamStage(c.members);
    const Bytes captured = container(upstream);
    StreamOutputWire declaration{};
    ASSERT_TRUE(shaderConservativeCaptureWire(captured, declaration, false));
    orqDxcReset();
    Bytes shader;
    RasterReplayWire replay{};
    ASSERT_TRUE(shaderConservativeReplayVertex(captured, declaration, shader, replay));
    const std::string text = lastChecked("vs_");
    if (text.empty()) continue;

    std::vector<Float4> values;
    for (std::uint32_t v = 0; v < 6; ++v)
      for (std::uint32_t k = 0; k < upstream.members; ++k)
        values.push_back({float(v) + 0.125f * float(k), -float(k), 1.5f * float(v), std::ldexp(1.0f, -130)});
    Capture first;
    if (!run(upstream, {}, 3, values, {}, first)) continue;
    ASSERT_EQ(first.vertices(0), 6u);
    ASSERT_EQ(first.outputs.size(), replay.elementCount);

    // The host's records: each captured output at its offset in the layout.
    std::uint32_t stride = 0;
    std::vector<oracle::VertexAttribute> attributes;
    for (std::uint32_t i = 0; i < replay.elementCount; ++i) {
      const auto& e = replay.elements[i];
      ASSERT_NE(vulkanFormat(e.format), 0u) << e.format;
      attributes.push_back({"ORQ_REPLAY" + std::to_string(i), vulkanFormat(e.format), e.offset});
      stride = std::max(stride, e.offset + first.outputs[i].bytes);
    }
    Bytes records(std::size_t(stride) * 6);
    for (std::uint32_t v = 0; v < 6; ++v)
      for (std::uint32_t i = 0; i < replay.elementCount; ++i)
        std::memcpy(records.data() + v * stride + replay.elements[i].offset,
                    first.records[0].data() + v * first.strides[0] + first.outputs[i].offset,
                    first.outputs[i].bytes);

    oracle::SpirvProgram replayProgram;
    if (!compiled(text, VulkanStage::Vertex, replayProgram)) continue;
    oracle::DrawRequest draw;
    draw.vertex = &replayProgram;
    draw.vertexCount = 6;
    draw.attributes = attributes;
    draw.vertexData = &records;
    draw.vertexStride = stride;
    draw.capture = true;
    draw.captureVertices = 6;
    std::vector<oracle::VulkanBuffer> none;
    Capture second;
    std::string why;
    ASSERT_TRUE(vk->draw(draw, none, &second, why)) << why << text;
    ASSERT_EQ(second.vertices(0), 6u);
    ASSERT_EQ(second.outputs.size(), first.outputs.size()) << text;
    for (std::size_t i = 0; i < first.outputs.size(); ++i) {
      SCOPED_TRACE(first.outputs[i].semantic);
      ASSERT_EQ(second.outputs[i].bytes, first.outputs[i].bytes);
      for (std::uint32_t v = 0; v < 6; ++v)
        for (std::uint32_t k = 0; k < first.outputs[i].bytes / 4; ++k)
          EXPECT_EQ(second.word(second.outputs[i].semantic, v, k),
                    first.word(first.outputs[i].semantic, v, k))
              << "vertex " << v << " component " << k;
    }
  }
}

}  // namespace
}  // namespace orq::ddi
