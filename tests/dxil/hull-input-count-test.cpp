// The hull input count pass and the native patch-constant layout, held to
// LLVM 14 and to the shader interpreter: a rewritten hull shader writes, for
// the control points its patch still has, what the original wrote, and a
// converted shader's patch constants land where the native layout puts them.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <string>
#include <utility>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/hull-input-count.h"
#include "driver/dxil/passes/patch-constant-layout.h"
#include "driver/dxil/view-id-state.h"
#include "hull-run.h"
#include "hull-shader.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"
#include "view-shader.h"

namespace orq::ddi {
namespace {

using test::kLegacyHullShader;
using test::replaced;

constexpr std::string_view kLegacyMark = "!\"dxbc2dxil 1.2\"";
constexpr std::string_view kHullState =
    "!31 = !{void ()* @patch, i32 3, i32 3, i32 2, i32 3, i32 3, float 0.000000e+00}";

// The patch-constant signature of a module's entry.
std::vector<SignatureElement> patchSignature(std::string_view text) {
  MetadataIndex metadata(text);
  EntryPoint entry;
  std::vector<SignatureElement> elements;
  EXPECT_TRUE(readEntryPoint(metadata, entry));
  EXPECT_TRUE(readSignature(metadata, entry, SignatureKind::patchConstant, elements));
  return elements;
}

TEST(HullInputCount, ConvertedTrianglePatchGetsTheNativeLayout) {
  std::string out;
  ASSERT_TRUE(projectHullInputCountModule(kLegacyHullShader, 4, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("!31 = !{void ()* @patch, i32 4, i32 3, i32 2, i32 3, i32 3, float 6.400000e+01}"),
            std::string::npos);
  // Factor 2 was an element of its own at row 0; it is row 2 of the merged one.
  EXPECT_NE(out.find("@dx.op.storePatchConstant.f32(i32 106, i32 0, i32 2, i8 0, float %x2)"),
            std::string::npos);
  // The legacy clean-up ran: the unused declaration is gone.
  EXPECT_EQ(out.find("@dx.op.unary.f32"), std::string::npos);

  const std::vector<SignatureElement> elements = patchSignature(out);
  ASSERT_EQ(elements.size(), 3u);
  struct Expected {
    const char* name;
    std::uint32_t kind, rows, startRow, startColumn;
    std::vector<std::uint32_t> indices;
  };
  const Expected expected[] = {{"SV_TessFactor", semantic::tessFactor, 3, 0, 3, {0, 1, 2}},
                               {"SV_InsideTessFactor", semantic::insideTessFactor, 1, 3, 0, {0}},
                               {"PATCH", semantic::arbitrary, 1, 4, 0, {0}}};
  for (std::uint32_t k = 0; k < elements.size(); ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_EQ(elements[k].id, k);
    EXPECT_EQ(elements[k].semanticName, expected[k].name);
    EXPECT_EQ(elements[k].semanticKind, expected[k].kind);
    EXPECT_EQ(elements[k].rows, expected[k].rows);
    EXPECT_EQ(elements[k].startRow, expected[k].startRow);
    EXPECT_EQ(elements[k].startColumn, std::int32_t(expected[k].startColumn));
    EXPECT_EQ(elements[k].semanticIndices, expected[k].indices);
  }

  // Every factor kept its row and column, so the view-ID state still
  // describes the signature as it was.
  ViewIdTables tables;
  std::uint32_t scalars = 0;
  ASSERT_TRUE(readViewIdTables(MetadataIndex(out), ShaderStage::Hull, tables));
  ASSERT_TRUE(tables.patchOutputs);
  ASSERT_TRUE(signatureScalars(elements, scalars));
  EXPECT_EQ(tables.patchOutputs->count, scalars);
  EXPECT_NE(out.find("!4 = !{[11 x i32] [i32 4, i32 5, i32 1, i32 18, i32 4, i32 8, i32 18, i32 133256,"),
            std::string::npos);
}

// The interpreter runs both phases of the fixture as written: control
// point k copies input point k, factor i is x of input point i, the patch
// constant is x of point 0 plus output point 1's clip distance; a point
// past the patch reads 0.
TEST(HullInputCount, InterpreterRunsBothPhasesOfTheFixture) {
  for (std::uint32_t points : {3u, 2u}) {
    SCOPED_TRACE(points);
    HullWrites writes;
    std::string why;
    ASSERT_TRUE(runHull(kLegacyHullShader, points, writes, why)) << why;
    ASSERT_EQ(writes.controlPoints.size(), 3u);
    std::vector<float> x(3, 0.0f), y(3, 0.0f);
    for (std::uint32_t k = 0; k < 3; ++k) {
      const SlotValues& out = writes.controlPoints[k];
      ASSERT_EQ(out.size(), 5u);
      x[k] = std::bit_cast<float>(out.at({0, 0, 0}));
      y[k] = std::bit_cast<float>(out.at({0, 0, 1}));
      EXPECT_EQ(out.at({1, 0, 0}), out.at({0, 0, 1}));
      EXPECT_EQ(k < points, out.at({0, 0, 0}) != 0 && out.at({0, 0, 3}) != 0);
    }
    const SlotValues expected = {{{0, 0, 0}, std::bit_cast<std::uint32_t>(x[0])},
                                 {{1, 0, 0}, std::bit_cast<std::uint32_t>(x[1])},
                                 {{2, 0, 0}, std::bit_cast<std::uint32_t>(x[2])},
                                 {{3, 0, 0}, std::bit_cast<std::uint32_t>(2.0f)},
                                 {{4, 0, 1}, std::bit_cast<std::uint32_t>(x[0] + y[1])}};
    EXPECT_EQ(writes.patchConstants, expected);
  }
}

// For each count, the hull shader run on the control points its patch still
// has (the first min(declared, count)) writes what the original wrote on
// them; a converted shader's patch constants are where its new signature
// puts the old elements' semantics.
void expectSameWrites(std::string_view name, std::string_view text) {
  SCOPED_TRACE(std::string(name));
  HullShape shape;
  if (!readHullShape(text, shape)) return;
  std::map<std::uint32_t, HullWrites> originals;  // by the control points kept
  for (std::uint32_t count : {1u, 2u, 3u, 32u}) {
    SCOPED_TRACE("count " + std::to_string(count));
    std::string out;
    if (count == shape.inputControlPoints) {
      EXPECT_FALSE(projectHullInputCountModule(text, count, out));
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_TRUE(projectHullInputCountModule(text, count, out));
    ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
    HullShape after;
    ASSERT_TRUE(readHullShape(out, after));
    EXPECT_EQ(after.inputControlPoints, count);
    const std::uint32_t kept = std::min(count, shape.inputControlPoints);
    std::string why;
    if (!originals.count(kept) && !runHull(text, kept, originals[kept], why)) {
      // The interpreter runs what it models; the fixture is among those.
      EXPECT_NE(name, "legacy hull fixture") << why;
      return;
    }
    const HullWrites& before = originals[kept];
    HullWrites rewritten;
    ASSERT_TRUE(runHull(out, kept, rewritten, why)) << why;
    EXPECT_EQ(rewritten.controlPoints, before.controlPoints);
    EXPECT_EQ(rewritten.patchConstants, movedPatchConstants(text, out, before.patchConstants));
    EXPECT_FALSE(rewritten.patchConstants.empty());
  }
}

TEST(HullInputCount, RewrittenShadersWriteWhatTheOriginalWroteForTheControlPointsKept) {
  expectSameWrites("legacy hull fixture", kLegacyHullShader);
  // Without the converter's mark the patch constants keep their layout.
  expectSameWrites("native hull fixture", replaced(kLegacyHullShader, kLegacyMark, "!\"compiler\""));
  size_t hulls = 0;
  for (const oracle::CorpusModule& module : oracle::testCorpusModules()) {
    if (module.text.find("!{!\"hs\", i32 6") == std::string::npos) continue;
    ++hulls;
    expectSameWrites(module.name, module.text);
  }
  std::printf("%zu corpus hull shaders compared\n", hulls);
}

// Only the count changes in a native module: the output is the input with
// the one state line rewritten.
TEST(HullInputCount, NativeModuleChangesOnlyTheDeclaredCount) {
  const std::string native = replaced(kLegacyHullShader, kLegacyMark, "!\"compiler\"");
  std::string out;
  ASSERT_TRUE(projectHullInputCountModule(native, 16, out));
  EXPECT_EQ(out,
            replaced(native, kHullState,
                     "!31 = !{void ()* @patch, i32 16, i32 3, i32 2, i32 3, i32 3, float 0.000000e+00}") +
                "");
}

TEST(HullInputCount, DeclinesWhatItCannotRewrite) {
  const std::string tessRows = "i32 1, i8 1, i32 1, i8 3, null}\n!17";
  struct Case {
    const char* name;
    std::string module;
    unsigned count;
    const char* reason;  // what the pass's own reason names
  };
  const Case cases[] = {
      {"count 0", std::string(kLegacyHullShader), 0, "outside 1 to 32"},
      {"count 33", std::string(kLegacyHullShader), 33, "outside 1 to 32"},
      {"the declared count", std::string(kLegacyHullShader), 3, "already declares that count"},
      {"not a hull shader", replaced(kLegacyHullShader, "!\"hs\"", "!\"ds\""), 4, "no hull shader"},
      {"no properties", replaced(kLegacyHullShader, "!6, null, !30}", "!6, null, null}"), 4,
       "properties do not read"},
      {"no hull state", replaced(kLegacyHullShader, "!30 = !{i32 3, !31}", "!30 = !{i32 0, i64 0}"), 4,
       "no hull state"},
      {"two hull states",
       replaced(kLegacyHullShader, "!30 = !{i32 3, !31}", "!30 = !{i32 3, !31, i32 3, !31}"), 4,
       "two hull states"},
      {"a state of six fields", replaced(kLegacyHullShader, ", float 0.000000e+00}", "}"), 4,
       "hull state does not read"},
      {"a declared count of 33", replaced(kLegacyHullShader, "@patch, i32 3,", "@patch, i32 33,"), 4,
       "hull state does not read"},
      {"factors two rows apart",
       replaced(replaced(kLegacyHullShader, tessRows, "i32 1, i8 1, i32 2, i8 3, null}\n!17"),
                "i32 1, i8 1, i32 2, i8 3, null}\n!19", "i32 1, i8 1, i32 4, i8 3, null}\n!19"),
       4, "do not merge"},
      {"factors in another column",
       replaced(kLegacyHullShader, "i32 1, i8 1, i32 1, i8 3, null}", "i32 1, i8 1, i32 1, i8 2, null}"), 4,
       "do not merge"},
      {"a repeated semantic index", replaced(kLegacyHullShader, "i8 25, !15,", "i8 25, !9,"), 4,
       "do not merge"},
      {"an isoline domain with an inside factor",
       replaced(kLegacyHullShader, "i32 3, i32 2, i32 3", "i32 3, i32 1, i32 3"), 4, "do not merge"},
      {"a merged-away factor at a run-time row",
       replaced(kLegacyHullShader, "i32 106, i32 1, i32 0, i8 0, float %x1",
                "i32 106, i32 1, i32 %id, i8 0, float %x1"),
       4, "run-time row"},
      // A store that is not the operation's call would keep its old
      // element: the layout refuses it instead.
      {"a store under another opcode",
       replaced(kLegacyHullShader, "i32 106, i32 4, i32 0,", "i32 105, i32 4, i32 0,"), 4, "does not read"},
      {"a store without its value",
       replaced(kLegacyHullShader, "i32 106, i32 4, i32 0, i8 1, float %sum)",
                "i32 106, i32 4, i32 0, i8 1)"),
       4, "does not read"},
      {"a store to an undeclared element",
       replaced(kLegacyHullShader, "i32 106, i32 4, i32 0,", "i32 106, i32 5, i32 0,"), 4,
       "names no element"},
      {"no patch-constant signature",
       replaced(kLegacyHullShader, "!6 = !{!7, !10, !13}", "!6 = !{!7, !10, null}"), 4, "no patch constants"},
      {"shader model 6.1", replaced(kLegacyHullShader, "!\"hs\", i32 6, i32 0", "!\"hs\", i32 6, i32 1"), 4,
       "does not normalise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    takeDeclineReason();
    EXPECT_FALSE(projectHullInputCountModule(c.module, c.count, out));
    EXPECT_TRUE(out.empty());
    const std::string reason = takeDeclineReason();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

// The base factor may be stored at a run-time row: it needs no offset.
TEST(HullInputCount, BaseFactorKeepsARunTimeRow) {
  const std::string module = replaced(kLegacyHullShader, "i32 106, i32 0, i32 0, i8 0, float %x0",
                                      "i32 106, i32 0, i32 %row, i8 0, float %x0");
  const std::string withRow = replaced(module, "  %x0 =", "  %row = add i32 0, 0\n  %x0 =");
  ASSERT_EQ(oracle::verifyModuleText(withRow), "");
  std::string out;
  ASSERT_TRUE(projectHullInputCountModule(withRow, 4, out));
  EXPECT_NE(out.find("@dx.op.storePatchConstant.f32(i32 106, i32 0, i32 %row, i8 0, float %x0)"),
            std::string::npos);
  EXPECT_EQ(oracle::verifyModuleText(out), "");
}

// The layout on its own: a domain shader may have no patch constants, a
// hull shader may not; a signature already merged only has its ids renumbered,
// and a maximum factor other than 0 stays.
TEST(PatchConstantLayout, MergedSignaturesOnlyRenumberAndMissingOnesDependOnTheStage) {
  const std::string noPatch = replaced(kLegacyHullShader, "!6 = !{!7, !10, !13}", "!6 = !{!7, !10, null}");
  for (bool domainShader : {true, false}) {
    ModuleText model(noPatch);
    EntryPoint entry;
    ASSERT_TRUE(readEntryPoint(MetadataIndex(model), entry));
    ModuleEdits edits(model);
    EXPECT_EQ(normalizeLegacyTessellationPatchSignature(model, edits, entry, 2, domainShader), domainShader);
    std::string out;
    ASSERT_TRUE(edits.render(out));
    EXPECT_EQ(out, noPatch);
  }
  {
    ModuleText model(kLegacyHullShader);
    EntryPoint entry;
    ASSERT_TRUE(readEntryPoint(MetadataIndex(model), entry));
    ModuleEdits edits(model);
    EXPECT_FALSE(normalizeLegacyTessellationPatchSignature(model, edits, entry, 0, false));
    EXPECT_FALSE(normalizeLegacyTessellationPatchSignature(model, edits, entry, 4, false));
  }

  // A quad patch whose factors are already one element of four rows, the
  // inside factors one of two, and the patch constant listed first.
  std::string quad =
      replaced(kLegacyHullShader, "!13 = !{!14, !16, !18, !19, !20}", "!13 = !{!20, !14, !19}");
  quad = replaced(quad, "!14 = !{i32 0, !\"SV_TessFactor\", i8 9, i8 25, !9, i8 0, i32 1,",
                  "!14 = !{i32 0, !\"SV_TessFactor\", i8 9, i8 25, !9, i8 0, i32 4,");
  quad = replaced(quad, "i8 26, !9, i8 0, i32 1, i8 1, i32 3,", "i8 26, !9, i8 0, i32 2, i8 1, i32 4,");
  quad = replaced(quad, "i32 1, i8 2, i32 4, i8 0", "i32 1, i8 2, i32 6, i8 0");
  quad = replaced(quad, "@patch, i32 3, i32 3, i32 2, i32 3, i32 3, float 0.000000e+00",
                  "@patch, i32 3, i32 3, i32 3, i32 3, i32 3, float 1.600000e+01");
  quad = replaced(quad, "i32 106, i32 1, i32 0, i8 0, float %x1", "i32 106, i32 0, i32 1, i8 0, float %x1");
  quad = replaced(quad, "i32 106, i32 2, i32 0, i8 0, float %x2", "i32 106, i32 0, i32 2, i8 0, float %x2");
  ASSERT_EQ(oracle::verifyModuleText(quad), "");
  std::string out;
  ASSERT_TRUE(projectHullInputCountModule(quad, 4, out)) << quad;
  EXPECT_EQ(oracle::verifyModuleText(out), "");
  const std::vector<SignatureElement> elements = patchSignature(out);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].semanticName, "PATCH");
  EXPECT_EQ(elements[1].semanticName, "SV_TessFactor");
  EXPECT_EQ(elements[1].rows, 4u);
  for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(elements[k].id, k);
  // Old ids 0 (factors), 3 (inside) and 4 (patch) became 1, 2 and 0; rows stay.
  for (const char* call :
       {"i32 106, i32 1, i32 0, i8 0, float %x0", "i32 106, i32 1, i32 2, i8 0, float %x2",
        "i32 106, i32 2, i32 0, i8 0, float 2.000000e+00", "i32 106, i32 0, i32 0, i8 1, float %sum"})
    EXPECT_NE(out.find(call), std::string::npos) << call;
  EXPECT_NE(out.find("float 1.600000e+01}"), std::string::npos);
}

}  // namespace
}  // namespace orq::ddi
