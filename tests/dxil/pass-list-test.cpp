// The list of passes: settings with their defaults, and every listed pass
// applying to a module made for it and declining one it has nothing to do in.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "atomic64-shader.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/pass-list.h"
#include "driver/dxil/raw-call.h"
#include "feature-fixtures.h"
#include "geometry-shader.h"
#include "hull-shader.h"
#include "legacy-shader.h"
#include "mesh-cull-shader.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "pixel-shader.h"
#include "preserved-shader.h"
#include "raster-shader.h"
#include "rows-shader.h"
#include "shader-run.h"
#include "stream-output-shader.h"
#include "view-shader.h"
#include "work-graph-shader.h"

namespace orq::ddi {
namespace {

TEST(PassArguments, StartFromTheDefaultsAndTakeOnlyKnownKeys) {
  PassArguments arguments("stage=1 count=7 sparse=false name=");
  EXPECT_TRUE(arguments.has("name"));
  EXPECT_FALSE(arguments.has("other"));
  EXPECT_FALSE(arguments.set("other", "1"));
  EXPECT_TRUE(arguments.set("sparse", "1"));
  std::uint32_t number = 0;
  bool flag = false;
  EXPECT_TRUE(arguments.number("count", number));
  EXPECT_EQ(number, 7u);
  EXPECT_TRUE(arguments.flag("sparse", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(arguments.flag("count", flag));
  EXPECT_FALSE(arguments.number("other", number));
  EXPECT_TRUE(arguments.set("count", "x"));
  EXPECT_FALSE(arguments.number("count", number));
  EXPECT_EQ(arguments.text("stage"), "1");
  EXPECT_EQ(arguments.text("name"), "");
}

// The module made for a pass: its own fixture, the legacy shader for the
// passes that have work in it, or "" for a pass whose fixtures are corpus
// modules.
std::string_view passFixture(std::string_view pass) {
  static const std::string kGeometryShader = orq::test::geometryApplicationShader();
  static const std::string kAtomic64Shader = orq::test::atomic64Shader(orq::test::Atomic64Storage::raw, 0);
  static const std::pair<std::string_view, std::string_view> kFixtures[] = {
      {"raw-gather", orq::test::kRawGatherShader},
      {"scalarize-raw-buffer", orq::test::kDivisionShader},
      {"transcendental-special-values", orq::test::kTranscendentalShader},
      {"integer-intrinsics", orq::test::kCarryShader},
      {"integer-division", orq::test::kDivisionShader},
      {"legacy-rov-loop", orq::test::kLegacyRovShader},
      {"texture-offsets", ""},
      {"empty-wave-read-first", ""},
      {"sample-helper", ""},
      {"guard-band", ""},
      {"compute-lod", ""},
      {"fixed-depth-bias", orq::test::kRasterShader},
      {"sample-count", orq::test::kRasterShader},
      {"line-coverage", orq::test::kLineShader},
      {"forced-coverage", orq::test::kCoverageShader},
      {"prune-dual-source", orq::test::kPixelOutputShader},
      {"prune-attachment-outputs", orq::test::kPixelOutputShader},
      {"integer-attachment", orq::test::kPixelOutputShader},
      {"hoist-input-derivative", orq::test::kPixelOutputShader},
      {"legacy-half", orq::test::kPixelOutputShader},
      // Preserved fp32.
      {"preserved-fp32", orq::test::kPreservedShader},
      {"preserved-fp32-division-mad", orq::test::kPreservedShader},
      {"view-id", orq::test::kViewShader},
      {"view-linkage", orq::test::kViewShader},
      {"view-routing", orq::test::kViewShader},
      {"raster-input-projection", orq::test::kRasterInputShader},
      {"raster-input-rebind", orq::test::kRasterInputShader},
      {"repack-inputs", orq::test::kRasterInputShader},
      {"compose-geometry-projection", kGeometryShader},
      {"domain-input-rows", orq::test::kDomainRowsShader},
      {"mesh-output-rows", orq::test::kMeshRowsShader},
      {"hull-input-count", orq::test::kLegacyHullShader},
      {"distance-linkage", orq::test::kLegacyHullShader},
      {"mark-stream-output", orq::test::kPointGeometryShader},
      {"stream-output-instance", orq::test::kInstanceVertexShader},
      {"mesh-cull-distance", orq::test::kMeshCullShader},
      {"atomic64", kAtomic64Shader},
      {"work-graph-sharing", orq::test::kSharedRecordsShader},
      {"mip-metadata", ""},
  };
  for (const auto& [name, fixture] : kFixtures)
    if (name == pass) return fixture;
  return orq::test::kLegacyShader;
}

// A pass's listed defaults, and the settings without which it has nothing
// to work with: the composition takes its projection module as one.
PassArguments passArguments(const ListedPass& pass) {
  static const std::string kProjection = orq::test::geometryProjectionShader();
  PassArguments arguments(pass.parameters);
  if (pass.name == "compose-geometry-projection") {
    EXPECT_TRUE(arguments.set("projection", kProjection));
  }
  return arguments;
}

TEST(PassList, EveryPassAppliesToItsFixtureAndDeclinesAnEmptyModule) {
  ASSERT_EQ(oracle::verifyModuleText(orq::test::kLegacyShader), "");
  std::set<std::string_view> names;
  for (const ListedPass& pass : listedPasses()) {
    SCOPED_TRACE(std::string(pass.name));
    EXPECT_TRUE(names.insert(pass.name).second);
    EXPECT_EQ(findListedPass(pass.name), &pass);
    PassArguments arguments = passArguments(pass);
    std::string out = "stale", why;
    std::string_view fixture = passFixture(pass.name);
    if (!fixture.empty()) {
      ASSERT_EQ(oracle::verifyModuleText(fixture), "");
      ASSERT_EQ(pass.run(fixture, arguments, out, why), PassOutcome::applied) << why;
      EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
      EXPECT_NE(out, fixture);
    }
    out = "stale";
    EXPECT_EQ(pass.run("define void @main() {\n  ret void\n}\n", arguments, out, why), PassOutcome::declined);
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(findListedPass("no-such-pass"), nullptr);
}

// The forced-coverage row reaches conservative rasterization and its
// occlusion count through its settings.
TEST(PassList, ForcedCoverageSettingsReachTheConservativeOcclusionCount) {
  const ListedPass* pass = findListedPass("forced-coverage");
  ASSERT_NE(pass, nullptr);
  PassArguments arguments(pass->parameters);
  for (const auto& [key, value] : {std::pair{"conservative", "1"},
                                   {"samples", "4"},
                                   {"driver-pattern", "1"},
                                   {"sample-shading", "0"},
                                   {"count-occlusion", "1"},
                                   {"occlusion-variant", "1"}})
    ASSERT_TRUE(arguments.set(key, value));
  std::string out, why;
  ASSERT_EQ(pass->run(orq::test::kCoverageShader, arguments, out, why), PassOutcome::applied) << why;
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("ORQ_LogicalVisibility"), std::string::npos);
  ASSERT_TRUE(arguments.set("samples", "3"));
  EXPECT_EQ(pass->run(orq::test::kCoverageShader, arguments, out, why), PassOutcome::declined);
}

// The property every listed pass keeps on real modules: it declines, or its
// output verifies; it never crashes or throws.
TEST(PassList, EveryPassDeclinesOrVerifiesOverBothCorpora) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  for (const ListedPass& pass : listedPasses()) {
    SCOPED_TRACE(std::string(pass.name));
    PassArguments arguments = passArguments(pass);
    size_t applied = 0;
    for (const oracle::CorpusModule& module : modules) {
      std::string out, why;
      PassOutcome outcome = pass.run(module.text, arguments, out, why);
      ASSERT_NE(outcome, PassOutcome::badArguments) << why;
      if (outcome == PassOutcome::declined) continue;
      ++applied;
      EXPECT_EQ(oracle::verifyModuleText(out), "") << module.name;
    }
    // A pass without a fixture of its own is shown at work on the corpus.
    if (passFixture(pass.name).empty()) {
      EXPECT_GT(applied, 0u);
    }
    std::printf("%.*s applies to %zu of %zu corpus modules\n", static_cast<int>(pass.name.size()),
                pass.name.data(), applied, modules.size());
  }
}

// The declare lines of a module by function name.
std::map<std::string, std::string, std::less<>> declaredFunctions(std::string_view text) {
  std::map<std::string, std::string, std::less<>> declared;
  for (const std::string& line : ModuleText(text).lines) {
    const std::string_view code = rawCode(line);
    const size_t at = code.find('@'), open = code.find('(', at);
    if (!code.starts_with("declare ") || open == std::string_view::npos) continue;
    declared.emplace(code.substr(at, open - at), code);
  }
  return declared;
}

// The declaration with one operand more, and one fewer when it has two or
// more: "declare float @f(i32, i8)" gives "declare float @f(i32, i8, i32)"
// and "declare float @f(i32)".
std::vector<std::string> otherSignatures(std::string_view declaration) {
  // The parameters open after the name: a return type may hold "addrspace(6)".
  const size_t open = declaration.find('(', declaration.find('@')), close = declaration.find(')', open);
  const std::string head(declaration.substr(0, close));
  std::vector<std::string> others = {head + (close == open + 1 ? "i32)" : ", i32)")};
  const size_t comma = head.rfind(", ");
  if (comma != std::string::npos && comma > open) others.push_back(head.substr(0, comma) + ")");
  return others;
}

// The named type definitions of the output that the input lacks: what a
// declaration taken from the output may need.
std::string addedTypes(std::string_view input, std::string_view output) {
  std::string types;
  for (const std::string& line : ModuleText(output).lines)
    if (line.starts_with("%") && line.find(" = type ") != std::string::npos &&
        input.find(line.substr(0, line.find(" = type ") + 8)) == std::string_view::npos)
      types += line + "\n";
  return types;
}

// The module with `line` among its declarations, or before its metadata.
std::string withDeclaration(std::string_view module, const std::string& line) {
  std::string out(module);
  size_t at = out.find("\ndeclare ");
  if (at == std::string::npos) at = out.find("\n!");
  if (at == std::string::npos) return out + "\n" + line + "\n";
  return out.insert(at + 1, line + "\n");
}

// The module with type definitions before its first global or function, where
// a constant of the type may use them.
std::string withTypes(std::string_view module, const std::string& types) {
  std::string out(module);
  size_t at = out.size();
  for (std::string_view opening : {"\n@", "\ndefine ", "\ndeclare "}) at = std::min(at, out.find(opening));
  if (at == out.size()) return out + "\n" + types;
  return out.insert(at + 1, types);
}

// A module may already declare a function a pass adds, with another type
// (a loadInput.f32 of four operands): the pass must decline or write calls
// LLVM takes, never calls against the module's own declaration. Every
// listed pass runs on its fixture (the first corpus module it adds a
// declaration to, for a pass without one) with each function it declares
// there given one operand more and one fewer.
TEST(PassList, EveryPassDeclinesOrVerifiesWhenTheModuleDeclaresItsCalleesOtherwise) {
  std::vector<oracle::CorpusModule> corpus = oracle::testCorpusModules();
  size_t variants = 0;
  for (const ListedPass& pass : listedPasses()) {
    SCOPED_TRACE(std::string(pass.name));
    PassArguments arguments = passArguments(pass);
    std::string input, types, out, why;
    std::vector<std::pair<std::string, std::string>> added;  // name, declaration
    auto addedBy = [&](std::string_view module) {
      added.clear();
      if (pass.run(module, arguments, out, why) != PassOutcome::applied) return false;
      const auto before = declaredFunctions(module);
      for (const auto& [name, line] : declaredFunctions(out))
        if (name.starts_with("@dx.op.") && !before.contains(name)) added.emplace_back(name, line);
      input = module;
      types = addedTypes(module, out);
      return !added.empty();
    };
    if (!addedBy(passFixture(pass.name)))
      for (const oracle::CorpusModule& module : corpus)
        if (addedBy(module.text)) break;
    for (const auto& [name, line] : added) {
      for (const std::string& other : otherSignatures(line)) {
        SCOPED_TRACE(other);
        const std::string module = withDeclaration(withTypes(input, types), other);
        ASSERT_EQ(oracle::verifyModuleText(module), "");
        const PassOutcome outcome = pass.run(module, arguments, out, why);
        ASSERT_NE(outcome, PassOutcome::badArguments) << why;
        if (outcome == PassOutcome::applied) {
          EXPECT_EQ(oracle::verifyModuleText(out), "");
        }
        ++variants;
      }
    }
  }
  std::printf("%zu modules with a callee declared otherwise\n", variants);
}

// A pass must not change what a shader computes: every corpus shader the
// interpreter runs and a listed pass applies to writes the same after the
// pass as before, for the same inputs and buffers.
TEST(PassList, ShadersWriteTheSameAfterEveryPass) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  size_t compared = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    std::vector<std::pair<const ListedPass*, std::string>> outputs;
    for (const ListedPass& pass : listedPasses()) {
      // A pass that changes what a shader writes by design is held to exactly
      // that by its own tests.
      if (pass.writes == PassWrites::changed) continue;
      std::string out, why;
      if (pass.run(module.text, PassArguments(pass.parameters), out, why) == PassOutcome::applied)
        outputs.emplace_back(&pass, std::move(out));
    }
    Written before;
    std::string why;
    if (outputs.empty() || !runShader(module.text, before, why)) continue;
    for (const auto& [pass, out] : outputs) {
      SCOPED_TRACE(std::string(pass->name));
      Written after;
      ASSERT_TRUE(runShader(out, after, why)) << why;
      for (const auto& [binding, bytes] : after.buffers) {
        auto original = before.buffers.find(binding);
        if (original == before.buffers.end())
          EXPECT_TRUE(driverSpace(binding)) << "a buffer added outside the driver's spaces";
        else
          EXPECT_EQ(bytes, original->second);
      }
      EXPECT_GE(after.buffers.size(), before.buffers.size());
      ASSERT_EQ(after.invocations.size(), before.invocations.size());
      for (size_t n = 0; n < before.invocations.size(); ++n) {
        EXPECT_EQ(after.invocations[n].outputs, before.invocations[n].outputs);
        EXPECT_EQ(after.invocations[n].discarded, before.invocations[n].discarded);
      }
      ++compared;
    }
  }
  std::printf("%zu runs compared before and after a pass\n", compared);
  EXPECT_GT(compared, 3u);
}

// ---- the rebind pass on rows and columns it cannot move ----

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// The declaration clean-up as a pass: it applies only when a declaration
// goes, and says which of its two reasons made it decline, with nothing
// written.
TEST(PassList, PruneDeclarationsRemovesOnlyUncalledDeclarationsAndSaysWhyItDeclines) {
  const ListedPass* prune = findListedPass("prune-declarations");
  ASSERT_NE(prune, nullptr);
  const std::string called =
      "define void @main() {\n"
      "  %x = call i32 @dx.op.threadId.i32(i32 93, i32 0)\n"
      "  ret void\n"
      "}\n"
      "declare i32 @dx.op.threadId.i32(i32, i32)\n";
  const std::string uncalled = called + "declare i32 @dx.op.groupId.i32(i32, i32)\n";
  struct Case {
    const char* name;
    std::string module;
    PassOutcome outcome;
    const char* why;
  } cases[] = {
      {"an uncalled declaration", uncalled, PassOutcome::applied, ""},
      {"every declaration called", called, PassOutcome::declined, "every dx.op declaration is called"},
      {"a declaration without parameters", uncalled + "declare void @dx.op.broken\n", PassOutcome::declined,
       "a dx.op declaration has no parameter list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale", why;
    ASSERT_EQ(prune->run(c.module, PassArguments(prune->parameters), out, why), c.outcome) << why;
    if (c.outcome == PassOutcome::applied) {
      EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
      EXPECT_EQ(out.find("@dx.op.groupId"), std::string::npos) << out;
      EXPECT_NE(out.find("declare i32 @dx.op.threadId.i32(i32, i32)"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(out.empty()) << out;
      EXPECT_EQ(why, c.why);
    }
  }
}

// The rebind pass takes its rows and columns from the module and its shift
// from the caller: a column past the fourth must not become a shift count,
// and a row sum must not wrap back into the 32 rows.
TEST(PassList, RebindDeclinesColumnsPastTheFourthAndRowsThatWrap) {
  const ListedPass* rebind = findListedPass("raster-input-rebind");
  ASSERT_NE(rebind, nullptr);
  const std::string_view color = "!\"COLOR\", i8 9, i8 0, !6, i8 1, i32 1, i8 1, i32 3, i8 0,";
  const std::string_view position = "!\"SV_Position\", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0,";
  const std::string column32 = replaced(orq::test::kRasterInputShader, color,
                                        "!\"COLOR\", i8 9, i8 0, !6, i8 1, i32 1, i8 1, i32 3, i8 32,");
  // Position on row 5, COLOR on row 3: a shift of 2^32 - 3 would wrap them to rows 2 and 0.
  const std::string position5 = replaced(orq::test::kRasterInputShader, position,
                                         "!\"SV_Position\", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 5, i8 0,");
  struct Case {
    const char* name;
    std::string_view module;
    const char* shift;
    PassOutcome outcome;
  };
  const Case cases[] = {
      {"COLOR's last row moves to 31", orq::test::kRasterInputShader, "28", PassOutcome::applied},
      {"COLOR's row would be 32", orq::test::kRasterInputShader, "29", PassOutcome::declined},
      {"the largest shift", orq::test::kRasterInputShader, "4294967295", PassOutcome::declined},
      {"COLOR at column 32", column32, "1", PassOutcome::declined},
      {"position on row 5", position5, "1", PassOutcome::applied},
      {"position on row 5, a shift that wraps", position5, "4294967293", PassOutcome::declined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(oracle::verifyModuleText(c.module), "");
    PassArguments arguments(rebind->parameters);
    ASSERT_TRUE(arguments.set("shift", c.shift));
    std::string out, why;
    EXPECT_EQ(rebind->run(c.module, arguments, out, why), c.outcome) << why;
    if (c.outcome == PassOutcome::applied) {
      EXPECT_EQ(oracle::verifyModuleText(out), "");
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace
}  // namespace orq::ddi
