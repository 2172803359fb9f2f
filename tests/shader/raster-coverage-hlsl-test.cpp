// The HLSL of software rasterization in generated geometry stages: every
// text compiles inside a small geometry-stage frame over the legal argument
// combinations, and the arithmetic it writes (the line clip, the view
// volume, snapping, the box, the line and triangle planes, the depth unit)
// is held to C++ references of the same formulas.
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-line-clip.h"
#include "driver/shader/shader-raster-coverage.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orq::ddi {
namespace {

// The tests hold the generated rasterization HLSL in three ways: by compiling it inside a complete
// geometry stage, by looking for exact statements, and by repeating its formulas in C++. A Case
// describes one set of arguments; body turns it into the bare coverage text, and shader wraps that
// text in the structures, buffers and main function it needs to compile. The arithmetic tests
// first assert that the statements they mirror are still in the text, so a changed formula fails
// there before its stale C++ copy can pass. For the line clip and the view volume, the plane
// expressions themselves are parsed out of the text and evaluated on sample points.
enum class Kind {
  Point,
  Line,
  Triangle
};

// Cases are filled by position, so a field added in the middle would shift the later flags of
// existing rows without a compile error wherever the types still convert. Fields left out of a row
// keep the defaults given here.
struct Case {
  const char* name;
  Kind kind;
  unsigned userPlanes = 0;
  bool viewport = false, depthClip = false, primitiveRead = false, twoBanks = false, conservative = false,
       frontCounterClockwise = false, clampToDrawable = false, capture = false;
  std::uint32_t recordStride = 0;  // with capture: projection records
  bool compiles = true;
};

unsigned vertices(Kind k) {
  return k == Kind::Point ? 1 : k == Kind::Line ? 2 : 3;
}

/// Integers of the clip polygon as the output structure declares them: two
/// per vertex slot, the count, and the bank with two banks.
std::vector<unsigned> polygonWidths(const Case& c) {
  // Points and lines have four vertices of two integers. A triangle clipped by the six view planes
  // can grow to 3 + 6 = 9 vertices, or 18 integers, and each user plane can add one more;
  // conservative mode keeps 18 because it does not clip against user planes.
  const unsigned slots = c.kind != Kind::Triangle ? 8 : c.conservative ? 18 : 18 + 2 * c.userPlanes;
  const unsigned total = slots + 1 + (c.twoBanks ? 1 : 0);
  std::vector<unsigned> widths;
  // Rows hold four integers and the last takes the rest. A point has 8 + 1 = 9 integers, giving
  // widths 4, 4, 1, or 4, 4, 2 with two banks. The slot count is even, so adding the bank never
  // needs another row.
  for (unsigned j = 0; j < (slots + 4) / 4; ++j) widths.push_back(std::min(total - 4 * j, 4u));
  return widths;
}

std::vector<unsigned> clipPlaneWidths(const Case& c) {
  std::vector<unsigned> widths;
  if (!c.conservative) return widths;
  // Each plane contributes its distance at three vertices, packed without gaps: two planes give 6
  // floats in rows of 4 and 2, three give 9 in rows of 4, 4 and 1, and none gives no row.
  for (unsigned j = 0; j < (3 * c.userPlanes + 3) / 4; ++j)
    widths.push_back(std::min(3 * c.userPlanes - 4 * j, 4u));
  return widths;
}

std::vector<std::string> userPlaneExpressions(const Case& c) {
  std::vector<std::string> planes;
  for (unsigned i = 0; i < c.userPlanes; ++i) {
    // A single distance is declared as a plain float, so a subscript is added only when there are
    // several. Plane 1 of a two-plane triangle reads float3(v[0].member3[1], v[1].member3[1],
    // v[2].member3[1]).
    const std::string suffix = c.userPlanes > 1 ? "[" + std::to_string(i) + "]" : "";
    std::string e;
    for (unsigned j = 0; j < vertices(c.kind); ++j)
      e += (j ? ", v[" : "v[") + std::to_string(j) + "].member3" + suffix;
    // A point has one vertex, so its distance stays a bare scalar without a vector constructor.
    planes.push_back(c.kind == Kind::Point ? e : "float" + std::to_string(vertices(c.kind)) + "(" + e + ")");
  }
  return planes;
}

std::string cornerStatements(const Case& c) {
  // These statements are pasted into the generated body and so depend on the variables it declares
  // there: reciprocal for points, affine and homogeneous for the other kinds.
  if (c.kind == Kind::Point) return "o.member2=v[0].member2*reciprocal;\n";
  std::string s = "o.member2=v[0].member2*affine.x+v[1].member2*affine.y";
  if (c.kind == Kind::Triangle) s += "+v[2].member2*affine.z";
  s += ";\n";
  // The captured colour has default interpolation in the output structure and takes the
  // homogeneous weights, whereas the noperspective member2 takes the affine ones. The statement
  // reads v[2], so capture has to be paired with triangles.
  if (c.capture)
    s += "o.member4=v[0].member4*homogeneous.x+v[1].member4*homogeneous.y+v[2].member4*homogeneous.z;\n";
  return s;
}

/// The body of one case alone.
std::string body(const Case& c) {
  std::string text;
  // The flags go in as a row of booleans that the compiler cannot tell apart, so their order must
  // follow the function's declaration. An empty viewport member name stands for an upstream
  // without one, and 1.4 is the line width used throughout.
  appendForcedRasterCoverage(text, "member0", c.viewport ? "member1" : "", cornerStatements(c),
                             userPlaneExpressions(c), c.kind == Kind::Point, c.kind == Kind::Line, 1.4f,
                             c.depthClip, c.primitiveRead, c.twoBanks, c.conservative,
                             c.frontCounterClockwise, c.clampToDrawable, c.capture);
  return text;
}

/// Whether `text` holds `statement` as a line of its own.
bool writes(const std::string& text, const std::string& statement) {
  // Both line breaks are part of the search, so a fragment of a longer line does not match. The
  // very first line of a text has no break before it and cannot be found this way.
  return text.find("\n" + statement + "\n") != std::string::npos;
}

/// A geometry stage around the body, declared the way the stream generator
/// declares its forced-coverage path.
std::string shader(const Case& c) {
  std::string t =
      "cbuffer ORQ_LineViewport : register(b0, space4294967284) { float4 orqViewports[16]; float4 "
      "orqViewportDepth[16];";
  // The extra constants are declared only for conservative mode, which is the one that reads the
  // depth bias and drawable settings from this buffer.
  if (c.conservative) t += " uint4 orqReservedSamplePattern; float4 orqConservativeDepthBias;";
  t += " };\n";
  appendForcedRasterSupport(t);
  // With one user plane the member is a scalar, which agrees with the subscript rule in
  // userPlaneExpressions; the two have to change together.
  const std::string distance =
      c.userPlanes > 1 ? "float" + std::to_string(c.userPlanes) : std::string("float");
  t += "struct ORQ_Input {\n    float4 member0 : SV_Position;\n    nointerpolation uint member1 : "
       "SV_ViewportArrayIndex;\n    float2 member2 : TEXCOORD0;\n";
  if (c.userPlanes) t += "    " + distance + " member3 : ORQ_CLIP_DISTANCE0;\n";
  if (c.capture) t += "    float4 member4 : COLOR0;\n";
  t += "};\nstruct ORQ_Output {\n    float4 member0 : SV_Position;\n    noperspective float2 member2 : "
       "TEXCOORD0;\n";
  if (c.capture) t += "    float4 member4 : COLOR0;\n    nointerpolation float2 orqSO0 : ORQ_SO0;\n";
  if (c.primitiveRead) t += "    uint orqPrimitive : SV_PrimitiveID;\n";
  // The polygon and clip plane rows come from the same width functions the compile test checks
  // against, so the declarations and the expected assignments cannot drift apart.
  const auto polygon = polygonWidths(c);
  for (unsigned j = 0; j < polygon.size(); ++j)
    t += "    nointerpolation int" + std::to_string(polygon[j]) + " orqClipPolygon" + std::to_string(j) +
         " : ORQ_CLIP_POLYGON" + std::to_string(j) + ";\n";
  t += "    nointerpolation float3 orqDepthPlane : ORQ_CLIP_POLYGON_ZW0;\n    nointerpolation float3 "
       "orqReciprocalPlane : ORQ_CLIP_POLYGON_ZW1;\n";
  const auto planes = clipPlaneWidths(c);
  for (unsigned j = 0; j < planes.size(); ++j)
    t += "    nointerpolation float" + (planes[j] > 1 ? std::to_string(planes[j]) : std::string()) +
         " orqClipPlane" + std::to_string(j) + " : ORQ_CLIP_POLYGON_CLIP" + std::to_string(j) + ";\n";
  t += "};\n";
  // With projection records the stream carries a small token, a position and a record number, in
  // place of the full output structure, so the stream type in main's header changes as well.
  const bool records = c.capture && c.recordStride;
  if (records)
    t += "RWByteAddressBuffer orqProjectionRecords : register(u0, space4294967281);\nstruct ORQ_Token { "
         "float4 "
         "position : SV_Position; nointerpolation uint record : ORQ_CAPTURE_TOKEN0; };\n";

  const char* const primitive = c.kind == Kind::Point ? "point" : c.kind == Kind::Line ? "line" : "triangle";
  const std::string header =
      "[maxvertexcount(" + std::to_string(forcedRasterVertexCount(c.twoBanks, c.conservative)) +
      ")]\nvoid main(" + primitive + " ORQ_Input v[" + std::to_string(vertices(c.kind)) + "]" +
      (c.primitiveRead ? ", uint primitive : SV_PrimitiveID" : "") + ", inout TriangleStream<" +
      (records ? "ORQ_Token" : "ORQ_Output") + "> s) {\n";
  // Without capture the body sits directly in main and its early returns leave main.
  if (!c.capture) return t + header + body(c) + "}\n";
  // With capture the body moves into a function placed before main, since HLSL requires a function
  // to be declared before its use. An early return then leaves only that function, and main can
  // still emit corners for a rejected primitive.
  openProjectionFunction(t, c.primitiveRead, c.twoBanks);
  t += body(c);
  closeProjectionFunction(t);
  t += header;
  // The emission text ends with the brace that closes main, which is why none is added here,
  // unlike on the path without capture.
  appendProjectedCornerEmission(
      t, {"member0", c.primitiveRead, c.twoBanks,
          "o.orqSO0=float2(v[corner].member4[0],v[corner].member4[2]);\n", c.recordStride,
          "orqProjectionRecords.Store3(recordAddress+0u,asuint(float3(o.orqDepthPlane)));\n"});
  return t;
}

class RasterCoverageCompileTest : public test::CompilerFixture {};

TEST_F(RasterCoverageCompileTest, EveryLegalCombinationCompiles) {
  // The rows cover each primitive kind with its optional inputs, then conservative mode, capture
  // and records. Capture appears with triangles alone, because the projection function takes three
  // vertices.
  const Case cases[] = {
      {"point", Kind::Point},
      {"point, viewport, depth clip, two user planes", Kind::Point, 2, true, true},
      {"point, primitive id, two banks", Kind::Point, 1, false, false, true, true},
      {"line", Kind::Line},
      {"line, depth clip, user planes", Kind::Line, 3, true, true},
      {"line, two banks, primitive id", Kind::Line, 1, false, false, true, true},
      {"triangle", Kind::Triangle},
      {"triangle, depth clip, user planes, viewport", Kind::Triangle, 2, true, true},
      {"triangle, one user plane, two banks, primitive id", Kind::Triangle, 1, false, false, true, true},
      {"triangle, four user planes, depth clip", Kind::Triangle, 4, false, true},
      {"conservative", Kind::Triangle, 0, false, false, false, false, true},
      {"conservative, counter-clockwise, clamped", Kind::Triangle, 0, true, true, false, false, true, true,
       true},
      {"conservative, one clip plane", Kind::Triangle, 1, false, false, false, false, true},
      {"conservative, two clip planes, clamped, two banks", Kind::Triangle, 2, false, true, false, true, true,
       false, true},
      {"conservative, three clip planes, primitive id", Kind::Triangle, 3, true, false, true, false, true,
       true},
      {"captured", Kind::Triangle, 0, false, false, false, false, true, false, false, true},
      {"captured, two banks, primitive id, clip planes", Kind::Triangle, 2, true, true, true, true, true,
       true, false, true},
      {"captured into records", Kind::Triangle, 1, false, false, false, false, true, false, true, true, 64},
      {"captured into records, two banks", Kind::Triangle, 0, false, true, false, true, true, false, false,
       true, 12},
      // Conservative mode is written for triangles: the names it reads do
      // not exist for other input.
      {"conservative point", Kind::Point, 0, false, false, false, false, true, false, false, false, 0, false},
      {"conservative line", Kind::Line, 1, false, false, false, false, true, false, false, false, 0, false},
  };
  const auto factory = assemblerFactory();
  ASSERT_NE(factory, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = shader(c);
    const bool compiled = bool(compileGeneratedShader(factory, text, L"gs_6_0", true, false, true));
    // The result is compared with the row's expectation, so a combination marked as illegal fails
    // the test if it starts to compile.
    EXPECT_EQ(compiled, c.compiles) << text;
    if (!c.compiles) continue;
    // The rows the body fills are those the output structure declares.
    const auto polygon = polygonWidths(c);
    // Each declared row must be assigned with its exact width, and the search for the next index
    // shows that the body does not write a row beyond them.
    for (unsigned j = 0; j < polygon.size(); ++j)
      EXPECT_NE(text.find("o.orqClipPolygon" + std::to_string(j) + "=int" + std::to_string(polygon[j]) + "("),
                std::string::npos)
          << j;
    EXPECT_EQ(text.find("o.orqClipPolygon" + std::to_string(polygon.size()) + "="), std::string::npos);
    const auto planes = clipPlaneWidths(c);
    for (unsigned j = 0; j < planes.size(); ++j)
      EXPECT_NE(text.find("o.orqClipPlane" + std::to_string(j) + "=" +
                          (planes[j] > 1 ? "float" + std::to_string(planes[j]) : std::string()) + "("),
                std::string::npos)
          << j;
    EXPECT_EQ(text.find("o.orqClipPlane" + std::to_string(planes.size()) + "="), std::string::npos);
  }
}

TEST(RasterCoverageText, ClipPolygonRowsOfAPoint) {
  Case point{"point", Kind::Point};
  const std::string text = body(point);
  // Vertices past the clipped count are written as zero, so the row never exposes unset array
  // elements.
  EXPECT_NE(
      text.find("o.orqClipPolygon0=int4((count>0?screen[0].x:0),(count>0?screen[0].y:0),(count>1?screen[1]."
                "x:0),(count>1?screen[1].y:0));\n"),
      std::string::npos);
  // Eight coordinates fill rows 0 and 1, which leaves the count alone in row 2. With two banks the
  // row widens to hold the bank's offset as well, 0 or 8.
  EXPECT_NE(text.find("\no.orqClipPolygon2=int1(int(count));\n"), std::string::npos);
  point.twoBanks = true;
  EXPECT_NE(body(point).find("\no.orqClipPolygon2=int2(int(count),int(bank*8));\n"), std::string::npos);
}

TEST(RasterCoverageText, ConservativeClipPlaneRows) {
  struct Row {
    unsigned planes;
    std::vector<std::string> rows;
  };
  // The floats run on across rows: with two planes, the first value of plane 1 fills the last
  // component of row 0. A single value left over is written in plain parentheses, since its member
  // is declared as float.
  const Row rows[] = {
      {1, {"o.orqClipPlane0=float3(clipPlane0[0],clipPlane0[1],clipPlane0[2]);"}},
      {2,
       {"o.orqClipPlane0=float4(clipPlane0[0],clipPlane0[1],clipPlane0[2],clipPlane1[0]);",
        "o.orqClipPlane1=float2(clipPlane1[1],clipPlane1[2]);"}},
      {3,
       {"o.orqClipPlane0=float4(clipPlane0[0],clipPlane0[1],clipPlane0[2],clipPlane1[0]);",
        "o.orqClipPlane1=float4(clipPlane1[1],clipPlane1[2],clipPlane2[0],clipPlane2[1]);",
        "o.orqClipPlane2=(clipPlane2[2]);"}},
  };
  for (const auto& r : rows) {
    const std::string text =
        body({"conservative", Kind::Triangle, r.planes, false, false, false, false, true});
    std::string written;
    // The step of 14 is the length of the search text. Joining all assignments in the order they
    // occur makes a missing, extra or misplaced row fail the one comparison.
    for (std::size_t at = 0; (at = text.find("o.orqClipPlane", at)) != std::string::npos; at += 14)
      written += text.substr(at, text.find('\n', at) - at) + "|";
    std::string want;
    for (const auto& row : r.rows) want += row + "|";
    EXPECT_EQ(written, want) << r.planes;
  }
}

// The width is written as "%f" writes it in the C locale, whatever locale
// the application runs under.
TEST(RasterCoverageText, LineWidthWithSixDecimals) {
  struct Width {
    float width;
    const char* text;
  };
  // The number is cut out between a fixed factor of the line set-up and the next multiplication
  // sign, so this helper depends on the spelling of that statement.
  const auto widthText = [](float width) {
    std::string text;
    const std::vector<std::string> none;
    appendForcedRasterCoverage(text, "member0", "", "", none, false, true, width, false, false, false, false,
                               false, false, false);
    const std::string key = "rsqrt(length2)*(";
    auto const at = text.find(key) + key.size();
    return text.substr(at, text.find('*', at) - at);
  };
  // The name is copied into a string at once because a later setlocale call may overwrite the
  // storage it returns.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns null for a locale that is not installed, so the next one is tried. With none
  // available the widths are still checked, under the current locale and without the note in the
  // failure message.
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") ||
                     std::setlocale(LC_NUMERIC, "ru_RU.UTF-8");
  // The last width is smaller than six decimals can show and must come out as 0.000000, not in
  // exponent form.
  for (const auto& w : {Width{1.4f, "1.400000"}, Width{1.5f, "1.500000"}, Width{2, "2.000000"},
                        Width{0.1f, "0.100000"}, Width{1e-7f, "0.000000"}})
    EXPECT_EQ(widthText(w.width), w.text) << (comma ? "under a decimal-comma locale" : "");
  // The locale belongs to the whole process, so leaving it changed would affect the tests that run
  // afterwards.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// Statements an argument decides, each present or absent.
TEST(RasterCoverageText, StatementsByArguments) {
  const Case triangle{"triangle", Kind::Triangle};
  const Case twoPlanes{"two user planes", Kind::Triangle, 2};
  const Case clippedTwoPlanes{"depth clip, two user planes", Kind::Triangle, 2, false, true};
  const Case conservative{"conservative", Kind::Triangle, 2, false, false, false, false, true};
  const Case counterClockwise{"counter-clockwise", Kind::Triangle, 0, false, false, false, false, true, true};
  const Case clamped{"clamped", Kind::Triangle, 0, false, false, false, false, true, false, true};
  const Case captured{"captured", Kind::Triangle, 0, false, false, false, true, true, false, false, true};
  const Case point{"point", Kind::Point, 1, true, true};
  // A row refers to its case by reference, so the cases above must stay named locals that live as
  // long as the table.
  struct Row {
    const Case& c;
    const char* statement;
    bool present;
  };
  // The loop bounds are sums: four side planes plus two user planes give 6, and depth clipping
  // adds two for 8. Without depth clipping, plane 5 reads userPlanes[5-4]; the max keeps the index
  // in range for planes 0 to 3. The capacity of 11 is three corners plus one for each of six view
  // and two user planes. For a negative area, corner^1 turns 0,1,2,3 into 1,0,3,2, while the
  // conservative triangle goes from 0,1,2 to 0,2,1.
  const Row rows[] = {
      // The first vertex's viewport, viewport 0 past the sixteen or without one.
      {triangle, "uint viewport=0;", true},
      {point, "uint viewport=v[0].member1;", true},
      {point, "if(viewport>=16)viewport=0;", true},
      // A point outside a view plane or a user plane is dropped.
      {point, "[unroll] for(uint plane=0;plane<6;++plane)if(orqClipDistance(originalPoint,plane)<0)return;",
       true},
      {point, "if(!(v[0].member3>=0))return;", true},
      // User distances are clipped against after the view planes, or become
      // planes in conservative mode.
      {triangle, "float da=orqClipDistance(a.clip,plane);", true},
      {twoPlanes,
       "float3 userPlanes[2]={float3(v[0].member3[0], v[1].member3[0], v[2].member3[0]),float3(v[0]."
       "member3[1], v[1].member3[1], v[2].member3[1])};",
       true},
      {twoPlanes, "[loop] for(uint plane=0;plane<6;++plane){", true},
      {clippedTwoPlanes, "[loop] for(uint plane=0;plane<8;++plane){", true},
      {twoPlanes, "const uint capacity=11; ORQ_ClipVertex clipped[capacity], scratch[capacity];", true},
      {twoPlanes,
       "float db=(plane<4?orqClipDistance(b.clip,plane):dot(b.weights,userPlanes[max(plane,4)-4]));", true},
      {conservative, "[loop] for(uint plane=0;plane<4;++plane){", true},
      {conservative, "const uint capacity=9; ORQ_ClipVertex clipped[capacity], scratch[capacity];", true},
      {conservative, "float da=orqClipDistance(a.clip,plane);", true},
      {conservative, "float3 clipDistance1=float3(v[0].member3[1], v[1].member3[1], v[2].member3[1]);", true},
      // Zero-area polygons are kept in conservative mode only.
      {triangle, "if(written<3)return;", true},
      {triangle, "if(count<3)return;", true},
      {triangle, "if(!area)return;", true},
      {triangle, "if(!best)return;", true},
      {conservative, "if(!written)return;", true},
      {conservative, "if(!count)return;", true},
      {conservative, "if(!area)return;", false},
      {conservative, "bool degenerate=!best;", true},
      // The strip mirrors for a negative area; the conservative triangle
      // swaps its last corners, and a zero area takes the positive order
      // only with counter-clockwise front faces, so it is back-facing.
      {triangle, "uint ordered=(area>0)?corner:(corner^1);", true},
      {conservative, "uint ordered=(area>0)?corner:(corner?3-corner:0);", true},
      {counterClockwise, "uint ordered=(area>=0)?corner:(corner?3-corner:0);", true},
      // Only conservative mode writes the corner depth, relative to the
      // drawable when clamped.
      {triangle, "o.member0=float4((pixel-origin)*2.0f/extent,0.5f,1.0f);", true},
      {conservative, "o.member0=float4((pixel-origin)*2.0f/extent*orqViewportDepth[viewport].zw,z,1.0f);",
       true},
      {clamped, "o.member0=float4(pixel/drawable*float2(1,-1)+float2(-1,1),z,1.0f);", true},
      {clamped, "low=max(low,0.0f); high=min(high,drawable);", true},
      {conservative, "float2 drawable=orqViewportDepth[viewport].zw;", false},
      // Captured corners start zeroed and go to the projection function's
      // array, per bank.
      {captured, "ORQ_Output o=(ORQ_Output)0;", true},
      {captured, "orqProjectedOutputs[bank*3+corner]=o;", true},
      {captured, "s.Append(o);", false},
      {triangle, "ORQ_Output o;", true},
      {triangle, "s.RestartStrip();", true},
  };
  for (const auto& r : rows) {
    // The added line break lets the first statement of the body match too. Comparing with the flag
    // makes a row marked false fail when its statement appears.
    const std::string text = "\n" + body(r.c);
    EXPECT_EQ(text.find("\n" + std::string(r.statement) + "\n") != std::string::npos, r.present)
        << r.c.name << ": " << r.statement;
  }
}

// Main's part on the projected-corner path: a record per primitive and
// bank, taken whether or not the body emitted, and the corners of a
// rejected primitive outside the viewport.
TEST(RasterCoverageText, ProjectedCornerEmission) {
  std::string text;
  // Two banks of three corners give the array of 6, indexed by bank*3+corner. Records start at
  // byte 16, after the counter at byte 0 and the limit at byte 4, so with a stride of 48, record 1
  // and corner 2 land at 16 + (1*3+2)*48 = 256. When the index reaches the limit, nothing is
  // stored and the token carries 0xffffffff.
  appendProjectedCornerEmission(text, {"member0", true, true, "CAPTURE\n", 48, "STORES\n"});
  EXPECT_EQ(
      text,
      "ORQ_Output projected[6]; bool emitted; orqProject(v,primitive,projected,emitted);\n"
      "[unroll] for(uint bank=0;bank<2;++bank){\n"
      "uint recordIndex; orqProjectionRecords.InterlockedAdd(0,1u,recordIndex); bool "
      "validRecord=recordIndex<orqProjectionRecords.Load(4);\n"
      "[unroll] for(uint corner=0;corner<3;++corner){ ORQ_Output o; if(emitted)o=projected[bank*3+corner]; "
      "else{ o=(ORQ_Output)0;\n"
      "o.member0=float4(2.0f,2.0f,0.5f,1.0f);\n"
      "o.orqPrimitive=primitive;\n"
      "}\n"
      "CAPTURE\n"
      "if(validRecord){uint recordAddress=16u+(recordIndex*3u+corner)*48u;\n"
      "STORES\n"
      "}\n"
      "ORQ_Token token; token.position=o.member0; "
      "token.record=validRecord?recordIndex*3u+corner:0xffffffffu; "
      "s.Append(token);\n"
      "} s.RestartStrip();\n"
      "}\n"
      "}\n");
  // The functions append to the text, so it has to be cleared between checks. A stride of 0
  // removes both records and tokens, and each corner goes to the stream as it is.
  text.clear();
  appendProjectedCornerEmission(text, {"member0", false, false, "", 0, ""});
  EXPECT_EQ(
      text,
      "ORQ_Output projected[3]; bool emitted; orqProject(v,projected,emitted);\n"
      "[unroll] for(uint corner=0;corner<3;++corner){ ORQ_Output o; if(emitted)o=projected[corner]; else{ "
      "o=(ORQ_Output)0;\n"
      "o.member0=float4(2.0f,2.0f,0.5f,1.0f);\n"
      "}\n"
      "s.Append(o);\n"
      "} s.RestartStrip();\n"
      "}\n");
  text.clear();
  // The flag is cleared on entry and set as the last statement, so a return anywhere in the body
  // between them reports that nothing was emitted.
  openProjectionFunction(text, true, false);
  closeProjectionFunction(text);
  EXPECT_EQ(text,
            "void orqProject(ORQ_Input v[3], uint primitive, out ORQ_Output orqProjectedOutputs[3], out bool "
            "emitted) {\nemitted=false;\nemitted=true;\n}\n");
}

// ---------------------------------------------------------------------------
// The line clip, run: the plane blocks are read back from the text and their
// distance expressions evaluated on the test's endpoints.

struct Float4 {
  float x, y, z, w;
  // Components are looked up by letter because the parsed HLSL names them that way; anything other
  // than x, y or z yields w.
  float operator[](char c) const { return c == 'x' ? x : c == 'y' ? y : c == 'z' ? z : w; }
};

struct Segment {
  Float4 a, b;
  // A user distance is given directly at both endpoints and does not depend on the positions, so a
  // test can cut the segment at a user plane without moving it.
  std::vector<std::pair<float, float>> user;  // distances at a and b
};

/// Evaluates "a.w+a.x" or "p.z": components of the named float4 values
/// joined by + and -.
template <typename Value>
float linear(const std::string& e, const Value& value) {
  // Each term is exactly three characters: a name, a dot and a component. For a = (-3, 0, 0.5, 1),
  // "a.w+a.x" gives 1 + (-3) = -2. Numbers, factors and spaces are not understood.
  float sum = 0, sign = 1;
  for (std::size_t i = 0; i < e.size();) {
    if (e[i] == '+' || e[i] == '-') {
      sign = e[i++] == '-' ? -1.0f : 1.0f;
      continue;
    }
    sum += sign * value(e[i])[e[i + 2]];
    i += 3;
  }
  return sum;
}

/// A distance of the line clip: endpoint components, or "(u0).x", the
/// user distance of that index at a (.x) or b (.y).
float distance(const std::string& e, const Segment& s) {
  if (e.front() == '(') {
    // The third character of "(u1).x" is the plane's index, so the test's plane names must be a
    // letter followed by one digit.
    const auto& d = s.user[std::size_t(e[2] - '0')];
    return e.back() == 'x' ? d.first : d.second;
  }
  return linear(e, [&](char name) { return name == 'a' ? s.a : s.b; });
}

// The interval is reported even when the segment is rejected, so the tests can tell at which stage
// that happened.
struct Clipped {
  bool kept;
  float lo, hi;
};

/// The two distance expressions of each plane block of the clip text, in
/// order.
std::vector<std::pair<std::string, std::string>> clipBlocks(const std::string& text) {
  // The tail of a block is matched word for word because runLineClip repeats it in C++. A block
  // whose wording changed is skipped here, and the block count in the test then fails.
  static constexpr std::string_view kOpen = "{float da=", kSecond = ", db=",
                                    kRest =
                                        "; if(da<0 && db<0) return; if(da<0) lo=max(lo,da/(da-db)); "
                                        "else if(db<0) hi=min(hi,da/(da-db)); }";
  std::vector<std::pair<std::string, std::string>> blocks;
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    const size_t first = at + kOpen.size(), second = text.find(kSecond, first);
    // The first comma after the opening must be the one before db, which keeps the search from
    // pairing the start of one block with the end of another.
    if (second == std::string::npos || text.find(',', first) != second) continue;
    const size_t end = text.find(';', second);
    if (end == std::string::npos || text.compare(end, kRest.size(), kRest) != 0) continue;
    blocks.emplace_back(text.substr(first, second - first),
                        text.substr(second + kSecond.size(), end - second - kSecond.size()));
  }
  return blocks;
}

/// Runs the text's planes in order with its arithmetic; max and min keep the
/// number beside a NaN, as the shader's do.
Clipped runLineClip(const std::string& text, const Segment& s) {
  float lo = 0, hi = 1;
  for (const auto& [first, second] : clipBlocks(text)) {
    const float da = distance(first, s), db = distance(second, s);
    // The early return keeps the interval reached so far, so a segment outside the first plane
    // reports 0 to 1.
    if (da < 0 && db < 0) return {false, lo, hi};
    // The ratio is the position of the crossing between a and b: distances 1 and -1 give 1/(1+1) =
    // 0.5. A NaN makes all three comparisons false, so that plane leaves the interval alone.
    if (da < 0)
      lo = std::fmax(lo, da / (da - db));
    else if (db < 0)
      hi = std::fmin(hi, da / (da - db));
  }
  // An interval of zero length is rejected as well, so a segment that merely touches a plane with
  // one end produces nothing.
  if (lo >= hi) return {false, lo, hi};
  // Both clipped ends need a positive w, as the projection divides by it.
  const float pw = s.a.w + (s.b.w - s.a.w) * lo, qw = s.a.w + (s.b.w - s.a.w) * hi;
  return {pw > 0 && qw > 0, lo, hi};
}

TEST(LineClipText, PlanesInOrderAndEveryRejection) {
  std::string text;
  appendLineClip(text, true, {"u0", "u1"});
  // Searching backwards from position 0 can match only there, so this is a test for the beginning
  // of the text: endpoints with NaN or infinity are turned away before any plane is evaluated.
  EXPECT_EQ(text.rfind("if (any(isnan(a)) || any(isnan(b)) || any(isinf(a)) || any(isinf(b))) return;\nfloat "
                       "lo=0, hi=1;\n{float da=a.w+a.x, db=b.w+b.x;",
                       0),
            0u);
  EXPECT_NE(text.find("{float da=(u1).x, db=(u1).y; if(da<0 && db<0) return;"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "}\nif(lo>=hi) return; float4 p=lerp(a,b,lo), q=lerp(a,b,hi);\nif(p.w<=0 || q.w<=0) return;\n"));
  std::string flat;
  appendLineClip(flat, false, {});
  // Each plane is one braced block: four for the sides alone, and 4 + 2 depth + 2 user planes = 8
  // for the full set.
  EXPECT_EQ(std::count(flat.begin(), flat.end(), '{'), 4);
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 8);
  // Every block reads back, so the runs below take each plane.
  EXPECT_EQ(clipBlocks(text).size(), 8u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    bool depthClip;
    Segment s;
    Clipped want;
  };
  // With only a on the plane x = w, the distances are 0 and -2, so hi becomes 0 and meets lo. With
  // only b on it, they are -2 and 0, so lo becomes 1 and meets hi. User distances 1 and -3 give hi
  // = 1/(1+3) = 0.25. The last row has distances of zero at a and passes each plane, but fails on
  // its w of 0.
  const Row rows[] = {
      {"inside", true, {{0, 0, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}, {{1, 1}, {1, 1}}}, {true, 0, 1}},
      {"crosses x = w at its middle",
       true,
       {{0, 0, 0.5f, 1}, {2, 0, 0.5f, 1}, {{1, 1}, {1, 1}}},
       {true, 0, 0.5f}},
      {"enters through x = -w", true, {{-3, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {{1, 1}, {1, 1}}}, {true, 0.5f, 1}},
      {"only a on the plane", true, {{1, 0, 0.5f, 1}, {3, 0, 0.5f, 1}, {{1, 1}, {1, 1}}}, {false, 0, 0}},
      {"only b on the plane", true, {{3, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {{1, 1}, {1, 1}}}, {false, 1, 1}},
      {"a on the plane, b inside", true, {{1, 0, 0.5f, 1}, {0, 0, 0.5f, 1}, {{1, 1}, {1, 1}}}, {true, 0, 1}},
      {"both outside one plane", true, {{2, 0, 0.5f, 1}, {3, 0, 0.5f, 1}, {{1, 1}, {1, 1}}}, {false, 0, 1}},
      {"behind the near plane, kept without depth clip",
       false,
       {{0, 0, -1, 1}, {0, 0, -2, 1}, {{1, 1}, {1, 1}}},
       {true, 0, 1}},
      {"behind the near plane, cut with depth clip",
       true,
       {{0, 0, -1, 1}, {0, 0, 1, 1}, {{1, 1}, {1, 1}}},
       {true, 0.5f, 1}},
      {"beyond the far plane, cut with depth clip",
       true,
       {{0, 0, 0.5f, 1}, {0, 0, 1.5f, 1}, {{1, 1}, {1, 1}}},
       {true, 0, 0.5f}},
      {"user distance negative at b",
       true,
       {{0, 0, 0.5f, 1}, {0, 0, 0.5f, 1}, {{1, -3}, {1, 1}}},
       {true, 0, 0.25f}},
      {"NaN user distance leaves the interval",
       true,
       {{0, 0, 0.5f, 1}, {0, 0, 0.5f, 1}, {{1, nan}, {nan, 1}}},
       {true, 0, 1}},
      {"clipped endpoint at w = 0", false, {{0, 0, 0, 0}, {0, 0, 0, 1}, {{1, 1}, {1, 1}}}, {false, 0, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string clip;
    appendLineClip(clip, r.depthClip, {"u0", "u1"});
    const Clipped got = runLineClip(clip, r.s);
    EXPECT_EQ(got.kept, r.want.kept);
    EXPECT_FLOAT_EQ(got.lo, r.want.lo);
    EXPECT_FLOAT_EQ(got.hi, r.want.hi);
  }
}

// The view-volume planes of the triangle clip, read back from the support
// declaration: -w <= x, y <= w and 0 <= z <= w, and a clip that keeps a
// vertex on a plane once.
TEST(TriangleClipText, ViewVolumeAndVerticesOnAPlane) {
  std::string support;
  appendForcedRasterSupport(support);
  std::vector<std::string> planes;
  // Each "case N:return E;" or "default:return E;" gives the plane E.
  static constexpr std::string_view kReturn = ":return ";
  for (size_t at = support.find(kReturn); at != std::string::npos; at = support.find(kReturn, at + 1)) {
    const std::string_view before = std::string_view(support).substr(0, at);
    // Other returns in the support text would also match the search, so one counts only directly
    // after "default" or after "case " and a single digit.
    const bool labelled = before.ends_with("default") ||
                          (before.size() >= 6 && std::isdigit(static_cast<unsigned char>(before.back())) &&
                           before.substr(before.size() - 6, 5) == "case ");
    const size_t end = support.find(';', at);
    if (labelled && end != std::string::npos)
      planes.emplace_back(support.substr(at + kReturn.size(), end - at - kReturn.size()));
  }
  // The number and order matter below: left, right, bottom, top, near and far. The later checks
  // set exactly one entry to false for a point outside the matching side.
  ASSERT_EQ(planes.size(), 6u);
  const auto distances = [&](const Float4& v) {
    std::vector<bool> inside;
    for (const auto& e : planes) inside.push_back(linear(e, [&](char) { return v; }) >= 0);
    return inside;
  };
  using Inside = std::vector<bool>;
  EXPECT_EQ(distances({0, 0, 0.5f, 1}), (Inside{true, true, true, true, true, true}));
  EXPECT_EQ(distances({1, -1, 0, 1}), (Inside{true, true, true, true, true, true}));  // on four planes
  EXPECT_EQ(distances({-1.5f, 0, 0.5f, 1}), (Inside{false, true, true, true, true, true}));
  EXPECT_EQ(distances({1.5f, 0, 0.5f, 1}), (Inside{true, false, true, true, true, true}));
  EXPECT_EQ(distances({0, -1.5f, 0.5f, 1}), (Inside{true, true, false, true, true, true}));
  EXPECT_EQ(distances({0, 1.5f, 0.5f, 1}), (Inside{true, true, true, false, true, true}));
  EXPECT_EQ(distances({0, 0, -0.5f, 1}), (Inside{true, true, true, true, false, true}));
  EXPECT_EQ(distances({0, 0, 1.5f, 1}), (Inside{true, true, true, true, true, false}));

  // The C++ clip below copies these three rules, so they are asserted first: a crossing needs
  // strictly opposite signs, a vertex on the plane is kept, and the walk starts with the last
  // vertex as the previous one.
  const std::string text = body({"triangle", Kind::Triangle});
  ASSERT_TRUE(writes(text, "if((da<0 && db>0)||(da>0 && db<0)){"));
  ASSERT_TRUE(writes(text, "if(db>=0){"));
  ASSERT_TRUE(writes(text, "ORQ_ClipVertex a=clipped[count-1];"));
  // One plane of the clip, x <= w, with those rules.
  const auto clip = [&](const std::vector<Float4>& polygon) {
    auto const d = [&](const Float4& v) { return linear(planes[1], [&](char) { return v; }); };
    std::vector<Float4> out;
    Float4 a = polygon.back();
    for (const Float4& b : polygon) {
      float const da = d(a), db = d(b);
      // A vertex on the plane has distance 0 and does not count as a crossing, so it is added
      // once, by the test after this one, and not a second time as an intersection.
      if ((da < 0 && db > 0) || (da > 0 && db < 0)) {
        float const t = da / (da - db);
        out.push_back(
            {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t});
      }
      if (db >= 0) out.push_back(b);
      a = b;
    }
    return out;
  };
  EXPECT_EQ(clip({{1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}, {0, -1, 0.5f, 1}}).size(), 3u);  // a vertex on the plane
  // The first vertex is kept, the second is dropped with no crossing because its neighbour lies on
  // the plane, and the last edge adds a crossing and its end point: three in all.
  EXPECT_EQ(clip({{1, 0, 0.5f, 1}, {2, 1, 0.5f, 1}, {0, -1, 0.5f, 1}}).size(), 3u);  // on it, one outside
  // The edge from the last vertex (0,-1) to (2,0) has distances 1 and -1, so it is cut at its
  // middle, (1,-0.5). With the second crossing and the two inside vertices that makes four.
  const auto cut = clip({{2, 0, 0.5f, 1}, {0, 1, 0.5f, 1}, {0, -1, 0.5f, 1}});
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_FLOAT_EQ(cut[0].x, 1.0f);  // the crossing on the edge from the last vertex
  EXPECT_FLOAT_EQ(cut[0].y, -0.5f);
}

// ---------------------------------------------------------------------------
// References of the set-up's arithmetic, beside the statements that write it.

struct Int2 {
  std::int32_t x, y;
};

std::int64_t cross(Int2 a, Int2 b) {
  // The factors are widened before multiplying. Coordinates carry 256 steps per pixel, so at 16384
  // pixels a product is about 1.8e13, far beyond 32 bits.
  return std::int64_t(a.x) * b.y - std::int64_t(a.y) * b.x;
}

TEST(RasterSetUpArithmetic, SnappedPointSquareAndItsBox) {
  const std::string text = body({"point", Kind::Point});
  ASSERT_TRUE(writes(text, "int2 lower=int2(round((rasterPoint-0.5f)*256.0f)),upper=lower+256;"));
  ASSERT_TRUE(writes(text, "int64_t area=1;"));
  ASSERT_TRUE(writes(text, "float2 low=float2(lower>>8)-1.0f,high=float2((upper+255)>>8)+1.0f;"));

  // The square's own edge functions sum positive, as the fixed area says,
  // so its corners keep their order.
  const float px = 10.3f, py = 4.75f;
  // One pixel is 256 steps. The products are about 2508.8 and exactly 1088, neither of them a tie,
  // so a different rule for rounding halves in HLSL would not change the result.
  const Int2 lower{std::int32_t(std::round((px - 0.5f) * 256)), std::int32_t(std::round((py - 0.5f) * 256))};
  const Int2 upper{lower.x + 256, lower.y + 256};
  const Int2 square[] = {lower, {upper.x, lower.y}, upper, {lower.x, upper.y}};
  std::int64_t area = 0;
  for (int e = 0; e < 4; ++e) area += cross(square[e], square[(e + 1) % 4]);
  // The sum over the edges is twice the area of a square of 256 steps, or 131072. Its positive
  // sign is what has to agree with the fixed area of 1 in the text.
  EXPECT_EQ(area, 2 * 256 * 256);

  // Whole pixels, one of margin on each side; the shifts round negative
  // positions down too.
  struct Box {
    std::int32_t lower, upper;
    float low, high;
  };
  // Adding 255 before the shift rounds up: 511 gives 766>>8 = 2 and a high edge of 3, while 513
  // gives 768>>8 = 3 and an edge of 4. For -1 the shift gives -1 and a low edge of -2, where a
  // division would have given 0 and an edge of -1.
  for (const auto& b : {Box{256, 511, 0, 3}, Box{256, 513, 0, 4}, Box{0, 0, -1, 1}, Box{-1, 255, -2, 2}}) {
    EXPECT_EQ(float(b.lower >> 8) - 1.0f, b.low) << b.lower;
    EXPECT_EQ(float((b.upper + 255) >> 8) + 1.0f, b.high) << b.upper;
  }
}

// The plane basis of a triangle: from the snapped vertex 0 and the pair
// spanning the largest area with it, each plane reproduces its value at the
// three vertices.
TEST(RasterSetUpArithmetic, TrianglePlanesReproduceTheirVertices) {
  const std::string text = body({"triangle", Kind::Triangle});
  for (const char* statement :
       {"float2 ab=b-a,ac=c-a;", "float det=ab.x*ac.y-ab.y*ac.x;",
        "precise float2 uGradient=float2(ac.y,-ac.x)/det;",
        "precise float2 vGradient=float2(-ab.y,ab.x)/det;", "if(a>best){best=a;i1=first;i2=second;}",
        "precise float3 depthPlane=float3(depthRange.x+projectedDepth.x*depthExtent,(uGradient*depthDelta.x+"
        "vGradient*depthDelta.y)*depthExtent);",
        "float u=(local.x*ac.y-local.y*ac.x)/det;", "float vWeight=(ab.x*local.y-ab.y*local.x)/det;"})
    EXPECT_TRUE(writes(text, statement)) << statement;

  // A square polygon: (0,1,2) and (0,2,3) tie; the first pair wins.
  const std::vector<Int2> screen{{0, 0}, {2560, 0}, {2560, 2560}, {0, 2560}};
  unsigned i1 = 0, i2 = 0;
  std::int64_t best = 0;
  for (unsigned first = 1; first < screen.size(); ++first)
    for (unsigned second = first + 1; second < screen.size(); ++second) {
      const Int2 u{screen[first].x - screen[0].x, screen[first].y - screen[0].y};
      const Int2 v{screen[second].x - screen[0].x, screen[second].y - screen[0].y};
      const std::int64_t a = std::abs(cross(u, v));
      // The comparison is strict, as in the text, so the first of several equal areas stays. Here
      // each pair spans 2560*2560 = 6553600, and the search settles on vertices 1 and 2.
      if (a > best) best = a, i1 = first, i2 = second;
    }
  EXPECT_EQ(i1, 1u);
  EXPECT_EQ(i2, 2u);

  // In pixels the edges are ab = (10,0) and ac = (10,10), so det is 100, the u gradient is
  // (0.1,-0.1) and the v gradient is (0,0.1).
  const float ax = screen[0].x / 256.0f, ay = screen[0].y / 256.0f;
  const float abx = screen[i1].x / 256.0f - ax, aby = screen[i1].y / 256.0f - ay;
  const float acx = screen[i2].x / 256.0f - ax, acy = screen[i2].y / 256.0f - ay;
  const float det = abx * acy - aby * acx;
  const float ug[2] = {acy / det, -acx / det}, vg[2] = {-aby / det, abx / det};
  const float depth[3] = {0.25f, 0.5f, 0.875f};
  const float d[2] = {depth[1] - depth[0], depth[2] - depth[0]};
  // The depth differences 0.25 and 0.625 give a gradient of (0.025, 0.0375). At vertex 2, ten
  // pixels away on both axes, the plane returns 0.25 + 0.25 + 0.375 = 0.875.
  const float gradient[2] = {ug[0] * d[0] + vg[0] * d[1], ug[1] * d[0] + vg[1] * d[1]};
  const float xs[3][2] = {{ax, ay}, {ax + abx, ay + aby}, {ax + acx, ay + acy}};
  for (int k = 0; k < 3; ++k) {
    const float lx = xs[k][0] - ax, ly = xs[k][1] - ay;
    EXPECT_FLOAT_EQ(depth[0] + gradient[0] * lx + gradient[1] * ly, depth[k]) << k;
    // The corner weights put vertex k's weight at 1 on vertex k.
    const float u = (lx * acy - ly * acx) / det, v = (abx * ly - aby * lx) / det;
    const float weights[3] = {1 - u - v, u, v};
    for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(weights[j], j == k ? 1.0f : 0.0f) << k << j;
  }
}

// A line's planes run along its re-centred axis from the snapped corner 0:
// they give the clipped endpoints' depth and 1/w at the endpoints, and the
// 1/w plane equals the sum of the corner's homogeneous weights everywhere.
TEST(RasterSetUpArithmetic, LinePlanesMeetTheClippedEndpoints) {
  const std::string text = body({"line", Kind::Line});
  for (const char* statement :
       {"precise float2 gradient=axial/length2;",
        "precise float startU=dot(float2(screen[0])/256.0f-pScreen,gradient);",
        "precise float3 reciprocalPlane=float3(reciprocalEnds.x+startU*recipDelta,gradient*recipDelta);",
        "float u=dot(pixel-pScreen,axial)/length2;", "float2 nativeWeights=float2(1.0f-u,u)*reciprocalEnds;",
        "float2 "
        "homogeneous=float2(dot(nativeWeights,float2(1.0f-lo,1.0f-hi)),dot(nativeWeights,float2(lo,hi)));"})
    EXPECT_TRUE(writes(text, statement)) << statement;

  const auto dot = [](const double x[2], const double y[2]) { return x[0] * y[0] + x[1] * y[1]; };
  // Corner 0 is deliberately off the line's start, as snapping leaves it in practice. Doubles are
  // used so that the tolerance of 1e-12 tests the formulas and not float rounding.
  const double p[2] = {3.25, 7.5}, q[2] = {19.75, 2.0}, corner0[2] = {3.0, 6.9};
  const double recipEnds[2] = {1 / 2.0, 1 / 4.0}, lo = 0.25, hi = 0.75;
  const double axial[2] = {q[0] - p[0], q[1] - p[1]};
  const double length2 = dot(axial, axial);
  const double gradient[2] = {axial[0] / length2, axial[1] / length2};
  const double toCorner[2] = {corner0[0] - p[0], corner0[1] - p[1]};
  // This is the corner's position along the axis relative to p, here -0.825/302.5. Without it the
  // plane, which is anchored at the corner, would return the start's 1/w at the corner and not at
  // p.
  const double startU = dot(toCorner, gradient);
  const double recipDelta = recipEnds[1] - recipEnds[0];
  const auto plane = [&](const double x[2]) {
    double const local[2] = {x[0] - corner0[0], x[1] - corner0[1]};
    return recipEnds[0] + startU * recipDelta + dot(gradient, local) * recipDelta;
  };
  EXPECT_NEAR(plane(p), recipEnds[0], 1e-12);
  EXPECT_NEAR(plane(q), recipEnds[1], 1e-12);
  // The points are the start itself, one near the middle but off the axis, and one past the end,
  // where u exceeds 1.
  const double pixels[][2] = {{3.25, 7.5}, {10, 0}, {25, 9}};
  for (const auto& pixel : pixels) {
    const double offset[2] = {pixel[0] - p[0], pixel[1] - p[1]};
    const double u = dot(offset, axial) / length2;
    const double native[2] = {(1 - u) * recipEnds[0], u * recipEnds[1]};
    // The shares (1-lo) and lo of the first weight add up to 1, as do those of the second, so the
    // sum is native[0] + native[1] whatever the clip interval was. That sum is linear in u, just
    // as the plane is.
    const double homogeneous = native[0] * (1 - lo) + native[1] * (1 - hi) + native[0] * lo + native[1] * hi;
    EXPECT_NEAR(homogeneous, plane(pixel), 1e-12) << pixel[0] << "," << pixel[1];
  }
}

// The depth unit derived from the largest depth: 2 to the power (its
// exponent - 23), a denormal below the normal range.
TEST(RasterSetUpArithmetic, DerivedDepthUnit) {
  const std::string text = body({"conservative", Kind::Triangle, 0, false, false, false, false, true});
  ASSERT_TRUE(writes(text, "uint exponent=max(1u,(asuint(maximum)>>23)&255u);"));
  ASSERT_TRUE(writes(text, "unit=exponent>23u?asfloat((exponent-23u)<<23):asfloat(1u<<(exponent-1u));"));
  const auto unit = [](float maximum) {
    // Zero and denormal depths have an exponent field of 0, which the max raises to 1 so that the
    // shift by exponent - 1 cannot underflow.
    const std::uint32_t exponent = std::max(1u, (std::bit_cast<std::uint32_t>(maximum) >> 23) & 255u);
    return exponent > 23u ? std::bit_cast<float>((exponent - 23u) << 23)
                          : std::bit_cast<float>(1u << (exponent - 1u));
  };
  // 0.5 has the exponent field 126, so the result has 103, which is 2 to the power 103 - 127 =
  // -24. 0.75 shares that field and so gives the same unit.
  EXPECT_EQ(unit(0.5f), std::ldexp(1.0f, -24));
  EXPECT_EQ(unit(0.75f), std::ldexp(1.0f, -24));
  EXPECT_EQ(unit(1.0f), std::ldexp(1.0f, -23));
  // With the exponent raised to 1 the pattern is 1<<0, the smallest denormal, so the unit is never
  // zero.
  EXPECT_EQ(unit(0.0f), std::numeric_limits<float>::denorm_min());
  // Both sides of the change to denormals.
  EXPECT_EQ(unit(std::ldexp(1.0f, -103)), std::ldexp(1.0f, -126));
  // A field of 24 still gives a normal number with field 1. A field of 23 switches to the pattern
  // 1<<22, which as a denormal is 2 to the power -127, so the unit halves across the change
  // without a jump.
  EXPECT_EQ(unit(std::ldexp(1.0f, -104)), std::ldexp(1.0f, -127));
}

}  // namespace
}  // namespace orq::ddi
