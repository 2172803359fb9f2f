// Domain shaders that read control-point inputs at a run-time row: after the
// pass every row in range reads what it read before, a row past its element
// reads row 0, and the shapes the pass refuses leave no output.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/signature-rows.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "rows-shader.h"
#include "text-edits.h"

namespace orq::ddi {
namespace {

using test::edited;

using oracle::ShaderInvocation;
using oracle::SignatureSlot;

// The input elements of the fixture: id, rows and columns.
struct Input {
  std::uint32_t id, rows, columns;
};
constexpr Input kInputs[] = {{0, 3, 3}, {1, 1, 1}, {2, 2, 2}};
constexpr std::uint32_t kControlPoints = 3;
constexpr std::uint32_t kRowElement = 1;

// A different value at every control point and place.
std::uint32_t inputValue(std::uint32_t point, std::uint32_t element, std::uint32_t row,
                         std::uint32_t column) {
  return 0x40000000u + point * 0x10000u + element * 0x1000u + row * 0x100u + column;
}

// One invocation per row index 0 to count - 1: ROW.x at control point 0
// holds the index, every other place its own value.
std::vector<ShaderInvocation> patches(std::uint32_t count) {
  std::vector<ShaderInvocation> invocations(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    auto& points = invocations[index].vertices;
    points.resize(kControlPoints);
    for (std::uint32_t point = 0; point < kControlPoints; ++point)
      for (const Input& input : kInputs)
        for (std::uint32_t row = 0; row < input.rows; ++row)
          for (std::uint32_t column = 0; column < input.columns; ++column)
            points[point][{input.id, row, column}] = inputValue(point, input.id, row, column);
    points[0][{kRowElement, 0, 0}] = index;
  }
  return invocations;
}

void run(std::string_view module, std::vector<ShaderInvocation>& invocations) {
  oracle::ShaderInterpreter interpreter(1);
  ASSERT_EQ(interpreter.load(module), "");
  ASSERT_EQ(interpreter.run(invocations), "");
}

TEST(DomainInputRows, EveryRowInRangeReadsAsBeforeAndARowPastTheElementReadsRowZero) {
  std::string out;
  ASSERT_TRUE(projectDomainInputRowsModule(test::kDomainRowsShader, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  // Two rows past the largest element.
  constexpr std::uint32_t kIndices = 5;
  std::vector<ShaderInvocation> before = patches(kIndices), after = patches(kIndices);
  run(test::kDomainRowsShader, before);
  run(out, after);
  // The fixture's run-time reads: the output they go to, the control point,
  // the element and the column.
  struct Read {
    SignatureSlot output;
    std::uint32_t point;
    Input input;
    std::uint32_t column;
  };
  const Read reads[] = {
      {{0, 0, 0}, 0, kInputs[0], 2},
      {{0, 0, 1}, 2, kInputs[0], 2},
      {{1, 0, 0}, 1, kInputs[2], 1},
      {{1, 0, 1}, 2, kInputs[1], 0},
  };
  for (std::uint32_t index = 0; index < kIndices; ++index)
    for (const Read& read : reads) {
      SCOPED_TRACE("row " + std::to_string(index) + ", element " + std::to_string(read.input.id));
      const bool inRange = index < read.input.rows;
      const std::uint32_t expected = inputValue(read.point, read.input.id, inRange ? index : 0, read.column);
      ASSERT_TRUE(after[index].outputs.count(read.output));
      EXPECT_EQ(after[index].outputs.at(read.output), expected);
      if (inRange) {
        EXPECT_EQ(before[index].outputs.at(read.output), expected);
      }
    }
}

TEST(DomainInputRows, AReadBecomesALoadPerRowWithComparesAndSelects) {
  std::string out;
  ASSERT_TRUE(projectDomainInputRowsModule(test::kDomainRowsShader, out));
  // The first read, of three rows at column 2: the last select takes the
  // call's own name, and an empty line ends each rewritten read.
  EXPECT_NE(out.find(R"(
  %orq.domain.input.0.value.0 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 2, i32 0)
  %orq.domain.input.0.value.1 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 1, i8 2, i32 0)
  %orq.domain.input.0.row.1 = icmp eq i32 %row, 1
  %orq.domain.input.0.selected.1 = select i1 %orq.domain.input.0.row.1, float %orq.domain.input.0.value.1, float %orq.domain.input.0.value.0
  %orq.domain.input.0.value.2 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 2, i8 2, i32 0)
  %orq.domain.input.0.row.2 = icmp eq i32 %row, 2
  %a = select i1 %orq.domain.input.0.row.2, float %orq.domain.input.0.value.2, float %orq.domain.input.0.selected.1

  %orq.domain.input.1.value.0 = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 2, i32 2)
)"),
            std::string::npos)
      << out;
  // Two rows: one compare, and the select is the result.
  EXPECT_NE(out.find("  %b = select i1 %orq.domain.input.2.row.1, i32 %orq.domain.input.2.value.1, i32 "
                     "%orq.domain.input.2.value.0\n\n"),
            std::string::npos);
  EXPECT_EQ(out.find("orq.domain.input.2.row.2"), std::string::npos);
  // One row: the load of row 0 under the call's name, nothing to select.
  EXPECT_NE(out.find("  %r = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 2)\n\n"),
            std::string::npos);
  EXPECT_EQ(out.find("orq.domain.input.3."), std::string::npos);
  // The constant-row read stays as it was.
  EXPECT_NE(out.find("  %row = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 0)\n"),
            std::string::npos);

  // The rewritten elements lose their dynamic-index masks and keep their
  // other properties.
  MetadataIndex metadata(out);
  EntryPoint entry;
  std::vector<SignatureElement> inputs;
  ASSERT_TRUE(readEntryPoint(metadata, entry));
  ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::input, inputs));
  ASSERT_EQ(inputs.size(), 3u);
  std::vector<std::string> properties;
  ASSERT_TRUE(metadata.get(inputs[0].properties, properties));
  EXPECT_EQ(properties, (std::vector<std::string>{"i32 3", "i32 4"}));
  ASSERT_TRUE(metadata.get(inputs[1].properties, properties));
  EXPECT_EQ(properties, (std::vector<std::string>{"i32 3", "i32 1"}));
  EXPECT_EQ(inputs[2].properties, "null");
  // The node they named before stays for whoever else names it.
  EXPECT_NE(out.find("!7 = !{i32 3, i32 4, i32 2, i32 4}"), std::string::npos);
}

TEST(DomainInputRows, NamesItsValuesUnderAPrefixTheModuleLacks) {
  std::string module(test::kDomainRowsShader);
  module += "!llvm.ident = !{!30}\n!30 = !{!\"orq.domain.input. orq.domain.input.x\"}\n";
  std::string out;
  ASSERT_TRUE(projectDomainInputRowsModule(module, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "");
  EXPECT_NE(out.find("%orq.domain.input.xx0.value.0 = "), std::string::npos);
  EXPECT_NE(out.find("%orq.domain.input.xx1.value.0 = "), std::string::npos);
  EXPECT_EQ(out.find("%orq.domain.input.0."), std::string::npos);
}

TEST(DomainInputRows, RefusesModulesItCannotRewriteWholly) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> changes;
  } cases[] = {
      {"every read at a constant row", {{"i32 %row, i8", "i32 0, i8"}}},
      {"a hull shader", {{"!\"ds\"", "!\"hs\""}}},
      {"a vertex shader", {{"!\"ds\"", "!\"vs\""}}},
      {"no input signature", {{"!3 = !{!4, !12, null}", "!3 = !{null, !12, null}"}}},
      {"33 rows in an element no run-time row reads",
       {{"i32 %row, i8 1", "i32 0, i8 1"}, {"i32 2, i8 2, i32 4", "i32 33, i8 2, i32 4"}}},
      {"5 columns", {{"i32 2, i8 2, i32 4", "i32 2, i8 5, i32 4"}}},
      {"two elements of one id", {{"!{i32 2, !\"B\"", "!{i32 1, !\"B\""}}},
      {"a column past the element", {{"i32 %row, i8 1, i32 1", "i32 %row, i8 2, i32 1"}}},
      {"an element the signature lacks", {{"i32 4, i32 2, i32 %row", "i32 4, i32 7, i32 %row"}}},
      {"a row that is no named value", {{"i32 %row, i8 1", "i32 undef, i8 1"}}},
      {"a type outside the six",
       {{"%b = call i32 @dx.op.loadInput.i32", "%b = call i8 @dx.op.loadInput.i32"}}},
      {"a read of four arguments", {{"(i32 4, i32 1, i32 0, i8 0, i32 0)", "(i32 4, i32 1, i32 0, i8 0)"}}},
      {"another opcode", {{"(i32 4, i32 1, i32 0, i8 0, i32 0)", "(i32 5, i32 1, i32 0, i8 0, i32 0)"}}},
      {"properties of odd length", {{"!19 = !{i32 2, i32 2}", "!19 = !{i32 2}"}}},
      {"a property tag that is no i32", {{"!19 = !{i32 2, i32 2}", "!19 = !{i8 2, i32 2}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "stale";
    EXPECT_FALSE(projectDomainInputRowsModule(edited(std::string(test::kDomainRowsShader), c.changes), out));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace orq::ddi
