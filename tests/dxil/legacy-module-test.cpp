// Legacy normalisation, declaration pruning and resource range types.
#include <gtest/gtest.h>

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/resource-range.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

using Elements = std::vector<std::string>;

// Options for legacyModule(). The defaults give a module that normalizeLegacyModule accepts, so a
// test names just the fields it is about. Designated initialisers must follow the order of the
// fields.
struct Legacy {
  std::string kind = "cs";
  std::string version = "i32 6, i32 0";
  std::string validator = "!{i32 1, i32 5}";  // empty: no !dx.valver
  int uavs = 0;
  bool structured = false;          // the first SRV is a structured buffer
  std::string properties = "null";  // element 4 of the entry, or a tuple for !60
  std::string srvType = "%struct.S* undef";
  std::string srvRange = "i32 1";
};

// A module converted from legacy bytecode with one SRV and `uavs` UAVs.
std::string legacyModule(const Legacy& m) {
  // The node numbers are fixed because the tests look nodes up by name: !1 is the entry, !10 the
  // SRV record, !60 the properties. Without properties the highest is !51, so a node added by the
  // pass becomes !52.
  std::string text =
      "target datalayout = \"e-m:e-p:32:32-i64:64-f80:32-n8:16:32-a:0:32-S32\"\n"
      "target triple = \"dxil-ms-dx\"\n\n"
      "%struct.S = type { i32 }\n%struct.U = type { i32 }\n\n"
      "define void @main() {\n  ret void\n}\n\n"
      "!llvm.ident = !{!50}\n!dx.shaderModel = !{!0}\n";
  if (!m.validator.empty()) text += "!dx.valver = !{!51}\n";
  text += "!dx.resources = !{!2}\n!dx.entryPoints = !{!1}\n";
  text += "!0 = !{!\"" + m.kind + "\", " + m.version + "}\n";
  bool nodeProperties = m.properties != "null";
  text +=
      "!1 = !{void ()* @main, !\"main\", null, !2, " + std::string(nodeProperties ? "!60" : "null") + "}\n";
  text += "!2 = !{!3, " + std::string(m.uavs ? "!4" : "null") + ", null, null}\n";
  text += "!3 = !{!10}\n";
  text += "!10 = !{i32 0, " + m.srvType + ", !\"\", i32 0, i32 0, " + m.srvRange + ", i32 " +
          (m.structured ? "12" : "2") + ", i32 0, null}\n";
  // UAV i becomes node 20 + i, with i as its id and its register. Two of them give the list !4 =
  // !{!20, !21}. More than 30 would run into !50.
  if (m.uavs) {
    std::string list = "!4 = !{";
    for (int i = 0; i < m.uavs; ++i) {
      std::string node = "!" + std::to_string(20 + i);
      list += (i ? ", " : "") + node;
      text += node + " = !{i32 " + std::to_string(i) + ", %struct.U* undef, !\"\", i32 0, i32 " +
              std::to_string(i) + ", i32 1, i32 10, i1 false, i1 false, i1 false, null}\n";
    }
    text += list + "}\n";
  }
  text += "!50 = !{!\"dxbc2dxil 1.2\"}\n";
  if (!m.validator.empty()) text += "!51 = " + m.validator + "\n";
  // Written last, so that a test can read the rewritten node from lines.back().
  if (nodeProperties) text += "!60 = " + m.properties + "\n";
  return text;
}

// Follows operand 4 of the entry to its property list and returns the value after the tag i32 0. A
// failed lookup or a missing tag gives all ones, which no case expects, so it shows up as a
// mismatch.
std::uint64_t flagsOf(const ModuleText& model) {
  Elements entry, properties;
  std::uint64_t flags = 0;
  if (!model.get("!1", entry) || !model.get(entry[4], properties)) return ~0ull;
  // Steps over tag and value together, so a value that happens to read i32 0 is not taken for the
  // tag.
  for (size_t i = 0; i + 1 < properties.size(); i += 2)
    if (properties[i] == "i32 0" && value64(properties[i + 1], flags)) return flags;
  return ~0ull;
}

TEST(NormalizeLegacyModule, RecomputesResourceFlags) {
  struct Case {
    const char* what;
    Legacy module;
    std::uint64_t flags;
  };
  // Three bits are recomputed and the others kept. Nine UAVs and a structured buffer give 0x8000 +
  // 0x10 = 0x8010 in a compute shader, and the vertex shader adds 0x10000. In the stale case 65540
  // is 0x10004 and loses 0x10000; in the geometry shader 1048576 is 0x100000 and gains it.
  const Case cases[] = {
      {"nine UAVs and a structured buffer in a compute shader",
       {.uavs = 9, .structured = true, .properties = "!{i32 0, i64 0}"},
       0x8010},
      {"the same in a vertex shader",
       {.kind = "vs", .uavs = 9, .structured = true, .properties = "!{i32 0, i64 0}"},
       0x18010},
      {"a stale UAV bit without UAVs", {.kind = "ps", .properties = "!{i32 0, i64 65540}"}, 0x4},
      {"other tags stay, bits outside the three stay",
       {.kind = "gs", .uavs = 1, .properties = "!{i32 5, !{i32 1}, i32 0, i64 1048576}"},
       0x110000},
      {"null properties gain a node", {.structured = true}, 0x10},
  };
  for (const Case& c : cases) {
    std::string text = legacyModule(c.module);
    // The input is verified first, so a mistake in the built text is not blamed on the pass.
    ASSERT_EQ(oracle::verifyModuleText(text), "") << c.what;
    ModuleText model(text);
    ASSERT_TRUE(normalizeLegacyModule(model)) << c.what;
    EXPECT_EQ(flagsOf(model), c.flags) << c.what;
    EXPECT_EQ(oracle::verifyModuleText(model.render()), "") << c.what;
  }
}

TEST(NormalizeLegacyModule, WritesPropertiesOnlyWhenThereAreAny) {
  ModuleText bare(legacyModule({}));
  size_t lines = bare.lines.size();
  ASSERT_TRUE(normalizeLegacyModule(bare));
  EXPECT_EQ(bare.lines.size(), lines);  // mask 0: no new node
  Elements entry;
  ASSERT_TRUE(bare.get("!1", entry));
  EXPECT_EQ(entry[4], "null");

  ModuleText structured(legacyModule({.structured = true}));
  ASSERT_TRUE(normalizeLegacyModule(structured));
  ASSERT_TRUE(structured.get("!1", entry));
  EXPECT_EQ(entry[4], "!52");
  // The structured buffer sets 0x10, written in decimal as 16, so here a node is needed.
  EXPECT_EQ(structured.lines.back(), "!52 = !{i32 0, i64 16}");

  // Unchanged flags are still written back in the rendered spacing.
  ModuleText same(legacyModule({.structured = true, .properties = "!{i32 0,i64 16}"}));
  ASSERT_TRUE(normalizeLegacyModule(same));
  EXPECT_EQ(same.lines.back(), "!60 = !{i32 0, i64 16}");
}

TEST(NormalizeLegacyModule, TypesRangesAsArrays) {
  struct Case {
    std::string range;
    std::string type;
  };
  // A range of 4 wraps the type in an array, -1 has no bound and becomes an array of 0, and 1
  // leaves the type as it was.
  const Case cases[] = {
      {"i32 4", "[4 x %struct.S]* undef"},
      {"i32 -1", "[0 x %struct.S]* undef"},
      {"i32 1", "%struct.S* undef"},
  };
  for (const Case& c : cases) {
    ModuleText model(legacyModule({.srvRange = c.range}));
    ASSERT_TRUE(normalizeLegacyModule(model)) << c.range;
    Elements record;
    ASSERT_TRUE(model.get("!10", record));
    EXPECT_EQ(record[1], c.type);
    EXPECT_EQ(oracle::verifyModuleText(model.render()), "") << c.range;
  }
}

TEST(NormalizeLegacyModule, DeclinesModulesItCannotRead) {
  struct Case {
    const char* what;
    Legacy module;
  };
  // Each case departs from the accepted defaults in what its name says. The last also sets a range
  // of 2, as a range of 1 asks for no array around the type.
  const Case cases[] = {
      {"shader model 6.1", {.version = "i32 6, i32 1"}},
      {"validator 1.6", {.validator = "!{i32 1, i32 6}"}},
      {"no validator version", {.validator = ""}},
      {"range size 0", {.srvRange = "i32 0"}},
      {"two flag pairs", {.properties = "!{i32 0, i64 0, i32 0, i64 0}"}},
      {"odd properties", {.properties = "!{i32 0}"}},
      {"a type that is no pointer to undef", {.srvType = "%struct.S zeroinitializer", .srvRange = "i32 2"}},
  };
  for (const Case& c : cases) {
    std::string text = legacyModule(c.module);
    ModuleText model(text);
    EXPECT_FALSE(normalizeLegacyModule(model)) << c.what;
  }
  ModuleText later(legacyModule({.version = "i32 6, i32 1"}));
  // The copy is taken before the call, to show that a refusal leaves the lines as they were.
  ModuleText before = later;
  EXPECT_FALSE(normalizeLegacyModule(later));
  EXPECT_EQ(later.lines, before.lines);
}

constexpr std::string_view kDeclarations = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float }

define float @main(%dx.types.Handle %h) {
  %r = call %dx.types.ResRet.f32 @dx.op.sample.f32(i32 60, %dx.types.Handle %h, %dx.types.Handle %h, float 0.0, float 0.0, float undef, float undef, i32 0, i32 0, i32 undef, float undef)
  %x = extractvalue %dx.types.ResRet.f32 %r, 0 ; not @dx.op.unary.f32(i32 6, float %x)
  ret float %x
}

declare %dx.types.ResRet.f32 @dx.op.sample.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #0
declare float @dx.op.unary.f32(i32, float) #0 ; @dx.op.sample.f32(
declare float @dx.op.binary.f32(i32, float, float)
declare float @helper(float)
declare float @dx.op.tertiary.f32(i32, float, float, float)
declare float @dx.op.tertiary.f32(i32, float, float, float)

attributes #0 = { nounwind readonly }
)";

TEST(RemoveUnusedDxilDeclarations, KeepsOnlyCalledIntrinsics) {
  // The duplicate declaration is no valid module; verify the rest.
  std::string valid(kDeclarations);
  const std::string duplicate = "declare float @dx.op.tertiary.f32(i32, float, float, float)\n";
  valid.erase(valid.rfind(duplicate), duplicate.size());
  ASSERT_EQ(oracle::verifyModuleText(valid), "");
  ModuleText model(kDeclarations);
  ASSERT_TRUE(removeUnusedDxilDeclarations(model));
  // A pruned line is emptied but stays in place, so the later indexes still hold.
  EXPECT_NE(model.lines[9].find("@dx.op.sample.f32("), std::string::npos);
  EXPECT_EQ(model.lines[10], "");  // only a comment mentions it
  EXPECT_EQ(model.lines[11], "");  // never called
  // This is not a dx.op name, so it stays although nothing calls it.
  EXPECT_EQ(model.lines[12], "declare float @helper(float)");
  // Each of two identical declarations counts as a use of the other.
  EXPECT_NE(model.lines[13], "");
  EXPECT_NE(model.lines[14], "");

  ModuleText pruned(valid);
  ASSERT_TRUE(removeUnusedDxilDeclarations(pruned));
  EXPECT_EQ(oracle::verifyModuleText(pruned.render()), "");
  EXPECT_EQ(pruned.lines.size(), ModuleText(valid).lines.size());

  // The first line alone would be pruned. The second has no parenthesis after its name, and that
  // fails the module as a whole.
  ModuleText malformed("declare void @dx.op.unused(i32)\ndeclare void @dx.op.broken\n");
  EXPECT_FALSE(removeUnusedDxilDeclarations(malformed));
  EXPECT_EQ(malformed.lines[0], "declare void @dx.op.unused(i32)");  // a failure changes nothing
}

TEST(RemoveUnusedDxilDeclarations, AWithdrawnDeclarationKeepsNothingAlive) {
  // The first line only names the second in a parameter; once it goes, the
  // second has no use left.
  ModuleText model(
      "declare void @dx.op.a(void ()* @dx.op.b()\n"
      "declare void @dx.op.b()\n"
      "  call void @dx.op.c(i32 1) ; @dx.op.b(\n"
      "declare void @dx.op.c(i32)\n");
  ASSERT_TRUE(removeUnusedDxilDeclarations(model));
  EXPECT_EQ(model.lines[0], "");
  EXPECT_EQ(model.lines[1], "");
  EXPECT_NE(model.lines[3], "");
}

// The declaration pruning as its rule reads: each declaration in turn is
// emptied unless some other line's code holds its name followed by "(";
// a malformed declaration leaves the module as it was.
bool pruneBySearching(ModuleText& model) {
  // The work is done on a copy, so the early return leaves the caller's model alone, while later
  // declarations already see the lines emptied before them.
  ModuleText pruned = model;
  for (size_t n = 0; n < pruned.lines.size(); ++n) {
    std::string_view code = rawCode(pruned.lines[n]);
    size_t at = code.find("@dx.op.");
    // A line that does not begin with "declare " in its first column, or names no dx.op function,
    // is passed over and is not an error.
    if (code.size() <= 7 || code.substr(0, 8) != "declare " || at == std::string_view::npos) continue;
    size_t open = code.find('(', at);
    if (open == std::string_view::npos) return false;
    // The parenthesis belongs to the pattern: "@dx.op.a(" must not be found in "@dx.op.a.f32(".
    std::string pattern(code.substr(at, open - at + 1));
    bool used = false;
    // Line n is left out, as a declaration would otherwise count as its own use.
    for (size_t other = 0; other < pruned.lines.size() && !used; ++other)
      used = other != n && rawCode(pruned.lines[other]).find(pattern) != std::string_view::npos;
    if (!used) pruned.lines[n].clear();
  }
  model = std::move(pruned);
  return true;
}

TEST(RemoveUnusedDxilDeclarations, MatchesSearchingEveryOtherLine) {
  // Pieces that join into both good and broken lines: a name that begins another, a declaration
  // without a parenthesis, a semicolon inside quotes, a quoted name and names run together.
  const std::string_view fragments[] = {"declare void @dx.op.a(i32)",
                                        "declare void @dx.op.b(",
                                        "declare float @dx.op.a.f32(",
                                        "  call void @dx.op.a(i32 1)",
                                        "  %x = call float @dx.op.a.f32(i32 2)",
                                        " ; @dx.op.b(",
                                        "@dx.op.a@dx.op.b(",
                                        " \"s;\" @dx.op.b(",
                                        " @\"dx.op.a\"(",
                                        "declare void @dx.op.c",
                                        "@dx.op.",
                                        "(",
                                        " ",
                                        "declare ",
                                        "@dx.op.c(",
                                        "@dx.op.a",
                                        "!{}"};
  // A fixed seed makes the 400 modules the same in each run, so a failure repeats.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t bound) {
    // The unsigned wrap-around is intended. The lowest bits of such a generator repeat after short
    // periods, so the lower eight are dropped.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Gives up to 39 lines of one to three pieces; zero lines make the empty module.
    for (std::uint32_t line = next(40); line > 0; --line) {
      for (std::uint32_t parts = 1 + next(3); parts > 0; --parts)
        text += fragments[next(std::size(fragments))];
      text += '\n';
    }
    ModuleText fast(text), reference(text);
    bool fastResult = removeUnusedDxilDeclarations(fast);
    bool referenceResult = pruneBySearching(reference);
    ASSERT_EQ(fastResult, referenceResult) << text;
    // Compared after a failure as well, where the lines must be unchanged.
    ASSERT_EQ(fast.lines, reference.lines) << text;
  }
}

TEST(ResourceRangeType, ArraysPointersToUndef) {
  struct Case {
    std::string_view type;
    std::uint32_t count;
    bool ok;
    std::string_view result;
  };
  // Counts 0 and 1 leave the type alone, and 0xFFFFFFFF makes an array of 0. Count 0 passes here,
  // although normalizeLegacyModule declines a record with range 0. An array is not wrapped a
  // second time, the pointer's address space stays outside the brackets, and one inside a struct
  // belongs to its member.
  const Case cases[] = {
      {"%S* undef", 0, true, "%S* undef"},
      {"%S* undef", 1, true, "%S* undef"},
      {"%S* undef", 4, true, "[4 x %S]* undef"},
      {" %S * undef\t", 4, true, "[4 x %S]* undef"},
      {"%S* undef", 0xFFFFFFFF, true, "[0 x %S]* undef"},
      {"%S addrspace(1)* undef", 3, true, "[3 x %S] addrspace(1)* undef"},
      {"[2 x %S]* undef", 4, true, "[2 x %S]* undef"},
      {"x* undef", 2, true, "[2 x x]* undef"},
      {"", 4, false, ""},
      {"* undef", 4, false, "* undef"},
      {"  * undef", 4, false, "  * undef"},
      {"%S undef", 4, false, "%S undef"},
      {"{ i32 addrspace(1)* }* undef", 2, true, "[2 x { i32 addrspace(1)* }]* undef"},
      {"%S addrspace(1 * undef", 4, false, "%S addrspace(1 * undef"},
  };
  for (const Case& c : cases) {
    std::string type(c.type);
    EXPECT_EQ(resourceRangeType(type, c.count), c.ok) << c.type;
    EXPECT_EQ(type, c.ok ? c.result : c.type) << c.type;
  }
}

}  // namespace
}  // namespace orq::ddi
