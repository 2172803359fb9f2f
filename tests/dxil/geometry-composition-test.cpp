// Geometry-shader composition: the composed shader emits, on the shader
// interpreter, exactly what the projection stage computes from each
// primitive of the application shader's stream-0 output (both run alone as
// the reference); what cannot be composed is refused with the output empty;
// the projection's names, types, metadata and attribute groups come across
// without colliding with the application's.
#include "driver/dxil/passes/geometry-composition.h"
#include "driver/dxil/pass-decline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "tests/dxil/geometry-shader.h"
#include "text-edits.h"

namespace orq::ddi {
namespace {

using test::replaced;

using oracle::ShaderInvocation;
using oracle::SignatureSlot;
using Slots = std::map<SignatureSlot, std::uint32_t>;

constexpr std::uint32_t kDriverSpace = static_cast<std::uint32_t>(-12);

std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

std::string compose(const std::string& geometry, const std::string& projection) {
  std::string out = "stale";
  if (!composeGeometryProjectionModule(geometry, projection, out)) {
    EXPECT_EQ(out, "");
    return {};
  }
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  return out;
}

/// The constant buffers both shaders read: the application's offset at
/// space 0 and the projection's scale in the driver's space.
struct Buffers {
  std::vector<std::uint8_t> offset = floatRow(0.25f);
  std::vector<std::uint8_t> scale = floatRow(3.0f);

  static std::vector<std::uint8_t> floatRow(float value) {
    std::vector<std::uint8_t> bytes(16, 0);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
  }
};

std::string run(const std::string& text, std::vector<ShaderInvocation>& invocations, Buffers& buffers) {
  oracle::ShaderInterpreter interpreter(1);
  std::string why = interpreter.load(text);
  if (!why.empty()) return why;
  interpreter.bind({oracle::ShaderResourceClass::cbuffer, 0, 0, &buffers.offset});
  interpreter.bind({oracle::ShaderResourceClass::cbuffer, kDriverSpace, 0, &buffers.scale});
  return interpreter.run(invocations);
}

/// Triangles of random positions, one per invocation.
std::vector<ShaderInvocation> triangles(std::uint32_t count, std::mt19937& random) {
  std::uniform_int_distribution<int> coordinate(-64, 64);
  std::vector<ShaderInvocation> invocations(count);
  for (ShaderInvocation& invocation : invocations) {
    invocation.vertices.resize(3);
    for (Slots& vertex : invocation.vertices)
      for (std::uint32_t c = 0; c < 4; ++c) vertex[{0, 0, c}] = bitsOf(float(coordinate(random)) / 8);
  }
  return invocations;
}

/// The primitives the rasterizer assembles from an invocation's stream-0
/// strips, as indexes of its emits: every vertex from the n-th of a strip on
/// completes one, and odd triangles of a strip take their last two vertices
/// swapped, so every triangle keeps the strip's winding.
std::vector<std::vector<size_t>> primitives(const ShaderInvocation& invocation, std::uint32_t n) {
  std::vector<std::vector<size_t>> result;
  std::vector<size_t> strip;
  size_t cut = 0;
  for (size_t j = 0; j < invocation.emitted.size(); ++j) {
    for (; cut < invocation.cuts.size() && invocation.cuts[cut].second <= j; ++cut)
      if (invocation.cuts[cut].first == 0) strip.clear();
    if (invocation.emitted[j].first != 0) continue;
    strip.push_back(j);
    size_t k = strip.size() - 1;
    if (k + 1 < n) continue;
    if (n == 1) result.push_back({strip[k]});
    if (n == 2) result.push_back({strip[k - 1], strip[k]});
    if (n == 3 && (k - 2) % 2 == 0) result.push_back({strip[k - 2], strip[k - 1], strip[k]});
    if (n == 3 && (k - 2) % 2 == 1) result.push_back({strip[k - 2], strip[k], strip[k - 1]});
  }
  return result;
}

/// The emit indexes of stream-0 vertices, skipping the other streams.
std::vector<size_t> streamZero(const ShaderInvocation& invocation) {
  std::vector<size_t> emits;
  for (size_t j = 0; j < invocation.emitted.size(); ++j)
    if (invocation.emitted[j].first == 0) emits.push_back(j);
  return emits;
}

/// The projection's input vertex that reads the application's vertex: each
/// captured element arrives under the projection input of the same id.
Slots capturedVertex(const Slots& outputs) {
  Slots vertex;
  for (const auto& [slot, bits] : outputs)
    if (slot.element == test::kGeometryPosition || slot.element == test::kGeometryColour ||
        slot.element == test::kGeometryId)
      vertex[slot] = bits;
  return vertex;
}

struct Topology {
  std::uint32_t topology;
  std::uint32_t vertices;
  size_t primitives;  // of the fixture's strips of 4 and 3 vertices
};

// The composed shader's vertices are the projection's, run on every
// primitive the application emits: points, lines and triangles of strips
// broken by a cut and by an emit-then-cut, with a stream-1 vertex in between
// that the composition drops.
TEST(GeometryComposition, EmitsWhatTheProjectionComputesFromEachEmittedPrimitive) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const Topology& t : {Topology{1, 1, 7}, Topology{3, 2, 5}, Topology{5, 3, 3}}) {
    SCOPED_TRACE("topology " + std::to_string(t.topology));
    const std::string application = test::geometryApplicationShader(t.topology);
    const std::string projection = test::geometryProjectionShader(t.vertices);
    ASSERT_EQ(oracle::verifyModuleText(application), "");
    ASSERT_EQ(oracle::verifyModuleText(projection), "");
    const std::string composed = compose(application, projection);
    ASSERT_FALSE(composed.empty());

    Buffers buffers;
    std::vector<ShaderInvocation> original = triangles(3, random);
    std::vector<ShaderInvocation> combined = original;
    ASSERT_EQ(run(application, original, buffers), "");
    ASSERT_EQ(run(composed, combined, buffers), "");

    for (size_t n = 0; n < original.size(); ++n) {
      const ShaderInvocation& source = original[n];
      auto assembled = primitives(source, t.vertices);
      ASSERT_EQ(assembled.size(), t.primitives);
      if (t.vertices == 3) {
        // The second triangle of the first strip is vertices 1, 3, 2.
        auto zero = streamZero(source);
        EXPECT_EQ(assembled[1], (std::vector<size_t>{zero[1], zero[3], zero[2]}));
      }
      std::vector<ShaderInvocation> projected(assembled.size());
      for (size_t p = 0; p < assembled.size(); ++p)
        for (size_t vertex : assembled[p])
          projected[p].vertices.push_back(capturedVertex(source.emitted[vertex].second));
      ASSERT_EQ(run(projection, projected, buffers), "");

      ShaderInvocation expected;
      for (const ShaderInvocation& p : projected) {
        for (const auto& [stream, cut] : p.cuts)
          expected.cuts.emplace_back(stream, expected.emitted.size() + cut);
        expected.emitted.insert(expected.emitted.end(), p.emitted.begin(), p.emitted.end());
      }
      ASSERT_EQ(expected.emitted.size(), t.primitives * t.vertices);
      EXPECT_EQ(combined[n].emitted, expected.emitted);
      EXPECT_EQ(combined[n].cuts, expected.cuts);
    }
  }
}

/// The application shader with vertex 0's id stored as `value` by the
/// store of `type` ("i16" or "f16"), into an ID of component type
/// `componentType`.
std::string typedIdApplication(const std::string& type, std::uint32_t componentType,
                               const std::string& value) {
  const std::string scalar = type == "f16" ? "half" : "i16";
  std::string application = test::geometryApplicationShader();
  application =
      replaced(application, "call void @dx.op.storeOutput.i32(i32 5, i32 2, i32 0, i8 0, i32 %id0)",
               "call void @dx.op.storeOutput." + type + "(i32 5, i32 2, i32 0, i8 0, " + value + ")");
  application = replaced(application, "declare void @dx.op.emitStream",
                         "declare void @dx.op.storeOutput." + type + "(i32, i32, i32, i8, " + scalar +
                             ") #0\ndeclare void @dx.op.emitStream");
  return replaced(application, "!17 = !{i32 2, !\"ID\", i8 5,",
                  "!17 = !{i32 2, !\"ID\", i8 " + std::to_string(componentType) + ",");
}

/// The id the composed shader's first vertex writes: id * 3 + the colour's
/// second component of vertex (id mod 3), as the projection computes it;
/// the first triangle's colours are 0, 0.5 and 1.
std::uint32_t firstProjectedId(const std::string& application, const std::string& projection) {
  const std::string composed = compose(application, projection);
  EXPECT_FALSE(composed.empty());
  std::mt19937 random(1);
  std::vector<ShaderInvocation> invocations = triangles(1, random);
  Buffers buffers;
  EXPECT_EQ(run(composed, invocations, buffers), "");
  if (invocations[0].emitted.empty()) return 0;
  return invocations[0].emitted[0].second.at({test::kProjectedId, 0, 0});
}

// Typed stores land in their dword as the projection reads them back: a
// signed 16-bit value sign-extended, an unsigned one zero-extended, a half
// as the bits of its float.
TEST(GeometryComposition, TypedStoresAreWidenedIntoTheirDword) {
  struct Case {
    const char* type;
    std::uint32_t componentType;
    const char* value;
    std::uint32_t dword;
  } const cases[] = {
      {"i16", 2, "i16 -3", 0xFFFFFFFDu},
      {"i16", 3, "i16 -3", 0x0000FFFDu},
      {"f16", 8, "half 0xH4200", 0x40400000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " as type " + std::to_string(c.componentType));
    const float colours[] = {0.0f, 0.5f, 1.0f};
    EXPECT_EQ(firstProjectedId(typedIdApplication(c.type, c.componentType, c.value),
                               test::geometryProjectionShader()),
              c.dword * 3 + std::uint32_t(colours[c.dword % 3]));
  }
}

// The projection reads a 16-bit capture back at its own width: a half from
// the float its dword holds, an i16 from the dword's low half.
TEST(GeometryComposition, SixteenBitInputsNarrowTheirDword) {
  struct Case {
    const char* type;
    std::uint32_t componentType;
    const char* value;
    const char* widen;  // the projection's conversion of the read to i32
    std::uint32_t written;
  } const cases[] = {
      {"f16", 8, "half 0xH4200", "fptoui half", 3 * 3 + 0},   // 3.0
      {"i16", 2, "i16 -3", "sext i16", 0xFFFFFFFDu * 3 + 0},  // -3, colour 0.5 rounds down
      {"i16", 3, "i16 -3", "zext i16", 0xFFFDu * 3 + 0},      // 65533, colour 0.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " read by " + c.widen);
    const std::string type = c.type, scalar = type == "f16" ? "half" : "i16";
    std::string projection = test::geometryProjectionShader();
    projection =
        replaced(projection, "  %id0 = call i32 @dx.op.loadInput.i32(i32 4, i32 2, i32 0, i8 0, i32 0)\n",
                 "  %narrow0 = call " + scalar + " @dx.op.loadInput." + type +
                     "(i32 4, i32 2, i32 0, i8 0, i32 0)\n  %id0 = " + c.widen + " %narrow0 to i32\n");
    projection = replaced(projection, "declare void @dx.op.storeOutput.f32",
                          "declare " + scalar + " @dx.op.loadInput." + type +
                              "(i32, i32, i32, i8, i32) #1\ndeclare void @dx.op.storeOutput.f32");
    ASSERT_EQ(oracle::verifyModuleText(projection), "");
    EXPECT_EQ(firstProjectedId(typedIdApplication(type, c.componentType, c.value), projection), c.written);
  }
}

// A store whose row is not a constant lands at offset + (row mod rows) *
// columns + column.
TEST(GeometryComposition, AStoreToAComputedRowWrapsWithinItsElement) {
  std::string application = test::geometryApplicationShader();
  application = replaced(application, "!16 = !{i32 1, !\"COLOR\", i8 9, i8 0, !19, i8 2, i32 1,",
                         "!16 = !{i32 1, !\"COLOR\", i8 9, i8 0, !25, i8 2, i32 2,");
  application += "!25 = !{i32 0, i32 1}\n";
  application =
      replaced(application, "call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 1, float %half0)",
               "call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 %prim, i8 1, float %half0)");
  const std::string composed = compose(application, test::geometryProjectionShader());
  ASSERT_FALSE(composed.empty());
  // Colour takes dwords 4 to 7 of the record: its second column is at 5.
  size_t urem = composed.find(" = urem i32 %prim, 2\n");
  ASSERT_NE(urem, std::string::npos);
  size_t start = composed.rfind("  %", urem);
  std::string row = composed.substr(start + 2, urem - start - 2);
  size_t next = composed.find('\n', urem) + 1;
  std::string mul = composed.substr(next, composed.find('\n', next) - next);
  EXPECT_EQ(mul.substr(mul.find(" = ")), " = mul i32 " + row + ", 2");
  std::string scaled = mul.substr(2, mul.find(" = ") - 2);
  next += mul.size() + 1;
  std::string add = composed.substr(next, composed.find('\n', next) - next);
  EXPECT_EQ(add.substr(add.find(" = ")), " = add i32 " + scaled + ", 5");
  EXPECT_NE(composed.find("[9 x i32]"), std::string::npos)
      << "the record holds position, two colour rows and id";
}

// What composes and how many vertices the composed shader declares: P
// vertices for each of the M - N + 1 primitives the application can emit, at
// least one, and no more than 1024 over all instances.
TEST(GeometryComposition, DeclaresTheProjectionsVerticesForEveryPrimitiveWithinTheLimit) {
  struct Case {
    std::uint32_t maxVertices, topology, projected, instances;
    std::int64_t declared;  // -1: refused
  } const cases[] = {
      {7, 5, 3, 1, 15},
      {7, 3, 2, 1, 12},
      {7, 1, 1, 1, 7},
      {2, 5, 3, 1, 1},
      {6, 5, 12, 21, 48},
      {6, 5, 12, 22, -1},
      {10, 5, 4, 32, 32},
      {13, 5, 3, 32, -1},
      // Each factor within what a geometry shader may declare, whatever the
      // product: 1024 vertices, 32 instances.
      {1024, 1, 1, 1, 1024},
      {1025, 5, 1, 1, -1},
      {3, 5, 1, 32, 1},
      {3, 5, 1, 33, -1},
      {7, 5, 3, 68, -1},
      {2, 5, 1025, 1, -1},
      // A product that wraps even in 64 bits: 2^31 * 2^31 * 4.
      {2147483650u, 5, 2147483648u, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxVertices) + " vertices, topology " + std::to_string(c.topology) + ", " +
                 std::to_string(c.instances) + " instances");
    std::string application = test::geometryApplicationShader(c.topology);
    application =
        replaced(application, "!21 = !{i32 3, i32 7, i32 3, i32 " + std::to_string(c.topology) + ", i32 1}",
                 "!21 = !{i32 3, i32 " + std::to_string(c.maxVertices) + ", i32 3, i32 " +
                     std::to_string(c.topology) + ", i32 " + std::to_string(c.instances) + "}");
    std::uint32_t vertices = c.topology == 5 ? 3 : c.topology == 3 ? 2 : 1;
    std::string projection = test::geometryProjectionShader(vertices);
    projection = replaced(projection, "!23 = !{i32 3, i32 " + std::to_string(vertices),
                          "!23 = !{i32 3, i32 " + std::to_string(c.projected));
    std::string composed = compose(application, projection);
    if (c.declared < 0) {
      EXPECT_EQ(composed, "");
      continue;
    }
    EXPECT_NE(composed.find("!21 = !{i32 3, i32 " + std::to_string(c.declared) + ", i32 1, i32 5, i32 " +
                            std::to_string(c.instances) + "}"),
              std::string::npos);
  }
}

// Every way the two shaders can fail to compose leaves the output empty.
TEST(GeometryComposition, RefusesWhatCannotBeComposed) {
  const std::string application = test::geometryApplicationShader();
  const std::string projection = test::geometryProjectionShader();
  const std::string body = "  %base = shl i32 %prim, 4\n";
  const std::string projectionBody = "  %scratch = alloca [3 x float], align 4\n";
  struct Case {
    const char* what;
    bool inProjection;
    std::string from, to;
    const char* reason;  // what the pass's own reason names
  } const cases[] = {
      {"the application already uses the composition's value names", false, body,
       body + "  %orq.gs.mine = add i32 0, 0\n", "application already uses the composition's names"},
      {"the application already uses the composition's globals", false, "define void @main()",
       "@orq.gs.table = internal constant i32 0\ndefine void @main()",
       "application already uses the composition's names"},
      {"the projection already uses the composition's names", true, projectionBody,
       projectionBody + "  %orq.gs.mine = add i32 0, 0\n", "projection already uses the composition's names"},
      {"shader models differ", true, "!3 = !{!\"gs\", i32 6, i32 0}", "!3 = !{!\"gs\", i32 6, i32 1}",
       "different shader models"},
      {"not a geometry shader", false, "!3 = !{!\"gs\",", "!3 = !{!\"vs\",", "no geometry shader"},
      {"a triangle-list output topology", false, "i32 3, i32 5, i32 1}", "i32 3, i32 4, i32 1}",
       "output topology"},
      {"stream 0 inactive", false, "!21 = !{i32 3, i32 7, i32 3,", "!21 = !{i32 3, i32 7, i32 2,",
       "emits nothing to stream 0"},
      {"a projection that emits lines", true, "i32 1, i32 5, i32 1}", "i32 1, i32 3, i32 1}",
       "triangle strips"},
      {"a projection on two streams", true, "i32 1, i32 5, i32 1}", "i32 3, i32 5, i32 1}",
       "triangle strips"},
      {"a projection input not named as the capture", true, "!15 = !{i32 2, !\"ORQ_GS_CAPTURE\"",
       "!15 = !{i32 2, !\"ORQ_GS_OTHER\"", "inputs other than the capture rows"},
      {"a projection input wider than its capture row", true,
       "!14 = !{i32 1, !\"ORQ_GS_CAPTURE\", i8 9, i8 0, !21, i8 2, i32 1, i8 2,",
       "!14 = !{i32 1, !\"ORQ_GS_CAPTURE\", i8 9, i8 0, !21, i8 2, i32 1, i8 3,",
       "capture row the application does not write"},
      {"a projection input past the captured rows", true, "!22 = !{i32 2}", "!22 = !{i32 3}",
       "capture row the application does not write"},
      {"an emit on an inactive stream", false, body, body + "  call void @dx.op.emitStream(i32 97, i8 2)\n",
       "names a stream the application does not declare"},
      {"an emit on a stream past 3", false, body, body + "  call void @dx.op.emitStream(i32 97, i8 4)\n",
       "names a stream the application does not declare"},
      {"a store to an element the signature lacks", false, body,
       body + "  call void @dx.op.storeOutput.f32(i32 5, i32 9, i32 0, i8 0, float 0.0)\n",
       "names no output component"},
      {"a store past its element's columns", false, body,
       body + "  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 2, float 0.0)\n",
       "names no output component"},
      {"a store past its element's rows", false, body,
       body + "  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 1, i8 0, float 0.0)\n",
       "past its element's rows"},
      {"a store of a 64-bit value", false, body,
       body + "  call void @dx.op.storeOutput.i64(i32 5, i32 2, i32 0, i8 0, i64 0)\n",
       "a type the capture does not hold"},
      // A store under another operation's opcode would escape the capture.
      {"a store under another opcode", false, body,
       body + "  call void @dx.op.storeOutput.f32(i32 4, i32 1, i32 0, i8 0, float 0.0)\n", "does not read"},
      {"an emit without its stream", false, body, body + "  call void @dx.op.emitStream(i32 97)\n",
       "does not read"},
      {"a store outside the entry function", false, "declare %dx.types.Handle",
       "define void @helper() {\n  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float 0.0)\n  "
       "ret "
       "void\n}\n\ndeclare %dx.types.Handle",
       "outside the entry function"},
      {"an output of 64-bit components", false, "!16 = !{i32 1, !\"COLOR\", i8 9,",
       "!16 = !{i32 1, !\"COLOR\", i8 6,", "cannot be captured"},
      {"an output past the 32 rows", false, "i32 1, i8 2, i32 1, i8 0, null}",
       "i32 1, i8 2, i32 32, i8 0, null}", "cannot be captured"},
      {"a projection shader resource", true, "!4 = !{null, null, !5, null}", "!4 = !{!5, null, null, null}",
       "resources do not read"},
      {"a projection constant buffer outside the driver's space", true, "!\"ORQ_LineViewport\", i32 -12,",
       "!\"ORQ_LineViewport\", i32 -11,", "register 0 of space -12"},
      {"an application constant buffer in the driver's space", false, "!\"Params\", i32 0,",
       "!\"Params\", i32 -12,", "constant buffer in the projection's space"},
      {"a projection handle of another range", true, "@dx.op.createHandle(i32 57, i8 2, i32 0,",
       "@dx.op.createHandle(i32 57, i8 2, i32 1,", "handle other than its constant buffer"},
      {"a projection reading the primitive id", true, projectionBody,
       projectionBody + "  %primitive = call i32 @dx.op.primitiveID.i32(i32 108)\n", "primitive id"},
      {"a projection redefining a type the shader compiler names", true, "%dx.types.Handle = type { i8* }",
       "%dx.types.Handle = type { i32* }", "DXIL type differently"},
      {"a projection reference to metadata it lacks", true, "!orq.note !30", "!orq.note !99",
       "does not carry into the application"},
      {"a malformed attribute group line", false, "attributes #0 = { nounwind }", "attributes #0",
       "attribute group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& base = c.inProjection ? projection : application;
    std::string changed = replaced(base, c.from, c.to);
    std::string out = "stale";
    takeDeclineReason();
    EXPECT_FALSE(composeGeometryProjectionModule(c.inProjection ? application : changed,
                                                 c.inProjection ? changed : projection, out));
    EXPECT_EQ(out, "");
    const std::string reason = takeDeclineReason();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  // A projection constant vertex must lie within the primitive.
  std::string out = "stale";
  EXPECT_FALSE(composeGeometryProjectionModule(test::geometryApplicationShader(3), projection, out));
  EXPECT_EQ(out, "");
}

// A shader converted from legacy bytecode comes out as such shaders are
// normalized: the emit-then-cut the composition replaced is no longer
// declared. One that cannot be normalized is refused.
TEST(GeometryComposition, AConvertedShaderComesOutNormalized) {
  const std::string converted = replaced(
      replaced(test::geometryApplicationShader(), "!0 = !{!\"application\"}", "!0 = !{!\"dxbc2dxil 1.2\"}"),
      "!2 = !{i32 1, i32 6}", "!2 = !{i32 1, i32 5}");
  const std::string composed = compose(converted, test::geometryProjectionShader());
  ASSERT_FALSE(composed.empty());
  EXPECT_EQ(composed.find("declare void @dx.op.emitThenCutStream"), std::string::npos);
  EXPECT_NE(composed.find("declare void @dx.op.emitStream"), std::string::npos);

  std::string out = "stale";
  EXPECT_FALSE(
      composeGeometryProjectionModule(replaced(converted, "!2 = !{i32 1, i32 5}", "!2 = !{i32 1, i32 6}"),
                                      test::geometryProjectionShader(), out));
  EXPECT_EQ(out, "");
}

// A function both modules declare is declared once, by the application: a
// projection that calls it with other types is refused, where skipping its
// declaration would leave calls LLVM refuses. Declarations that differ only
// in their attribute groups are the fixtures' own (storeOutput and the rest).
TEST(GeometryComposition, AFunctionBothDeclareWithOtherTypesIsRefused) {
  const std::string application = replaced(test::geometryApplicationShader(), "declare %dx.types.Handle",
                                           "declare float @ext.helper(float)\ndeclare %dx.types.Handle");
  const std::string scratch = "  %scratch = alloca [3 x float], align 4\n";
  const std::string projection =
      replaced(replaced(test::geometryProjectionShader(), scratch,
                        scratch + "  %helped = call i32 @ext.helper(i32 1)\n"),
               "declare %dx.types.Handle", "declare i32 @ext.helper(i32)\ndeclare %dx.types.Handle");
  ASSERT_EQ(oracle::verifyModuleText(application), "");
  ASSERT_EQ(oracle::verifyModuleText(projection), "");
  std::string out = "stale";
  takeDeclineReason();
  EXPECT_FALSE(composeGeometryProjectionModule(application, projection, out));
  EXPECT_EQ(out, "");
  EXPECT_NE(takeDeclineReason().find("with another type"), std::string::npos);
  // Declared alike, the helper is declared once and the composition verifies.
  EXPECT_FALSE(
      compose(replaced(application, "declare float @ext.helper(float)", "declare i32 @ext.helper(i32)"),
              projection)
          .empty());
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Both modules name "%struct.Params", "!0" to "!24", "#0" and "#1" and
// "@main": the projection's copies are renamed, renumbered and attached to
// what they belonged to, and types both define alike are written once.
TEST(GeometryComposition, TheProjectionsNamesComeAcrossWithoutColliding) {
  const std::string composed = compose(test::geometryApplicationShader(), test::geometryProjectionShader());
  ASSERT_FALSE(composed.empty());
  // Types: the clashing one renamed wherever the projection uses it, the
  // shared ones once.
  EXPECT_EQ(occurrences(composed, "%dx.types.Handle = type"), 1u);
  EXPECT_EQ(occurrences(composed, "%struct.Params = type { <4 x float> }"), 1u);
  EXPECT_NE(composed.find("%orq.gs.type.0 = type { float, float }"), std::string::npos);
  EXPECT_NE(composed.find("%orq.gs.type.0* undef, !\"ORQ_LineViewport\", i32 -12"), std::string::npos);
  EXPECT_NE(composed.find(", %orq.gs.type.0 undef, !"), std::string::npos)
      << "the annotation follows the type";
  // Globals: numbered after the types before them.
  EXPECT_NE(composed.find("@orq.gs.global.1 = internal unnamed_addr constant [3 x float]"),
            std::string::npos);
  EXPECT_NE(composed.find("[3 x float]* @orq.gs.global.1, i32 0"), std::string::npos);
  // Attribute groups: past the application's #1.
  EXPECT_NE(composed.find("attributes #2 = { nounwind }"), std::string::npos);
  EXPECT_NE(composed.find("float %x0) #2\n"), std::string::npos);
  EXPECT_NE(composed.find("@dx.op.loadInput.i32(i32, i32, i32, i8, i32) #3\n"), std::string::npos);
  EXPECT_EQ(occurrences(composed, "declare float @dx.op.loadInput.f32("), 1u);
  // Metadata: the distinct, self-referencing node stays so, and the field
  // annotation both reach is copied once.
  size_t note = composed.find("!orq.note !");
  ASSERT_NE(note, std::string::npos);
  std::string noteName = composed.substr(note + 10, composed.find('\n', note) - note - 10);
  EXPECT_NE(composed.find(noteName + " = distinct !{" + noteName + ", "), std::string::npos) << noteName;
  EXPECT_EQ(occurrences(composed, "!\"scale\""), 1u);
  // The constant buffer joins the application's under the next id, and the
  // composed entry carries both shaders' flags and no view-ID state or
  // root signature.
  EXPECT_NE(composed.find("@dx.op.createHandle(i32 57, i8 2, i32 1, i32 0, i1 false)"), std::string::npos);
  EXPECT_NE(composed.find("!5 = !{!6, !"), std::string::npos);
  EXPECT_NE(composed.find("!{i32 1, %orq.gs.type.0* undef"), std::string::npos);
  EXPECT_NE(composed.find("!20 = !{i32 0, i64 257, i32 1, !21}"), std::string::npos);
  EXPECT_EQ(composed.find("!dx.viewIdState"), std::string::npos);
  EXPECT_NE(composed.find("!\"ORQ_ID\""), std::string::npos) << "the outputs are the projection's";
}

// An application shader without resources gains the projection's constant
// buffer, and one whose properties have no flags takes the projection's.
TEST(GeometryComposition, AShaderWithoutResourcesGainsTheProjectionsBuffer) {
  std::string application = test::geometryApplicationShader();
  application = replaced(application, "!dx.resources = !{!4}\n", "");
  application = replaced(application, "!10 = !{void ()* @main, !\"main\", !11, !4, !20}",
                         "!10 = !{void ()* @main, !\"main\", !11, null, !20}");
  application = replaced(application, "!20 = !{i32 0, i64 256, i32 1, !21}", "!20 = !{i32 1, !21}");
  // Its offset now comes from nowhere: the handle goes.
  application =
      replaced(application,
               "  %cb = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 2, i32 0, i32 0, i1 false)\n"
               "  %row = call %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32 59, "
               "%dx.types.Handle %cb, i32 0)\n  %offset = extractvalue %dx.types.CBufRet.f32 %row, 0\n",
               "  %offset = fadd float 0.0, 0.0\n");
  const std::string composed = compose(application, test::geometryProjectionShader());
  ASSERT_FALSE(composed.empty());
  EXPECT_NE(composed.find("@dx.op.createHandle(i32 57, i8 2, i32 0, i32 0, i1 false)"), std::string::npos);
  EXPECT_NE(composed.find("!dx.resources = !{!"), std::string::npos);
  EXPECT_NE(composed.find("!{i32 0, i64 1, i32 1, !21}"), std::string::npos);
  std::mt19937 random(2);
  std::vector<ShaderInvocation> invocations = triangles(1, random);
  Buffers buffers;
  ASSERT_EQ(run(composed, invocations, buffers), "");
  // Vertex 0 of the first triangle: x * scale * table[0] + colour.x (0).
  std::uint32_t x = invocations[0].vertices[0].at({0, 0, 0});
  float expected;
  std::memcpy(&expected, &x, 4);
  EXPECT_EQ(invocations[0].emitted.at(0).second.at({test::kProjectedPosition, 0, 0}),
            bitsOf(expected * 3.0f));
}

}  // namespace
}  // namespace orq::ddi
