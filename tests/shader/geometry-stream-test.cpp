// The generated geometry stage end to end through the stand-in compiler:
// the HLSL it writes for each emulation, the signatures the compiled stage
// reads back with, the locations it reports, and the combinations it
// refuses. Upstream stages come from the container corpus and from small
// HLSL stages compiled here.
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-geometry-stream-internal.h"
#include "driver/shader/shader-variant-sets.h"
#include "oracle/test-corpus.h"
#include "tests/shader/geometry-stream-support.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace test;

// The tests build an upstream stage or read one from the corpus, describe the wanted geometry
// stage in a GeometryStreamRequest, and examine the HLSL through textOf and the compiled container
// through its signatures and program version. A request holds pointers to the containers, lists
// and wires it names, so those locals must outlive each call made with it. Results also come back
// through those pointers: the marker's location through the wire, and each raster value's row and
// mask through the projection list. A refused request returns false and leaves the output
// container empty. The corpus tests return early, and so pass, when the corpus is empty.
constexpr std::string_view kPositionTexcoord = "float4 p : SV_Position; float2 t : TEXCOORD0;";

/// SV_Barycentrics as raster value 0, interpolated in `mode`.
RasterInputProjection barycentrics(std::uint32_t mode) {
  // The row and mask stay at their defaults because the generator fills them in. Component type 9
  // goes with the float3 the text declares, and the refusal table below shows that 5 in its place
  // is rejected.
  RasterInputProjection value;
  value.projectedName = "ORQ_RASTER_VALUE_0X";
  value.componentType = 9;
  value.interpolationMode = mode;
  value.barycentric = true;
  return value;
}

class GeometryStreamTest : public test::CompilerFixture {};

/// The shader kind of a corpus container's program (1 vertex, 2 geometry,
/// 4 domain), or 0xFFFF when it has none.
std::uint32_t programKind(const Bytes& container) {
  // The part begins with a 32-bit version word whose high half is the shader kind, so 0x00020060
  // is kind 2. The word is copied out because the part's bytes have no guaranteed alignment, and a
  // part shorter than four bytes counts as having no program.
  const auto part = oracle::containerPart(container, kFourCCDxil);
  if (!part || part->size() < 4) return 0xFFFF;
  std::uint32_t version = 0;
  std::memcpy(&version, part->data(), 4);
  return version >> 16;
}

/// The program version of a container's DXIL part: major << 4 | minor.
std::uint32_t programVersion(const Bytes& container) {
  // This is the lowest byte of the word programKind reads, so shader model 6.2 gives 0x62. A
  // missing or empty part gives 0, which matches no version the tests expect.
  const auto part = oracle::containerPart(container, kFourCCDxil);
  return part && !part->empty() ? (*part)[0] : 0;
}

TEST_F(GeometryStreamTest, PassThroughReproducesTheUpstreamLayout) {
  const Bytes vertex = vertexShader(kPositionTexcoord);
  // With no pixel shader and nothing to add, one structure serves as both input and output, and
  // whole vertices are appended without copying member by member.
  GeometryStreamRequest r{.upstream = &vertex, .primitiveKind = 3};
  EXPECT_EQ(textOf(r),
            "struct ORQ_Output {\n    float4 member0 : SV_Position;\n    float2 member1 : TEXCOORD0;\n};\n"
            "[maxvertexcount(3)]\nvoid main(triangle ORQ_Output v[3], inout TriangleStream<ORQ_Output> s) {\n"
            "s.Append(v[0]);\ns.Append(v[1]);\ns.Append(v[2]);\ns.RestartStrip();\n}\n");
  // Points use the same structure but have no strip to end, so the text carries no RestartStrip.
  r.primitiveKind = 1;
  EXPECT_EQ(textOf(r),
            "struct ORQ_Output {\n    float4 member0 : SV_Position;\n    float2 member1 : TEXCOORD0;\n};\n"
            "[maxvertexcount(1)]\nvoid main(point ORQ_Output v[1], inout PointStream<ORQ_Output> s) {\n"
            "s.Append(v[0]);\n}\n");

  // Kinds 2 and 4 have no text comparison here, so their layout is held through the signatures:
  // both sides of the compiled stage must equal the upstream's output signature.
  for (std::uint32_t kind : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(kind);
    r.primitiveKind = kind;
    Bytes out;
    ASSERT_TRUE(geometryStreamVariant(r, out));
    const auto upstream = fields(vertex, kFourCCOsg1);
    EXPECT_TRUE(sameSignature(fields(out, kFourCCIsg1), upstream));
    EXPECT_TRUE(sameSignature(fields(out, kFourCCOsg1), upstream));
  }
}

TEST_F(GeometryStreamTest, PassThroughCompilesWithoutValidation) {
  // A semantic of its own keeps the text out of the process cache.
  const Bytes vertex = vertexShader("float4 p : SV_Position; float3 n : ORQ_TEST_PASSTHROUGH_ARGUMENTS;");
  // The log is compared as a whole with a single line, so the reset has to come after the vertex
  // shader's own compilation and before the variant is built.
  orqDxcReset();
  const GeometryStreamRequest r{.upstream = &vertex, .primitiveKind = 3};
  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(r, out));
  // The first call, with no buffer, returns the length and the second fills the string. The
  // comparison holds only if that length leaves out a terminator, since an extra zero character
  // would make the strings differ.
  std::string runs(orqDxcCompileRuns(nullptr, 0), '\0');
  orqDxcCompileRuns(runs.data(), runs.size());
  EXPECT_EQ(runs, "-T gs_6_0 -E main -O3 -Vd\n");
}

TEST_F(GeometryStreamTest, ValidityMarkerIsReported) {
  // In the second case the upstream already writes ORQ_SO_VALID0, so the marker's name gains an X
  // and the two semantics cannot collide.
  struct Case {
    const char* members;
    const char* semantic;
  } const cases[] = {
      {"float4 p : SV_Position; float2 t : TEXCOORD0;", "ORQ_SO_VALID"},
      {"float4 p : SV_Position; uint taken : ORQ_SO_VALID0;", "ORQ_SO_VALIDX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.semantic);
    const Bytes domain = vertexShader(c.members);
    // The wire starts at 7 in each field so that a field the generator leaves unwritten fails the
    // checks below, including those that expect 0.
    ShaderOutputWire wire{7, 7, 7, 7};
    const GeometryStreamRequest r{.upstream = &domain, .primitiveKind = 4, .validityOutput = &wire};
    const std::string text = textOf(r);
    EXPECT_NE(text.find("    uint orqValidity : " + std::string(c.semantic) + "0;\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("o.orqValidity=1;\n"), std::string::npos);

    Bytes out;
    ASSERT_TRUE(geometryStreamVariant(r, out));
    const auto written = fields(out, kFourCCOsg1);
    const SignatureField* marker = named(written, c.semantic);
    ASSERT_TRUE(marker);
    EXPECT_EQ(wire.systemValue, 0u);
    EXPECT_EQ(wire.registerIndex, marker->registerIndex);
    EXPECT_EQ(wire.componentMask, marker->mask);
    // The marker is a single uint, so it takes just the x component, which is bit 0 of the mask.
    EXPECT_EQ(wire.componentMask, 1u);
    EXPECT_EQ(wire.stream, 0u);
  }
}

TEST_F(GeometryStreamTest, InterpolationAndPrimitiveIdFollowThePixelShader) {
  const Bytes vertex = vertexShader(kPositionTexcoord);
  const Bytes pixel =
      pixelShader("float4 p : SV_Position, noperspective float2 t : TEXCOORD0, uint id : SV_PrimitiveID");
  // The name is lower case while the vertex shader writes TEXCOORD, so the match must ignore case.
  // Mode 4 becomes noperspective in the text.
  const std::vector<RasterInputInterpolation> modes{{"texcoord", 0, 4}};
  const GeometryStreamRequest r{.upstream = &vertex, .primitiveKind = 3, .pixel = &pixel};
  GeometryStreamRequest withModes = r;
  withModes.interpolations = &modes;

  const std::string text = textOf(withModes);
  EXPECT_NE(text.find("    noperspective float2 member1 : TEXCOORD0;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    uint orqPrimitive : SV_PrimitiveID;\n"), std::string::npos);
  EXPECT_NE(text.find("void main(triangle ORQ_Input v[3], uint primitive : SV_PrimitiveID, inout "
                      "TriangleStream<ORQ_Output> s) {\n"),
            std::string::npos);
  // The output structure now differs from the input by the primitive id, so each vertex is copied
  // member by member, and the id comes from main's own parameter because the upstream does not
  // write one.
  EXPECT_NE(text.find("{ ORQ_Input input=v[2]; ORQ_Output o;\no.member0=input.member0;\n"
                      "o.member1=input.member1;\no.orqPrimitive=primitive;\ns.Append(o); }\n"),
            std::string::npos);

  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(withModes, out));
  EXPECT_TRUE(signatureSystemValue(out, kFourCCOsg1, kSystemValuePrimitiveId));
  // The added SV_PrimitiveID would make this signature longer than the upstream's. The extra
  // argument asks for a reading in which the remaining elements can be compared with the vertex
  // shader's outputs.
  EXPECT_TRUE(sameSignature(fields(out, kFourCCOsg1, true), fields(vertex, kFourCCOsg1)));

  // Mode 8 is outside the accepted range. The container still holds the stage built above, so the
  // emptiness check proves that a refusal clears an earlier result.
  const std::vector<RasterInputInterpolation> outOfRange{{"TEXCOORD", 0, 8}};
  withModes.interpolations = &outOfRange;
  EXPECT_FALSE(geometryStreamVariant(withModes, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(GeometryStreamTest, DistancesAndRoutingBecomeSystemValues) {
  // Members are numbered in declaration order: position 0, clip 1, cull 2, layer 3, viewport 4,
  // texture coordinate 5. The routing elements are recognised by the cull name followed by
  // _ROUTING_LAYER or _ROUTING_VIEWPORT, so they need no request fields of their own.
  const Bytes vertex = vertexShader(
      "float4 p : SV_Position; float2 clip : ORQ_CLIP; float cull : ORQ_CULL; "
      "uint layer : ORQ_CULL_ROUTING_LAYER; uint viewport : ORQ_CULL_ROUTING_VIEWPORT; float2 t : "
      "TEXCOORD0;");
  const std::vector<std::uint32_t> order = outputOrder(vertex);
  // Designated initialisers must follow the order in which the fields are declared, so a new field
  // has to be placed accordingly.
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .cullDistanceName = "ORQ_CULL",
                                .clipDistanceName = "ORQ_CLIP",
                                .upstreamOutputOrder = &order};
  const std::string text = textOf(r);
  EXPECT_NE(text.find("    float2 orqClip0 : SV_ClipDistance0;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("o.orqClip0=float2(input.member1[0],input.member1[1]);\n"), std::string::npos);
  // The primitive is dropped when no vertex has a distance of at least zero: -1, -1 and 0.5 keep
  // it, three negatives do not. Written as a negated comparison, the test also counts a NaN as
  // outside.
  EXPECT_NE(text.find("inout TriangleStream<ORQ_Output> s) {\nif (!(v[0].member2 >= 0.0f) && "
                      "!(v[1].member2 >= 0.0f) && !(v[2].member2 >= 0.0f)) return;\n"),
            std::string::npos);
  EXPECT_NE(text.find("    uint member3 : SV_RenderTargetArrayIndex;\n"), std::string::npos);
  // The routing value is taken from vertex 0 for each emitted corner, so one primitive cannot be
  // sent to several layers or viewports.
  EXPECT_NE(text.find("o.member4=v[0].member4;\n"), std::string::npos);

  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(r, out));
  const auto outputs = fields(out, kFourCCOsg1);
  EXPECT_FALSE(named(outputs, "ORQ_CLIP"));
  EXPECT_FALSE(named(outputs, "ORQ_CULL"));
  ASSERT_TRUE(named(outputs, "SV_ClipDistance"));
  // The float2 clip element becomes two clip distances in one register, hence the mask 0b11.
  EXPECT_EQ(named(outputs, "SV_ClipDistance")->mask, 0x3u);
  EXPECT_TRUE(named(outputs, "SV_RenderTargetArrayIndex"));
  EXPECT_TRUE(named(outputs, "SV_ViewportArrayIndex"));
  EXPECT_TRUE(named(outputs, "TEXCOORD"));
  EXPECT_TRUE(sameSignature(fields(out, kFourCCIsg1), fields(vertex, kFourCCOsg1)));

  // A pixel shader reading the clip distance keeps the element too.
  const Bytes pixel = pixelShader("float4 p : SV_Position, float2 c : SV_ClipDistance0");
  GeometryStreamRequest read = r;
  read.pixel = &pixel;
  ASSERT_TRUE(geometryStreamVariant(read, out));
  const auto written = fields(out, kFourCCOsg1);
  EXPECT_TRUE(named(written, "ORQ_CLIP"));
  EXPECT_FALSE(named(written, "ORQ_CULL"));
}

TEST_F(GeometryStreamTest, RasterValuesAreLocated) {
  // The unsigned BLENDINDICES element gives the second raster value its source, and its type must
  // agree with the component type 5 set below.
  const Bytes vertex = vertexShader("float4 p : SV_Position; float2 t : TEXCOORD0; uint id : BLENDINDICES0;");
  const std::vector<RasterInputInterpolation> modes;
  // The list is not const because the generator writes projectedRow and projectedMask into its
  // entries. The second entry reads vertex 2 of the primitive, and its lower-case semantic name
  // again has to match regardless of case.
  std::vector<RasterInputProjection> values{barycentrics(4), {}};
  values[1].semanticName = "blendindices";
  values[1].projectedName = "ORQ_RASTER_VALUE_1X";
  values[1].vertex = 2;
  values[1].componentType = 5;
  values[1].interpolationMode = 1;
  const GeometryStreamRequest r{
      .upstream = &vertex, .primitiveKind = 3, .projections = &values, .interpolations = &modes};
  const std::string text = textOf(r);
  EXPECT_NE(text.find("    noperspective float3 orqRaster0 : ORQ_RASTER_VALUE_0X0;\n"
                      "    nointerpolation uint orqRaster1 : ORQ_RASTER_VALUE_1X0;\n"),
            std::string::npos)
      << text;
  // Barycentrics need no upstream data: each corner gets a unit vector and the rasterizer
  // interpolates between them. The other value is the same v[2].member2 at all three corners,
  // which fits its nointerpolation declaration.
  for (const char* corner : {"1,0,0", "0,1,0", "0,0,1"})
    EXPECT_NE(text.find("o.orqRaster0=float3(" + std::string(corner) + ");\no.orqRaster1=v[2].member2;\n"),
              std::string::npos);

  Bytes out;
  ASSERT_TRUE(geometryStreamVariant(r, out));
  const auto outputs = fields(out, kFourCCOsg1);
  // The reported row and mask must be those of the compiled signature, as register assignment is
  // known only after compilation.
  for (const RasterInputProjection& value : values) {
    SCOPED_TRACE(value.projectedName);
    const SignatureField* f = named(outputs, value.projectedName);
    ASSERT_TRUE(f);
    EXPECT_EQ(value.projectedRow, f->registerIndex);
    EXPECT_EQ(value.projectedMask, f->mask);
  }
  // Three barycentric components fill x, y and z, which is 1 + 2 + 4 = 7.
  EXPECT_EQ(values[0].projectedMask, 7u);

  struct Refused {
    const char* why;
    std::uint32_t vertex, componentType, mode;
    bool barycentric;
  } const refused[] = {
      {"vertex past the primitive", 3, 5, 1, false},
      {"16-bit outside conservative mode", 0, 3, 1, false},
      {"type other than the upstream's", 0, 9, 1, false},
      {"barycentric not float", 0, 5, 2, true},
      {"barycentric without interpolation", 0, 9, 1, true},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.why);
    // Each row starts from a copy of a value accepted above and replaces three fields, so the
    // refusal comes from the property the row names. The copy also leaves the shared list as it
    // was for the next row.
    std::vector<RasterInputProjection> one{values[c.barycentric ? 0 : 1]};
    one[0].vertex = c.vertex;
    one[0].componentType = c.componentType;
    one[0].interpolationMode = c.mode;
    GeometryStreamRequest bad = r;
    bad.projections = &one;
    EXPECT_FALSE(geometryStreamVariant(bad, out));
  }
}

TEST_F(GeometryStreamTest, RefusesWhatItCannotBuild) {
  const Bytes vertex = vertexShader(kPositionTexcoord);
  const Bytes cullable = vertexShader("float4 p : SV_Position; int cull : ORQ_CULL;");
  const Bytes floatLayer =
      vertexShader("float4 p : SV_Position; float cull : ORQ_CULL; float layer : ORQ_CULL_ROUTING_LAYER;");
  // HLSL cannot declare a semantic that begins with a digit, so the name is compiled in valid form
  // and its first letter is then overwritten in the container, giving 2QNAME. The loop bound keeps
  // the six-byte comparison inside the buffer.
  Bytes unnamed = vertexShader("float4 p : SV_Position; float2 t : QQNAME0;");
  for (std::size_t i = 0; i + 6 <= unnamed.size(); ++i)
    if (std::memcmp(&unnamed[i], "QQNAME", 6) == 0) unnamed[i] = '2';
  // The row orders, modes and wires are named locals because the requests in the table keep
  // pointers to them until the loop at the end.
  const std::vector<std::uint32_t> order = outputOrder(vertex);
  const std::vector<std::uint32_t> cullOrder = outputOrder(cullable);
  const std::vector<std::uint32_t> layerOrder = outputOrder(floatLayer);
  const std::vector<RasterInputInterpolation> modes;
  const StreamOutputWire streamOutput{};
  ShaderOutputWire wire{};

  const GeometryStreamRequest base{.upstream = &vertex, .primitiveKind = 3};
  // Each case changes a copy of the base request, whose shape the pass-through test shows to be
  // accepted, so a refusal follows from the change alone.
  auto with = [&](auto change) {
    GeometryStreamRequest r = base;
    change(r);
    return r;
  };
  struct Case {
    const char* why;
    GeometryStreamRequest request;
  } const cases[] = {
      {"primitive kind 0", with([](auto& r) { r.primitiveKind = 0; })},
      {"primitive kind 5", with([](auto& r) { r.primitiveKind = 5; })},
      {"line mode on points", with([&](auto& r) {
         r.primitiveKind = 1;
         r.lineMode = true;
         r.interpolations = &modes;
       })},
      {"marker beside culling", with([&](auto& r) {
         r.validityOutput = &wire;
         r.cullDistanceName = "ORQ_CULL";
         r.upstreamOutputOrder = &order;
       })},
      {"clamp outside conservative mode", with([&](auto& r) {
         r.clampToDrawable = true;
         r.clipPolygonName = "ORQ_CLIP_POLYGON";
         r.interpolations = &modes;
       })},
      {"two banks without a clip polygon", with([](auto& r) { r.twoBanks = true; })},
      {"stream output without a clip polygon", with([&](auto& r) { r.streamOutput = &streamOutput; })},
      {"user planes without a clip polygon", with([](auto& r) { r.userClipPlaneCount = 1; })},
      {"forced coverage short of its user planes", with([&](auto& r) {
         // The count promises one user plane, but this upstream writes only a position and a
         // texture coordinate, so there is no distance to clip against.
         r.clipPolygonName = "ORQ_CLIP_POLYGON";
         r.interpolations = &modes;
         r.userClipPlaneCount = 1;
       })},
      {"culling without a row order", with([](auto& r) { r.cullDistanceName = "ORQ_CULL"; })},
      {"culling without the element", with([&](auto& r) {
         // The row order is present this time, so what is missing is the element: the upstream
         // writes neither ORQ_CULL nor ORQ_CLIP.
         r.cullDistanceName = "ORQ_CULL";
         r.clipDistanceName = "ORQ_CLIP";
         r.upstreamOutputOrder = &order;
       })},
      {"integer cull distance", with([&](auto& r) {
         r.upstream = &cullable;
         r.cullDistanceName = "ORQ_CULL";
         r.upstreamOutputOrder = &cullOrder;
       })},
      {"routing value that is no unsigned scalar", with([&](auto& r) {
         // The cull distance of this upstream is a valid float, which leaves the float layer as
         // the reason for refusal.
         r.upstream = &floatLayer;
         r.cullDistanceName = "ORQ_CULL";
         r.upstreamOutputOrder = &layerOrder;
       })},
      {"semantic that is no identifier", with([&](auto& r) { r.upstream = &unnamed; })},
      {"conservative without a pixel shader", with([](auto& r) { r.conservative = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The bytes put in beforehand show that a refusal empties the container and does not merely
    // leave it alone.
    Bytes out{1, 2, 3};
    EXPECT_FALSE(geometryStreamVariant(c.request, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(GeometryStreamTest, LinesBecomeQuadsOfTheirWidthAroundTheClippedSegment) {
  const Bytes vertex = vertexShader(kPositionTexcoord);
  const std::vector<RasterInputInterpolation> modes;
  for (std::string_view endpoints : {std::string_view(), std::string_view("ORQ_LINE_ENDPOINTS")}) {
    SCOPED_TRACE(endpoints);
    // A line becomes a strip of four corners, hence maxvertexcount(4), and its width is written
    // with six decimals, so 2.5 appears as 2.500000.
    const GeometryStreamRequest r{.upstream = &vertex,
                                  .primitiveKind = 2,
                                  .interpolations = &modes,
                                  .lineMode = true,
                                  .depthClip = true,
                                  .lineWidth = 2.5f,
                                  .lineEndpointsName = endpoints};
    const std::string text = textOf(r);
    EXPECT_NE(text.find("[maxvertexcount(4)]"), std::string::npos) << text;
    EXPECT_NE(text.find("2.500000"), std::string::npos) << text;
    Bytes out;
    ASSERT_TRUE(geometryStreamVariant(r, out)) << text;
    const auto written = fields(out, kFourCCOsg1);
    EXPECT_NE(named(written, "SV_Position"), nullptr);
    EXPECT_NE(named(written, "TEXCOORD"), nullptr);
    // The endpoints element is optional: an empty name must leave it out of the signature, and a
    // given name must add it.
    EXPECT_EQ(named(written, "ORQ_LINE_ENDPOINTS") != nullptr, !endpoints.empty());
  }
}

TEST_F(GeometryStreamTest, ConservativeModeReEmitsWhatThePixelShaderReads) {
  const Bytes vertex = vertexShader("float4 p : SV_Position; float2 t : TEXCOORD0; float u : TEXCOORD1;");
  const Bytes pixel = pixelShader("float4 p : SV_Position, float2 t : TEXCOORD0");
  const std::vector<RasterInputInterpolation> modes;
  std::vector<RasterInputProjection> values{barycentrics(2)};
  const GeometryStreamRequest r{.upstream = &vertex,
                                .primitiveKind = 3,
                                .pixel = &pixel,
                                .projections = &values,
                                .interpolations = &modes,
                                .conservative = true};
  // TEXCOORD1 is absent from the output because the pixel shader does not read it, but it stays in
  // the input structure, which has to match the upstream's signature. Mode 2 appears as linear on
  // the barycentrics.
  EXPECT_EQ(textOf(r),
            "struct ORQ_Output {\n    float4 member0 : SV_Position;\n    float2 member1 : TEXCOORD0;\n"
            "    linear float3 orqRaster0 : ORQ_RASTER_VALUE_0X0;\n};\n"
            "struct ORQ_Input {\n    float4 member0 : SV_Position;\n    float2 member1 : TEXCOORD0;\n"
            "    float member2 : TEXCOORD1;\n};\n"
            "[maxvertexcount(3)]\nvoid main(triangle ORQ_Input v[3], inout TriangleStream<ORQ_Output> s) {\n"
            "{ ORQ_Input input=v[0]; ORQ_Output o;\no.member0=input.member0;\no.member1=input.member1;\n"
            "o.orqRaster0=float3(1,0,0);\ns.Append(o); }\n"
            "{ ORQ_Input input=v[1]; ORQ_Output o;\no.member0=input.member0;\no.member1=input.member1;\n"
            "o.orqRaster0=float3(0,1,0);\ns.Append(o); }\n"
            "{ ORQ_Input input=v[2]; ORQ_Output o;\no.member0=input.member0;\no.member1=input.member1;\n"
            "o.orqRaster0=float3(0,0,1);\ns.Append(o); }\n"
            "s.RestartStrip();\n}\n");
}

TEST_F(GeometryStreamTest, SixteenBitOutputsNeedConservativeMode) {
  // Native 16-bit types need shader model 6.2 and the compiler's 16-bit option, so this stage
  // cannot go through vertexShader, which compiles for 6.0.
  const Bytes vertex = compileStage(
      "struct VOut { float4 p : SV_Position; float16_t2 t : TEXCOORD0; };\n"
      "VOut main() { VOut o; o.p = float4(0, 0, 0, 1); return o; }\n",
      L"vs_6_2", true);
  const Bytes pixel = pixelShader("float4 p : SV_Position, float2 t : TEXCOORD0");
  const std::vector<RasterInputInterpolation> modes;
  std::vector<RasterInputProjection> none;
  GeometryStreamRequest r{.upstream = &vertex, .primitiveKind = 3, .pixel = &pixel};
  Bytes out;
  EXPECT_FALSE(geometryStreamVariant(r, out));

  // The projection and interpolation lists are empty but present; conservative mode is then the
  // switch that lets the 16-bit output through.
  r.projections = &none;
  r.interpolations = &modes;
  r.conservative = true;
  EXPECT_NE(textOf(r).find("    float16_t2 member1 : TEXCOORD0;\n};\n"), std::string::npos) << textOf(r);
  ASSERT_TRUE(geometryStreamVariant(r, out));
  // The generated stage must itself be a 6.2 program, since its structure keeps the upstream's
  // float16_t2 even though the pixel shader declares float2.
  EXPECT_EQ(programVersion(out), 0x62u);
  EXPECT_TRUE(fields(out, kFourCCOsg1)[1].nativeLowPrecision);
}

TEST_F(GeometryStreamTest, GeometryUpstreamSetsTheProfile) {
  const auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  for (const auto& file : files) {
    Bytes geometry = oracle::readBytes(file);
    if (programKind(geometry) != 2) continue;
    const GeometryStreamRequest r{.upstream = &geometry, .primitiveKind = 3, .upstreamIsGeometry = true};
    Bytes out;
    // Corpus geometry shaders that cannot pass through are skipped; the test needs one that can,
    // and fails after the loop when there is none.
    if (!geometryStreamVariant(r, out)) continue;
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(programVersion(out), programVersion(geometry));
    const auto part = oracle::containerPart(geometry, kFourCCDxil);
    // The part must be a view into this container, because its offset from the start is used to
    // reach the same byte through a writable pointer. The request points at the same container, so
    // the next call sees the patched version.
    std::uint8_t* const version = geometry.data() + (part->data() - geometry.data());
    // The minor version goes into the low four bits: 0x61, then 0x65. The generated program must
    // follow it exactly, while the major version 5 set afterwards is refused.
    for (std::uint8_t minor : {1, 5}) {
      *version = std::uint8_t(0x60 | minor);
      ASSERT_TRUE(geometryStreamVariant(r, out));
      EXPECT_EQ(programVersion(out), 0x60u | minor);
    }
    *version = 0x51;
    EXPECT_FALSE(geometryStreamVariant(r, out));
    return;
  }
  ADD_FAILURE() << "no corpus geometry shader passes through";
}

/// Whether the generated stage can lay out these outputs as they are: one
/// element per register, and no system value but the position (the
/// compiler packs nothing unasked, and the others cross the stage by rules
/// of their own).
bool ownRowsOnly(const std::vector<SignatureField>& outputs) {
  std::set<std::uint32_t> registers;
  // Inserting a register that is already in the set fails, so two float2 outputs packed into one
  // register make the answer false.
  for (const SignatureField& f : outputs)
    if (f.systemValue > kSystemValuePosition || !registers.insert(f.registerIndex).second) return false;
  return true;
}

TEST_F(GeometryStreamTest, CorpusUpstreamStagesPassThrough) {
  const auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  std::map<std::uint32_t, int> built;
  for (const auto& file : files) {
    const Bytes upstream = oracle::readBytes(file);
    const std::uint32_t kind = programKind(upstream);
    if (kind != 1 && kind != 2 && kind != 4) continue;
    SCOPED_TRACE(file.filename().string());
    std::vector<SignatureField> outputs;
    // Geometry containers need their own reading of the output signature, so the kind is passed
    // along here as well as in the request.
    const bool readable = signature(upstream, kFourCCOsg1, outputs, false, kind == 2, false, false);
    const GeometryStreamRequest r{.upstream = &upstream, .primitiveKind = 3, .upstreamIsGeometry = kind == 2};
    Bytes out;
    const bool generated = geometryStreamVariant(r, out);
    // Generation is required only for layouts the compiler can reproduce. Other stages may be
    // refused, but whatever is generated still has to match the upstream on both sides.
    if (readable && ownRowsOnly(outputs)) {
      EXPECT_TRUE(generated);
    }
    if (!generated) continue;
    ++built[kind];
    // What it accepts carries the upstream layout through unchanged.
    EXPECT_TRUE(sameSignature(fields(out, kFourCCIsg1), outputs));
    EXPECT_TRUE(sameSignature(fields(out, kFourCCOsg1), outputs));
  }
  // Without these counts the test would pass even if each stage of one kind were refused.
  EXPECT_GT(built[1], 0);
  EXPECT_GT(built[2], 0);
  EXPECT_GT(built[4], 0);
}

TEST_F(GeometryStreamTest, TessellationPassThroughCarriesTheMarker) {
  if (oracle::testCorpus(oracle::Corpus::Containers).empty()) return;
  const auto dir = oracle::corpusDirectory(oracle::Corpus::Containers);
  for (const char* topology : {"line", "triangle"}) {
    SCOPED_TRACE(topology);
    // The kind and topology form a name that occurs twice in the file name: hs and line give
    // hs_topology_line__hs_topology_line_code_dxil.dxil.
    const auto stage = [&](const char* kind) {
      const std::string name = std::string(kind) + "_topology_" + topology;
      return oracle::readBytes(dir / (name + "__" + name + "_code_dxil.dxil"));
    };
    const Bytes hull = stage("hs"), domain = stage("ds");
    Bytes geometry;
    ShaderOutputWire wire{};
    ASSERT_TRUE(tessellationPassthroughVariant(hull, domain, geometry, &wire, nullptr, nullptr));
    const auto written = fields(geometry, kFourCCOsg1);
    const SignatureField* marker = named(written, "ORQ_SO_VALID");
    ASSERT_TRUE(marker);
    EXPECT_EQ(wire.registerIndex, marker->registerIndex);
    EXPECT_EQ(wire.componentMask, marker->mask);
    // The geometry stage follows the domain stage in the pipeline, so its inputs are checked
    // against the domain shader's outputs and not the hull shader's.
    EXPECT_TRUE(sameSignature(fields(geometry, kFourCCIsg1), fields(domain, kFourCCOsg1)));
  }
}

}  // namespace
}  // namespace orq::ddi
