// The pixel output, integer target and derivative passes: what they leave of
// a shader's signature and metadata, what the rewritten shader writes on the
// shader interpreter, and the module forms they refuse.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/pixel-passes.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "pixel-shader.h"
#include "shader-run.h"

namespace orq::ddi {
namespace {

// Changes just the first match and returns the text as it was when there is none. Nesting two
// calls with the same arguments therefore edits two places: the first call alters the first match,
// so the second finds the next one.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// EXPECT is used because ASSERT cannot return from a function that has a result. A module that
// cannot be read marks the test as failed, and the caller still gets whatever elements were filled
// in.
std::vector<SignatureElement> outputsOf(std::string_view module) {
  MetadataIndex metadata(module);
  EntryPoint entry;
  std::vector<SignatureElement> elements;
  EXPECT_TRUE(readEntryPoint(metadata, entry));
  EXPECT_TRUE(readSignature(metadata, entry, SignatureKind::output, elements));
  return elements;
}

// Each output as kind and semantic index, in signature order, with its id.
struct Output {
  std::uint32_t kind, index, id;
  // Compares all three fields, which lets a whole output list be checked against a literal vector.
  bool operator==(const Output&) const = default;
};
std::vector<Output> outputList(std::string_view module) {
  std::vector<Output> list;
  // An element without indices is listed as index 0. For an element of several rows only the first
  // index shows, so this list does not tell apart elements that differ in later ones.
  for (const SignatureElement& e : outputsOf(module))
    list.push_back({e.semanticKind, e.semanticIndices.empty() ? 0 : e.semanticIndices[0], e.id});
  return list;
}

// Gives an empty string when no state can be read, so two modules without a readable state compare
// as equal.
std::string viewIdWords(std::string_view module) {
  ViewIdState state;
  if (!readViewIdState(MetadataIndex(module), state)) return "";
  return renderViewIdWords(state.words);
}

// Zero stands for three cases: flags that are zero, a module without flags, and an entry point or
// properties that could not be read.
std::uint64_t shaderFlags(std::string_view module) {
  MetadataIndex metadata(module);
  EntryPoint entry;
  EntryProperties properties;
  if (!readEntryPoint(metadata, entry) || !readEntryProperties(metadata, entry.properties, properties) ||
      properties.shaderFlags.empty())
    return 0;
  return properties.shaderFlags[0];
}

// What a pruned shader must write: the original's outputs of the elements
// it keeps, under their new ids, and nothing else. Elements are matched by
// semantic kind and indices, which pruning leaves as they were.
void expectKeptOutputs(std::string_view original, std::string_view pruned) {
  // The ids change with pruning, so the kind together with the full index list serves as the key
  // that ties an old element to its new id.
  std::map<std::pair<std::uint32_t, std::vector<std::uint32_t>>, std::uint32_t> newIds;
  for (const SignatureElement& e : outputsOf(pruned)) newIds[{e.semanticKind, e.semanticIndices}] = e.id;
  std::map<std::uint32_t, std::uint32_t> idMap;  // old id -> new id, kept elements only
  for (const SignatureElement& e : outputsOf(original)) {
    // A removed element finds no partner here and gets no entry in the map. The value loop below
    // relies on that gap to leave its stores out of the expected result.
    auto kept = newIds.find({e.semanticKind, e.semanticIndices});
    if (kept != newIds.end()) idMap[e.id] = kept->second;
  }
  Written before, after;
  std::string why;
  // A failed ASSERT leaves this helper but not the test that called it, so a caller's loop goes on
  // to its next module.
  ASSERT_TRUE(runShader(original, before, why)) << why;
  ASSERT_TRUE(runShader(pruned, after, why)) << why;
  for (size_t n = 0; n < before.invocations.size(); ++n) {
    std::map<oracle::SignatureSlot, std::uint32_t> expected;
    for (const auto& [slot, value] : before.invocations[n].outputs) {
      // Only the element id is translated. Row and column are copied, so a store that landed on
      // another component of the kept element would show up as a difference.
      auto kept = idMap.find(slot.element);
      if (kept != idMap.end()) expected[{kept->second, slot.row, slot.column}] = value;
    }
    // Comparing whole maps catches both directions: a kept output that is no longer written, and a
    // write to an element that should be gone.
    EXPECT_EQ(after.invocations[n].outputs, expected) << "invocation " << n;
    // Removing stores must not change which invocations are discarded either.
    EXPECT_EQ(after.invocations[n].discarded, before.invocations[n].discarded);
  }
}

// The fixture with its legacy half conversion legalized, so that the
// interpreter runs it.
std::string runnableFixture() {
  std::string out;
  EXPECT_TRUE(legalizeLegacyHalfModule(orq::test::kPixelOutputShader, out));
  return out;
}

TEST(PixelOutputPruning, DualSourceKeepsTheFirstTwoTargetsAndShrinksTheViewState) {
  std::string fixture = runnableFixture(), out = "stale";
  ASSERT_TRUE(pruneDualSourceModule(fixture, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  // The fixture has six outputs: targets 0 to 3 with ids 0 to 3, depth with id 4 and stencil with
  // id 5. With ids 2 and 3 gone, depth moves from 4 to 2 and stencil from 5 to 3, so the ids again
  // run without a gap.
  EXPECT_EQ(outputList(out), (std::vector<Output>{{16, 0, 0}, {16, 1, 1}, {17, 0, 2}, {20, 0, 3}}));
  // Targets 2 and 3 go, depth and stencil move down to ids 2 and 3.
  EXPECT_EQ(occurrences(out, "@dx.op.storeOutput.f32(i32 5"), 1u);
  // The opcode 5 in the search text picks out calls: the declaration's list starts with a bare
  // type and does not match. One of the three integer stores is the stencil store, the others
  // belong to targets 0 and 1.
  EXPECT_EQ(occurrences(out, "@dx.op.storeOutput.i32(i32 5"), 3u);
  // The second operand is the element id, so the stores must be renumbered along with the
  // signature. A store left at id 4 would name an element that no longer exists.
  EXPECT_NE(out.find("call void @dx.op.storeOutput.f32(i32 5, i32 2, i32 0, i8 0, float %2)"),
            std::string::npos);
  EXPECT_NE(out.find("call void @dx.op.storeOutput.i32(i32 5, i32 3, i32 0, i8 0, i32 %12)"),
            std::string::npos);
  // Rows 0 and 1 remain: five output components, masks cut to bits 0 and 4.
  EXPECT_EQ(viewIdWords(out),
            "[10 x i32] [i32 8, i32 5, i32 0, i32 0, i32 0, i32 0, i32 17, i32 17, i32 0, i32 0]");
  // The flag stays because the stencil output stays; the mask cases in the next test show it going
  // away with that output.
  EXPECT_EQ(shaderFlags(out), 0x800u);
  expectKeptOutputs(fixture, out);

  std::string again = "stale";
  // A second run has no work, so it reports false and leaves the caller's string alone.
  EXPECT_FALSE(pruneDualSourceModule(out, again));  // nothing above target 1 is left
  EXPECT_EQ(again, "stale");
}

TEST(PixelOutputPruning, AttachmentMasksRemoveDepthAndStencilReference) {
  struct Case {
    std::uint32_t mask;
    std::vector<std::uint32_t> kinds;  // what remains
    std::uint64_t flags;
  };
  // Bit 0 of the mask removes depth (kind 17) and bit 1 removes stencil (kind 20). Flag 0x800
  // follows the stencil output: mask 1 keeps it, masks 2 and 3 clear it.
  const Case cases[] = {
      {1, {16, 16, 16, 16, 20}, 0x800},
      {2, {16, 16, 16, 16, 17}, 0},
      {3, {16, 16, 16, 16}, 0},
  };
  std::string fixture = runnableFixture();
  for (const Case& c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.mask));
    std::string out;
    std::uint32_t pruned = 0;
    ASSERT_TRUE(pruneAttachmentOutputModule(fixture, c.mask, out, pruned));
    // The reported value holds the bits that were really removed. The fixture has both outputs, so
    // here it equals the request.
    EXPECT_EQ(pruned, c.mask);
    EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
    std::vector<std::uint32_t> kinds;
    std::vector<Output> list = outputList(out);
    for (size_t n = 0; n < list.size(); ++n) {
      kinds.push_back(list[n].kind);
      // Ids must equal positions after the removal. With mask 1, stencil moves from id 5 to id 4
      // to close the gap that depth leaves.
      EXPECT_EQ(list[n].id, n);
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(shaderFlags(out), c.flags);
    // Depth and stencil are not packed: the view-ID state stays.
    EXPECT_EQ(viewIdWords(out), viewIdWords(fixture));
    expectKeptOutputs(fixture, out);

    std::string again = "stale";
    EXPECT_FALSE(pruneAttachmentOutputModule(out, c.mask, again, pruned));  // nothing left to remove
    EXPECT_EQ(again, "stale");
  }
  // Mask 0 asks for nothing and mask 4 has no bit that stands for an output. Both are refused, and
  // the starting values "stale" and 77 show that neither result is written.
  for (std::uint32_t mask : {0u, 4u}) {
    std::string out = "stale";
    std::uint32_t pruned = 77;
    EXPECT_FALSE(pruneAttachmentOutputModule(fixture, mask, out, pruned));
    EXPECT_EQ(out, "stale");
    EXPECT_EQ(pruned, 77u);
  }
}

TEST(PixelOutputPruning, TheLastOutputTakesTheSignaturesWithIt) {
  std::string out;
  std::uint32_t pruned = 0;
  ASSERT_TRUE(pruneAttachmentOutputModule(orq::test::kDepthOnlyShader, 1, out, pruned));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  // The three nulls are the entry's signatures, resources and properties. Once the only output is
  // gone the whole signature node is dropped, rather than kept as a list of empty parts.
  EXPECT_NE(out.find("!2 = !{void ()* @main, !\"main\", null, null, null}"), std::string::npos) << out;
  EXPECT_EQ(out.find("storeOutput"), std::string::npos) << out;  // the declaration goes with its call
  // Dual-source pruning never leaves a shader without outputs.
  std::string onlyTarget2 = replaced(replaced(orq::test::kDepthOnlyShader, "i8 17, !6", "i8 16, !7"),
                                     "!6 = !{i32 0}", "!6 = !{i32 0}\n!7 = !{i32 2}");
  // The edits turn the depth output into target 2 with its own index list. Checking that the
  // module is still valid ties the refusal below to the pass, not to a broken edit.
  ASSERT_EQ(oracle::verifyModuleText(onlyTarget2), "");
  EXPECT_FALSE(pruneDualSourceModule(onlyTarget2, out));
}

TEST(PixelOutputPruning, RefusesWhatItCannotKeepConsistent) {
  const std::string fixture(orq::test::kPixelOutputShader);
  // Each case breaks one rule. In the view-ID state the first two words count inputs and outputs:
  // 13 outputs are three full rows of four and one component in row 3. One mask word for each of
  // the 8 inputs makes 2 + 8 = 10 words, while 5 inputs would make 7. Index 8 and row 64 are the
  // first values past their limits.
  const std::pair<const char*, std::string> cases[] = {
      {"a vertex shader", replaced(fixture, "!\"ps\"", "!\"vs\"")},
      {"a store of an element the signature lacks",
       replaced(fixture, "storeOutput.f32(i32 5, i32 2,", "storeOutput.f32(i32 5, i32 9,")},
      {"a store that is no storeOutput",
       replaced(fixture, "storeOutput.f32(i32 5, i32 2,", "storeOutput.f32(i32 6, i32 2,")},
      {"a duplicate element id", replaced(fixture, "!{i32 3, !\"SV_Target\"", "!{i32 2, !\"SV_Target\"")},
      {"a view-ID state of another output count", replaced(fixture, "[i32 8, i32 13,", "[i32 8, i32 12,")},
      {"a view-ID state of a length no mask count gives",
       replaced(fixture, "[10 x i32] [i32 8,", "[10 x i32] [i32 5,")},
      {"a target index above 7", replaced(fixture, "!15 = !{i32 3}", "!15 = !{i32 8}")},
      {"a placement outside 64 rows",
       replaced(fixture, "i8 1, i32 3, i8 0, null}", "i8 1, i32 64, i8 0, null}")},
  };
  for (const auto& [what, module] : cases) {
    SCOPED_TRACE(what);
    // A search text that no longer occurs in the fixture would leave the module unedited, and the
    // case would then test nothing. This stops it first.
    ASSERT_NE(module, fixture);
    std::string out = "stale";
    EXPECT_FALSE(pruneDualSourceModule(module, out));
    EXPECT_EQ(out, "stale");
  }
}

// Every corpus pixel shader the pruning applies to writes, on the
// interpreter, exactly the outputs it keeps.
TEST(PixelOutputPruning, CorpusShadersWriteWhatThePipelineKeeps) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // Without a corpus on the machine the test ends here and counts as passed.
  if (modules.empty()) return;
  size_t compared = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    if (module.text.find("getelementptr") != std::string::npos) continue;
    std::vector<std::string> outputs(4);
    std::uint32_t pruned = 0;
    // Slot 0 is the dual-source pruning and slots 1 to 3 are attachment masks 1 to 3, so each flag
    // lines up with the output of the same index.
    bool applied[4] = {pruneDualSourceModule(module.text, outputs[0]),
                       pruneAttachmentOutputModule(module.text, 1, outputs[1], pruned),
                       pruneAttachmentOutputModule(module.text, 2, outputs[2], pruned),
                       pruneAttachmentOutputModule(module.text, 3, outputs[3], pruned)};
    Written probe;
    std::string why;
    // The original is tried first because the comparison asserts that it runs. A shader the
    // interpreter cannot run is skipped here rather than reported as a failure.
    if (!runShader(module.text, probe, why)) continue;
    for (size_t k = 0; k < outputs.size(); ++k) {
      if (!applied[k]) continue;
      expectKeptOutputs(module.text, outputs[k]);
      ++compared;
    }
  }
  std::printf("%zu pruned corpus shaders compared\n", compared);
}

TEST(IntegerAttachment, SwitchesOnlyTheCodedTargets) {
  const std::string fixture = runnableFixture();
  struct Case {
    // Two bits for each target, target 0 in the lowest. Code 1 makes a signed target unsigned,
    // code 2 makes an unsigned one signed, and 0 leaves it alone.
    std::uint32_t codes;
    bool applies;
    std::uint32_t types[2];  // of targets 0 and 1 after the pass
  };
  // In the signature, type 4 is signed and 5 unsigned. Codes 5 is binary 0101, code 1 for both
  // targets; codes 4 is 0100, code 1 for target 1 and nothing for target 0. Shifts by 4 and 8
  // reach targets 2 and 4.
  const Case cases[] = {
      {1, true, {5, 4}},     // signed target 0 made unsigned
      {4, true, {4, 5}},     // target 1
      {5, true, {5, 5}},     // both
      {2, false, {}},        // already signed
      {1u << 4, false, {}},  // target 2 is a float
      {1u << 8, false, {}},  // no target 4
      {3, false, {}},        // no such code
      {0, true, {4, 4}},     // nothing asked, nothing changed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("codes " + std::to_string(c.codes));
    std::string out = "stale";
    ASSERT_EQ(projectIntegerAttachmentModule(fixture, c.codes, out), c.applies);
    if (!c.applies) {
      // A refusal clears the output here, unlike the pruning passes, which leave the caller's
      // string as it was.
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
    std::vector<SignatureElement> outputs = outputsOf(out);
    EXPECT_EQ(outputs[0].componentType, c.types[0]);
    EXPECT_EQ(outputs[1].componentType, c.types[1]);
    // The two target stores and the stencil store are all still there; none was dropped or given
    // another overload.
    EXPECT_EQ(occurrences(out, "storeOutput.i32(i32 5"), 3u);
    // The stored bits are the same: only the signature's type changes.
    Written before, after;
    std::string why;
    ASSERT_TRUE(runShader(fixture, before, why)) << why;
    ASSERT_TRUE(runShader(out, after, why)) << why;
    for (size_t n = 0; n < before.invocations.size(); ++n)
      EXPECT_EQ(after.invocations[n].outputs, before.invocations[n].outputs);
  }
  // Two unsigned targets, code 2 for target 1 only.
  std::string twoUnsigned = replaced(replaced(fixture, "!\"SV_Target\", i8 4,", "!\"SV_Target\", i8 5,"),
                                     "!\"SV_Target\", i8 4,", "!\"SV_Target\", i8 5,");
  std::string out;
  // The value 8 is binary 1000: code 2 for target 1 and nothing for target 0. So target 0 stays
  // unsigned while target 1 turns signed.
  ASSERT_TRUE(projectIntegerAttachmentModule(twoUnsigned, 8, out));
  EXPECT_EQ(outputsOf(out)[0].componentType, 5u);
  EXPECT_EQ(outputsOf(out)[1].componentType, 4u);
}

// A pixel shader that reads row 0 of a constant buffer and, in a later
// block, takes the fine y derivative of its second float.
constexpr std::string_view kUniformDerivativeShader = R"(%dx.types.Handle = type { i8* }
%dx.types.CBufRet.f32 = type { float, float, float, float }
%Constants = type { <4 x float> }

define void @main() {
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 2, i32 0, i32 0, i1 false)
  %row = call %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32 59, %dx.types.Handle %h, i32 0)
  %c = extractvalue %dx.types.CBufRet.f32 %row, 1
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)
  %take = fcmp ogt float %x, 0.0
  br i1 %take, label %later, label %done

later:
  %d = call float @dx.op.unary.f32(i32 86, float %c)
  %row.i = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 undef)
  %v = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 %row.i, i8 0, i32 undef)
  %dv = call float @dx.op.unary.f32(i32 85, float %v)
  %sum = fadd float %d, %dv
  br label %done

done:
  %r = phi float [ %sum, %later ], [ %c, %0 ]
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %r)
  ret void
}

declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #0
declare %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32, %dx.types.Handle, i32) #0
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #1
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #1
declare float @dx.op.unary.f32(i32, float) #1
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #2

attributes #0 = { nounwind readonly }
attributes #1 = { nounwind readnone }
attributes #2 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!5}
!0 = !{i32 1, i32 6}
!1 = !{!"ps", i32 6, i32 0}
!2 = !{null, null, !3, null}
!3 = !{!4}
!4 = !{i32 0, %Constants* undef, !"", i32 0, i32 0, i32 1, i32 16, null}
!5 = !{void ()* @main, !"main", !6, !2, null}
!6 = !{!7, !11, null}
!7 = !{!8, !10}
!8 = !{i32 0, !"TEXCOORD", i8 9, i8 0, !9, i8 2, i32 2, i8 1, i32 0, i8 0, null}
!9 = !{i32 0, i32 1}
!10 = !{i32 1, !"INDEX", i8 5, i8 0, !14, i8 1, i32 1, i8 1, i32 2, i8 0, null}
!11 = !{!12}
!12 = !{i32 0, !"SV_Target", i8 9, i8 16, !13, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!13 = !{i32 0}
!14 = !{i32 0}
)";

TEST(InputDerivative, HoistsInputDerivativesIntoTheEntryBlock) {
  std::string out = "stale";
  ASSERT_TRUE(hoistInputDerivativeModule(orq::test::kPixelOutputShader, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  // Before the entry block's branch: the derivative of %1, read there, and
  // the read of y again, whose first read lies in the later block.
  const std::string hoisted =
      "  %orq.input.deriv.0 = call float @dx.op.unary.f32(i32 83, float %1)\n"
      "  %orq.input.deriv.input.1 = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 1, i32 undef)\n"
      "  %orq.input.deriv.2 = call float @dx.op.unary.f32(i32 86, float %orq.input.deriv.input.1)\n"
      "  br i1 %3, label %4, label %10\n";
  // The text is matched as one piece up to the branch, which fixes the order: each read comes
  // before the derivative that uses it, and all of them come before the entry block ends. One
  // counter numbers derivatives and reads alike, hence 0, 1, 2.
  EXPECT_NE(out.find(hoisted), std::string::npos) << out;
  // The old derivative becomes a select with two equal operands, which just passes the hoisted
  // value on. The line still defines %5, so its uses hold and the unnamed values after it keep
  // their numbers, which LLVM requires to be consecutive.
  EXPECT_NE(out.find("  %5 = select i1 true, float %orq.input.deriv.0, float %orq.input.deriv.0\n"),
            std::string::npos);
  EXPECT_NE(out.find("  %7 = select i1 true, float %orq.input.deriv.2, float %orq.input.deriv.2\n"),
            std::string::npos);

  // A module that holds the prefix gets a longer one.
  std::string named = std::string(orq::test::kPixelOutputShader) + "; orq.input.deriv.\n";
  // The added text is a comment in the module, and it still counts as a use of the prefix. The new
  // names carry an extra x, so the first one ends in x0.
  ASSERT_TRUE(hoistInputDerivativeModule(named, out));
  EXPECT_NE(out.find("%orq.input.deriv.x0 = "), std::string::npos);
}

TEST(InputDerivative, AUniformValueHasNoDerivativeAndAComputedRowStays) {
  ASSERT_EQ(oracle::verifyModuleText(kUniformDerivativeShader), "");
  std::string out;
  ASSERT_TRUE(hoistInputDerivativeModule(kUniformDerivativeShader, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  // A value from a constant buffer row is the same in all lanes, so its derivative is the value
  // minus itself. That gives zero for a finite value and NaN for an infinity or NaN, just as
  // subtracting two equal lanes would.
  EXPECT_NE(out.find("  %d = fsub float %c, %c\n"), std::string::npos) << out;
  // The input read with a computed row is no constant read: unchanged.
  EXPECT_NE(out.find("%dv = call float @dx.op.unary.f32(i32 85, float %v)"), std::string::npos);

  // With the constant buffer derivative replaced by a plain addition, the computed-row derivative
  // is the one left. The pass has nothing it can rewrite and must decline.
  std::string rowOnly = replaced(kUniformDerivativeShader, "call float @dx.op.unary.f32(i32 86, float %c)",
                                 "fadd float %c, 0.000000e+00");
  ASSERT_EQ(oracle::verifyModuleText(rowOnly), "");
  EXPECT_FALSE(hoistInputDerivativeModule(rowOnly, out));
  // The string still held the module written above, so an empty result shows that a refusal clears
  // it.
  EXPECT_EQ(out, "");
}

TEST(InputDerivative, RefusesShadersItCannotHoistIn) {
  const std::string fixture(orq::test::kPixelOutputShader);
  // In the second case the inserted branch leaves the entry block with no other instruction. The
  // old first block gets the name orq.start, and both phi nodes must name it as their predecessor
  // in place of %0, or the module would not verify.
  const std::pair<const char*, std::string> cases[] = {
      {"a vertex shader", replaced(fixture, "!\"ps\"", "!\"vs\"")},
      {"an entry block of a branch alone",
       replaced(replaced(replaced(fixture, "define void @main() {\n",
                                  "define void @main() {\n  br label %orq.start\n\norq.start:\n"),
                         "[ 7, %0 ]", "[ 7, %orq.start ]"),
                "[ %1, %0 ]", "[ %1, %orq.start ]")},
      {"a converted module without validator version",
       replaced(fixture, "!dx.valver = !{!0}\n", "!llvm.ident = !{!30}\n!30 = !{!\"dxbc2dxil 1.2\"}\n")},
  };
  for (const auto& [what, module] : cases) {
    SCOPED_TRACE(what);
    // Each edited module must be valid LLVM, so a refusal below comes from the pass's own
    // conditions.
    ASSERT_EQ(oracle::verifyModuleText(module), "") << module;
    std::string out;
    EXPECT_FALSE(hoistInputDerivativeModule(module, out));
  }
}

// On a quad: the hoisted shader gives every lane that takes the branch the
// derivative the whole quad gives when all four take it, even when the
// others do not.
TEST(InputDerivative, HoistedDerivativesSeeTheWholeQuad) {
  std::string runnable = runnableFixture(), hoisted;
  ASSERT_TRUE(hoistInputDerivativeModule(runnable, hoisted));
  // The fixed seed gives the same inputs in each run of the test, so a failing round can be
  // repeated.
  std::mt19937 random(20);
  for (int round = 0; round < 8; ++round) {
    std::vector<oracle::ShaderInvocation> together(4), divergent(4);
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      for (std::uint32_t column = 0; column < 2; ++column) {
        float value = std::uniform_real_distribution<float>(-8, 8)(random);
        // Both sets get the same two random coordinates. They differ in the branch input alone, so
        // a difference in the results comes from which lanes take the branch.
        together[lane].inputs[{1, 0, column}] = divergent[lane].inputs[{1, 0, column}] =
            std::bit_cast<std::uint32_t>(value);
      }
      together[lane].inputs[{1, 0, 2}] = std::bit_cast<std::uint32_t>(1.0f);
      // Column 2 decides the branch: lanes 0 and 2 get 1.0 and take it, lanes 1 and 3 get 0.0 and
      // skip it.
      divergent[lane].inputs[{1, 0, 2}] = std::bit_cast<std::uint32_t>(lane % 2 ? 0.0f : 1.0f);
    }
    // The copy is taken before any run, because a run writes its outputs into the invocations it
    // is given.
    std::vector<oracle::ShaderInvocation> original = together;
    oracle::ShaderInterpreter interpreter(4);
    ASSERT_EQ(interpreter.load(runnable), "");
    ASSERT_EQ(interpreter.run(original), "");
    ASSERT_EQ(interpreter.load(hoisted), "");
    ASSERT_EQ(interpreter.run(together), "");
    // The hoisted shader is still loaded, so the split quad runs on it without another load. The
    // unhoisted shader is not run on this input; its results with all lanes together serve as the
    // reference.
    ASSERT_EQ(interpreter.run(divergent), "");
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      EXPECT_EQ(together[lane].outputs, original[lane].outputs);
      // Lanes 1 and 3 skipped the branch and have no matching reference. Lanes 0 and 2 must still
      // see the full quad's derivatives, which works because all four lanes execute the entry
      // block.
      if (lane % 2 == 0) {
        EXPECT_EQ(divergent[lane].outputs, original[lane].outputs) << "lane " << lane;
      }
    }
  }
}

}  // namespace
}  // namespace orq::ddi
