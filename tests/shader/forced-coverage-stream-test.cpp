// The forced-coverage path of the generated geometry stage end to end
// through the stand-in compiler: each mode compiles, and the compiled
// stage (and, on the projection-record path, its replay vertex shader)
// declares the clip-polygon, plane and capture outputs the text meant; the
// plan describes the records the stage writes.
#include "../dxil/raster-shader.h"
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-geometry-stream-internal.h"
#include "driver/shader/shader-raster-sidecar.h"
#include "driver/shader/shader-variant-passes.h"
#include "oracle/llvm-oracle.h"
#include "tests/shader/geometry-stream-support.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <bit>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace test;

// Semantic name shared by the requests and the signature lookups. Polygon members are found under
// this name by semantic index, while the depth and reciprocal planes, the user planes and the
// record key add the suffixes _ZW, _CLIP and _KEY to it.
constexpr std::string_view kPolygon = "ORQ_CLIP_POLYGON";

// Matching is exact down to indentation, semicolons and newlines, so a change in how the generator
// formats its text fails these tests even when the shader still means the same.
bool contains(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

class ForcedCoverageStreamTest : public test::CompilerFixture {};

// Every mode compiles; the stage declares the clip polygon in members of
// the widths its capacity gives, the two planes and, conservatively, three
// floats per user clip plane.
TEST_F(ForcedCoverageStreamTest, ModesCompileWithTheOutputsTheyDeclare) {
  const Bytes vertex =
      vertexShader("float4 p : SV_Position; float3 t : TEXCOORD1; nointerpolation uint k : TEXCOORD2;");
  const Bytes clipped = vertexShader("float4 p : SV_Position; float3 t : TEXCOORD1; float2 c : ORQ_CLIP0;");
  const Bytes pixel = pixelShader("float4 p : SV_Position, float3 t : TEXCOORD1");
  const std::vector<std::uint32_t> clipOrder = outputOrder(clipped);
  // An empty list is accepted where a null pointer is refused, as RefusesWhatThePathCannotCarry
  // shows, so the request points at an empty vector here instead of leaving the field out.
  const std::vector<RasterInputInterpolation> modes;

  const GeometryStreamRequest base{
      .upstream = &vertex, .primitiveKind = 3, .interpolations = &modes, .clipPolygonName = kPolygon};
  // Works on a copy of base, so a change made for one case cannot leak into the next. The copies
  // still hold pointers to the locals above, which must outlive the table.
  auto with = [&](auto change) {
    GeometryStreamRequest r = base;
    change(r);
    return r;
  };
  // The output order belongs to the clipped shader, so upstream and order have to be switched
  // together. The plane count matches the two components of its ORQ_CLIP0 output;
  // ClipDistancesBecomeUserPlanes shows that a count that disagrees yields no text.
  auto planes = [&](GeometryStreamRequest& r) {
    r.upstream = &clipped;
    r.cullDistanceName = "ORQ_CULL";
    r.clipDistanceName = "ORQ_CLIP";
    r.upstreamOutputOrder = &clipOrder;
    r.userClipPlaneCount = 2;
  };
  struct Case {
    const char* why;
    GeometryStreamRequest request;
    // Full members of four come first and the remainder last. A triangle needs 19 integers, giving
    // 4+4+4+4+3; a second bank makes it 20, and two user planes outside conservative mode make it
    // 23.
    std::vector<std::uint32_t> polygon;  // component count of each clip-polygon member
    // Filled for the conservative case with user planes: two planes of three floats are six
    // components, packed as 4+2. Empty means the stage must declare no such member.
    std::vector<std::uint32_t> clipPlanes;
    // Expected maxvertexcount: 4 for one bank, 8 for two, and 3 in conservative mode, whatever the
    // kind of primitive.
    std::uint32_t vertices;
  } const cases[] = {
      {"triangle", base, {4, 4, 4, 4, 3}, {}, 4},
      {"triangle in two banks", with([](auto& r) { r.twoBanks = true; }), {4, 4, 4, 4, 4}, {}, 8},
      {"point", with([](auto& r) { r.primitiveKind = 1; }), {4, 4, 1}, {}, 4},
      {"line in two banks",
       with([](auto& r) {
         r.primitiveKind = 2;
         r.twoBanks = true;
       }),
       {4, 4, 2},
       {},
       8},
      {"tessellator triangle clipped by user planes",
       with([&](auto& r) {
         planes(r);
         r.primitiveKind = 4;
       }),
       {4, 4, 4, 4, 4, 3},
       {},
       4},
      {"conservative with user planes",
       with([&](auto& r) {
         planes(r);
         r.pixel = &pixel;
         r.conservative = true;
         r.clampToDrawable = true;
       }),
       {4, 4, 4, 4, 3},
       {4, 2},
       3},
      {"conservative, projected corners",
       with([&](auto& r) {
         r.pixel = &pixel;
         r.conservative = true;
         r.projectCorners = true;
       }),
       {4, 4, 4, 4, 3},
       {},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The generated text is checked before the compiled signature, so a failure shows whether the
    // generator wrote the wrong declaration or the compiler turned a correct one into something
    // else.
    const std::string text = textOf(c.request);
    EXPECT_TRUE(contains(text, "[maxvertexcount(" + std::to_string(c.vertices) + ")]")) << text;
    for (std::uint32_t j = 0; j < c.polygon.size(); ++j)
      EXPECT_TRUE(contains(text, "    nointerpolation int" + std::to_string(c.polygon[j]) +
                                     " orqClipPolygon" + std::to_string(j) + " : ORQ_CLIP_POLYGON" +
                                     std::to_string(j) + ";\n"))
          << text;
    EXPECT_TRUE(contains(text,
                         "    nointerpolation float3 orqDepthPlane : ORQ_CLIP_POLYGON_ZW0;\n"
                         "    nointerpolation float3 orqReciprocalPlane : ORQ_CLIP_POLYGON_ZW1;\n"));
    // Checks both directions. The tessellator case does have user planes, but outside conservative
    // mode they go into the larger polygon, so no orqClipPlane member may appear there.
    EXPECT_EQ(contains(text, "orqClipPlane"), !c.clipPlanes.empty());

    Bytes out;
    // The signature checks below read the bytes this call writes, so a failure has to stop the
    // test here. That also skips the remaining cases of the table.
    ASSERT_TRUE(geometryStreamVariant(c.request, out)) << text;
    const auto outputs = fields(out, kFourCCOsg1);
    for (std::uint32_t j = 0; j < c.polygon.size(); ++j) {
      const SignatureField* member = named(outputs, kPolygon, j);
      ASSERT_TRUE(member) << j;
      EXPECT_EQ(member->componentType, kComponentSint32);
      // The signature stores a component mask rather than a width, so the set bits are counted: a
      // three-component member has three bits set, a full one four.
      EXPECT_EQ(std::popcount(member->mask), int(c.polygon[j]));
    }
    // Asks for the index just past the last expected member, index 5 for a plain triangle. Without
    // this, a stage that declared too many members would still pass the loop above.
    EXPECT_FALSE(named(outputs, kPolygon, std::uint32_t(c.polygon.size())));
    for (std::uint32_t j = 0; j < 2; ++j) ASSERT_TRUE(named(outputs, "ORQ_CLIP_POLYGON_ZW", j));
    for (std::uint32_t j = 0; j < c.clipPlanes.size(); ++j) {
      const SignatureField* plane = named(outputs, "ORQ_CLIP_POLYGON_CLIP", j);
      ASSERT_TRUE(plane) << j;
      EXPECT_EQ(std::popcount(plane->mask), int(c.clipPlanes[j]));
    }
    // Distances turn into the polygon's clipping; none leaves the stage.
    EXPECT_FALSE(named(outputs, "SV_ClipDistance"));
    EXPECT_TRUE(named(outputs, "SV_Position"));
  }
}

// Corners carry every retained output weighted by the corner's
// barycentrics, perspective-correct or affine by its interpolation mode;
// points scale by the reciprocal weight, and flat values are copied.
TEST_F(ForcedCoverageStreamTest, CornerStatementsFollowTheInterpolationMode) {
  const Bytes vertex =
      vertexShader("float4 p : SV_Position; float3 t : TEXCOORD1; nointerpolation uint k : TEXCOORD2;");
  // Each entry gives semantic name, semantic index and mode. TEXCOORD1 gets mode 2, which produces
  // weighted sums, and TEXCOORD2 gets mode 1, which produces a flat copy.
  std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 1, 2}, {"TEXCOORD", 2, 1}};
  GeometryStreamRequest r{
      .upstream = &vertex, .primitiveKind = 3, .interpolations = &modes, .clipPolygonName = kPolygon};
  std::string text = textOf(r);
  // Members are numbered by their place in the upstream outputs, so member0 is the position and
  // member1 is TEXCOORD1. Mode 2 on a triangle sums all three vertices with the homogeneous
  // weights.
  EXPECT_TRUE(contains(text,
                       "o.member1=v[0].member1*homogeneous.x+v[1].member1*homogeneous.y+"
                       "v[2].member1*homogeneous.z;\n"))
      << text;
  EXPECT_TRUE(contains(text, "o.member2=v[0].member2;\n"));
  // The declaration is noperspective although the mode chosen is the one with homogeneous weights:
  // the mode selects the weights in the corner statement, not a matching keyword on the member.
  EXPECT_TRUE(contains(text, "    noperspective float3 member1 : TEXCOORD1;\n"));
  EXPECT_TRUE(contains(text, "    nointerpolation uint member2 : TEXCOORD2;\n"));

  // The request holds a pointer to modes, so editing the vector is enough for the next textOf call
  // to see mode 4. A line has two vertices, hence two affine weights and no z term.
  modes[0].interpolationMode = 4;
  r.primitiveKind = 2;
  text = textOf(r);
  EXPECT_TRUE(contains(text, "o.member1=v[0].member1*affine.x+v[1].member1*affine.y;\n")) << text;

  // Back to mode 2, now on a point. With a single vertex there is nothing to blend, so the value
  // is multiplied by the reciprocal weight, while the flat member2 is still copied unscaled.
  modes[0].interpolationMode = 2;
  r.primitiveKind = 1;
  text = textOf(r);
  EXPECT_TRUE(contains(text, "o.member1=v[0].member1*reciprocal;\n")) << text;
  EXPECT_TRUE(contains(text, "o.member2=v[0].member2;\n"));
}

// Conservatively, interpolated 16-bit values travel as 32-bit floats; a
// stage that cannot widen them refuses them.
TEST_F(ForcedCoverageStreamTest, SixteenBitValuesAreWidenedConservatively) {
  // float16_t is a native 16-bit type and needs shader model 6.2 with 16-bit types enabled, hence
  // the explicit profile instead of the vertexShader helper.
  const Bytes vertex = compileStage(
      "struct VOut { float4 p : SV_Position; float16_t2 t : TEXCOORD0; };\n"
      "VOut main() { VOut o; o.p = float4(0, 0, 0, 1); return o; }\n",
      L"vs_6_2", true);
  ASSERT_FALSE(vertex.empty());
  const Bytes pixel = pixelShader("float4 p : SV_Position, float2 t : TEXCOORD0");
  const std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 0, 2}};
  GeometryStreamRequest r{.upstream = &vertex,
                          .primitiveKind = 3,
                          .pixel = &pixel,
                          .interpolations = &modes,
                          .clipPolygonName = kPolygon,
                          .conservative = true};
  const std::string text = textOf(r);
  EXPECT_TRUE(contains(text, "    noperspective float2 member1 : TEXCOORD0;\n")) << text;
  // Each operand is converted to float2 before it is multiplied, so the weighting and the sum are
  // done in 32 bits instead of being rounded to 16 bits first.
  EXPECT_TRUE(contains(text,
                       "o.member1=float2(v[0].member1)*homogeneous.x+float2(v[1].member1)*homogeneous.y+"
                       "float2(v[2].member1)*homogeneous.z;\n"))
      << text;
  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(r, out)) << text;
  // Widening applies to the outputs; the input signature must still hold two elements, the
  // position and the 16-bit value, to match what the vertex shader writes.
  EXPECT_EQ(out.empty() ? 0 : fields(out, kFourCCIsg1).size(), 2u);
  const auto written = fields(out, kFourCCOsg1);
  const SignatureField* widened = named(written, "TEXCOORD");
  ASSERT_TRUE(widened);
  EXPECT_FALSE(widened->nativeLowPrecision);

  // The same vertex shader is refused once conservative mode and its pixel shader are taken away,
  // so this 16-bit output depends on the widening done above.
  r.conservative = false;
  r.pixel = nullptr;
  EXPECT_FALSE(geometryStreamVariant(r, out));
}

// User clip distances: a NaN at any vertex drops the primitive, and each
// component is a plane of the polygon clip.
TEST_F(ForcedCoverageStreamTest, ClipDistancesBecomeUserPlanes) {
  const Bytes vertex = vertexShader("float4 p : SV_Position; float2 c : ORQ_CLIP0;");
  const std::vector<std::uint32_t> order = outputOrder(vertex);
  const std::vector<RasterInputInterpolation> modes;
  GeometryStreamRequest r{.upstream = &vertex,
                          .primitiveKind = 2,
                          .cullDistanceName = "ORQ_CULL",
                          .clipDistanceName = "ORQ_CLIP",
                          .upstreamOutputOrder = &order,
                          .interpolations = &modes,
                          .clipPolygonName = kPolygon,
                          .userClipPlaneCount = 2};
  const std::string text = textOf(r);
  // One line per clip component, each testing both vertices of the line. Two components and two
  // vertices make four isnan tests, and a single NaN returns before any vertex is emitted.
  EXPECT_TRUE(contains(text,
                       "if(isnan(v[0].member1[0])||isnan(v[1].member1[0]))return;\n"
                       "if(isnan(v[0].member1[1])||isnan(v[1].member1[1]))return;\n"))
      << text;
  // The upstream still writes two clip components, so a count of one contradicts it. The generator
  // answers with empty text instead of silently dropping a plane.
  r.userClipPlaneCount = 1;
  EXPECT_EQ(textOf(r), "");
}

// Stream output: each captured group is a flat member of the stage, copied
// per corner from the captured components, and the compiled stage declares
// it as planned.
TEST_F(ForcedCoverageStreamTest, StreamOutputCapturesTheDeclaredComponents) {
  const Bytes vertex = vertexShader("float4 p : SV_Position; float4 t : TEXCOORD0;");
  // The pixel shader reads the position alone, so the captured TEXCOORD shows that stream output
  // keeps an upstream value the pixel shader does not ask for.
  const Bytes pixel = pixelShader("float4 p : SV_Position");
  const std::vector<RasterInputInterpolation> modes;
  const auto upstream = fields(vertex, kFourCCOsg1);
  // The register is looked up in the compiled signature because the capture entry names its source
  // by register, and the compiler decides where TEXCOORD0 lands.
  const SignatureField* texcoord = named(upstream, "TEXCOORD");
  ASSERT_TRUE(texcoord);
  StreamOutputWire streamOutput{};
  streamOutput.entryCount = 1;
  streamOutput.strideCount = 1;
  streamOutput.strides[0] = 8;
  // Mask 0x5 has bits 0 and 2 set, selecting x and z and skipping y. Two 32-bit components take 8
  // bytes, which is the stride set above.
  streamOutput.entries[0] = {0, 0, texcoord->registerIndex, 0x5};
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .pixel = &pixel,
                                .interpolations = &modes,
                                .clipPolygonName = kPolygon,
                                .conservative = true,
                                .streamOutput = &streamOutput};
  const std::string text = textOf(r);
  EXPECT_TRUE(contains(text, "    nointerpolation float2 orqSO0 : ORQ_SO_RAW_1X0;\n")) << text;
  // The gap in the mask must survive: components 0 and 2 are packed side by side into a float2.
  // Reading 0 and 1 would have the right width but the wrong data.
  EXPECT_TRUE(contains(text, "o.orqSO0=float2(v[corner].member1[0],v[corner].member1[2]);\n")) << text;
  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(r, out)) << text;
  const auto written = fields(out, kFourCCOsg1);
  const SignatureField* captured = named(written, "ORQ_SO_RAW_1X");
  ASSERT_TRUE(captured);
  EXPECT_EQ(std::popcount(captured->mask), 2);

  // A declaration no upstream output holds cannot be captured.
  StreamOutputWire stray = streamOutput;
  // The upstream has two four-component outputs, so nothing lies in register 7. The rest of the
  // declaration stays valid, which leaves the register as the reason for the refusal.
  stray.entries[0].registerIndex = 7;
  GeometryStreamRequest s = r;
  s.streamOutput = &stray;
  EXPECT_FALSE(geometryStreamVariant(s, out));
}

// Projection records: the stage streams tokens and stores each corner's
// values; the replay vertex shader loads the re-emitted ones back and
// writes the record key, and the plan says where everything lies.
TEST_F(ForcedCoverageStreamTest, ProjectionRecordsFollowThePlan) {
  const Bytes vertex =
      vertexShader("float4 p : SV_Position; float3 t : TEXCOORD1; nointerpolation uint k : TEXCOORD2;");
  const Bytes pixel =
      pixelShader("float4 p : SV_Position, float3 t : TEXCOORD1, nointerpolation uint k : TEXCOORD2");
  const std::vector<RasterInputInterpolation> modes;
  std::vector<RasterInputProjection> values(1);
  values[0].projectedName = "ORQ_RASTER_VALUE_0X";
  values[0].componentType = 9;
  values[0].interpolationMode = 2;
  values[0].barycentric = true;
  RasterSidecarPlan plan;
  // Junk bytes stand in for an earlier result. The call has to replace them, since the signature
  // parse further down could not read these three bytes as a shader.
  plan.replayShader = {1, 2, 3};
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .pixel = &pixel,
                                .projections = &values,
                                .interpolations = &modes,
                                .clipPolygonName = kPolygon,
                                .conservative = true,
                                .projectCorners = true,
                                .sidecarPlan = &plan};
  const std::string text = textOf(r);
  // The stream carries the token type instead of the full output structure; the corner values go
  // to the record buffer through the Store calls checked next.
  EXPECT_TRUE(contains(text, "inout TriangleStream<ORQ_Token> s"));
  // Offsets follow from the member sizes: float4 member0 fills bytes 0 to 15, float3 member1 16 to
  // 27, so member2 lies at 28. The polygon starts at 32 and its 19 integers take 76 bytes, which
  // puts the depth plane at 108.
  EXPECT_TRUE(contains(text, "orqProjectionRecords.Store(recordAddress+28u,uint(o.member2));\n")) << text;
  EXPECT_TRUE(
      contains(text, "orqProjectionRecords.Store3(recordAddress+108u,asuint(float3(o.orqDepthPlane)));\n"))
      << text;

  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(r, out)) << text;
  EXPECT_EQ(plan.name, "ORQ_CLIP_POLYGON_KEY");
  // Upstream outputs, the polygon, its planes, then the raster value.
  std::vector<std::string> members;
  for (const RasterSidecarField& f : plan.fields) members.push_back(f.memberName);
  EXPECT_EQ(members,
            (std::vector<std::string>{"member0", "member1", "member2", "orqClipPolygon0", "orqClipPolygon1",
                                      "orqClipPolygon2", "orqClipPolygon3", "orqClipPolygon4",
                                      "orqDepthPlane", "orqReciprocalPlane", "orqRaster0"}));
  // Recomputes the layout from the component counts at four bytes each. Fields must follow one
  // another without gaps, and the final sum must equal the stride given to the replay input.
  std::uint32_t offset = 0;
  for (const RasterSidecarField& f : plan.fields) {
    EXPECT_EQ(f.recordOffset, offset) << f.memberName;
    offset += 4 * f.componentCount;
    // Marks the polygon and plane fields, which the pixel pass reads from the record. Upstream
    // outputs and the raster value are left unmarked because the replay vertex shader emits them
    // again.
    EXPECT_EQ(f.sidecarOnly, f.memberName.starts_with("orqClip") || f.memberName.ends_with("Plane"));
  }
  EXPECT_EQ(plan.replayWire.stride, offset);
  EXPECT_EQ(plan.replayWire.elementCount, 1u);
  EXPECT_EQ(plan.replayWire.elements[0].offset, 0u);
  EXPECT_EQ(plan.replayWire.elements[0].format, 42u);

  const auto outputs = fields(out, kFourCCOsg1);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(named(outputs, "ORQ_CAPTURE_TOKEN"));

  ASSERT_FALSE(plan.replayShader.empty());
  std::vector<SignatureField> replayInputs;
  ASSERT_TRUE(signature(plan.replayShader, kFourCCIsg1, replayInputs, false, false, false, false));
  ASSERT_EQ(replayInputs.size(), 1u);
  // The wire description and the compiled shader must name the same register, or the input element
  // would not reach the shader's single input.
  EXPECT_EQ(plan.replayWire.elements[0].inputRegister, replayInputs[0].registerIndex);
  const auto replayed = fields(plan.replayShader, kFourCCOsg1);
  // Of the eleven fields, seven are sidecar-only: five polygon members and two planes. The
  // remaining four plus the record key make five outputs.
  EXPECT_EQ(replayed.size(), 5u);
  for (std::string_view name : {"ORQ_CLIP_POLYGON_KEY", "SV_Position", "ORQ_RASTER_VALUE_0X"})
    EXPECT_TRUE(named(replayed, name)) << name;
  EXPECT_TRUE(named(replayed, "TEXCOORD", 1) && named(replayed, "TEXCOORD", 2));
  EXPECT_FALSE(named(replayed, kPolygon));
}

// The combinations the path refuses, each before it compiles anything; a
// plan is reset and named even then.
TEST_F(ForcedCoverageStreamTest, RefusesWhatThePathCannotCarry) {
  const Bytes vertex = vertexShader("float4 p : SV_Position; float3 t : TEXCOORD1;");
  const Bytes positionless = vertexShader("float4 p : POSITION0; float3 t : TEXCOORD1;");
  const Bytes pixel = pixelShader("float4 p : SV_Position, float3 t : TEXCOORD1");
  const Bytes primitivePixel = pixelShader("float4 p : SV_Position, uint id : SV_PrimitiveID");
  const Bytes culled = vertexShader("float4 p : SV_Position; float c : SV_CullDistance0;");
  const std::vector<RasterInputInterpolation> modes;
  // Left zeroed on purpose: a plan is refused as soon as a stream-output declaration is attached,
  // even one with no entries.
  const StreamOutputWire streamOutput{};
  RasterSidecarPlan plan;
  const GeometryStreamRequest base{.upstream = &vertex,
                                   .primitiveKind = 3,
                                   .pixel = &pixel,
                                   .interpolations = &modes,
                                   .clipPolygonName = kPolygon,
                                   .conservative = true,
                                   .projectCorners = true,
                                   .sidecarPlan = &plan};
  auto with = [&](auto change) {
    GeometryStreamRequest r = base;
    change(r);
    return r;
  };
  struct Case {
    const char* why;
    GeometryStreamRequest request;
  } const cases[] = {
      {"plan without a clip polygon", with([](auto& r) { r.clipPolygonName = {}; })},
      {"plan without projected corners", with([](auto& r) { r.projectCorners = false; })},
      {"plan beside stream output", with([&](auto& r) { r.streamOutput = &streamOutput; })},
      {"plan behind a geometry shader", with([](auto& r) { r.upstreamIsGeometry = true; })},
      {"plan with a primitive id", with([&](auto& r) { r.pixel = &primitivePixel; })},
      {"capture outside conservative mode", with([](auto& r) { r.conservative = false; })},
      {"capture of points", with([](auto& r) { r.primitiveKind = 1; })},
      {"clip polygon without interpolations", with([](auto& r) { r.interpolations = nullptr; })},
      {"clip polygon in line mode", with([](auto& r) {
         r.primitiveKind = 2;
         r.lineMode = true;
       })},
      {"upstream without a position", with([&](auto& r) { r.upstream = &positionless; })},
      {"upstream cull distance", with([&](auto& r) {
         // The plan, projected corners and conservative mode are switched off as well, so that the
         // refusal does not come from the rules for plans that the other rows exercise.
         r.upstream = &culled;
         r.sidecarPlan = nullptr;
         r.projectCorners = false;
         r.conservative = false;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts with stale bytes so that the emptiness check shows a refusal clears the output, and a
    // caller cannot mistake old contents for a new stage.
    Bytes out{1, 2, 3};
    EXPECT_FALSE(geometryStreamVariant(c.request, out));
    EXPECT_TRUE(out.empty());
  }
  GeometryStreamRequest unnamed = base;
  unnamed.clipPolygonName = {};
  // Dirties the plan first, so the checks after the refused call prove a real reset and not just a
  // plan that was still empty.
  plan.fields.resize(2);
  plan.replayWire.stride = 9;
  Bytes out;
  EXPECT_FALSE(geometryStreamVariant(unnamed, out));
  EXPECT_TRUE(plan.fields.empty() && plan.replayShader.empty() && plan.replayWire.stride == 0);
  // The key name is the polygon name plus _KEY, formed even when the polygon name is empty, so the
  // bare suffix shows that naming happened before the refusal.
  EXPECT_EQ(plan.name, "_KEY");
}

// The pixel variant reads the records where the plan puts them: the
// polygon of the record the key names, at the plan's stride.
TEST(ForcedCoveragePlan, ThePixelPassReadsTheRecordsThePlanLaysOut) {
  std::string shader(test::kCoverageShader);
  const std::string coverage = "%1 = call i32 @dx.op.coverage.i32(i32 91)";
  // Guards the edit below: std::string::replace throws when given npos, so a change to the shared
  // shader text should fail here with a clear message.
  ASSERT_NE(shader.find(coverage), std::string::npos);
  shader.replace(shader.find(coverage), coverage.size(), "%1 = call i32 @dx.op.innerCoverage.i32(i32 92)");
  // LLVM text must declare every function it calls. Without this line the module would no longer
  // parse after the call was swapped.
  shader += "declare i32 @dx.op.innerCoverage.i32(i32) #0\n";
  RasterSidecarPlan plan;
  auto add = [&](std::string name, std::uint32_t index, std::uint32_t type, std::uint32_t count) {
    RasterSidecarField& field = plan.fields.emplace_back();
    field.semanticName = std::move(name);
    field.semanticIndex = index;
    field.componentType = type;
    field.componentCount = count;
    // The stride so far is the offset of the next field, so it has to be read before it grows.
    // Calls to add must therefore come in record order.
    field.recordOffset = plan.replayWire.stride;
    field.sidecarOnly = true;
    plan.replayWire.stride += 4 * count;
  };
  // Four members of four integers and one of three take 76 bytes, so the two planes start at 76
  // and 88 and the stride ends at 100.
  for (std::uint32_t j = 0; j < 5; ++j) add("ORQ_RASTER", j, kComponentSint32, j < 4 ? 4 : 3);
  for (std::uint32_t j = 0; j < 2; ++j) add("ORQ_RASTER_ZW", j, kComponentFloat32, 3);
  plan.name = "ORQ_RECORD";
  const auto pass = builtVariantPasses().projectForcedTriangleCoverage;
  ASSERT_TRUE(pass);
  auto run = [&](std::string& out) {
    // The semantic name passed here has to match the field names given to add, because the plan is
    // the last argument and describes where that polygon's members lie.
    bool sampleFrequency = false;
    return pass(shader, "ORQ_RASTER", false, 0, false, false, false, out, sampleFrequency, false, false, true,
                1, false, false, false, &plan);
  };
  std::string module;
  ASSERT_TRUE(run(module));
  // The verifier returns its complaints as text, so an empty string means the rewritten module is
  // well formed. The two searches after it confirm that the key semantic and the record buffer are
  // really in it.
  EXPECT_EQ(oracle::verifyModuleText(module), "") << module;
  EXPECT_NE(module.find("!\"ORQ_RECORD\""), std::string::npos);
  EXPECT_NE(module.find("ORQ_ProjectionRecords"), std::string::npos) << module;

  // The pass needs the key name to declare its input. With the name cleared and the rest of the
  // plan intact, it must refuse.
  plan.name.clear();
  EXPECT_FALSE(run(module));
}

}  // namespace
}  // namespace orq::ddi
