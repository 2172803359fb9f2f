// The process-wide variant cache: one builder per key whose outcome every
// waiter takes, transient outcomes never kept, the budget and
// least-recently-used eviction.
#include "driver/shader/shader-variant-cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace orq::ddi {
namespace {

/// Looks `key` up with a builder that produces `result` and counts its runs.
struct Lookup {
  ShaderVariantCache& cache;
  // Atomic because builders can run on several threads at once when a test shares one Lookup
  // between them.
  std::atomic<int> builds{0};

  // The builder writes straight into the caller's `out`, so a call that doesn't build can only get
  // its bytes from the cache. `delay` is spent inside the builder, which keeps the key in flight
  // for that long.
  bool operator()(const std::string& key, const std::vector<std::uint8_t>& result, bool buildDefinitive,
                  std::vector<std::uint8_t>& out, bool& definitive, std::chrono::milliseconds delay = {}) {
    std::uint32_t flags = 0;
    bool texels = false, validated = false;
    auto build = [&](bool* isDefinitive) {
      builds.fetch_add(1);
      std::this_thread::sleep_for(delay);
      out = result;
      if (isDefinitive) *isDefinitive = buildDefinitive;
      return true;
    };
    return cachedShaderVariant(cache, key, ModuleVariant::ShaderIngress, out, flags, nullptr, texels,
                               validated, build, &definitive, nullptr);
  }
};

TEST(ShaderVariantCache, ManyThreadsOnOneKeyBuildOnce) {
  ShaderVariantCache cache(1 << 20);
  Lookup lookup{cache};
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::vector<std::uint8_t>> outs(kThreads);
  // Elements are `char` because the threads write them concurrently: `std::vector<bool>` packs
  // neighbours into shared storage, so writing different elements would be a data race.
  std::vector<char> definitive(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      bool d = false;
      // The 20 ms build gives the other threads released by the barrier time to arrive while it
      // runs. One that comes later still finds the kept definitive entry, so the count is 1 either
      // way.
      EXPECT_TRUE(lookup("key", {1, 2, 3}, true, outs[i], d, std::chrono::milliseconds(20)));
      definitive[i] = d;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lookup.builds.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outs[i], (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(definitive[i]);
  }
}

TEST(ShaderVariantCache, WaitersTakeATransientOutcomeThatIsNotKept) {
  ShaderVariantCache cache(1 << 20);
  Lookup lookup{cache};
  constexpr int kWaiters = 8;
  // Handshake with the first builder: `started` says the key is in flight, `release` lets the
  // build finish.
  std::atomic<bool> started{false}, release{false};
  std::vector<std::uint8_t> firstOut;
  bool firstDefinitive = true;
  std::thread first([&] {
    std::uint32_t flags = 0;
    bool texels = false, validated = false;
    // A separate builder, so that `lookup.builds` counts only builds made by waiters or by the
    // later caller.
    auto build = [&](bool* isDefinitive) {
      started = true;
      while (!release) std::this_thread::yield();
      firstOut = {9};
      *isDefinitive = false;
      return true;
    };
    EXPECT_TRUE(cachedShaderVariant(cache, "key", ModuleVariant::ShaderIngress, firstOut, flags, nullptr,
                                    texels, validated, build, &firstDefinitive, nullptr));
  });
  while (!started) std::this_thread::yield();
  std::vector<std::thread> waiters;
  std::vector<std::vector<std::uint8_t>> outs(kWaiters);
  // Starts at 1, as `d` below starts true, so a false read afterwards must have come from the
  // shared outcome.
  std::vector<char> definitive(kWaiters, 1);
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      bool d = true;
      // The bytes differ from the first builder's {9}, so a waiter that built for itself would
      // show {7}.
      EXPECT_TRUE(lookup("key", {7}, true, outs[i], d));
      definitive[i] = d;
    });
  }
  while (cache.waitersOf("key") != kWaiters) std::this_thread::yield();
  // Released only once all eight callers are waiting. A caller arriving after the transient
  // outcome was handed out would find nothing kept and build, making the count nonzero.
  release = true;
  first.join();
  for (auto& t : waiters) t.join();
  EXPECT_FALSE(firstDefinitive);
  EXPECT_EQ(lookup.builds.load(), 0) << "no waiter built again";
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(outs[i], std::vector<std::uint8_t>{9});
    EXPECT_FALSE(definitive[i]);
  }
  EXPECT_EQ(cache.keptEntries(), 0u) << "no transient outcome is kept";

  // The next caller builds again.
  std::vector<std::uint8_t> out;
  bool d = false;
  EXPECT_TRUE(lookup("key", {7}, true, out, d));
  EXPECT_EQ(lookup.builds.load(), 1);
  EXPECT_TRUE(d);
}

TEST(ShaderVariantCache, BudgetOfZeroKeepsNothing) {
  // Even the smallest entry costs more than zero bytes, so each of the three lookups must build,
  // yet still deliver its result to the caller.
  ShaderVariantCache cache(0);
  Lookup lookup{cache};
  std::vector<std::uint8_t> out;
  bool definitive = false;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lookup("key", {4, 5}, true, out, definitive));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 5}));
    EXPECT_TRUE(definitive);
  }
  EXPECT_EQ(lookup.builds.load(), 3);
  EXPECT_EQ(cache.keptEntries(), 0u);
  EXPECT_EQ(cache.usedBytes(), 0u);
}

TEST(ShaderVariantCache, EvictsTheLeastRecentlyUsed) {
  // Each entry costs its key (1), its bytes (1) and 120.
  ShaderVariantCache cache(3 * 122);
  Lookup lookup{cache};
  std::vector<std::uint8_t> out;
  bool definitive = false;
  // Three entries of 122 bytes fill the budget of 366 exactly, so a fourth forces one out.
  for (const char* key : {"a", "b", "c"}) lookup(key, {1}, true, out, definitive);
  lookup("a", {1}, true, out, definitive);  // a hit: "b" is now the oldest
  // Use order before this call is b, c, a from oldest to newest; inserting "d" drops "b" and
  // leaves c, a, d.
  lookup("d", {1}, true, out, definitive);
  EXPECT_EQ(lookup.builds.load(), 4);
  EXPECT_EQ(cache.keptEntries(), 3u);
  EXPECT_EQ(cache.usedBytes(), 3u * 122);
  for (const char* key : {"a", "c", "d"}) lookup(key, {1}, true, out, definitive);
  EXPECT_EQ(lookup.builds.load(), 4) << "a, c and d stayed";
  // Checked last because this miss inserts "b" again and so evicts another entry, which would
  // spoil the checks on a, c and d.
  lookup("b", {1}, true, out, definitive);
  EXPECT_EQ(lookup.builds.load(), 5) << "b was evicted";
}

TEST(ShaderVariantCache, DefinitiveNotProducibleIsKeptLikeAResult) {
  ShaderVariantCache cache(1 << 20);
  int builds = 0;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint8_t> out;
    std::uint32_t flags = 0;
    // Reset on each pass, so the second pass sees true only if the kept entry carries the flag
    // along with the failure.
    bool texels = false, validated = false, definitive = false;
    auto build = [&](bool* isDefinitive) {
      ++builds;
      *isDefinitive = true;
      return false;
    };
    EXPECT_FALSE(cachedShaderVariant(cache, "np", ModuleVariant::ShaderIngress, out, flags, nullptr, texels,
                                     validated, build, &definitive, nullptr));
    EXPECT_TRUE(definitive);
  }
  EXPECT_EQ(builds, 1);
}

TEST(ShaderVariantCacheKey, LayoutAndOptionalLists) {
  const std::uint8_t code[3] = {0xAA, 0xBB, 0xCC};
  const std::string key = shaderVariantCacheKey(code, 3, ShaderStage::Hull, ModuleVariant::ShaderIngress, 7,
                                                nullptr, nullptr, nullptr, "x");
  // Four 32-bit little-endian words (stage, kind, parameter, code size), the 3 code bytes, an
  // 8-byte length and "x", then one zero flag per null list: 16 + 3 + 8 + 1 + 3 = 31. The length
  // is passed explicitly because the text holds zero bytes, at which a plain C string would end.
  const std::string expected("\x04\0\0\0\x19\0\0\0\x07\0\0\0\x03\0\0\0\xAA\xBB\xCC\x01\0\0\0\0\0\0\0x\0\0\0",
                             31);
  EXPECT_EQ(key, expected);

  std::vector<std::uint64_t> none;
  const std::string withEmpty = shaderVariantCacheKey(
      code, 3, ShaderStage::Hull, ModuleVariant::ShaderIngress, 7, &none, nullptr, nullptr, "x");
  EXPECT_NE(withEmpty, key);
  // A list that is present but empty adds an 8-byte count after its flag, so it can't share a key
  // with a null list.
  EXPECT_EQ(withEmpty.size(), key.size() + 8);

  MipDescriptorRange range{};
  range.parameter = 1;
  range.sampler = 2;
  range.stride = 3;
  range.unclampedSpace = -1;
  range.localRootSignature = 9;
  std::vector<MipDescriptorRange> ranges{range};
  const std::string withRange = shaderVariantCacheKey(
      code, 0, ShaderStage::Vertex, ModuleVariant::ShaderIngress, 0, nullptr, &ranges, nullptr, {});
  // stage, kind, parameter, size, extra length, no bindings, ranges flag.
  const std::size_t at = 16 + 8 + 1 + 1 + 8;
  // An assertion, since `substr` throws if the key is shorter than `at`. Here `at` is 34, also
  // counting the 8-byte range count, and the final byte is the flag of the null third list: 34 +
  // 40 + 1 = 75.
  ASSERT_EQ(withRange.size(), at + 40 + 1);
  // Fields are packed without alignment padding: the four 0xFF bytes of `unclampedSpace` begin at
  // offset 30, which is no multiple of four.
  EXPECT_EQ(withRange.substr(at, 40), std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\0\0\0"
                                                  "\x02\0\0\0\0\0\xFF\xFF\xFF\xFF\0\0\0\x09\0\0",
                                                  40));
}

}  // namespace
}  // namespace orq::ddi
