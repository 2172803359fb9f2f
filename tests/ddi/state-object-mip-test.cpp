// Libraries of ray-tracing pipelines rewritten for descriptor mip metadata
// on the way to the host: against the global root signature, or against the
// local one with its record flagged, and left as shader ingress made them
// wherever the root signatures do not allow a rewrite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-library-services.h"
#include "oracle/llvm-oracle.h"
#include "tests/ddi/state-object-fixture.h"

namespace orq::ddi::test {
namespace {

// View and sampler metadata of 40 bytes, sampler state emulated; local
// rewrites allowed.
constexpr std::uint64_t kMipA =
    kStateA | (1ull << 16) | (1ull << 17) | (1ull << 18) | (1ull << 21) | (1ull << 48);
constexpr std::uint64_t kMipB = kStateB | 0x400;
constexpr UINT kRangeSrv = 0, kRangeSampler = 3;
constexpr UINT kLocalRootSignature = 0x80;

// A library as shader ingress hands it on, unrewritten.
std::vector<std::uint8_t> ingressOf(const Bytes& container) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(
      shaderLibraryDxil(reinterpret_cast<const std::uint32_t*>(container.data()), bytes, nullptr, nullptr),
      S_OK);
  return bytes;
}

class StateObjectMipTest : public StateObjectTest {
 protected:
  // A root signature of one table of two views (the library's texture is
  // t1) and one of three samplers (the library's are s0-s2), destroyed at the end of the test.
  RootSignature* tables(UINT flags, UINT firstView = 0, UINT firstSampler = 0) {
    views = {kRangeSrv, 2, firstView, 0, 0, 0};
    samplers = {kRangeSampler, 3, firstSampler, 0, 0, 0};
    RootParameter parameters[2] = {};
    parameters[0].type = kRootParameterTable;
    parameters[0].table = {1, &views};
    parameters[1].type = kRootParameterTable;
    parameters[1].table = {1, &samplers};
    return rootSignature({2, parameters, 0, nullptr, flags});
  }

  // A device with these capability words and the corpus library, as
  // shader ingress hands it on unrewritten; false where the corpus is
  // missing (the test is reported so) or ingress refuses the library.
  bool openWithLibrary(std::uint64_t a, std::uint64_t b) {
    open(a, b);
    shading = corpusContainer(RaytracingPipelineDescription::kShadingFile);
    if (shading.empty()) {
      reportMissingCorpus(Corpus::Containers);
      return false;
    }
    ingress = ingressOf(shading);
    EXPECT_FALSE(ingress.empty());
    library = {shading.data(), 0, nullptr};
    return !ingress.empty();
  }

  RootDescriptorRange views{}, samplers{};
  Bytes shading;
  std::vector<std::uint8_t> ingress;
  DxilLibraryDesc library{};
};

std::string hostText(const HostStateRecord& record) {
  std::wstring wide;
  EXPECT_EQ(shaderDisassemblyText(record.library, wide), S_OK);
  return std::string(wide.begin(), wide.end());
}

TEST_F(StateObjectMipTest, LibrariesAreRewrittenWhereTheRootSignaturesAllowIt) {
  if (!openWithLibrary(kMipA, kMipB)) return;

  RootSignature* global = tables(0);
  RootSignature* local = tables(kLocalRootSignature);
  RootSignature* otherLocal = tables(kLocalRootSignature, 4, 4);
  // A global root signature whose views the local layout's registers cover.
  RootSignature* overlapping = tables(0, 1);
  ASSERT_TRUE(global && local && otherLocal && overlapping);
  ASSERT_TRUE(global->hostFeatures & 0x4);
  const RootSignatureSubobjectDesc globalRecord = {global}, localRecord = {local},
                                   otherLocalRecord = {otherLocal}, overlappingRecord = {overlapping};
  const StateSubobjectDesc globalSub = subobject(Sub::kGlobalRootSignature, &globalRecord);
  const StateSubobjectDesc localSub = subobject(Sub::kLocalRootSignature, &localRecord);
  const StateSubobjectDesc otherLocalSub = subobject(Sub::kLocalRootSignature, &otherLocalRecord);
  const StateSubobjectDesc overlappingSub = subobject(Sub::kGlobalRootSignature, &overlappingRecord);
  // The local root signature reached only through an export summary.
  const StateSubobjectDesc* const associated[] = {&localSub};
  const ExportSummaryEntry entry = {L"RayGen", L"RayGen", 1, associated, 1};
  const ExportSummaryDesc summary = {1, &entry, 0};

  enum class Outcome {
    unchanged,
    global,
    local
  };
  struct Case {
    const char* name;
    std::vector<StateSubobjectDesc> roots;
    Outcome outcome;
  };
  const Case cases[] = {
      {"no root signature", {}, Outcome::unchanged},
      {"a global root signature", {globalSub}, Outcome::global},
      {"a local root signature", {localSub}, Outcome::local},
      {"a local one beside a global one whose views it covers",
       {overlappingSub, localSub},
       Outcome::unchanged},
      {"a local one and a global one it does not overlap", {globalSub, otherLocalSub}, Outcome::local},
      {"two local layouts", {localSub, otherLocalSub}, Outcome::unchanged},
      {"two global root signatures", {globalSub, overlappingSub}, Outcome::unchanged},
      {"a local one named by an export summary", {subobject(Sub::kExportSummary, &summary)}, Outcome::local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StateSubobjectDesc> subobjects = c.roots;
    subobjects.insert(subobjects.begin(), subobject(Sub::kDxilLibrary, &library));
    StateObject* pipeline = create(kStateObjectRaytracingPipeline, subobjects);
    ASSERT_NE(pipeline, nullptr);
    const auto decoded = host->stateObject(pipeline->hostHandle);
    ASSERT_TRUE(decoded);
    const HostStateRecord& record = decoded->records.at(0);
    EXPECT_EQ(bool(record.librarySizeWord & kLibraryLocalMipMetadata), c.outcome == Outcome::local);
    if (c.outcome == Outcome::unchanged) {
      EXPECT_EQ(record.library, ingress);
    } else {
      EXPECT_NE(record.library, ingress);
      const std::string text = hostText(record);
      EXPECT_NE(text.find("ORQ_MipMetadata"), std::string::npos) << "no metadata resource in the library";
      EXPECT_EQ(oracle::verifyModuleText(text), "");
    }
    destroyNow(pipeline);
  }
}

// Local rewrites need the host's consent: without it, a local root
// signature leaves the library alone.
TEST_F(StateObjectMipTest, LocalRewritesWaitForTheHost) {
  if (!openWithLibrary(kMipA, kStateB)) return;
  RootSignature* hostLocal = tables(kLocalRootSignature);
  const RootSignatureSubobjectDesc hostLocalRecord = {hostLocal};
  StateObject* pipeline =
      create(kStateObjectRaytracingPipeline,
             {subobject(Sub::kDxilLibrary, &library), subobject(Sub::kLocalRootSignature, &hostLocalRecord)});
  ASSERT_NE(pipeline, nullptr);
  const auto decoded = host->stateObject(pipeline->hostHandle);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->records.at(0).library, ingress);
  EXPECT_EQ(decoded->records.at(0).librarySizeWord & kLibraryLocalMipMetadata, 0u);
}

// An export summary that associates itself, or two that name each other,
// is refused, not followed for ever.
TEST_F(StateObjectMipTest, SummariesThatNameThemselvesAreRefused) {
  if (!openWithLibrary(kMipA, kMipB)) return;
  StateSubobjectDesc first{}, second{};
  const StateSubobjectDesc* const toFirst[] = {&first};
  const StateSubobjectDesc* const toSecond[] = {&second};
  const ExportSummaryEntry firstEntry = {L"RayGen", L"RayGen", 1, toSecond, 0};
  const ExportSummaryEntry secondEntry = {L"RayGen", L"RayGen", 1, toFirst, 0};
  const ExportSummaryDesc firstSummary = {1, &firstEntry, 0}, secondSummary = {1, &secondEntry, 0};
  first = subobject(Sub::kExportSummary, &firstSummary);
  second = subobject(Sub::kExportSummary, &secondSummary);
  const ExportSummaryEntry selfEntry = {L"RayGen", L"RayGen", 1, toFirst, 0};
  const ExportSummaryDesc self = {1, &selfEntry, 0};
  const StateSubobjectDesc library = subobject(Sub::kDxilLibrary, &this->library);
  // The first summary associates the second and the second the first.
  EXPECT_EQ(createRaw(kStateObjectRaytracingPipeline, {library, first, second}), E_INVALIDARG);
  first = subobject(Sub::kExportSummary, &self);
  EXPECT_EQ(createRaw(kStateObjectRaytracingPipeline, {library, first}), E_INVALIDARG);
}

}  // namespace
}  // namespace orq::ddi::test
