// What the variant wrappers, the shader queries and predicates, the stage
// requests and the library services decide before and around the builder.
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-library-services.h"
#include "driver/shader/shader-queries.h"
#include "driver/shader/shader-signatures.h"
#include "driver/shader/shader-stage-variants.h"
#include "driver/shader/shader-variant-wrappers.h"
#include "oracle/dxil-fixtures.h"
#include "tests/ddi/fault-sweep.h"
#include "tests/shader/variant-fixtures.h"

#include <gtest/gtest.h>

namespace orq::ddi {
namespace {

using test::containerOf;
using test::Element;
using test::featurePart;
using test::psvPart;
using test::signaturePart;

// Builds a container whose one part is an output signature. With a single part, the 32-byte header
// is followed by one 4-byte offset, so the part header starts at byte 36 and its data at byte 44.
// The tests that patch bytes by hand rely on this layout, and a second part would shift it.
std::vector<std::uint8_t> withOutputs(const std::vector<Element>& elements) {
  return containerOf({{kFourCCOsg1, signaturePart(elements)}});
}

TEST(ShaderQueries, AttachmentOutputsReadTheOutputSignature) {
  // Byte 24 is the low byte of the container's size field. Flipping its lowest bit leaves every
  // part intact, so a refusal can come only from the size no longer matching the length passed in.
  auto badSize = withOutputs({{.systemValue = kSystemValueDepth}});
  badSize[24] ^= 1;
  auto crowded = withOutputs({{.systemValue = kSystemValueDepth}});
  // Byte 32 + 4 + 8 = 44 is the first byte of the signature's data, the low byte of its element
  // count.
  crowded[32 + 4 + 8] = 2;  // two elements where one fits
  // In the expected bits, 1 stands for a depth output and 2 for a stencil reference, so a shader
  // with both gives 3. Coverage alone is still an answer, with no bits set, which differs from a
  // container that cannot be read: there the query returns false.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> container;
    bool answered;
    std::uint32_t bits;
  } const cases[] = {
      {"depth and stencil reference",
       withOutputs({{.systemValue = kSystemValueDepth}, {.systemValue = kSystemValueStencilRef}}), true, 3},
      {"conservative depth", withOutputs({{.systemValue = kSystemValueDepthLessEqual}}), true, 1},
      {"coverage only", withOutputs({{.systemValue = kSystemValueCoverage}}), true, 0},
      {"no output signature", containerOf({{kFourCCIsg1, signaturePart({})}}), false, 0},
      {"a part of 7 bytes", containerOf({{kFourCCOsg1, std::vector<std::uint8_t>(7)}}), false, 0},
      {"elements past the part", crowded, false, 0},
      {"size field off by one", badSize, false, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that no case expects, so the zero in the refused cases proves that the
    // query writes its result on failure too.
    std::uint32_t bits = 0xFF;
    EXPECT_EQ(shaderAttachmentOutputs(c.container.data(), std::uint32_t(c.container.size()), bits),
              c.answered)
        << c.name;
    EXPECT_EQ(bits, c.bits) << c.name;
  }
}

TEST(ShaderQueries, RuntimeInformationWordsNeedTheirWholeBlock) {
  // The part opens with a 4-byte size and the runtime information follows, so 16 bytes of it need
  // a part of 20. A claimed 17 would need 21 and is refused, and 15 is too little even when the
  // part has room for it. The first listed value is the input control point count and the fourth
  // the output primitive. A count of 33 reads as 0 while the primitive beside it still reads as 3,
  // so the two queries judge their values separately.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> psv;
    std::uint32_t controlPoints;
    std::uint32_t primitive;
  } const cases[] = {
      {"20 bytes, 16 of runtime information", psvPart({3, 0, 0, 2}, 16, 20), 3, 2},
      {"runtime information larger than the part", psvPart({3, 0, 0, 2}, 17, 20), 0, 0},
      {"runtime information too small", psvPart({3, 0, 0, 2}, 15, 24), 0, 0},
      {"a part of 19 bytes", psvPart({3, 0, 0, 2}, 15, 19), 0, 0},
      {"33 control points", psvPart({33, 0, 0, 3}, 24, 28), 0, 3},
  };
  for (const auto& c : cases) {
    const auto container = containerOf({{kFourCCPsv0, c.psv}});
    EXPECT_EQ(shaderHullInputCount(container), c.controlPoints) << c.name;
    EXPECT_EQ(shaderTessellationOutputPrimitive(container), c.primitive) << c.name;
  }
}

/// A root-signature blob of parameter records {type, space} and range
/// records {type, space}.
std::vector<std::uint8_t> rootSignature(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& parameters,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges, std::uint32_t samplers,
    std::size_t extra = 0) {
  // The layout is a header of four words, then 32 bytes for each parameter, 24 for each range and
  // 52 of zeros for each sampler. The space is the sixth word of a parameter and the fourth of a
  // range. The extra bytes at the end let a caller make a blob whose length does not fit its
  // counts.
  std::vector<std::uint8_t> blob;
  for (std::uint32_t v : {std::uint32_t(parameters.size()), std::uint32_t(ranges.size()), samplers, 0u})
    appendU32(blob, v);
  for (auto [type, space] : parameters)
    for (std::uint32_t v : {type, 0u, 0u, 0u, 0u, space, 0u, 0u}) appendU32(blob, v);
  for (auto [type, space] : ranges)
    for (std::uint32_t v : {type, 1u, 0u, space, 0u, 0u}) appendU32(blob, v);
  blob.resize(blob.size() + 52 * samplers + extra, 0);
  return blob;
}

TEST(ShaderQueries, UnclampedViewSpacesAvoidEverySpaceTheRootSignatureUses) {
  // The parameter and the first range occupy the two highest spaces the search would otherwise
  // hand out, 0xFFFFFFEF and 0xFFFFFFEE.
  const auto blob = rootSignature({{3, 0xFFFFFFEE}}, {{0, 0xFFFFFFEF}, {3, 0}, {0, 1}}, 1);
  std::vector<std::uint32_t> spaces;
  ASSERT_TRUE(unclampedViewBindingSpaces(blob.data(), blob.size(), spaces));
  // There is one entry for each range, in range order. The search goes down from 0xFFFFFFEF: that
  // space and 0xFFFFFFEE are taken, so the first range gets 0xFFFFFFED and the third gets
  // 0xFFFFFFEC. The range of type 3 gets no space and is marked 0xFFFFFFFF, which keeps the
  // positions aligned with the ranges.
  EXPECT_EQ(spaces, (std::vector<std::uint32_t>{0xFFFFFFED, 0xFFFFFFFF, 0xFFFFFFEC}));

  // With two samplers, eight more bytes are accepted, which is four for each sampler. Tails of 2,
  // 4 and 12 bytes match neither sampler size and are refused below. No space near the top is in
  // use here, so the range gets the first candidate, 0xFFFFFFEF.
  const auto withFlags = rootSignature({}, {{0, 0}}, 2, 8);
  EXPECT_TRUE(unclampedViewBindingSpaces(withFlags.data(), withFlags.size(), spaces));
  EXPECT_EQ(spaces, (std::vector<std::uint32_t>{0xFFFFFFEF}));
  for (std::size_t extra : {2u, 4u, 12u}) {
    const auto odd = rootSignature({}, {{0, 0}}, 2, extra);
    EXPECT_FALSE(unclampedViewBindingSpaces(odd.data(), odd.size(), spaces)) << extra;
  }
  // A null blob is refused even with a plausible size, and 15 bytes is one short of the four-word
  // header.
  EXPECT_FALSE(unclampedViewBindingSpaces(nullptr, 16, spaces));
  EXPECT_FALSE(unclampedViewBindingSpaces(blob.data(), 15, spaces));
}

TEST(ShaderPredicates, FactsComeFromTheFirstPartOfTheirKind) {
  const auto coverage = withOutputs({{.systemValue = kSystemValueCoverage}});
  const auto clip = withOutputs({{.systemValue = kSystemValueClipDistance}});
  // Both containers hold the same two feature parts and differ only in their order. The answer
  // follows the first part: a wave bit (0x4000) in a later part does not count, and a clear later
  // part does not undo an earlier one.
  const auto waves = containerOf({{kFourCCSfi0, featurePart(0x4000)}, {kFourCCSfi0, featurePart(0)}});
  const auto laterWaves = containerOf({{kFourCCSfi0, featurePart(0)}, {kFourCCSfi0, featurePart(0x4000)}});
  EXPECT_TRUE(shaderWritesCoverage(coverage));
  EXPECT_FALSE(shaderWritesCoverage(clip));
  EXPECT_TRUE(shaderWritesClipDistance(clip));
  EXPECT_TRUE(shaderUsesWaveOps(waves));
  EXPECT_FALSE(shaderUsesWaveOps(laterWaves));
  EXPECT_FALSE(shaderUsesWaveOps(containerOf({{kFourCCSfi0, std::vector<std::uint8_t>(7)}})));
  // The loop variable is a copy, so the extra byte leaves the containers above unchanged. Each of
  // them made at least one predicate true before, and the mismatched size now turns all three
  // false.
  for (auto container : {coverage, clip, waves}) {
    container.push_back(0);  // the size field no longer matches
    EXPECT_FALSE(shaderWritesCoverage(container));
    EXPECT_FALSE(shaderWritesClipDistance(container));
    EXPECT_FALSE(shaderUsesWaveOps(container));
  }
  EXPECT_FALSE(shaderWritesCoverage({}));
}

TEST(ShaderSignatures, SemanticNamesCompareWithoutLetterCase) {
  // The stored names mix letter cases, and the lookups use lower case for both. The longer name
  // that follows shows that a stored name matching just the start of the request is not a match.
  const auto container = withOutputs({{.name = "ORQ_Cull_Distance"}, {.name = "TEXCOORD"}});
  EXPECT_TRUE(signatureSemanticName(container, kFourCCOsg1, "orq_cull_distance"));
  EXPECT_TRUE(signatureSemanticName(container, kFourCCOsg1, "texcoord"));
  EXPECT_FALSE(signatureSemanticName(container, kFourCCOsg1, "ORQ_CULL_DISTANCEX"));
  EXPECT_FALSE(signatureSemanticName(container, kFourCCIsg1, "TEXCOORD"));
  auto unterminated = withOutputs({{.name = "TEXCOORD"}});
  // The name is the last thing in the container, so dropping one byte removes its terminator. The
  // container size and the part size are then both lowered to fit, otherwise the size checks would
  // refuse the container before the name is looked at. Patching the low bytes is enough as long as
  // the higher bytes of the two sizes do not change.
  unterminated.pop_back();  // the name's terminator is gone
  unterminated[24] = std::uint8_t(unterminated.size());
  unterminated[32 + 4 + 4] = std::uint8_t(unterminated[32 + 4 + 4] - 1);  // part size
  EXPECT_FALSE(signatureSemanticName(unterminated, kFourCCOsg1, "TEXCOORD"));
}

GraphicsPipelineDescription targets(const std::vector<std::uint32_t>& formats) {
  GraphicsPipelineDescription d{};
  d.renderTargetCount = std::uint32_t(formats.size());
  // The count keeps the full number of formats while the copy stops after eight. A test can
  // therefore ask for nine targets without writing past the array.
  for (std::size_t i = 0; i < formats.size() && i < 8; ++i) d.renderTargetFormats[i] = formats[i];
  return d;
}

TEST(ShaderWrappers, IntegerTargetsGetTheSignOfTheirFormat) {
  constexpr std::uint32_t kR32Uint = 42, kR32Sint = 43, kR8Unorm = 61;
  const Element i32Target0{.systemValue = kSystemValueRenderTarget, .semanticIndex = 0, .componentType = 2};
  const Element u32Target1{.systemValue = kSystemValueRenderTarget, .semanticIndex = 1, .componentType = 1};
  const auto shader = withOutputs({i32Target0, u32Target1});
  // The parameter has two bits for each target, the first target lowest: 1 changes the output to
  // unsigned and 2 to signed. A signed output on R32_UINT gives 1 and an unsigned one on R32_SINT
  // gives 2 << 2 = 8, together 0x9. S_FALSE means that no wrapper is needed, which includes a
  // missing output signature and a minimum-precision output. Target counts or semantic indices out
  // of range and a damaged signature are E_INVALIDARG.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> container;
    GraphicsPipelineDescription description;
    HRESULT result;
    std::uint32_t parameter;
  } const cases[] = {
      {"both targets change sign", shader, targets({kR32Uint, kR32Sint}), S_OK, 0x9},
      {"only the first target is integer", shader, targets({kR32Uint, kR8Unorm}), S_OK, 0x1},
      {"the signs already agree", shader, targets({kR32Sint, kR32Uint}), S_FALSE, 0},
      {"no integer format", shader, targets({kR8Unorm}), S_FALSE, 0},
      {"no targets", shader, targets({}), S_FALSE, 0},
      {"nine targets", shader, targets(std::vector<std::uint32_t>(9, kR32Uint)), E_INVALIDARG, 0},
      {"no output signature", containerOf({}), targets({kR32Uint}), S_FALSE, 0},
      {"minimum precision", withOutputs({{.systemValue = 64, .componentType = 2, .minPrecision = 1}}),
       targets({kR32Uint}), S_FALSE, 0},
      {"semantic index 8", withOutputs({{.systemValue = 64, .semanticIndex = 8, .componentType = 2}}),
       targets({kR32Uint}), E_INVALIDARG, 0},
      {"a table past its part", containerOf({{kFourCCOsg1, {1, 0, 0, 0, 4, 0, 0, 0}}}), targets({kR32Uint}),
       E_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    // The preset 0xFF shows that the parameter is set to 0 for S_FALSE and for errors alike.
    std::uint32_t parameter = 0xFF;
    EXPECT_EQ(shaderIntegerAttachmentParameter(c.container, c.description, parameter), c.result) << c.name;
    EXPECT_EQ(parameter, c.parameter) << c.name;
  }
}

TEST(ShaderWrappers, QueryParametersTryTheExtendedCaptureFirst) {
  using S = ShaderStage;
  // The six options are given by position, so reordering the fields of QueryVariantOptions would
  // change what these cases mean without a compile error. The stage counts as well as the options:
  // the same six values give 0 for geometry and an extended 0x8 for amplification, while vertex
  // and pixel get no extended bits even with every option set.
  struct Case {
    ShaderStage stage;
    QueryVariantOptions options;
    QueryParameters expected;
  } const cases[] = {
      {S::Vertex, {true, true, true, true, true, true}, {0, 0x5}},
      {S::Vertex, {false, false, false, false, false, false}, {0, 0x2}},
      {S::Geometry, {false, true, false, false, true, false}, {0x10, 0}},
      {S::Geometry, {false, true, false, true, false, true}, {0, 0}},
      {S::Mesh, {true, true, false, true, false, true}, {0x29, 0x1}},
      {S::Amplification, {false, true, false, true, false, true}, {0x8, 0}},
      {S::Pixel, {true, true, true, true, true, true}, {0, 0x5}},
  };
  for (const auto& c : cases) {
    const QueryParameters p = shaderQueryParameters(c.stage, c.options);
    EXPECT_EQ(p.extended, c.expected.extended) << std::uint32_t(c.stage);
    EXPECT_EQ(p.base, c.expected.base) << std::uint32_t(c.stage);
  }
}

class ShaderRequests : public test::CompilerFixture {};

TEST_F(ShaderRequests, RequestsThatNeedNoVariantNeverReachTheCompiler) {
  const auto& fixture = test::fixtureContainer();
  const auto program = test::partOf(fixture, kFourCCDxil);
  // One container has no feature part at all and the other has one with a different bit set. Both
  // have to count as a sure sign that there are no 64-bit integer operations.
  const auto noFeatures = containerOf({{kFourCCDxil, program}});
  const auto noInt64 = containerOf({{kFourCCSfi0, featurePart(0x4000)}, {kFourCCDxil, program}});
  // The reset comes after the fixture has been fetched, so the empty log checked at the end speaks
  // for the requests made here.
  orqDxcReset();
  std::vector<std::uint8_t> out{1};
  for (const auto& container : {noFeatures, noInt64}) {
    // Both flags start at the opposite of what is expected, so the call has to write them even
    // though it builds nothing.
    bool lockAdded = true, definitive = false;
    EXPECT_FALSE(shaderAtomic64Variant(container.data(), std::uint32_t(container.size()),
                                       ShaderStage::Compute, out, lockAdded, &definitive));
    EXPECT_FALSE(lockAdded);
    EXPECT_TRUE(definitive) << "no 64-bit integer operations: definitively nothing to do";
  }
  auto library = containerOf({{kFourCCDxil, program}});
  // The projection works in place. The copy shows that a declined library keeps its exact bytes
  // and not just its size.
  const auto before = library;
  EXPECT_FALSE(projectRaytracingAtomic64Library(library));
  EXPECT_EQ(library, before);

  const auto hull = containerOf({{kFourCCPsv0, psvPart({3, 0, 0, 2}, 16, 20)}, {kFourCCDxil, program}});
  // The hull already takes 3 control points, so asking for 3 changes nothing, and 0 and 33 lie
  // outside the range of 1 to 32.
  for (std::uint32_t count : {3u, 0u, 33u})
    EXPECT_FALSE(shaderHullInputCountVariant(hull, count, out)) << count;
  // Here the request for 4 is valid and the hull's own count of 33 is not. The count query reads
  // such a hull as 0.
  const auto tooMany = containerOf({{kFourCCPsv0, psvPart({33, 0, 0, 2}, 16, 20)}, {kFourCCDxil, program}});
  EXPECT_FALSE(shaderHullInputCountVariant(tooMany, 4, out));
  EXPECT_EQ(test::compilerLog(), "");
}

TEST_F(ShaderRequests, AViewInstanceOfAShaderWithoutViewIdIsNotNeeded) {
  const auto& fixture = test::fixtureContainer();
  std::vector<std::uint8_t> out;
  const auto size = std::uint32_t(fixture.size());
  // The first call has no view location and the shader does not read the view, so nothing has to
  // change and the result is S_FALSE, not an error. The second call differs only in the location
  // it passes, and that alone makes a variant necessary.
  EXPECT_EQ(shaderViewInstanceVariant(fixture.data(), size, ShaderStage::Vertex, 1, out, nullptr, 0, 0, {},
                                      nullptr, 0, {}, nullptr, nullptr),
            S_FALSE);
  const ViewInstanceLocationWire location{0, 1};
  EXPECT_EQ(shaderViewInstanceVariant(fixture.data(), size, ShaderStage::Vertex, 1, out, &location, 0, 0, {},
                                      nullptr, 0, {}, nullptr, nullptr),
            S_OK)
      << "routing views is needed whatever the shader calls";
  EXPECT_FALSE(out.empty());
}

TEST_F(ShaderRequests, AMarkerThatIsNotBuiltLeavesTheWireAlone) {
  // Without the marker pass's effect on this shader, the request fails.
  ShaderOutputWire marker{7, 7, 7, 7};
  std::vector<std::uint8_t> out;
  // The fields that describe the marker must keep their values when the request fails. The stream
  // belongs to the caller, so it is checked for both outcomes.
  if (!shaderStreamOutputMarkerVariant(test::fixtureContainer(), out, marker)) {
    EXPECT_EQ(marker.systemValue, 7u);
    EXPECT_EQ(marker.registerIndex, 7u);
    EXPECT_EQ(marker.componentMask, 7u);
  }
  EXPECT_EQ(marker.stream, 7u);
}

class LibraryServices : public test::CompilerFixture {};

TEST_F(LibraryServices, LinkingUsesTheHighestMinorVersionAndNamesEachLibrary) {
  const auto first = test::assembleText(test::libraryFixture(3, "first"));
  const auto second = test::assembleText(test::libraryFixture(5, "second"));
  std::vector<std::uint8_t> out;
  // The entry names are passed as one string separated by semicolons, and the libraries as
  // pointers that must stay valid for the call.
  ASSERT_TRUE(shaderLibraryLinkVariant({&first, &second}, L"first;second", out));
  const auto program = test::partOf(out, kFourCCDxil);
  ASSERT_GE(program.size(), 4u);
  // The first word of the program holds the shader kind in its upper half, where 6 is a library,
  // and the version in its low byte, major 6 and minor 5. The inputs are 6.3 and 6.5, so the
  // higher minor version wins.
  EXPECT_EQ(readU32(program.data(), 0), 6u << 16 | 0x65) << "lib_6_5";
  const std::string log = test::compilerLog();
  std::size_t registered = 0;
  for (std::size_t at = log.find("Linker.RegisterLibrary"); at != std::string::npos;
       at = log.find("Linker.RegisterLibrary", at + 1))
    ++registered;
  EXPECT_EQ(registered, 2u);
}

// Each of the linker's calls failing in turn, definitively or for want of
// memory: the link fails, with nothing out and every compiler object released.
TEST_F(LibraryServices, EveryFailingLinkerCallFailsTheLinkAndReleasesItsObjects) {
  const auto first = test::assembleText(test::libraryFixture(3, "first"));
  const auto second = test::assembleText(test::libraryFixture(5, "second"));
  orq::test::SweepScenario scenario;
  scenario.begin = [] { return orq::test::SweepWorld{}; };
  // Runs once for each injected failure. The output starts with one byte in it, so finding it
  // empty after a failed link proves that the link cleared it.
  scenario.act = [&] {
    std::vector<std::uint8_t> out{1};
    const bool linked = shaderLibraryLinkVariant({&first, &second}, L"first;second", out);
    EXPECT_EQ(out.empty(), !linked);
    return linked ? S_OK : E_FAIL;
  };
  scenario.end = [](bool) {};
  // Leaves general allocation failures out of the sweep, so that the compiler calls are what
  // fails.
  scenario.failAllocations = false;
  const auto counts = orq::test::runFaultSweep(scenario);
  // Guards against a sweep that passes because it hardly reached the compiler: a link of two
  // libraries has to make more than four calls.
  EXPECT_GT(counts.compilerCalls, 4u);
}

TEST_F(LibraryServices, WhatTheLinkerCannotTakeIsRefusedBeforeTheCompiler) {
  const auto library = test::assembleText(test::libraryFixture(3, "first"));
  const auto& compute = test::fixtureContainer();  // a vertex shader, no library
  auto twoPrograms = library;
  {
    const auto program = test::partOf(library, kFourCCDxil);
    twoPrograms = containerOf({{kFourCCDxil, program}, {kFourCCDxil, program}});
  }
  // Assembling the library uses the compiler, so the log is cleared once the inputs are ready.
  // From here on any entry would come from a request that should have been refused earlier.
  orqDxcReset();
  std::vector<std::uint8_t> out{1};
  EXPECT_FALSE(shaderLibraryLinkVariant({&compute}, L"main", out));
  EXPECT_FALSE(shaderLibraryLinkVariant({&twoPrograms}, L"first", out));
  EXPECT_FALSE(shaderLibraryLinkVariant({&library, nullptr}, L"first", out));
  EXPECT_FALSE(shaderLibraryLinkVariant({}, L"first", out));
  EXPECT_FALSE(shaderLibraryLinkVariant({&library}, L"", out));
  EXPECT_FALSE(shaderLibraryLinkVariant({&library}, nullptr, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(test::compilerLog(), "");
}

TEST_F(LibraryServices, ProgramsGiveTheirStageOutputsAndEntryName) {
  const auto& vertex = test::fixtureContainer();
  // Starts as a different stage, so reading Vertex afterwards shows that the call set it.
  ShaderStage stage = ShaderStage::Compute;
  std::vector<std::uint8_t> dxil;
  std::vector<ShaderOutputWire> outputs;
  std::string entry;
  // No length is passed, so the extent of the data has to come from the container's own header.
  // The code handed back is the whole container, not just its program part.
  ASSERT_EQ(
      shaderProgramDxil(reinterpret_cast<const std::uint32_t*>(vertex.data()), stage, dxil, outputs, &entry),
      S_OK);
  EXPECT_EQ(stage, ShaderStage::Vertex);
  EXPECT_EQ(dxil, vertex);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].systemValue, 1u);  // SV_Position
  EXPECT_EQ(outputs[0].componentMask, 0xFu);
  EXPECT_EQ(entry, "main");

  const auto library = test::assembleText(test::libraryFixture(3, "first"));
  EXPECT_EQ(shaderProgramDxil(reinterpret_cast<const std::uint32_t*>(library.data()), stage, dxil, outputs,
                              nullptr),
            E_NOTIMPL);

  const auto program = test::partOf(vertex, kFourCCDxil);
  const auto bare = containerOf({{kFourCCDxil, program}});
  // Three stale entries show that a program without an output signature succeeds with an empty
  // list. A signature that is present but damaged, claiming one element in 8 bytes, is an error
  // instead.
  outputs.assign(3, {});
  EXPECT_EQ(
      shaderProgramDxil(reinterpret_cast<const std::uint32_t*>(bare.data()), stage, dxil, outputs, nullptr),
      S_OK);
  EXPECT_TRUE(outputs.empty());
  const auto broken = containerOf({{kFourCCOsg1, {1, 0, 0, 0, 4, 0, 0, 0}}, {kFourCCDxil, program}});
  EXPECT_EQ(
      shaderProgramDxil(reinterpret_cast<const std::uint32_t*>(broken.data()), stage, dxil, outputs, nullptr),
      E_INVALIDARG);
}

TEST_F(LibraryServices, ALibraryIsTakenInWhetherOrNotItsInspectionRan) {
  const auto library = test::assembleText(test::libraryFixture(8, "first"));
  std::vector<std::uint8_t> out;
  // The two trailing arguments are null, and the library still has to be returned.
  EXPECT_EQ(shaderLibraryDxil(reinterpret_cast<const std::uint32_t*>(library.data()), out, nullptr, nullptr),
            S_OK);
  EXPECT_FALSE(out.empty());
}

TEST_F(LibraryServices, AWorkGraphLibraryWithSharedRecordsIsLegalizedAndOneWithoutIsKept) {
  const auto library = test::assembleText(oracle::dxilFixture("shared-records"));
  ASSERT_FALSE(library.empty());
  // The projection rewrites its argument, so it works on a copy that can be compared with the
  // original.
  auto projected = library;
  ASSERT_EQ(projectWorkGraphLibrary(projected), S_OK);
  EXPECT_NE(projected, library);
  std::wstring text;
  ASSERT_EQ(shaderDisassemblyText(projected, text), S_OK);
  // The record metadata shows that the rewrite took place. The two searches after it check that
  // neither the original sharing operation nor a call to a 64-bit helper is left in the text.
  EXPECT_NE(text.find(L"!\"ORQ_WorkGraphRecord\""), std::wstring::npos);
  EXPECT_EQ(text.find(L"@dx.op.finishedCrossGroupSharing"), std::wstring::npos);
  EXPECT_EQ(text.find(L"call i64 @orq."), std::wstring::npos) << "the 64-bit helpers are inlined";

  const auto plain = test::assembleText(test::libraryFixture(8, "first"));
  auto kept = plain;
  // S_OK is returned here as well, so the result alone does not tell whether a library was
  // changed. The byte comparison does.
  EXPECT_EQ(projectWorkGraphLibrary(kept), S_OK);
  EXPECT_EQ(kept, plain);
}

}  // namespace
}  // namespace orq::ddi
