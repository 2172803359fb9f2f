// Host shader objects: published with the variants the host needs, shared
// by content while cached, given back by release, and published once when
// several threads ask for the same shader at once.
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/transport/transport-fixture.h"

namespace {

using orq::test::TransportTest;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kVertex = 0, kPixel = 1;

// A container the host can read, told apart by its seed.
Bytes container(std::uint32_t seed) {
  // Thirteen 32-bit words make the 52 bytes copied below. The seed is the one word that varies, so
  // equal seeds give identical code and different seeds give different code.
  const std::uint32_t words[13] = {0x43425844, 0, 0, 0, 0, 0, 52, 1, 36, 0x4C495844, 8, seed, 0};
  return Bytes(reinterpret_cast<const std::uint8_t*>(words),
               reinterpret_cast<const std::uint8_t*>(words) + 52);
}

// Query variants and attachment variants on demand; the native legalization
// can be made a requirement that cannot be met.
class Variants : public orq::ShaderObjectVariants {
 public:
  bool queries = true;
  bool requireLegalization = false;
  std::uint32_t writtenOutputs = 0;  // bit 0 depth, bit 1 stencil reference
  // Atomic because several threads may build at once, and mutable because the callback that counts
  // is const.
  mutable std::atomic<int> queriesBuilt{0};

  // Reports that no legalized code was produced. Whether that matters depends on the flags: with
  // zero the shader is published as it stands, with a non-zero requirement the creation fails with
  // E_NOTIMPL.
  bool nativeLegalization(const void*, std::uint32_t, std::uint32_t, Bytes& out, std::uint32_t& flags,
                          bool* definitive) const override {
    out.clear();
    flags = requireLegalization ? 0x10000 : 0;
    if (definitive) *definitive = true;
    return false;
  }
  bool query(const void*, std::uint32_t, std::uint32_t, Bytes& out, std::uint32_t& flags,
             const bool (&)[6]) const override {
    if (!queries) return false;
    ++queriesBuilt;
    // A fixed seed well away from the small ones the tests use, so the variant's bytes differ from
    // those of the shader it belongs to.
    out = container(0x9000);
    flags = 7;
    return true;
  }
  bool attachmentOutputs(const void*, std::uint32_t, std::uint32_t& bits) const override {
    bits = writtenOutputs;
    return true;
  }
  bool attachment(const void*, std::uint32_t, std::uint32_t mask, Bytes& out,
                  std::uint32_t& pruned) const override {
    // The mask is part of the seed, so each attachment variant has its own bytes; mask 3 gives
    // seed 0xA003.
    out = container(0xA000 + mask);
    pruned = mask;
    return true;
  }
};

class ShaderObjectTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_EQ(open(), S_OK);
    ASSERT_GT(transport->shaderBudget(), 0u) << "caching needs a budget";
  }
  // Releasing the host device forgets every cached object; the host drops
  // them with the device.
  void dropDevice() {
    // Cached objects outlive their last reference, so a test that leaves some behind ends by
    // releasing the device. Both the object count and the byte count must then fall to zero.
    EXPECT_EQ(transport->release(transport->hostDevice()), S_OK);
    EXPECT_EQ(transport->cachedShaderObjects(), 0u);
    EXPECT_EQ(transport->publishedShaderBytes(), 0u);
  }
  // Fixes the two option arguments, so calls with the same stage and code ask for the same object.
  // Without a query argument the variant comes from the callbacks.
  HRESULT create(const Variants& variants, std::uint32_t stage, const Bytes& code, std::uint64_t& handle,
                 const Bytes* query = nullptr) {
    return transport->createShader(variants, stage, code.data(), std::uint32_t(code.size()), handle, false,
                                   true, query);
  }
};

TEST_F(ShaderObjectTest, SameCodeSharesOneHostObject) {
  Variants variants;
  const Bytes code = container(1);
  std::uint64_t first = 0, second = 0;
  ASSERT_EQ(create(variants, kVertex, code, first), S_OK);
  ASSERT_EQ(create(variants, kVertex, code, second), S_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(host->calls(0x10013).size(), 1u);
  EXPECT_EQ(host->calls(0x10022).size(), 1u) << "the query variant travels once";
  // The flags set by Variants::query arrive with the variant.
  EXPECT_EQ(last(0x10022).args[2], 7u);
  EXPECT_EQ(transport->cachedShaderObjects(), 1u);

  // Released below the budget the host object stays, and serves the next
  // request without a host call.
  EXPECT_EQ(transport->release(first), S_OK);
  EXPECT_EQ(transport->release(second), S_OK);
  EXPECT_TRUE(host->calls(0x10008).empty());
  EXPECT_EQ(transport->release(second), E_INVALIDARG) << "no reference is left to give back";
  std::uint64_t again = 0;
  ASSERT_EQ(create(variants, kVertex, code, again), S_OK);
  EXPECT_EQ(again, first);
  EXPECT_EQ(host->calls(0x10013).size(), 1u);
  EXPECT_EQ(transport->release(again), S_OK);

  // Other options are another object.
  std::uint64_t other = 0;
  // Differs from create() in one option, which is enough to miss the cached object although the
  // code and stage are the same.
  ASSERT_EQ(
      transport->createShader(variants, kVertex, code.data(), std::uint32_t(code.size()), other, true, true),
      S_OK);
  EXPECT_NE(other, first);
  EXPECT_EQ(transport->release(other), S_OK);
  // The bytes stay counted after the last release because the objects are still cached.
  EXPECT_GT(transport->publishedShaderBytes(), 0u);
  dropDevice();
}

// The same code asked for twice gives two host objects, and each release reaches the host. Nothing
// stays cached, so the device needn't be dropped at the end.
TEST_F(ShaderObjectTest, WithoutAQueryVariantNothingIsCached) {
  Variants variants;
  variants.queries = false;
  const Bytes code = container(2);
  std::uint64_t first = 0, second = 0;
  ASSERT_EQ(create(variants, kVertex, code, first), S_OK);
  ASSERT_EQ(create(variants, kVertex, code, second), S_OK);
  EXPECT_NE(first, second);
  EXPECT_EQ(host->calls(0x10013).size(), 2u);
  EXPECT_EQ(transport->cachedShaderObjects(), 0u);
  EXPECT_EQ(transport->release(first), S_OK);
  EXPECT_EQ(transport->release(second), S_OK);
  EXPECT_EQ(host->calls(0x10008).size(), 2u) << "an uncached object goes back to the host";
}

TEST_F(ShaderObjectTest, PixelShadersCarryTheirAttachmentVariants) {
  Variants variants;
  // Both output bits are set, so there are three non-empty masks. Published for the shader and for
  // its query variant, they make the six calls expected below.
  variants.writtenOutputs = 3;
  std::uint64_t handle = 0;
  ASSERT_EQ(create(variants, kPixel, container(3), handle), S_OK);
  // Masks 1, 2 and 3 for the shader and again for its query variant.
  const auto attachments = host->calls(0x10027);
  ASSERT_EQ(attachments.size(), 6u);
  EXPECT_EQ(attachments[0].args[2], 1u);
  EXPECT_EQ(attachments[2].args[2], 3u);
  // Argument 3 tells the two groups apart: 0 for the shader itself, 1 for its query variant.
  EXPECT_EQ(attachments[2].args[3], 0u);
  EXPECT_EQ(attachments[5].args[3], 1u) << "of the query variant";
  EXPECT_EQ(transport->release(handle), S_OK);
  dropDevice();
}

TEST_F(ShaderObjectTest, RefusalsAndRequiredLegalization) {
  Variants variants;
  const Bytes code = container(4);
  std::uint64_t handle = 0;
  EXPECT_EQ(create(variants, kVertex, code, handle, &code), E_INVALIDARG) << "a vertex query variant";
  const Bytes empty;
  // A pixel shader may bring its own query variant, but not an empty one.
  EXPECT_EQ(create(variants, kPixel, code, handle, &empty), E_INVALIDARG);
  variants.requireLegalization = true;
  EXPECT_EQ(create(variants, kVertex, code, handle), E_NOTIMPL);
  EXPECT_EQ(handle, 0u);
  // The log runs from the start of the test, so this covers all three refusals: none of them got
  // as far as publishing.
  EXPECT_TRUE(host->calls(0x10013).empty());
}

TEST_F(ShaderObjectTest, ThreadsAskingTogetherShareOnePublication) {
  Variants variants;
  const Bytes code = container(5);
  constexpr int kThreads = 8;
  std::uint64_t handles[kThreads] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot of the array, so the handles need no lock. The index is
  // captured by value because the loop goes on changing it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { EXPECT_EQ(create(variants, kVertex, code, handles[t]), S_OK); });
  // The handles may be read only once the threads have finished writing them.
  for (std::thread& thread : threads) thread.join();
  for (std::uint64_t handle : handles) EXPECT_EQ(handle, handles[0]);
  EXPECT_EQ(host->calls(0x10013).size(), 1u);
  // The variant is built once as well, so the other seven threads take the first one's result
  // instead of repeating its work.
  EXPECT_EQ(variants.queriesBuilt.load(), 1);
  // Eight requests left eight references on the one object, and each has to be given back.
  for (std::uint64_t handle : handles) EXPECT_EQ(transport->release(handle), S_OK);
  dropDevice();
}

}  // namespace
