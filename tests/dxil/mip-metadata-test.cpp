// The mip-metadata pass's frame: what it declines before parsing, the module
// scan and the bindings of handle values, the calls whose sections are not
// part of this build, and the output assembly of a rewritten module.
#include "driver/dxil/passes/mip-metadata.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The pass keeps a reference to its direct samplers: the list outlives it.
const std::vector<std::uint64_t> kNoDirectSamplers;

using orq::ddi::FeedbackStaticSampler;
using orq::ddi::MipDescriptorRange;
namespace mip = orq::ddi::mip;
namespace oracle = orq::oracle;

// A compute shader that samples a texture at a level through a descriptor
// sampler and stores the result.
constexpr std::string_view kSampleShader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%"class.Texture2D<vector<float, 4> >" = type { <4 x float> }
%"class.RWBuffer<float>" = type { float }
%struct.SamplerState = type { i32 }

define void @main() {
  %1 = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %2 = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %1, %dx.types.ResourceProperties { i32 2, i32 1033 })
  %3 = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 3 }, i32 0, i1 false)
  %4 = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %3, %dx.types.ResourceProperties { i32 14, i32 0 })
  %5 = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %6 = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %5, %dx.types.ResourceProperties { i32 4106, i32 265 })
  %7 = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %2, %dx.types.Handle %4, float 5.000000e-01, float 5.000000e-01, float undef, float undef, i32 0, i32 0, i32 undef, float 0.000000e+00)
  %8 = extractvalue %dx.types.ResRet.f32 %7, 0
  call void @dx.op.bufferStore.f32(i32 69, %dx.types.Handle %6, i32 0, i32 undef, float %8, float %8, float %8, float %8, i8 1)
  ret void
}

declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float) #1
declare void @dx.op.bufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8) #2

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!dx.valver = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!dx.rootSignature = !{!20}
!0 = !{i32 1, i32 8}
!1 = !{!"cs", i32 6, i32 6}
!2 = !{!3, !5, null, !7}
!3 = !{!4}
!4 = !{i32 0, %"class.Texture2D<vector<float, 4> >"* undef, !"", i32 0, i32 0, i32 1, i32 2, i32 0, !11}
!5 = !{!6}
!6 = !{i32 0, %"class.RWBuffer<float>"* undef, !"", i32 0, i32 0, i32 1, i32 10, i1 false, i1 false, i1 false, !12}
!7 = !{!8}
!8 = !{i32 0, %struct.SamplerState* undef, !"", i32 0, i32 0, i32 1, i32 0, null}
!9 = !{void ()* @main, !"main", null, !2, !13}
!11 = !{i32 0, i32 9}
!12 = !{i32 0, i32 9}
!13 = !{i32 0, i64 16, i32 4, !14}
!14 = !{i32 1, i32 1, i32 1}
!20 = !{i32 0}
)";

// Builds a range of view descriptors covering registers base to base + count - 1 of one space; a
// count of 0xFFFFFFFF leaves it without an upper end. The struct starts value-initialised, so a
// test switches on just the features it is about, such as residency or multisample, on the
// returned copy.
MipDescriptorRange viewRange(std::uint32_t parameter, std::int32_t space, std::uint32_t base,
                             std::uint32_t count) {
  MipDescriptorRange r{};
  r.parameter = parameter;
  // The space arrives signed so that callers can write the reserved ones as the IR prints them: -5
  // becomes 0xFFFFFFFB, the same 32 bits that LLVM text shows as i32 -5.
  r.space = static_cast<std::uint32_t>(space);
  r.baseRegister = base;
  r.count = count;
  r.stride = 40;
  r.unclampedSpace = -1;
  return r;
}

// One sampler register, s0 of space 0, under the given root parameter. It differs from a view
// range by the sampler mark alone, and that mark decides whether a lookup for a texture or for a
// sampler may match it.
MipDescriptorRange samplerRange(std::uint32_t parameter) {
  MipDescriptorRange r = viewRange(parameter, 0, 0, 1);
  r.sampler = 1;
  return r;
}

// The text with every occurrence of `from` replaced.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  // A pattern that is absent fails the test here. Without this check a changed fixture would pass
  // through unedited, and the test would go on to judge the wrong module. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The search resumes behind the inserted text, so a replacement may contain its own pattern, as
  // the status test's does when it keeps the extractvalue line and appends to it. Resuming at the
  // match would never end there.
  for (; at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Runs the whole pass with no direct samplers and a host value of 4, and returns whether it
// rewrote the module. When it declines, its reason can still be fetched with takeDeclineReason().
bool runPass(std::string_view text, const std::vector<MipDescriptorRange>& ranges, std::string& out,
             const std::vector<FeedbackStaticSampler>* statics = nullptr) {
  // Both outputs start with values a decline must not leave behind: finalize has to come back
  // false, and callers can check that the stale text was cleared.
  bool finalize = true;
  out = "stale";
  bool result = orq::ddi::legalizeMipMetadataModule(text, ranges, {}, statics, 4, out, finalize);
  if (!result) {
    EXPECT_FALSE(finalize);
  }
  return result;
}

// The other tests edit this text, so it has to be valid by itself; otherwise a verifier failure
// further down could come from the fixture and not from the pass.
TEST(MipMetadata, FixtureVerifies) {
  ASSERT_EQ(oracle::verifyModuleText(kSampleShader), "");
}

// The prescan refuses before parsing: no ranges, or nothing the pass could
// rewrite; the outputs are cleared either way.
// A status-reading sample of a shader model 6.7 module whose handles come
// from createHandle: the pass annotates the handles it makes, and the
// module, which never named the properties type, must get it to verify.
TEST(MipMetadata, AnnotatedHandlesBringTheirPropertiesType) {
  const std::string& text = oracle::dxilFixture("texel-offset");
  // Holds the test to its premise: were the type already in the fixture, the verifier would accept
  // the output even if the pass had not added it.
  ASSERT_EQ(text.find("%dx.types.ResourceProperties"), std::string::npos);
  MipDescriptorRange views = viewRange(0, 0, 0, mip::kUnbounded);
  views.residency = 1;
  views.typedBuffer = 1;
  MipDescriptorRange uavs = viewRange(1, 0, 0, mip::kUnbounded);
  uavs.unorderedAccess = 1;
  uavs.residency = 1;
  uavs.multisample = 1;
  std::string out;
  ASSERT_TRUE(runPass(text, {views, uavs}, out)) << orq::ddi::takeDeclineReason();
  // Verification alone would also succeed if the pass had annotated nothing, so the presence of an
  // annotated handle is checked first.
  ASSERT_NE(out.find("@dx.op.annotateHandle("), std::string::npos);
  EXPECT_EQ(oracle::verifyModuleText(out), "");
}

// Declines come in two forms here: an empty range list makes the entry point fail and clear its
// output, and a module with a plain sample makes applies() return false when its ranges ask for no
// emulation.
TEST(MipMetadata, PrescanDeclinesModulesThatNeedNothing) {
  std::string out;
  EXPECT_FALSE(runPass(kSampleShader, {}, out));
  EXPECT_TRUE(out.empty());
  // The inner replacement has to run first. It changes the call together with its opcode, 62 to
  // 60, and leaves the declaration for the outer one; in the other order the inner pattern would
  // no longer be found. The text need not verify, since only applies() reads it.
  std::string plain =
      replaced(replaced(kSampleShader, "@dx.op.sampleLevel.f32(i32 62", "@dx.op.sample.f32(i32 60"),
               "@dx.op.sampleLevel.f32(", "@dx.op.sample.f32(");
  bool finalize = false;
  std::vector<MipDescriptorRange> views{viewRange(0, 0, 0, 1)};
  mip::Pass pass(plain, views, kNoDirectSamplers, nullptr, 4, finalize);
  EXPECT_FALSE(pass.applies());
  // The same sample call passes once a range asks for sampler emulation.
  std::vector<MipDescriptorRange> ranges{samplerRange(1)};
  // The text is unchanged from the declined case, so this flag on the sampler range is what turns
  // the answer: the prescan weighs the ranges as well as the calls.
  ranges[0].samplerRequirement = 1;
  mip::Pass asked(plain, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  EXPECT_TRUE(asked.applies());
}

// One prescan run and the single feature flag it is judged by. The other flags are not looked at,
// so a case says nothing about them.
struct FlagCase {
  const char* name;
  std::string text;
  std::vector<MipDescriptorRange> ranges;
  bool withStatics;
  // A pointer to member lets one loop check a different bool of Features for each case.
  bool mip::Features::*flag;
  bool expected;
};

// Cases for the same feature differ in one input at a time: the static sampler list for feedback,
// the view's kind or the range's mark for multisample, the sample's overload for the heap. A flag
// that ignored one of those inputs would fail one of its cases.
TEST(MipMetadata, PrescanFlags) {
  MipDescriptorRange multisample = viewRange(0, 0, 0, 1);
  multisample.multisample = 1;
  MipDescriptorRange heap = viewRange(64, -5, 0, 0xFFFFFFFF);
  // The appended name sits in an LLVM comment and still raises the feedback flag, because the
  // prescan matches text and does not parse. A false hit of this sort costs time and nothing else
  // at this stage.
  std::string feedback = std::string(kSampleShader) + "; @dx.op.writeSamplerFeedback\n";
  // 4099: UAV Texture2DMS; 3: the same as an SRV.
  std::string uavMs = replaced(kSampleShader, "{ i32 4106, i32 265 }", "{ i32 4099, i32 265 }");
  // Both edits change the properties of the view that the shader stores to: 4099 is 4096 + 3, so
  // the two texts differ in the 4096 that marks the view as a UAV.
  std::string srvMs = replaced(kSampleShader, "{ i32 4106, i32 265 }", "{ i32 3, i32 265 }");
  const FlagCase cases[] = {
      {"feedback needs static samplers",
       feedback,
       {viewRange(0, 0, 0, 1)},
       false,
       &mip::Features::feedback,
       false},
      {"feedback with static samplers",
       feedback,
       {viewRange(0, 0, 0, 1)},
       true,
       &mip::Features::feedback,
       true},
      {"writable Texture2DMS", uavMs, {multisample}, false, &mip::Features::multisample, true},
      {"Texture2DMS SRV", srvMs, {multisample}, false, &mip::Features::multisample, false},
      {"Texture2DMS without a multisample range",
       uavMs,
       {viewRange(0, 0, 0, 1)},
       false,
       &mip::Features::multisample,
       false},
      {"heap range without features",
       std::string(kSampleShader),
       {heap},
       false,
       &mip::Features::heapDirect,
       false},
      {"heap range with a typed sample",
       replaced(kSampleShader, "sampleLevel.f32(i32 62", "sampleLevel.i32(i32 62"),
       {heap},
       false,
       &mip::Features::heapDirect,
       true},
  };
  // One value-initialised record is enough, as the cases differ in whether a list is passed at
  // all.
  std::vector<FeedbackStaticSampler> statics(1);
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool finalize = false;
    mip::Pass pass(c.text, c.ranges, kNoDirectSamplers, c.withStatics ? &statics : nullptr, 4, finalize);
    // The result is ignored on purpose: applies() fills in features, and a case that expects its
    // flag to be off makes no claim about whether the module is declined.
    pass.applies();
    EXPECT_EQ(pass.features.*c.flag, c.expected);
  }
}

TEST(MipMetadata, PrefixAndStructNamesAvoidTheModulesOwn) {
  // Puts both names the pass would like to use into the module, again inside a comment. The
  // collision test is textual, so this is enough to make each of them grow an x.
  std::string text = std::string(kSampleShader) + "; orq.mip. %struct.ORQ_DirectSampler\n";
  bool finalize = false;
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 1)};
  mip::Pass pass(text, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies());
  // The two names settle at different stages: the struct's name is known after applies(), the
  // value prefix only after scan(). Code that builds value names must therefore run after the
  // scan.
  EXPECT_EQ(pass.directSamplerType, "%struct.ORQ_DirectSamplerx");
  ASSERT_TRUE(pass.scan());
  EXPECT_EQ(pass.valuePrefix, "orq.mip.x");
}

// Header and resource-list tests that refuse the module.
TEST(MipMetadata, ScanRefusesModulesItCannotRead) {
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 1)};
  // Each text is the good shader with one thing broken. Space -3 is where the pass declares its
  // own metadata buffers, so a module that already has an SRV there would clash with them. The
  // unclosed function loses only its closing brace.
  const std::pair<const char*, std::string> cases[] = {
      {"two entries", replaced(kSampleShader, "!dx.entryPoints = !{!9}", "!dx.entryPoints = !{!9, !9}")},
      {"SRV in the metadata space",
       replaced(kSampleShader, "!\"\", i32 0, i32 0, i32 1, i32 2", "!\"\", i32 -3, i32 0, i32 1, i32 2")},
      {"shader model 5", replaced(kSampleShader, "!{!\"cs\", i32 6, i32 6}", "!{!\"cs\", i32 5, i32 1}")},
      {"library at 6.6", replaced(kSampleShader, "!{!\"cs\", i32 6, i32 6}", "!{!\"lib\", i32 6, i32 6}")},
      {"resources element differs",
       replaced(kSampleShader, "!\"main\", null, !2, !13", "!\"main\", null, null, !13")},
      {"unclosed function", replaced(kSampleShader, "  ret void\n}\n", "  ret void\n")},
  };
  // A direct sampler makes the use analysis look at the functions.
  std::vector<std::uint64_t> direct{1};
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    bool finalize = false;
    mip::Pass pass(text, ranges, direct, nullptr, 4, finalize);
    // The prescan has to accept the module first, so that the refusal below is known to come from
    // scan().
    ASSERT_TRUE(pass.applies());
    EXPECT_FALSE(pass.scan());
  }
}

// A module without resources that indexes the heap gets an empty resources
// node that its entry names.
TEST(MipMetadata, HeapModuleWithoutResourcesGetsAResourcesNode) {
  // The named node and the entry's reference to it go together. Removing only one would leave the
  // two disagreeing, which scan() refuses.
  std::string text = replaced(kSampleShader, "!dx.resources = !{!2}\n", "");
  text = replaced(text, "!\"main\", null, !2, !13", "!\"main\", null, null, !13");
  // The typed overload is what makes the prescan set heapDirect for a heap range; with the plain
  // float sample the flag stays off. Only the call is renamed, as this module is not verified.
  text = replaced(text, "sampleLevel.f32(i32 62", "sampleLevel.i32(i32 62");
  std::vector<MipDescriptorRange> ranges{viewRange(64, -5, 0, 0xFFFFFFFF)};
  bool finalize = false;
  mip::Pass pass(text, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies());
  ASSERT_TRUE(pass.scan());
  std::vector<std::string> resources, node;
  ASSERT_TRUE(pass.edits->get("!dx.resources", resources));
  ASSERT_EQ(resources.size(), 1u);
  // Operand 3 of an entry point node is its resources node, after the function, the name and the
  // signatures. Both places have to name the same new node.
  EXPECT_EQ(pass.entry[3], resources[0]);
  ASSERT_TRUE(pass.edits->get(resources[0], node));
  // The four operands are the SRV, UAV, constant buffer and sampler lists, all still null because
  // nothing has been declared yet.
  EXPECT_EQ(node, (std::vector<std::string>{"null", "null", "null", "null"}));
}

// Handle values resolve to their declared resources within one function.
TEST(MipMetadata, WalkBindsHandlesAndForgetsThemAtTheFunctionsEnd) {
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 1)};
  std::vector<std::uint64_t> direct{1};
  bool finalize = false;
  mip::Pass pass(kSampleShader, ranges, direct, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies());
  ASSERT_TRUE(pass.scan());
  // Stop the walk before the closing brace to see the bindings.
  size_t close = 0;
  while (pass.model.lines[close] != "}") ++close;
  // With the brace cut off, the walk ends inside the function and its table keeps the bindings.
  // The search compares whole lines, so type definitions that merely end in a brace do not stop
  // it.
  pass.model.lines.resize(close);
  ASSERT_TRUE(pass.walk());
  // The lookup takes the operand as a call spells it, type included. %2 is the annotated handle,
  // so its binding combines the register that %1 was created from with the properties given by the
  // annotation.
  const mip::Binding* texture = pass.bindingOf("%dx.types.Handle %2");
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->resource.kind, 2u);
  EXPECT_EQ(texture->indexValue, "0");
  EXPECT_EQ(texture->properties, "%dx.types.ResourceProperties { i32 2, i32 1033 }");
  // The comparison is by address within the pass's own ranges, because sections use the position
  // of a range to key what they add for it.
  EXPECT_EQ(pass.findDescriptorRange(*texture), &pass.ranges[0]);
  const mip::Binding* sampler = pass.bindingOf("%dx.types.Handle %4");
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->resource.kind, orq::ddi::numberOf(orq::ddi::ResourceKind::sampler));
  // The sampler's register and space lie inside the only range, 0 and 0, but that range holds
  // views, so no match is allowed.
  EXPECT_EQ(pass.findDescriptorRange(*sampler), nullptr);
  // With a direct-sampler list a sampleLevel is a use-analysis candidate
  // whatever the flags.
  ASSERT_EQ(pass.resultExtracts.size(), 1u);
  // The map runs from a call to the extracts of its result, grouped by component: %8 takes
  // component 0 of the sample %7.
  EXPECT_EQ(pass.resultExtracts.begin()->second.at(0).value, "%8");
  // No new value name has been handed out, so the walk has only recorded what it saw.
  EXPECT_EQ(pass.valueCounter, 0u);
  // The whole module: the function's end forgets its handles.
  mip::Pass whole(kSampleShader, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  // The three stages run in this order, each on what the one before it left; the && stops at the
  // first that refuses.
  ASSERT_TRUE(whole.applies() && whole.scan() && whole.walk());
  EXPECT_TRUE(whole.bindingTable.empty());
}

TEST(MipMetadata, RangeAndResourceLookupsNeedOneMatch) {
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 4), viewRange(1, 0, 0, 0xFFFFFFFF)};
  bool finalize = false;
  mip::Pass pass(kSampleShader, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  mip::Binding binding;
  binding.resource.kind = 2;
  binding.resource.lowerBound = 2;
  // Registers 2 and 3 lie in 0 to 3 and also in the unbounded range. Two candidates yield null,
  // not the first one, since picking the wrong one would read another view's record.
  binding.resource.rangeSize = 2;
  EXPECT_EQ(pass.findDescriptorRange(binding), nullptr);  // both cover it
  // Three registers from 2 end at 4, past the first range's last register, 3. A range must cover
  // the whole resource, so only the unbounded one is left.
  binding.resource.rangeSize = 3;
  EXPECT_EQ(pass.findDescriptorRange(binding), &pass.ranges[1]);
  // Neither range is marked for unordered access, so the same registers find nothing once the
  // resource is a UAV.
  binding.resource.isUAV = true;
  EXPECT_EQ(pass.findDescriptorRange(binding), nullptr);

  mip::Resource a, b;
  a.lowerBound = 0, a.rangeSize = 4;
  b.lowerBound = 2, b.rangeSize = 0xFFFFFFFF;
  // Filled by hand: a holds registers 0 to 3 and b holds 2 and up. Register 1 is therefore in a
  // alone, 3 in both, and an open span from 5 in b alone.
  pass.resourceTable = {{0, a}, {1, b}};
  EXPECT_EQ(pass.findBoundResource(0, 0, 1, 1), &pass.resourceTable[0]);
  EXPECT_EQ(pass.findBoundResource(0, 0, 3, 3), nullptr);  // both hold it
  EXPECT_EQ(pass.findBoundResource(0, 0, 5, 0xFFFFFFFF), &pass.resourceTable[1]);
  // A span whose first register lies above its last matches nothing, even though both resources
  // contain 2 and 3.
  EXPECT_EQ(pass.findBoundResource(0, 0, 3, 2), nullptr);
  EXPECT_EQ(pass.findBoundResource(1, 0, 1, 1), nullptr);
}

// Calls whose rewrite sections are not built decline the whole module
// rather than leave a half-emulated shader.
TEST(MipMetadata, CallsOfUnbuiltSectionsDeclineTheModule) {
  std::string out;
  // The residency of what a sample reads.
  MipDescriptorRange tiled = viewRange(0, 0, 0, 1);
  // Residency is asked for on the range, and the edit below makes the shader read it: component 4
  // of a sample's result is the status that checkAccessFullyMapped tests.
  tiled.residency = 1;
  std::string status =
      replaced(kSampleShader, "  %8 = extractvalue %dx.types.ResRet.f32 %7, 0\n",
               "  %8 = extractvalue %dx.types.ResRet.f32 %7, 0\n  %s = extractvalue "
               "%dx.types.ResRet.f32 %7, 4\n  %m = call i1 @dx.op.checkAccessFullyMapped.i32(i32 "
               "71, i32 %s)\n");
  EXPECT_FALSE(runPass(status, {tiled}, out));
}

// The assembly of a module with one rewritten site and one metadata buffer:
// the site's line, the buffer's record, the flags and declarations, and no
// root signature; the result verifies.
TEST(MipMetadata, AssemblyDeclaresTheMetadataBufferAndVerifies) {
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 1)};
  bool finalize = false;
  mip::Pass pass(kSampleShader, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies() && pass.scan() && pass.walk());
  size_t store = 0;
  while (pass.model.lines[store].find("bufferStore") == std::string::npos) ++store;
  // What a section leaves behind: a load of the view's visible mip count
  // stored beside the sample.
  std::uint64_t site = pass.takeSite();
  // Names are the prefix, the site's number and a counter within the site, so the values of two
  // sites cannot collide.
  std::string p = "%" + pass.valuePrefix + std::to_string(site) + ".";
  // Records which SRV id the metadata buffer of range 0 gets. The increment reserves that id, so a
  // later declaration does not take it too.
  pass.metadataRanges[0] = pass.nextSrvId++;
  // A replacement stands for the whole line, so it has to repeat the original store or the shader
  // would lose it. The added store writes element 1, next to the sample in element 0. The handle
  // names register 0 of space -3, where assemble() is to declare the buffer.
  pass.lineReplacements[store] =
      "  " + p +
      "0 = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 "
      "0, i32 -3, i8 0 }, i32 0, i1 false)\n  " +
      p + "1 = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle " + p +
      "0, i32 4, i32 undef, i8 1, i32 4)\n  " + p + "2 = extractvalue %dx.types.ResRet.i32 " + p +
      "1, 0\n  " + p + "3 = uitofp i32 " + p + "2 to float\n" + pass.model.lines[store].substr(0) +
      "\n  call void "
      "@dx.op.bufferStore.f32(i32 69, %dx.types.Handle %6, i32 1, i32 undef, float " +
      p + "3, float " + p + "3, float " + p + "3, float " + p + "3, i8 1)";
  std::string out;
  ASSERT_TRUE(pass.assemble(out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_EQ(out.find("!dx.rootSignature"), std::string::npos);
  EXPECT_NE(out.find("!\"ORQ_MipMetadata\", i32 -3, i32 0, i32 1, i32 11, i32 0, null}"), std::string::npos)
      << out;
  // The fixture has neither this declaration nor the buffer's struct type; assemble() derives them
  // from the calls and records it writes.
  EXPECT_NE(out.find("declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32("), std::string::npos);
  EXPECT_NE(out.find("%struct.ByteAddressBuffer = type { i32 }"), std::string::npos);
  // None of the features in use changes the shader's flags here, so the entry's property list has
  // to come through untouched.
  EXPECT_NE(out.find("!13 = !{i32 0, i64 16, i32 4, !14}"), std::string::npos) << out;
}

// The handles the new code binds bring their binding type and declaration
// when the module's own code binds none (its handles come from the heap).
TEST(MipMetadata, AssemblyDeclaresTheBindingOfNewHandles) {
  // The edits below turn each bound handle of the fixture into a heap handle, then drop the
  // declaration and the type that only those calls needed. All have to go, or the module would
  // still supply what the pass is meant to bring.
  std::string text = oracle::dxilFixture("texture-table-residency");
  text = replaced(text,
                  "@dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 -1, i32 0, i8 0 }, "
                  "i32 %slot, i1 true)",
                  "@dx.op.createHandleFromHeap(i32 218, i32 %slot, i1 false, i1 true)");
  text = replaced(
      text,
      "@dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, "
      "i1 false)",
      "@dx.op.createHandleFromHeap(i32 218, i32 100, i1 false, i1 false)");
  text = replaced(text,
                  "declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1)",
                  "declare %dx.types.Handle @dx.op.createHandleFromHeap(i32, i32, i1, i1)");
  text = replaced(text, "%dx.types.ResBind = type { i32, i32, i32, i8 }\n", "");
  // Views reached through the heap are matched by a range in space -5, as they have no register of
  // their own.
  MipDescriptorRange heap = viewRange(2, -5, 0, 0xFFFFFFFF);
  heap.residency = 1;
  std::string out;
  ASSERT_TRUE(runPass(text, {heap}, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("%dx.types.ResBind = type { i32, i32, i32, i8 }"), std::string::npos) << out;
  EXPECT_NE(out.find("declare %dx.types.Handle @dx.op.createHandleFromBinding("), std::string::npos) << out;
}

// A compute entry that gains derivatives gets a thread layout whose quads
// are squares: the layout rewrites the module as a whole, after the
// sections' edits, and the declarations follow what it wrote.
TEST(MipMetadata, AssemblyFlattensTheThreadLayoutAfterTheSectionsEdits) {
  std::string text = replaced(oracle::dxilFixture("bench-mip-metadata"), "$", "0");
  // 3 by 4 is chosen because an odd width cannot be cut into two-by-two quads; the flat layout
  // that replaces it has 3 * 4 * 1 = 12 threads.
  text = replaced(text, "!4 = !{i32 64, i32 1, i32 1}", "!4 = !{i32 3, i32 4, i32 1}");
  MipDescriptorRange views = viewRange(0, 0, 0, 0xFFFFFFFF);
  views.residency = 1;
  views.typedBuffer = 1;
  std::vector<MipDescriptorRange> ranges{views};
  bool finalize = false;
  mip::Pass pass(text, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies() && pass.scan() && pass.walk());
  // Set by hand after the walk, in place of a section that finds it needs derivatives; assemble()
  // is what acts on it.
  pass.derivativeLayout = true;
  std::string out;
  ASSERT_TRUE(pass.assemble(out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("!{i32 12, i32 1, i32 1}"), std::string::npos) << out;
  EXPECT_NE(out.find("@dx.op.flattenedThreadIdInGroup.i32("), std::string::npos) << out;
  // A value written by the residency section at site 0 is still there, so the layout rewrite
  // worked on the edited text and not on the original module.
  EXPECT_NE(out.find(" = or i32 %" + pass.valuePrefix + "0.residency."), std::string::npos) << out;
}

// Phi predecessors of a split block are renamed, and only whole names.
TEST(MipMetadata, AssemblyRelabelsPhiPredecessorsByWholeName) {
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 1)};
  bool finalize = false;
  mip::Pass pass(kSampleShader, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies() && pass.scan() && pass.walk());
  size_t ret = 0;
  while (pass.model.lines[ret] != "  ret void") ++ret;
  // The phi takes the place of the return, so this module is not valid IR; the test compares text
  // and leaves the verifier out.
  pass.model.lines[ret] = "  %p = phi i32 [ 0, %bb1 ], [ 1, %bb12 ]";
  pass.phiLines.insert(ret);
  // The 8 identifies the function and has to agree with the key of blockExitLabels below, since
  // block labels are only unique within a function.
  pass.blockOfLine[ret] = {8, "%x"};
  pass.blockExitLabels[{8, "%bb1"}] = "%split";
  pass.takeSite();
  std::string out;
  ASSERT_TRUE(pass.assemble(out));
  // %bb1 is also the start of %bb12. A plain substring replacement would turn the second
  // predecessor into %split2.
  EXPECT_NE(out.find("  %p = phi i32 [ 0, %split ], [ 1, %bb12 ]\n"), std::string::npos) << out;
}

TEST(MipMetadata, AssemblyWritesFlagsIntoPropertyLists) {
  // A property list is made of pairs of a tag and a value, with the shader flags under tag 0. The
  // first list's 137438965776 is 2^37 + 8192 + 4096 + 16, of which only 16 may remain; the lists
  // without 16, or without tag 0 at all, have to gain it.
  struct Case {
    const char* properties;
    bool residency, comparison;
    const char* expected;
    bool multisample = false;
    const char* uavProperties = "{ i32 4106, i32 265 }";
  };
  // 51539607568: both texture bits (34, 35) and 0x10.
  const Case cases[] = {
      {"!13 = !{i32 0, i64 137438965776, i32 4, !14}", true, true, "!{i32 0, i64 16, i32 4, !14}"},
      {"!13 = !{i32 0, i64 4096, i32 4, !14}", true, false, "!{i32 0, i64 16, i32 4, !14}"},
      {"!13 = !{i32 4, !14}", false, false, "!{i32 0, i64 16, i32 4, !14}"},
      // No writable multisample texture and no advanced texture operation is
      // left: both bits go.
      {"!13 = !{i32 0, i64 51539607568, i32 4, !14}", false, false, "!{i32 0, i64 16, i32 4, !14}", true},
      // A writable Texture2DMS is left: only the advanced-texture bit goes.
      {"!13 = !{i32 0, i64 51539607568, i32 4, !14}", false, false, "!{i32 0, i64 34359738384, i32 4, !14}",
       true, "{ i32 4099, i32 265 }"},
  };
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.properties);
    std::string text = replaced(kSampleShader, "!13 = !{i32 0, i64 16, i32 4, !14}", c.properties);
    // For cases that keep the default this replaces the text with itself, which still checks that
    // the pattern is there.
    text = replaced(text, "{ i32 4106, i32 265 }", c.uavProperties);
    bool finalize = false;
    mip::Pass pass(text, ranges, kNoDirectSamplers, nullptr, 4, finalize);
    ASSERT_TRUE(pass.applies() && pass.scan() && pass.walk());
    // The flags are overwritten after the walk, so they steer assemble() alone, and each
    // combination can be tried without a shader that would raise it.
    pass.features.residency = c.residency;
    pass.features.comparison = c.comparison;
    pass.features.multisample = c.multisample;
    pass.takeSite();
    std::string out;
    ASSERT_TRUE(pass.assemble(out));
    EXPECT_NE(out.find(std::string("!13 = ") + c.expected), std::string::npos) << out;
  }
  // An odd property list is refused.
  std::string odd =
      replaced(kSampleShader, "!13 = !{i32 0, i64 16, i32 4, !14}", "!13 = !{i32 0, i64 16, i32 4}");
  // Tag 4 has lost its value here. The scan and the walk do not look at the pairs, so the refusal
  // comes from assemble(), when it has to write the flags.
  bool finalize = false;
  mip::Pass pass(odd, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies() && pass.scan() && pass.walk());
  pass.takeSite();
  std::string out;
  EXPECT_FALSE(pass.assemble(out));
}

// Companion samplers are declared in id order with range types.
TEST(MipMetadata, AssemblyDeclaresCompanionsInIdOrder) {
  std::vector<MipDescriptorRange> ranges{viewRange(0, 0, 0, 1)};
  bool finalize = false;
  mip::Pass pass(kSampleShader, ranges, kNoDirectSamplers, nullptr, 4, finalize);
  ASSERT_TRUE(pass.applies() && pass.scan() && pass.walk());
  // The table is ordered by space and register, which puts id 5 at register 0 ahead of id 2 at
  // register 8. The declarations have to come out the other way round.
  pass.companionTable[{static_cast<std::uint32_t>(-4), 0}] = {5, -4, 0, 3, "%struct.SamplerState* undef"};
  pass.companionTable[{static_cast<std::uint32_t>(-4), 8}] = {2, -4, 8, 1, "%struct.SamplerState* undef"};
  pass.takeSite();
  std::string out;
  ASSERT_TRUE(pass.assemble(out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  std::vector<std::string> list;
  ASSERT_TRUE(pass.edits->get("!7", list));
  // The shader's own sampler stays first and the two companions follow it.
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> second, third;
  ASSERT_TRUE(pass.edits->get(list[1], second));
  ASSERT_TRUE(pass.edits->get(list[2], third));
  EXPECT_EQ(second[0], "i32 2");
  EXPECT_EQ(second[1], "%struct.SamplerState* undef");
  EXPECT_EQ(third[0], "i32 5");
  // A companion that spans three registers is declared as an array of three; the one with a single
  // register keeps the plain pointer type.
  EXPECT_EQ(third[1], "[3 x %struct.SamplerState]* undef");
}

// Real modules under broad range lists: the pass declines or writes a
// module that verifies, and every module whose walk completes assembles,
// with a metadata buffer declared, into one that verifies too.
TEST(MipMetadata, CorpusModulesDeclineOrVerify) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // Without a corpus there is nothing to check, and the test passes instead of failing on the
  // count at its end.
  if (modules.empty()) return;
  MipDescriptorRange views = viewRange(0, 0, 0, 0xFFFFFFFF);
  MipDescriptorRange samplers = views;
  samplers.sampler = 1;
  MipDescriptorRange heapViews = viewRange(64, -5, 0, 0xFFFFFFFF);
  MipDescriptorRange heapSamplers = heapViews;
  heapSamplers.parameter = 65;
  heapSamplers.sampler = 1;
  std::vector<MipDescriptorRange> emulated{views, samplers, heapViews, heapSamplers};
  // The second list covers the same registers but asks for every emulation named here, so each
  // module is tried with and without those sections.
  for (MipDescriptorRange& r : emulated) r.samplerRequirement = r.typedBuffer = r.residency = 1;
  const std::vector<MipDescriptorRange> lists[] = {{views, samplers, heapViews, heapSamplers}, emulated};
  std::vector<std::uint64_t> direct{0};
  size_t assembled = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    for (const std::vector<MipDescriptorRange>& ranges : lists) {
      std::string out;
      bool finalize = false;
      // A decline is a valid outcome for a real module; what is not allowed is reporting success
      // with text that does not verify.
      if (orq::ddi::legalizeMipMetadataModule(module.text, ranges, direct, nullptr, 4, out, finalize)) {
        EXPECT_EQ(oracle::verifyModuleText(out), "");
      }
      // A second pass object goes through the stages by hand, so that a metadata buffer can be
      // added even for modules in which no section asked for one.
      mip::Pass pass(module.text, ranges, direct, nullptr, 4, finalize);
      if (!pass.applies() || !pass.scan() || !pass.walk()) continue;
      pass.metadataRanges[0] = pass.nextSrvId;
      pass.takeSite();
      out.clear();
      if (!pass.assemble(out)) continue;
      ++assembled;
      EXPECT_EQ(oracle::verifyModuleText(out), "");
    }
  }
  // Guards against an empty success: if every module were declined or skipped, the loop would have
  // verified no assembly at all.
  EXPECT_GT(assembled, 0u);
  std::printf("mip-metadata assembly verified on %zu corpus runs\n", assembled);
}

}  // namespace
