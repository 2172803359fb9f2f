// The persistent shader cache through the runtime's find and store
// callbacks, backed by the runtime harness's in-memory store.
#include "driver/shader/shader-runtime-cache.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-ingress.h"
#include "sim/runtime/shader-cache-store.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace orq::ddi {
namespace {

/// A find callback over the harness store whose answer to the second find
/// (the one with a buffer) reports a size off by `findSizeDrift`.
std::int64_t findSizeDrift = 0;
HRESULT driftingFind(void* device, void* pipeline, const void* hash, const void* key, UINT keySize,
                     void* value, UINT64* size) {
  HRESULT hr = sim::ShaderCacheStore::callbacks().find(device, pipeline, hash, key, keySize, value, size);
  // The first find passes no buffer and only asks for the size, so it is left truthful. Drifting
  // only the second answer imitates a record replaced between the two calls. Adding -1 to the
  // unsigned size wraps round to one less, as intended.
  if (hr == S_OK && value) *size += findSizeDrift;
  return hr;
}

// Only the address matters: it is an opaque handle that the callbacks receive and that a test can
// recognise in the store's call list.
int pipelineHandle = 0;

// SetUp attaches the store to this address and FakeDevice passes the same one to the cache, so the
// callbacks can find the store from the handle.
int runtimeDeviceHandle = 0;

/// The device fields a scope reads, and the record a device makes of them.
struct FakeDevice {
  // Members are initialised in the order they are declared, so cache has to stay last: it is built
  // from the ones above it. Tests change those fields afterwards and expect the next scope to
  // notice.
  std::mutex featureMutex;
  ShaderCacheFindFn shaderCacheFind = sim::ShaderCacheStore::callbacks().find;
  ShaderCacheStoreFn shaderCacheStore = sim::ShaderCacheStore::callbacks().store;
  std::uint8_t shaderCacheEnabled = 1;
  RuntimeShaderCacheDevice cache{&runtimeDeviceHandle, featureMutex, shaderCacheFind, shaderCacheStore,
                                 shaderCacheEnabled};
};

class RuntimeShaderCache : public test::CompilerFixture {
 protected:
  sim::ShaderCacheStore store;
  FakeDevice device;
  ShaderDigest digest{};
  std::vector<std::uint8_t> container;

  void SetUp() override {
    CompilerFixture::SetUp();
    // The store must be attached before anything is loaded or stored. The digest made next is the
    // key of every record in these tests, so they all work on a single entry.
    store.attach(&runtimeDeviceHandle);
    ASSERT_TRUE(runtimeShaderKey("a variant key", digest));
    ASSERT_EQ(wrapDxilProgram(test::bareProgram({}), {}, container), S_OK);
  }

  void TearDown() override {
    // Detached while the store member is still alive, so the runtime handle does not keep pointing
    // at a destroyed store in the next test.
    store.detach();
    CompilerFixture::TearDown();
  }

  // The length is given because a digest is raw bytes and may contain a zero, at which a plain C
  // string would end.
  std::string storeKey() const { return std::string(reinterpret_cast<const char*>(digest.data()), 32); }
  // Fetches the one record under the fixture's key. It uses EXPECT because an ASSERT returns
  // without a value and so cannot stand in a function that returns one.
  std::vector<std::uint8_t> record() const {
    EXPECT_EQ(store.entries(), 1u);
    return store.value(storeKey());
  }
  // Puts bytes into the harness store directly, which lets a test plant records that the cache
  // itself would not write.
  void setRecord(std::vector<std::uint8_t> value) { store.put(storeKey(), std::move(value)); }
  std::size_t calls(bool ofStore) const {
    auto all = store.calls();
    return std::size_t(
        std::count_if(all.begin(), all.end(), [&](const auto& c) { return c.store == ofStore; }));
  }

  struct Loaded {
    bool found = false;
    std::vector<std::uint8_t> out;
    std::uint32_t resultFlags = 0;
    bool readsTexels = false;
    bool hasResult = false;
  };
  // The scope lasts for this one call, so changes a test makes to the device fields between loads
  // take effect at the next load. The view is passed only by callers that expect view results.
  Loaded load(ModuleVariant kind = ModuleVariant::ShaderIngress, ShaderViewResult* view = nullptr) {
    RuntimeShaderCacheScope scope(&device.cache, &pipelineHandle);
    Loaded l;
    l.found = loadRuntimeShader(runtimeShaderCache(), digest, kind, l.out, l.resultFlags, l.readsTexels,
                                l.hasResult, view);
    return l;
  }
  /// Stores without the validator: the fixture container has no module.
  void storeResult(const std::vector<std::uint8_t>& result, bool hasResult,
                   ModuleVariant kind = ModuleVariant::ShaderIngress,
                   const ShaderViewResult* view = nullptr) {
    // The flags 0x1234 and readsTexels = true are fixed here, and the round-trip test looks for
    // them in what it loads.
    RuntimeShaderCacheScope scope(&device.cache, &pipelineHandle);
    storeRuntimeShader(runtimeShaderCache(), digest, kind, result, 0x1234, true, hasResult, true, view);
  }
};

TEST_F(RuntimeShaderCache, DigestIsSha256OfTheConcatenatedPieces) {
  const std::string a = "first piece", b = "second";
  const std::span<const std::uint8_t> pieces[] = {
      {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
      {},
      {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}};
  // This local digest hides the fixture's member of the same name, so the member has to be written
  // as this->digest at the end of the test. The empty middle piece must add nothing: the expected
  // value hashes just the two texts joined.
  ShaderDigest digest;
  ASSERT_TRUE(runtimeShaderDigest(pieces, digest));
  const std::string joined = a + b;
  unsigned char expected[32];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), expected, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(0, std::memcmp(digest.data(), expected, 32));

  // The build identity is 384 hex digits placed in front of the key text before hashing. Builds
  // with different identities therefore get different keys for the same shader and do not find
  // each other's records.
  const std::string identity(kBuildIdentity, 384);
  EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string keyed = identity + "a variant key";
  ASSERT_EQ(EVP_Digest(keyed.data(), keyed.size(), expected, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(0, std::memcmp(this->digest.data(), expected, 32));
}

TEST_F(RuntimeShaderCache, RoundTripThroughTheStore) {
  storeResult(container, true);
  ASSERT_EQ(calls(true), 1u);
  const auto stored = record();
  // A version 4 record is a 48-byte header followed by the container unchanged.
  EXPECT_EQ(stored.size(), 48 + container.size());
  EXPECT_EQ(readU32(stored.data(), 0), 4u);
  const auto first = store.calls().front();
  EXPECT_EQ(first.key, storeKey());
  EXPECT_EQ(0, std::memcmp(first.hash, digest.data(), 16)) << "the hash is the key's first 16 bytes";
  EXPECT_EQ(first.runtimePipeline, &pipelineHandle);
  auto l = load();
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.out, container);
  EXPECT_EQ(l.resultFlags, 0x1234u);
  EXPECT_TRUE(l.readsTexels);
  EXPECT_TRUE(l.hasResult);
}

TEST_F(RuntimeShaderCache, FlippingAnyByteOfARecordMakesItRefused) {
  storeResult(container, true);
  const auto original = record();
  // Every byte is tried, header and container alike, with its lowest and its highest bit flipped.
  // A header field left out of the record's integrity check would show up here by its position.
  for (std::size_t i = 0; i < original.size(); ++i) {
    for (std::uint8_t flip : {std::uint8_t(0x01), std::uint8_t(0x80)}) {
      auto changed = original;
      changed[i] ^= flip;
      setRecord(changed);
      auto l = load();
      EXPECT_FALSE(l.found) << "byte " << i << " flipped by " << int(flip);
    }
  }
  // The unchanged bytes must load again. This shows that the refusals came from the flips and not
  // from putting a record in by hand.
  setRecord(original);
  EXPECT_TRUE(load().found);
}

TEST_F(RuntimeShaderCache, RecordsThatLieAboutTheirSizesAreRefused) {
  storeResult(container, true);
  const auto original = record();
  // All cases overwrite the word at byte 12, the container's length. The middle value is chosen
  // for overflow: 0xFFFFFFF0 plus the 48-byte header wraps to 0x20 in 32 bits, which would look
  // smaller than the record.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } const cases[] = {
      {"length past the record", 12, std::uint32_t(original.size())},
      {"length far past the record", 12, 0xFFFFFFF0u},
      {"length short of the record", 12, std::uint32_t(container.size() - 4)},
  };
  for (const auto& c : cases) {
    auto changed = original;
    std::memcpy(changed.data() + c.at, &c.value, 4);
    setRecord(changed);
    EXPECT_FALSE(load().found) << c.what;
  }
  setRecord({original.begin(), original.end() - 1});
  EXPECT_FALSE(load().found) << "truncated";
  // The shortest header, that of the old versions, is four words or 16 bytes, so 15 bytes cannot
  // hold even that.
  setRecord({original.begin(), original.begin() + 15});
  EXPECT_FALSE(load().found) << "below the smallest record";

  setRecord(original);
  device.shaderCacheFind = driftingFind;
  findSizeDrift = 1;
  EXPECT_FALSE(load().found) << "size grew between the two finds";
  findSizeDrift = -1;
  EXPECT_FALSE(load().found) << "size shrank between the two finds";
  // Setting the drift back to zero shows that the replaced callback is harmless by itself, and it
  // leaves the global clean for later tests.
  findSizeDrift = 0;
  EXPECT_TRUE(load().found);

  setRecord(std::vector<std::uint8_t>(kMaxRuntimeShaderRecord + 1, 0));
  // Loading normally takes two finds, one for the size and one for the bytes. For a record one
  // byte over the limit the count may rise by one only, so the size alone must decide.
  const std::size_t findsBefore = calls(false);
  EXPECT_FALSE(load().found) << "oversized";
  EXPECT_EQ(calls(false), findsBefore + 1) << "an oversized record is not fetched";
}

TEST_F(RuntimeShaderCache, OldVersionsAreValidatedAndRewrittenAsVersionFour) {
  const std::string_view module = R"(
define void @main() {
  ret void
}
!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 0}
!1 = !{!"cs", i32 6, i32 0}
!2 = !{void ()* @main, !"main", null, null, null}
)";
  // A container the validator accepts, from the stand-in assembler.
  const auto valid = test::assembleText(module);
  ASSERT_FALSE(valid.empty());

  std::vector<std::uint8_t> v2;
  // A version 2 header is four words: version, result flags, a word of yes/no bits and the
  // container's length. The container starts at byte 16.
  for (std::uint32_t word : {2u, 0x77u, 1u, std::uint32_t(valid.size())}) appendU32(v2, word);
  v2.insert(v2.end(), valid.begin(), valid.end());
  setRecord(v2);

  auto l = load();
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.out, valid);
  EXPECT_EQ(l.resultFlags, 0x77u);
  EXPECT_TRUE(l.readsTexels);
  EXPECT_TRUE(l.hasResult);
  // The validator's entry in the log shows that a record of an old version is validated while it
  // is being loaded.
  EXPECT_NE(test::compilerLog().find("Validator.Validate"), std::string::npos);
  const auto rewritten = record();
  EXPECT_EQ(readU32(rewritten.data(), 0), 4u);
  EXPECT_EQ(readU32(rewritten.data(), 4), 0x77u);
  // Version 2 held 1 in this word, and version 4 holds 3 for the same outcome, in which both
  // readsTexels and hasResult are true.
  EXPECT_EQ(readU32(rewritten.data(), 8), 3u);
  EXPECT_TRUE(load().found);

  // The same record whose module fails validation is refused.
  const std::uint8_t* dxil = nullptr;
  std::size_t dxilSize = 0;
  ASSERT_TRUE(containerPart(valid, kFourCCDxil, dxil, dxilSize));
  auto broken = v2;
  // The 16 skips the record's header, the pointer difference is where the part's data starts
  // within the container, and the 8 skips the program's version and size words. No length changes,
  // so it is left to validation to refuse the record.
  broken[16 + std::size_t(dxil - valid.data()) + 8] ^= 0xFF;  // the program's magic
  setRecord(broken);
  EXPECT_FALSE(load().found);
}

TEST_F(RuntimeShaderCache, ViewResultsTravelOnlyInVersionFive) {
  ShaderViewResult view;
  view.usesViewId = false;
  view.linkageResult = 2;
  // The rows are deliberately out of order, so a cache that sorted or renumbered them would fail
  // the comparison below.
  view.rowOrder = {3, 1, 2};
  storeResult(container, true, ModuleVariant::ViewInstance, &view);
  EXPECT_EQ(readU32(record().data(), 0), 5u);
  EXPECT_FALSE(load(ModuleVariant::ViewInstance).found) << "a caller without a view refuses version 5";
  ShaderViewResult loaded;
  ASSERT_TRUE(load(ModuleVariant::ViewInstance, &loaded).found);
  EXPECT_FALSE(loaded.usesViewId);
  EXPECT_EQ(loaded.linkageResult, 2u);
  EXPECT_EQ(loaded.rowOrder, view.rowOrder);

  // Both stores use the same key. Clearing first makes sure the load below meets the version 4
  // record and not the version 5 one.
  store.clear();
  storeResult(container, true, ModuleVariant::ViewInstance);
  EXPECT_FALSE(load(ModuleVariant::ViewInstance, &loaded).found) << "a caller with a view refuses version 4";
}

TEST_F(RuntimeShaderCache, EmptyResultsAndNotProducibleOutcomes) {
  storeResult({}, true, ModuleVariant::StreamOutputInstance);
  auto l = load(ModuleVariant::StreamOutputInstance);
  ASSERT_TRUE(l.found);
  EXPECT_TRUE(l.hasResult);
  EXPECT_TRUE(l.out.empty());
  // The key is the same and the record is there, but it is loaded as another kind. An empty output
  // counts as a success for stream-output instances alone, so it must not pass for an ingress
  // result.
  EXPECT_FALSE(load(ModuleVariant::ShaderIngress).found) << "an empty success belongs to kind 16 only";

  // The checks below expect zero entries, so the record from above has to go first.
  store.clear();
  storeResult({}, true, ModuleVariant::ShaderIngress);
  EXPECT_EQ(store.entries(), 0u) << "an empty success of another kind is not stored";
  storeResult(container, false);
  EXPECT_EQ(store.entries(), 0u) << "a container without a result is not stored";
  storeResult({1, 2, 3}, true);
  EXPECT_EQ(store.entries(), 0u) << "a malformed container is not stored";

  // Neither a container nor a result is a valid outcome: the shader cannot be produced. It is
  // stored, so a later load is found with hasResult false and the attempt need not be repeated.
  storeResult({}, false);
  l = load();
  ASSERT_TRUE(l.found);
  EXPECT_FALSE(l.hasResult);
}

TEST_F(RuntimeShaderCache, ScopesArmOnlyWithEverythingInPlaceAndNest) {
  EXPECT_EQ(runtimeShaderCache(), nullptr);
  {
    RuntimeShaderCacheScope outer(&device.cache, &pipelineHandle);
    EXPECT_EQ(runtimeShaderCache(), &outer);
    {
      // An inner scope that cannot arm hides the outer one and does not fall back to it. The outer
      // scope is current again as soon as the inner one is destroyed.
      RuntimeShaderCacheScope inner(&device.cache, nullptr);
      EXPECT_EQ(runtimeShaderCache(), nullptr) << "a null pipeline switches caching off";
    }
    EXPECT_EQ(runtimeShaderCache(), &outer);
    device.shaderCacheEnabled = 0;
    {
      RuntimeShaderCacheScope inner(&device.cache, &pipelineHandle);
      EXPECT_EQ(runtimeShaderCache(), nullptr) << "not enabled by the runtime";
    }
    // Enabled again before the callback is taken away, so that the next scope has just one reason
    // not to arm.
    device.shaderCacheEnabled = 1;
    device.shaderCacheStore = nullptr;
    {
      RuntimeShaderCacheScope inner(&device.cache, &pipelineHandle);
      EXPECT_EQ(runtimeShaderCache(), nullptr) << "a callback is missing";
    }
    device.shaderCacheStore = sim::ShaderCacheStore::callbacks().store;
    {
      RuntimeShaderCacheScope inner(nullptr, &pipelineHandle);
      EXPECT_EQ(runtimeShaderCache(), nullptr);
    }
  }
  EXPECT_EQ(runtimeShaderCache(), nullptr);
}

TEST_F(RuntimeShaderCache, IngressOfAnotherProcessIsServedFromTheStore) {
  auto program = test::bareProgram(std::vector<std::uint8_t>(16, 0x42));
  std::vector<std::uint8_t> first, second;
  {
    RuntimeShaderCacheScope scope(&device.cache, &pipelineHandle);
    // Each block has its own in-memory cache, which stands for a separate process. Only the
    // runtime's store is common to both.
    ShaderVariantCache cache(1 << 20);
    // A definitive compiler rejection: the program alone, kept.
    orqDxcSetFault("Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, std::int32_t(0x80AA0009), 0);
    ASSERT_EQ(cachedShaderIngress(cache, reinterpret_cast<const std::uint32_t*>(program.data()),
                                  std::uint32_t(program.size()), ShaderStage::Pixel, nullptr, false, first),
              S_OK);
  }
  EXPECT_EQ(calls(true), 1u);
  // Clears the fault as well as the log. A second ingress that did reach the compiler would then
  // leave an entry in the log, which the last check would catch.
  orqDxcReset();
  {
    RuntimeShaderCacheScope scope(&device.cache, &pipelineHandle);
    // This cache starts empty, so the result below can come without the compiler only from the
    // record stored by the first block.
    ShaderVariantCache freshProcess(1 << 20);
    ASSERT_EQ(cachedShaderIngress(freshProcess, reinterpret_cast<const std::uint32_t*>(program.data()),
                                  std::uint32_t(program.size()), ShaderStage::Pixel, nullptr, false, second),
              S_OK);
  }
  EXPECT_EQ(second, first);
  EXPECT_EQ(test::compilerLog(), "") << "served without the compiler";
}

}  // namespace
}  // namespace orq::ddi
