// The stream-output passes run in the shader interpreter: the marked geometry
// shader emits what it emitted before, each vertex marked, and the instanced
// vertex shader computes what the original computes at the offset instance.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/passes/stream-output-passes.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "stream-output-shader.h"
#include "view-shader.h"

namespace orq::ddi {
namespace {

using orq::test::kInstanceVertexShader;
using orq::test::kPointGeometryShader;
using orq::test::replaced;

constexpr std::uint32_t kMarkerId = 2;  // one past the fixture's outputs
// As an unsigned space, -10 is 0xFFFFFFF6; the module text writes the same value as i32 -10.
constexpr std::uint32_t kInstanceSpace = static_cast<std::uint32_t>(-10);

std::uint32_t bits(float value) {
  std::uint32_t word;
  std::memcpy(&word, &value, 4);
  return word;
}

// Geometry invocations whose VALUE input is positive, zero, negative and NaN.
std::vector<oracle::ShaderInvocation> geometryInvocations() {
  std::vector<oracle::ShaderInvocation> invocations;
  // Three of the six, 1.5, 3 and 1e-30, are positive and emit, and the marking test counts on
  // that. NaN is not greater than zero, so it belongs with those that do not.
  const float values[] = {1.5f, 0.0f, -2.0f, 3.0f, __builtin_nanf(""), 1e-30f};
  for (size_t n = 0; n < std::size(values); ++n) {
    oracle::ShaderInvocation invocation;
    invocation.inputs[{0, 0, 0}] = bits(float(n) + 0.25f);
    invocation.inputs[{0, 0, 1}] = bits(-float(n));
    invocation.inputs[{1, 0, 0}] = bits(values[n]);
    invocations.push_back(invocation);
  }
  return invocations;
}

// Builds the same inputs afresh on each call, so two modules can be compared invocation by
// invocation. EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::vector<oracle::ShaderInvocation> runGeometry(std::string_view module) {
  oracle::ShaderInterpreter interpreter(1);
  std::vector<oracle::ShaderInvocation> invocations = geometryInvocations();
  EXPECT_EQ(interpreter.load(module), "");
  EXPECT_EQ(interpreter.run(invocations), "");
  return invocations;
}

// Every vertex the shader emitted comes out of the marked shader once, as it
// was plus the marker 1; invocations that emit nothing still emit nothing.
TEST(MarkStreamOutput, MarksExactlyTheEmittedVertices) {
  // In this second form of the fixture the separate cut goes and the emit becomes
  // emitThenCutStream, so one call does both. The declaration below has to change with it, or the
  // call would name an undeclared function.
  const std::string thenCut =
      replaced(replaced(kPointGeometryShader, "  call void @dx.op.cutStream(i32 98, i8 0)\n", ""),
               "call void @dx.op.emitStream(i32 97,", "call void @dx.op.emitThenCutStream(i32 99,");
  const std::string thenCutModule = replaced(thenCut, "declare void @dx.op.emitStream(i32, i8) #1",
                                             "declare void @dx.op.emitThenCutStream(i32, i8) #1");
  for (std::string_view module : {std::string_view(kPointGeometryShader), std::string_view(thenCutModule)}) {
    ASSERT_EQ(oracle::verifyModuleText(module), "");
    std::string out;
    std::uint32_t row = 99;
    ASSERT_TRUE(markStreamOutputModule(module, out, row));
    EXPECT_EQ(row, 4u);  // TEXCOORD ends on row 3
    ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
    EXPECT_NE(out.find("!{i32 2, !\"ORQ_STREAM_VALID\", i8 5, i8 0, !"), std::string::npos) << out;
    // The marker is one row of one column at row 4, column 0. In the view-ID state checked next,
    // stream 0 had 3 * 4 + 2 = 14 scalars; with the marker it has 4 * 4 + 1 = 17.
    EXPECT_NE(out.find("i8 0, i32 1, i8 1, i32 4, i8 0, null}"), std::string::npos) << out;
    // Stream 0 grows by the marker's row; its dependencies stay.
    EXPECT_NE(
        out.find(
            "!{[10 x i32] [i32 5, i32 17, i32 513, i32 4098, i32 0, i32 0, i32 16, i32 0, i32 0, i32 0]}"),
        std::string::npos)
        << out;
    // A cut alone takes no store: one store per emit.
    size_t stores = 0;
    for (size_t at = out.find("@dx.op.storeOutput.i32(i32 5, i32 2,"); at != std::string::npos;
         at = out.find("@dx.op.storeOutput.i32(i32 5, i32 2,", at + 1))
      ++stores;
    EXPECT_EQ(stores, 1u);

    const std::vector<oracle::ShaderInvocation> before = runGeometry(module), after = runGeometry(out);
    ASSERT_EQ(after.size(), before.size());
    size_t emitted = 0;
    for (size_t n = 0; n < before.size(); ++n) {
      ASSERT_EQ(after[n].emitted.size(), before[n].emitted.size()) << "invocation " << n;
      for (size_t k = 0; k < before[n].emitted.size(); ++k) {
        // Adding the marker to a copy of the old vertex and comparing the whole shows that no
        // other output changed or went missing.
        auto expected = before[n].emitted[k];
        expected.second[{kMarkerId, 0, 0}] = 1;
        EXPECT_EQ(after[n].emitted[k], expected);
        ++emitted;
      }
    }
    EXPECT_EQ(emitted, 3u);  // the positive values only
  }
}

// Marking applies when the shader can emit at most one primitive, on stream 0 and from a single
// instance, and a row below 32 is free. The vertex limit decides the first: 2 vertices make one
// line and 3 one triangle, while a fourth could make a second triangle.
TEST(MarkStreamOutput, AppliesToSinglePrimitiveShadersOnly) {
  // This is the geometry state the rows edit. Its second number is the vertex limit, the third the
  // mask of streams (3 is streams 0 and 1), the fourth the topology and the fifth the instance
  // count.
  const std::string_view state = "!12 = !{i32 1, i32 1, i32 1, i32 1, i32 1}";
  const std::string_view emit = "call void @dx.op.emitStream(i32 97, i8 0)";
  struct Case {
    const char* name;
    std::string module;
    bool applies;
  };
  // For the row limit, TEXCOORD has three rows: a start at 29 covers 29 to 31, so the marker would
  // need row 32, and a start at 30 already passes the limit itself.
  const Case cases[] = {
      {"line strip of 2", replaced(kPointGeometryShader, state, "!12 = !{i32 1, i32 2, i32 1, i32 3, i32 1}"),
       true},
      {"triangle strip of 3",
       replaced(kPointGeometryShader, state, "!12 = !{i32 1, i32 3, i32 1, i32 5, i32 1}"), true},
      {"triangle strip of 4",
       replaced(kPointGeometryShader, state, "!12 = !{i32 1, i32 4, i32 1, i32 5, i32 1}"), false},
      {"line list topology",
       replaced(kPointGeometryShader, state, "!12 = !{i32 1, i32 2, i32 1, i32 2, i32 1}"), false},
      {"two streams", replaced(kPointGeometryShader, state, "!12 = !{i32 1, i32 1, i32 3, i32 1, i32 1}"),
       false},
      {"two instances", replaced(kPointGeometryShader, state, "!12 = !{i32 1, i32 1, i32 1, i32 1, i32 2}"),
       false},
      {"no geometry state", replaced(kPointGeometryShader, "!11 = !{i32 1, !12}", "!11 = !{i32 0, i64 0}"),
       false},
      {"two geometry states",
       replaced(kPointGeometryShader, "!11 = !{i32 1, !12}", "!11 = !{i32 1, !12, i32 1, !12}"), false},
      {"no properties", replaced(kPointGeometryShader, "!3, null, !11}", "!3, null, null}"), false},
      {"no outputs", replaced(kPointGeometryShader, "!3 = !{!4, !8, null}", "!3 = !{!4, null, null}"), false},
      // TEXCOORD on rows 28 to 31 leaves no row below 32.
      {"no free row", replaced(kPointGeometryShader, "i32 3, i8 2, i32 1, i8 0", "i32 3, i8 2, i32 29, i8 0"),
       false},
      {"rows past 32",
       replaced(kPointGeometryShader, "i32 3, i8 2, i32 1, i8 0", "i32 3, i8 2, i32 30, i8 0"), false},
      {"emit on stream 1", replaced(kPointGeometryShader, emit, "call void @dx.op.emitStream(i32 97, i8 1)"),
       false},
      {"nothing emitted", replaced(kPointGeometryShader, std::string("  ") + std::string(emit) + "\n", ""),
       false},
      {"vertex shader", std::string(kInstanceVertexShader), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from stale values shows that a refusal clears both results rather than leaving them
    // untouched.
    std::string out = "stale";
    std::uint32_t row = 99;
    EXPECT_EQ(markStreamOutputModule(c.module, out, row), c.applies);
    if (c.applies) {
      EXPECT_EQ(row, 4u);
      EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(row, 0u);
    }
  }
}

TEST(MarkStreamOutput, TheMarkerTakesANameTheModuleDoesNotHold) {
  // Gives the fixture's TEXCOORD the marker's own name, which makes the pass append an X to the
  // name it adds.
  const std::string module = replaced(kPointGeometryShader, "!\"TEXCOORD\"", "!\"ORQ_STREAM_VALID\"");
  std::string out;
  std::uint32_t row = 0;
  ASSERT_TRUE(markStreamOutputModule(module, out, row));
  EXPECT_NE(out.find("!{i32 2, !\"ORQ_STREAM_VALIDX\","), std::string::npos) << out;
}

// A shader whose inputs and outputs are the same elements names one list for
// both; the marker joins the outputs and leaves the inputs as they were.
TEST(MarkStreamOutput, AListTheInputsShareStaysTheInputs) {
  // Node !8 now serves as both lists. Adding the marker to it in place would give the shader a new
  // input as well, so the longer list has to go into another node.
  const std::string module = replaced(kPointGeometryShader, "!3 = !{!4, !8, null}", "!3 = !{!8, !8, null}");
  ASSERT_EQ(oracle::verifyModuleText(module), "");
  std::string out;
  std::uint32_t row = 0;
  ASSERT_TRUE(markStreamOutputModule(module, out, row));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("!8 = !{!5, !9}\n"), std::string::npos) << out;
  const size_t signatures = out.find("!3 = !{!8, !");
  ASSERT_NE(signatures, std::string::npos) << out;
  // Cuts out the name of the output list's node. The text searched for is 12 characters long and
  // ends with that name's "!", so + 11 starts at the sign, and the name runs to the next comma.
  const std::string outputs = out.substr(signatures + 11, out.find(',', signatures + 11) - signatures - 11);
  EXPECT_NE(out.find(outputs + " = !{!5, !9, !"), std::string::npos) << out;
}

// ---- the instance offset ----

// INSTANCE as the shader wrote it with that instance id and driver offset.
std::vector<std::uint32_t> instanceOutputs(std::string_view module, std::uint32_t instance,
                                           std::uint32_t offset) {
  oracle::ShaderInterpreter interpreter(1);
  std::vector<std::uint8_t> constants(16, 0);
  std::memcpy(constants.data(), &offset, 4);
  constants[4] = 0xEE;  // the rest of the row is not the offset
  EXPECT_EQ(interpreter.load(module), "");
  interpreter.bind({oracle::ShaderResourceClass::cbuffer, kInstanceSpace, 0, &constants, 0});
  std::vector<oracle::ShaderInvocation> invocations(1);
  invocations[0].inputs[{0, 0, 0}] = bits(2.5f);
  invocations[0].inputs[{1, 0, 0}] = instance;
  EXPECT_EQ(interpreter.run(invocations), "");
  std::vector<std::uint32_t> words;
  // Collects every output word, so a change to SV_Position would show as well as one to INSTANCE.
  for (const auto& [slot, value] : invocations[0].outputs) words.push_back(value);
  return words;
}

// The rewritten shader at instance i with offset o writes what the original
// writes at instance i + o (wrapping as the hardware's 32-bit id does), in
// both handle forms.
TEST(StreamOutputInstance, ReadsTheInstanceIdPlusTheDriverOffset) {
  // Shader model 6.6 makes handles with createHandleFromBinding and annotateHandle, earlier models
  // with createHandle; raising the minor version is enough to ask the pass for the newer form.
  const std::string model66 =
      replaced(kInstanceVertexShader, "!\"vs\", i32 6, i32 0", "!\"vs\", i32 6, i32 6");
  for (std::string_view module : {std::string_view(kInstanceVertexShader), std::string_view(model66)}) {
    std::string out = "stale";
    ASSERT_TRUE(projectStreamOutputInstanceModule(module, out));
    ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
    // The second read's result %j keeps its name and becomes the sum, so its users need no edit;
    // the raw read moves to a new name, numbered from 0.
    EXPECT_NE(out.find("%j = add i32 %orq.stream.instance.1, %orq.stream.instance.offset"), std::string::npos)
        << out;
    EXPECT_NE(out.find("!\"ORQ_StreamOutputInstance\", i32 -10, i32 0, i32 1, i32 4, null}"),
              std::string::npos);
    // The large values make the sum wrap: 7 + 0xFFFFFFFF is 6, and 0xFFFFFFF0 + 0x80000000 is
    // 0x7FFFFFF0. The expected side adds unsigned numbers and so wraps the same way.
    for (std::uint32_t instance : {0u, 1u, 7u, 0xFFFFFFF0u})
      for (std::uint32_t offset : {0u, 5u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(std::to_string(instance) + " + " + std::to_string(offset));
        EXPECT_EQ(instanceOutputs(out, instance, offset), instanceOutputs(module, instance + offset, 0));
      }
  }
}

// A true result with an empty out means there was nothing to rewrite; false means the pass does
// not take the module. Since out is empty in both cases, callers must go by the returned value.
TEST(StreamOutputInstance, ShadersThatReadNoInstanceIdStayAsTheyAre) {
  struct Case {
    const char* name;
    std::string module;
    bool applies;
  };
  // The first row changes the second number from 2 to 0 and keeps the name, so the pass has to
  // recognise the instance id by that number.
  const std::string_view instance = "!\"SV_InstanceID\", i8 5, i8 2,";
  const std::string helper =
      replaced(kInstanceVertexShader, "declare float",
               "define void @helper() {\n  %h = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 "
               "undef)\n  ret void\n}\n\ndeclare float");
  // Adds a resource list whose one constant buffer already holds register 0 of space -10, the
  // place the pass needs for its own.
  const std::string space10 = replaced(
      replaced(kInstanceVertexShader, "!3, null, null}", "!3, !20, null}"), "!dx.entryPoints = !{!2}",
      "!dx.entryPoints = !{!2}\n!dx.resources = !{!20}\n!20 = !{null, null, !21, null}\n!21 = !{!22}\n"
      "!22 = !{i32 0, %struct.S* undef, !\"\", i32 -10, i32 0, i32 1, i32 4, null}");
  const Case unchanged[] = {
      {"no instance input", replaced(kInstanceVertexShader, instance, "!\"SV_InstanceID\", i8 5, i8 0,"),
       true},
      {"no signatures", replaced(kInstanceVertexShader, "!3, null, null}", "null, null, null}"), true},
      {"no inputs", replaced(kInstanceVertexShader, "!3 = !{!4, !8, null}", "!3 = !{null, !8, null}"), true},
      {"a read outside the entry", helper, false},
      {"a constant buffer in space -10",
       replaced(space10, "define void @main", "%struct.S = type { i32 }\n\ndefine void @main"), false},
      {"pixel shader", replaced(kInstanceVertexShader, "!\"vs\"", "!\"ps\""), false},
      {"no shader model minor",
       replaced(kInstanceVertexShader, "!\"vs\", i32 6, i32 0", "!\"vs\", i32 6, null"), false},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(oracle::verifyModuleText(c.module), "");
    std::string out = "stale";
    EXPECT_EQ(projectStreamOutputInstanceModule(c.module, out), c.applies);
    EXPECT_EQ(out, "");
  }
}

TEST(StreamOutputInstance, ItsValuesTakeAPrefixTheModuleDoesNotHold) {
  // The shader's %k takes a name under the pass's prefix, here at its definition and below at its
  // use. The pass then extends the prefix with an x, giving .x0 for the first read and .xoffset
  // for the offset.
  const std::string module = replaced(kInstanceVertexShader, "%k = mul", "%orq.stream.instance.k = mul");
  const std::string used = replaced(module, "i32 %k)", "i32 %orq.stream.instance.k)");
  std::string out;
  ASSERT_TRUE(projectStreamOutputInstanceModule(used, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("%i = add i32 %orq.stream.instance.x0, %orq.stream.instance.xoffset"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace orq::ddi
