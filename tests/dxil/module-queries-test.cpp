// Entry names, signature order, native low precision and view-ID state.
#include <gtest/gtest.h>

#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

using Elements = std::vector<std::string>;

// A signature element tuple: id, name, component type, semantic kind,
// indices, interpolation, rows, columns, start row, start column, extras.
std::string element(int kind, int rows, int columns, long startRow, int startColumn) {
  // The index node !90 is only referenced here and shaderModule defines it, so a tuple from this
  // helper is not complete on its own. A start of -1 stands for an element that has no register.
  return "i32 0, !\"E\", i8 9, i8 " + std::to_string(kind) + ", !90, i8 2, i32 " + std::to_string(rows) +
         ", i8 " + std::to_string(columns) + ", i32 " + std::to_string(startRow) + ", i8 " +
         std::to_string(startColumn) + ", null";
}

// A module with one entry whose input and output signatures hold the given
// element tuples ("null" signatures when empty); extra metadata lines last.
std::string shaderModule(std::string_view name, const Elements& inputs, const Elements& outputs,
                         std::string_view properties = "null", std::string_view extra = "") {
  // Node numbers are fixed by range: !0 to !4 for the frame, !10 upwards for elements and !90 for
  // the shared indices. Lines passed in as extra must define other numbers, as the tests do with
  // !70 and !80.
  std::string text =
      "target datalayout = \"e-m:e-p:32:32-i64:64-f80:32-n8:16:32-a:0:32-S32\"\n"
      "target triple = \"dxil-ms-dx\"\n\n"
      "define void @main() {\n  ret void\n}\n\n"
      "!dx.shaderModel = !{!0}\n!dx.entryPoints = !{!1}\n"
      "!0 = !{!\"ps\", i32 6, i32 0}\n";
  // The name is pasted in unescaped, so callers write it as module text, with a byte such as 01
  // spelled \01.
  text +=
      "!1 = !{void ()* @main, !\"" + std::string(name) + "\", !2, null, " + std::string(properties) + "}\n";
  text += "!2 = !{" + std::string(inputs.empty() ? "null" : "!3") + ", " + (outputs.empty() ? "null" : "!4") +
          ", null}\n";
  std::string in = "!3 = !{", out = "!4 = !{", nodes;
  // One counter serves both lists, so output nodes follow the input ones: one input and two
  // outputs give !3 = !{!10} and !4 = !{!11, !12}.
  int next = 10;
  // Walking pointers to the two lists lets the body tell by address which reference line it is
  // filling.
  for (const auto* list : {&inputs, &outputs}) {
    std::string& refs = list == &inputs ? in : out;
    for (const std::string& e : *list) {
      if (refs.back() != '{') refs += ", ";
      refs += "!" + std::to_string(next);
      nodes += "!" + std::to_string(next++) + " = !{" + e + "}\n";
    }
  }
  if (!inputs.empty()) text += in + "}\n";
  if (!outputs.empty()) text += out + "}\n";
  text += nodes + "!90 = !{i32 0}\n";
  text += extra;
  return text;
}

// A backslash must be followed by two hex digits. The refused names hold a zero byte, a cut-off
// escape, a non-hex escape or nothing at all.
TEST(ShaderEntryPointName, DecodesTheQuotedName) {
  struct Case {
    std::string_view quoted;
    bool ok;
    std::string_view name;
  };
  const Case cases[] = {
      {"main", true, "main"},
      {"m", true, "m"},
      {"\\01?main@@YAXXZ", true, "\x01?main@@YAXXZ"},
      {"caf\\C3\\a9", true, "caf\xC3\xA9"},
      {"\\00x", false, ""},
      {"x\\4", false, ""},
      {"x\\zz", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string module = shaderModule(c.quoted, {}, {});
    // Even the names that are refused below must pass the oracle, which shows that the refusal
    // comes from the query and not from a malformed module.
    ASSERT_EQ(oracle::verifyModuleText(module), "") << c.quoted;
    std::string name = "stale";
    EXPECT_EQ(shaderEntryPointName(module, name), c.ok) << c.quoted;
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    }
  }
  // Here the entry list has two references and the node is empty. The old text must be gone after
  // the failure, so a caller cannot mistake it for a result.
  std::string name = "stale";
  EXPECT_FALSE(shaderEntryPointName("!dx.entryPoints = !{!1, !1}\n!1 = !{}\n", name));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(shaderEntryPointName("", name));
}

TEST(ShaderSignatureOrder, PacksOccupiedRows) {
  struct Case {
    const char* what;
    Elements inputs, outputs;
    bool output, ok;
    std::vector<std::uint32_t> order;
  };
  // Each occupied row yields row * 16 plus a mask of its columns. Two columns from column 2 of row
  // 1 give 16 + 0b1100 = 28, and three rows from row 4 at column 1 give 64 + 2 = 66, then 82 and
  // 98. Kind 10 is skipped, and a signature with nothing else in it fails. For the wrapping case,
  // -1 read as unsigned plus 31 would come to 30 in 32 bits and slip under a limit of 32 rows.
  const Case cases[] = {
      {"position and a two-component element at column 2",
       {},
       {element(3, 1, 4, 0, 0), element(0, 1, 2, 1, 2)},
       true,
       true,
       {15, 28}},
      {"three rows of one column", {element(0, 3, 1, 4, 1)}, {}, false, true, {66, 82, 98}},
      {"only a primitive id", {element(10, 1, 1, 0, 0)}, {}, false, false, {}},
      {"primitive id passed over", {element(10, 1, 1, 1, 0), element(0, 1, 1, 0, 0)}, {}, false, true, {1}},
      {"pixel inputs without registers",
       {element(3, 1, 4, 0, 0), element(12, 1, 1, -1, -1), element(14, 1, 1, -1, -1),
        element(15, 1, 1, -1, -1)},
       {},
       false,
       true,
       {15}},
      {"depth output without a register",
       {},
       {element(16, 1, 4, 0, 0), element(17, 1, 1, -1, -1)},
       true,
       true,
       {15}},
      {"an arbitrary element needs a register", {element(0, 1, 1, -1, -1)}, {}, false, false, {}},
      {"a position needs a register", {element(3, 1, 4, -1, -1)}, {}, false, false, {}},
      {"rows past the last register", {element(0, 2, 1, 31, 0)}, {}, false, false, {}},
      {"a row count that would wrap", {element(0, -1, 1, 31, 0)}, {}, false, false, {}},
      {"columns past the fourth", {element(0, 1, 2, 0, 3)}, {}, false, false, {}},
      {"no rows", {element(0, 0, 1, 0, 0)}, {}, false, false, {}},
      {"a null signature", {}, {element(0, 1, 1, 0, 0)}, false, false, {}},
  };
  for (const Case& c : cases) {
    std::string module = shaderModule("main", c.inputs, c.outputs);
    ASSERT_EQ(oracle::verifyModuleText(module), "") << c.what;
    // The leftover 7 shows that a successful call replaces the vector's contents and does not
    // append to them.
    std::vector<std::uint32_t> order{7};
    EXPECT_EQ(shaderSignatureOrder(module, c.output, order), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(order, c.order) << c.what;
    }
  }
  std::vector<std::uint32_t> order{7};
  // This element stops after its fourth field, so rows and columns cannot be read. The order must
  // come back empty, not with the old 7.
  std::string shortElement = shaderModule("main", {"i32 0, !\"E\", i8 9, i8 0"}, {});
  EXPECT_FALSE(shaderSignatureOrder(shortElement, false, order));
  EXPECT_TRUE(order.empty());
}

TEST(ShaderNativeLowPrecision, ReadsTheFlagsOfTheProperties) {
  struct Case {
    std::string_view properties, extra;
    bool ok, native;
  };
  // The properties are pairs of an i32 tag and a value, and tag 0 must carry an i64. The bit
  // looked for is 8388608, or 1 << 23, so 8388607, with all lower bits set, reads as false. When
  // tag 0 occurs twice the result follows the later pair. An odd element count, a wrong integer
  // type or a missing node is an error.
  const Case cases[] = {
      {"null", "", true, false},
      {"!80", "!80 = !{i32 0, i64 8388608}\n", true, true},
      {"!80", "!80 = !{i32 0, i64 8388607}\n", true, false},
      {"!80", "!80 = !{i32 5, !{i32 1}, i32 0, i64 8388608, i32 0, i64 0}\n", true, false},
      {"!80", "!80 = !{i32 0, i64 8388608, i32 3}\n", false, false},
      {"!80", "!80 = !{i32 0, i32 8388608}\n", false, false},
      {"!80", "!80 = !{i8 0, i64 1}\n", false, false},
      {"!81", "", false, false},
  };
  for (const Case& c : cases) {
    std::string module = shaderModule("main", {}, {}, c.properties, c.extra);
    // !81 is referenced but defined nowhere, so this case cannot be put through the oracle.
    if (c.properties != "!81") {
      ASSERT_EQ(oracle::verifyModuleText(module), "") << c.extra;
    }
    ModuleText model(module);
    Elements entry;
    ASSERT_TRUE(model.get("!1", entry));
    // Starting from true proves that the call writes false itself, both when the flag is clear and
    // when it fails.
    bool native = true;
    EXPECT_EQ(shaderNativeLowPrecision(model, entry, native), c.ok) << c.extra;
    EXPECT_EQ(native, c.native) << c.extra;
  }
  ModuleText empty;
  bool native = true;
  // The properties are the fifth element of an entry, and this entry has only one.
  EXPECT_FALSE(shaderNativeLowPrecision(empty, {"a"}, native));
}

TEST(ExtendViewState, GrowsTheInputCount) {
  // The array holds the input count, the output count and then one row of words per input, with
  // one bit per output. Four outputs fit in one word, so two inputs need 2 + 2 * 1 = 4 words, and
  // five inputs need 2 + 5 * 1 = 7.
  const std::string state = "!dx.viewIdState = !{!70}\n!70 = !{[4 x i32] [i32 2, i32 4, i32 0, i32 0]}\n";
  std::string module = shaderModule("main", {}, {}, "null", state);
  ASSERT_EQ(oracle::verifyModuleText(module), "");
  ModuleText model(module);
  ASSERT_TRUE(extendViewState(model, 5));
  Elements node;
  ASSERT_TRUE(model.get("!70", node));
  EXPECT_EQ(node, Elements{"[7 x i32] [i32 5, i32 4, i32 0, i32 0, i32 0, i32 0, i32 0]"});
  EXPECT_EQ(oracle::verifyModuleText(model.render()), "");

  // Asking for the present count succeeds and changes nothing, while a lower count is refused,
  // since rows are only ever added.
  ModuleText same(module);
  ASSERT_TRUE(extendViewState(same, 2));
  ASSERT_TRUE(same.get("!70", node));
  EXPECT_EQ(node, Elements{"[4 x i32] [i32 2, i32 4, i32 0, i32 0]"});

  ModuleText fewer(module);
  EXPECT_FALSE(extendViewState(fewer, 1));

  // A module without view-ID state has nothing to extend, which counts as success.
  ModuleText none(shaderModule("main", {}, {}));
  EXPECT_TRUE(extendViewState(none, 9));

  struct Bad {
    std::string_view node;
  };
  // These nodes have, in turn, a row too few, an output count that is too large, no output count,
  // no array, an unclosed array and a second element.
  for (std::string_view bad :
       {"!70 = !{[3 x i32] [i32 2, i32 4, i32 0]}",
        "!70 = !{[2 x i32] [i32 0, i32 -1]}",  // outputs near 2^32
        "!70 = !{[1 x i32] [i32 2]}", "!70 = !{i32 2}", "!70 = !{[4 x i32] [i32 2, i32 4, i32 0, i32 0}",
        "!70 = !{[2 x i32] [i32 0, i32 4], i32 1}"}) {
    ModuleText model2("!dx.viewIdState = !{!70}\n" + std::string(bad) + "\n");
    EXPECT_FALSE(extendViewState(model2, 2)) << bad;
  }
  // The zero rows are bounded: a count that would add more than 65536 fails.
  ModuleText huge("!dx.viewIdState = !{!70}\n!70 = !{[2 x i32] [i32 0, i32 32]}\n");
  // With 32 outputs each input adds one word, so 65537 inputs exceed the bound by one. The same
  // model then accepts 65536, so the refusal left its state usable.
  EXPECT_FALSE(extendViewState(huge, 65537));
  EXPECT_TRUE(extendViewState(huge, 65536));
}

}  // namespace
}  // namespace orq::ddi
