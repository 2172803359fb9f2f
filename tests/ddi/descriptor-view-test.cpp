// Views and samplers: the bytes the host receives, the metadata records
// beside the slots, which buffer views wait for submission, and their
// publication in batches.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/ddi/ddi-locks.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kRgba8 = 28;
// Host operation codes, used to pick calls out of the host's log and, for publication, to make one
// fail.
constexpr std::uint32_t kCreateView = 0x10016;
constexpr std::uint32_t kPublish = 0x10026;

// The arguments decide the kind of buffer view: a format makes it typed, a stride with format 0
// makes it structured, and flag 1 with format 0 makes it raw. First and count are in elements, not
// bytes.
ShaderResourceViewArgs bufferSrv(Resource* resource, std::uint32_t format, std::uint64_t first,
                                 std::uint32_t count, std::uint32_t stride = 0, std::uint32_t flags = 0) {
  ShaderResourceViewArgs args = {};
  args.resource = resource;
  args.format = format;
  args.dimension = kViewBuffer;
  args.componentMapping = 0x1688;
  args.buffer = {first, count, stride, flags};
  return args;
}

// Covers 16 elements from the start. A null counter means a view without one, and a caller that
// needs flags sets them on the returned struct.
UnorderedAccessViewArgs bufferUav(Resource* resource, Resource* counter, std::uint32_t format,
                                  std::uint32_t stride) {
  UnorderedAccessViewArgs args = {};
  args.resource = resource;
  args.counterResource = counter;
  args.format = format;
  args.dimension = kViewBuffer;
  args.buffer = {0, 16, stride, 0, 0};
  return args;
}

ShaderResourceViewArgs textureSrv(Resource* resource, std::uint32_t mostDetailed, std::uint32_t mips,
                                  float clamp) {
  ShaderResourceViewArgs args = {};
  args.resource = resource;
  args.format = kRgba8;
  args.dimension = kViewTexture2D;
  args.componentMapping = 0x1688;
  args.texture2D = {mostDetailed, 0, 1, mips, 0, clamp};
  return args;
}

class DescriptorViewTest : public ResourceTest {
 protected:
  // The base fixture is set up first, then a device with default settings is opened. A test that
  // needs other capabilities calls open again itself.
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }
  // Uses the heap's own stride, so it serves views, samplers and render-target heaps alike. The
  // index is widened before the multiplication.
  SIZE_T handle(DescriptorHeap* heap, std::uint32_t index) {
    return cpuDescriptorStart(device(), heap) + SIZE_T(index) * heap->stride;
  }
  Resource* buffer(std::uint64_t width = 0x10000) { return committed(bufferArgs(width)).resource; }
  Resource* texture(std::uint16_t mips, std::uint64_t width = 512, std::uint32_t height = 512) {
    return committed(textureArgs(kRgba8, width, height, mips)).resource;
  }
  // Reads the record kept beside the slot as a view record, so it fits view heaps only; sampler
  // heaps keep a different struct there.
  const DescriptorMipMetadata& record(DescriptorHeap* heap, std::uint32_t index) {
    return *reinterpret_cast<const DescriptorMipMetadata*>(heap->metadata(index));
  }
};

TEST_F(DescriptorViewTest, TextureViewsSendTheirDescriptionAndKeepTheirMipRecord) {
  DescriptorHeap* heap = descriptorHeap(0, 8, true);
  Resource* tenMips = texture(10);
  ASSERT_NE(heap, nullptr);
  ASSERT_NE(tenMips, nullptr);
  // The first three fields are what the view asks for. The last two are what the metadata must
  // hold: the clamp relative to the view's first mip, and the number of mips that really exist in
  // the view.
  struct Case {
    std::uint32_t mostDetailed, mips;
    float clamp;
    float storedClamp;
    std::uint32_t visible;
  };
  // The texture has 10 mips. In the first case 2.3 less mip 1 is 1.3, and 1.3 times 256 is 332.8,
  // stored as 333/256. In the second, 0.5 lies below mip 2 and becomes 0. In the third, "all
  // remaining" from mip 3 leaves 10 - 3 = 7. A NaN clamp is stored as 0.
  const Case cases[] = {
      {1, 1, 2.3f, 333.0f / 256, 1}, {2, 3, 0.5f, 0, 3},  {3, 0xFFFFFFFF, 0, 0, 7},
      {0, 2, std::nanf(""), 0, 2},   {12, 1, 1.0f, 0, 0},  // beyond the chain: neither clamp nor count
  };
  std::uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(slot);
    host->clearLog();
    const ShaderResourceViewArgs args = textureSrv(tenMips, c.mostDetailed, c.mips, c.clamp);
    createSRV(device(), &args, handle(heap, slot));
    const auto sent = host->calls(kCreateView);
    ASSERT_EQ(sent.size(), 1u);
    ViewDescription expected = {};
    expected.resourceId = tenMips->hostId;
    expected.kind = 0;
    expected.dimension = kViewTexture2D;
    expected.format = kRgba8;
    expected.componentMapping = 0x1688;
    expected.mostDetailedMip = c.mostDetailed;
    // The host gets the values as they were asked for, including 0xFFFFFFFF mips and a NaN clamp;
    // only the metadata record holds adjusted ones. Comparing bytes rather than floats lets the
    // NaN case match.
    expected.mipLevels = c.mips;
    expected.arraySize = 1;
    expected.minLodClamp = c.clamp;
    EXPECT_EQ(sent[0].request, bytesOf(expected));
    EXPECT_EQ(sent[0].args[0], device()->transport.hostDevice());
    EXPECT_EQ(sent[0].args[1], 1u) << "64-byte native records";

    const DescriptorMipMetadata& m = record(heap, slot);
    float clamp;
    // The first word holds the clamp as float bits, so it is copied out rather than converted.
    std::memcpy(&clamp, &m.words[0], 4);
    EXPECT_EQ(clamp, c.storedClamp);
    EXPECT_EQ(m.words[1], c.visible);
    EXPECT_EQ(m.words[2], 0x1688u);
    EXPECT_EQ(m.words[3], kRgba8);
    // These two words are the same in every case, whatever mips or clamp the view asks for.
    EXPECT_EQ(m.nativeWord6, 0x7006u);
    EXPECT_EQ(m.nativeWord7, 0x7008u);
    EXPECT_EQ(m.mostDetailedMip, c.mostDetailed);
    // The slot holds the host's record; the unclamped record its first two words.
    std::uint64_t words[3];
    std::memcpy(words, heap->slot(slot), sizeof words);
    EXPECT_EQ(words[1], tenMips->hostId);
    std::uint64_t unclamped[3];
    std::memcpy(unclamped, heap->unclampedView(slot), sizeof unclamped);
    EXPECT_EQ(unclamped[0], words[0]);
    EXPECT_EQ(unclamped[1], words[1]);
    // The unclamped record shares the first two words with the slot, but its third word stays zero
    // even when the view has a clamp.
    EXPECT_EQ(unclamped[2], 0u);
    ++slot;
  }
  // The same view again is answered from the cache.
  host->clearLog();
  // The same arguments as the first case, written to another slot: no host call may follow, and
  // slot 7 must receive the same 24 bytes as slot 0.
  const ShaderResourceViewArgs again = textureSrv(tenMips, 1, 1, 2.3f);
  createSRV(device(), &again, handle(heap, 7));
  EXPECT_TRUE(host->calls(kCreateView).empty());
  EXPECT_EQ(std::memcmp(heap->slot(7), heap->slot(0), 24), 0);

  // A null view over it asks the host nothing and leaves the slot and its
  // companion records empty, the record only the view's mapping and format.
  ShaderResourceViewArgs none = again;
  // Everything but the resource matches the cached view, and slot 7 is already filled, so the
  // zeros below show that a null view is neither answered from the cache nor left half written.
  none.resource = nullptr;
  createSRV(device(), &none, handle(heap, 7));
  EXPECT_TRUE(host->calls(kCreateView).empty());
  const std::uint8_t zeros[24] = {};
  EXPECT_EQ(std::memcmp(heap->slot(7), zeros, 24), 0);
  EXPECT_EQ(std::memcmp(heap->unclampedView(7), zeros, 24), 0);
  const DescriptorMipMetadata& m = record(heap, 7);
  // Joining the words with OR gives zero only if every one of them is zero.
  EXPECT_EQ(m.words[0] | m.words[1] | m.nativeWord6 | m.nativeWord7, 0u);
  EXPECT_EQ(m.words[2], 0x1688u);
  EXPECT_EQ(m.words[3], kRgba8);
}

TEST_F(DescriptorViewTest, BufferViewsWaitForSubmissionByKind) {
  DescriptorHeap* heap = descriptorHeap(0, 16, true);
  Resource* data = buffer();
  Resource* counter = buffer();
  struct Case {
    const char* name;
    bool uav;
    std::uint32_t format, stride, flags;
    bool counted, pending;
  };
  // Typed and raw views wait. A structured view waits if its stride suits: 16 does for a UAV and
  // 12 does for an SRV, while 6 does not, nor does 12 for a UAV. A counter makes even a typed UAV
  // immediate. The slot number is the case's position, which the checks after the loop depend on.
  const Case cases[] = {
      {"typed SRV", false, kRgba8, 0, 0, false, true},
      {"raw SRV", false, 0, 0, 1, false, true},
      {"structured SRV of 12", false, 0, 12, 0, false, true},
      {"structured SRV of 6", false, 0, 6, 0, false, false},
      {"structured UAV of 12", true, 0, 12, 0, false, false},
      {"structured UAV of 16", true, 0, 16, 0, false, true},
      {"typed UAV with a counter", true, kRgba8, 0, 0, true, false},
  };
  std::uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->clearLog();
    if (c.uav) {
      UnorderedAccessViewArgs args = bufferUav(data, c.counted ? counter : nullptr, c.format, c.stride);
      args.buffer.flags = c.flags;
      createUAV(device(), &args, handle(heap, slot));
    } else {
      const ShaderResourceViewArgs args = bufferSrv(data, c.format, 4, 16, c.stride, c.flags);
      createSRV(device(), &args, handle(heap, slot));
    }
    // A view is either sent now or left pending, never both: the host call is missing exactly when
    // the slot is marked and a pending description exists.
    EXPECT_EQ(host->calls(kCreateView).empty(), c.pending);
    EXPECT_EQ(heap->pendingSlots.contains(slot), c.pending);
    EXPECT_EQ(heap->pending(slot) != nullptr, c.pending);
    ++slot;
  }
  EXPECT_EQ(setErrors(E_INVALIDARG), 0u);

  // Rewriting a pending slot with the same view changes nothing, not even
  // bytes written over the slot meanwhile.
  std::memset(heap->slot(0), 0xAB, 24);
  const ShaderResourceViewArgs same = bufferSrv(data, kRgba8, 4, 16);
  createSRV(device(), &same, handle(heap, 0));
  EXPECT_EQ(heap->slot(0)[0], 0xAB);
  // Slots 0, 1, 2 and 5 are the waiting ones, and the repeated write adds no fifth.
  EXPECT_EQ(heap->pendingSlots.size(), 4u);
  // An immediate view over a pending slot makes it immediate.
  const ShaderResourceViewArgs odd = bufferSrv(data, 0, 0, 4, 6);
  createSRV(device(), &odd, handle(heap, 0));
  EXPECT_FALSE(heap->pendingSlots.contains(0));
  EXPECT_EQ(heap->pending(0), nullptr);
  // A structured SRV of stride 12 is sent as a typed view of triples.
  EXPECT_EQ(heap->pendingViews[2].structuredTriple, 1u);
}

TEST_F(DescriptorViewTest, RefusedViews) {
  DescriptorHeap* heap = descriptorHeap(0, 4, true);
  DescriptorHeap* targets = descriptorHeap(2, 4, false);
  Resource* data = buffer();
  ShaderResourceViewArgs structure = {};
  structure.dimension = kViewAccelerationStructure;
  // 0x10080 is a multiple of 128 but not of 256, the alignment Direct3D 12 requires for
  // acceleration structures.
  structure.accelerationStructure.location = 0x10080;
  createSRV(device(), &structure, handle(heap, 0));
  EXPECT_EQ(setErrors(E_INVALIDARG), 1u) << "an acceleration structure at an unaligned address";
  structure.accelerationStructure.location = 0x10000;
  createSRV(device(), &structure, handle(heap, 0));
  std::uint64_t word;
  std::memcpy(&word, heap->slot(0), 8);
  EXPECT_EQ(word, 0x10000u) << "its slot holds its address";

  const ShaderResourceViewArgs typed = bufferSrv(data, kRgba8, 0, 4);
  createSRV(device(), &typed, handle(targets, 0));
  createSRV(device(), &typed, handle(heap, 0) + 1);
  createSRV(device(), nullptr, handle(heap, 0));
  // The counts add up over the test: one from the unaligned address and three from the calls just
  // above. The aligned structure added none.
  EXPECT_EQ(setErrors(E_INVALIDARG), 4u) << "wrong heap type, inside a slot, no arguments";
  ShaderResourceViewArgs bad = typed;
  // An unknown dimension is reported as not implemented, apart from the invalid-argument errors
  // counted before.
  bad.dimension = 7;
  createSRV(device(), &bad, handle(heap, 0));
  EXPECT_EQ(setErrors(E_NOTIMPL), 1u);

  // The host refuses a view of a resource it no longer has.
  const std::uint64_t gone = data->hostId;
  destroyNow(data);
  ViewDescription view = {};
  view.resourceId = gone;
  view.kind = 0;
  view.dimension = kViewBuffer;
  view.format = kRgba8;
  NativeViewRecord record;
  // The transport is called directly, so the host's refusal comes back as a return value instead
  // of a device error.
  EXPECT_EQ(device()->transport.createView(view, record), E_INVALIDARG);
}

TEST_F(DescriptorViewTest, SamplersRecordDirectnessAndCountTheHostFlags) {
  // Replaces the device opened by SetUp with one whose sampler heaps keep the longer 40-byte
  // records and the extra counters. The assertions below stop the test if they are absent, since
  // the counters are read through pointers.
  open(kRichA, kRichB);
  DescriptorHeap* heap = descriptorHeap(1, 4, true);
  ASSERT_NE(heap, nullptr);
  ASSERT_EQ(heap->metadataStride, 40u);
  ASSERT_TRUE(heap->countsPointReduction && heap->countsOpaqueBlack);
  auto sampler = [&](std::uint32_t filter, float minLod, float maxLod, float bias) {
    D3D12_SAMPLER_DESC d = {};
    d.Filter = D3D12_FILTER(filter);
    d.AddressU = d.AddressV = d.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    d.MaxAnisotropy = 3;
    d.MinLOD = minLod;
    d.MaxLOD = maxLod;
    d.MipLODBias = bias;
    d.BorderColor[3] = 1;
    return d;
  };
  // The host's flags come with its answer; the driver counts bits 1, 4, 5.
  auto answer = [&](std::uint32_t flags) {
    // Eight words answer one sampler: the first three fill the slot, the next three the auxiliary
    // sampler, then come the flags, and the last is an alternative first word for the alternate
    // sampler.
    const std::uint64_t words[8] = {0x51, 0x52, 0x53, 0x61, 0x62, 0x63, flags, 0x71};
    host->answerWords(0x1000B, words);
  };
  // The order is border, opaque black, point reduction, the same as in the expected lists of the
  // cases.
  auto counters = [&] {
    return std::vector<std::uint32_t>{*heap->borderCount(), *heap->opaqueBlackCount(),
                                      *heap->pointReductionCount()};
  };
  struct Case {
    std::uint32_t filter;
    float minLod, maxLod, bias;
    std::uint32_t hostFlags;
    bool direct;
    std::vector<std::uint32_t> counters;
  };
  // Every case overwrites slot 0, so the counts show that the old sampler's share is taken back
  // before the new one is added. Flag 0x20 counts as a point reduction and 0x02 as a border, but
  // 0x12 counts only as opaque black.
  const Case cases[] = {
      {0x15, 0, 16, 0, 0x20, false, {0, 0, 1}},  // a linear mip filter is not direct
      {0x54, 0, 16, 0, 0x00, true, {0, 0, 0}},   // replacing a point-reduction sampler
      {0xD4, 0, 16, 0, 0x12, false, {0, 1, 0}},  // comparison; opaque black is not a border
      {0x54, 0, 14, 0, 0x02, false, {1, 0, 0}},  // MaxLOD below 15
      {0x54, 0, 16, std::nanf(""), 0x02, false, {1, 0, 0}},
      // Anisotropic minimum and maximum with point mips: the shader reduces.
      {0x154, 0, 16, 0, 0x20, false, {0, 0, 1}},
      {0x1D4, 0, 16, 0, 0x20, false, {0, 0, 1}},
      {0x194, 0, 16, 0, 0x00, true, {0, 0, 0}},  // a maximum without anisotropy stays direct
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.filter);
    host->clearLog();
    answer(c.hostFlags);
    const D3D12_SAMPLER_DESC d = sampler(c.filter, c.minLod, c.maxLod, c.bias);
    createSampler(device(), &d, handle(heap, 0));
    const auto sent = host->calls(0x1000B);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request, bytesOf(d));
    EXPECT_EQ(sent[0].args[1], 0u) << "sampler kind";
    EXPECT_EQ(sent[0].args[2], 3u) << "every host word is asked for";
    const auto& m = *reinterpret_cast<const SamplerMipMetadata*>(heap->metadata(0));
    // Bit 0 is the driver's own verdict on directness; the host's flags are kept beside it
    // unchanged.
    EXPECT_EQ(m.flags, (c.direct ? 1u : 0u) | c.hostFlags);
    // The filter fills the low nine bits, followed by the value 3 at bits 9, 12 and 15. Filter
    // 0x54 therefore packs to 0x1B654.
    EXPECT_EQ(m.packedState, (c.filter & 0x1FF) | 3u << 9 | 3u << 12 | 3u << 15);
    // 0x3F800000 is the bit pattern of 1.0f, the alpha set in the sampler lambda; the border
    // colour is stored as raw float bits.
    EXPECT_EQ(m.borderColor[3], 0x3F800000u);
    EXPECT_EQ(counters(), c.counters);
    std::uint64_t slot[3], auxiliary[3], alternate[3];
    std::memcpy(slot, heap->slot(0), 24);
    std::memcpy(auxiliary, heap->auxiliarySampler(0), 24);
    std::memcpy(alternate, heap->alternateSampler(0), 24);
    EXPECT_EQ(slot[0], 0x51u);
    EXPECT_EQ(auxiliary[2], 0x63u);
    // The alternate sampler's first word depends on the host's flags: 0x12 selects the last word,
    // 0x71; 0x20 selects the auxiliary sampler's 0x61; and 0 or 0x02 repeat the slot's own 0x51.
    EXPECT_EQ(alternate[0], (c.hostFlags & 0x10) || ((c.hostFlags & 0x22) == 0x22) ? 0x71u
                            : (c.hostFlags & 0x20)                                 ? 0x61u
                                                                                   : 0x51u);
  }
  // Non-normalized coordinates take sampler kind 2 and are never direct.
  answer(0);
  // Filter 0x54 with these LODs was direct in the loop, so the cleared flag below comes from the
  // non-normalized coordinates alone. They also set bit 20 of the packed state.
  CreateSamplerArgs0096 args = {sampler(0x54, 0, 16, 0), kSamplerNonNormalizedCoordinates};
  createSampler96(device(), &args, handle(heap, 1));
  EXPECT_EQ(host->calls(0x1000B).back().args[1], 2u);
  EXPECT_EQ(reinterpret_cast<const SamplerMipMetadata*>(heap->metadata(1))->flags, 0u);
  EXPECT_EQ(reinterpret_cast<const SamplerMipMetadata*>(heap->metadata(1))->packedState >> 20, 1u);
  // A failing host call writes nothing.
  host->failOperation(0x1000B, {E_OUTOFMEMORY});
  // The slot is filled with a known byte first, so a partial write after the failure would be
  // seen.
  std::memset(heap->slot(2), 0xCD, 24);
  createSampler(device(), &args.description, handle(heap, 2));
  EXPECT_EQ(heap->slot(2)[0], 0xCD);
  EXPECT_EQ(setErrors(E_OUTOFMEMORY), 1u);
}

TEST(MultisampleViewLayout, FactorsGoToSlicesThenColumnsThenRows) {
  struct Case {
    std::uint32_t samples;
    std::uint64_t width;
    std::uint32_t height;
    std::uint16_t layers;
    bool valid;
    MultisampleViewLayout layout;
  };
  // Each doubling of the sample count goes to slices while they stay within 2048, then to columns
  // up to 16384, then to rows. With 4 samples, 600 slices become 1200, a second doubling would
  // exceed the limit, and 1000 columns become 2000. With 8 samples, 2048 slices are full, 8192
  // columns double once, and 16 rows double twice to 64.
  const Case cases[] = {
      {4, 1000, 100, 600, true, {1, 0, 1}},
      {8, 8192, 16, 2048, true, {1, 2, 0}},
      {16, 16384, 16384, 2048, false, {}},
      {1, 64, 64, 1, false, {}},
      {3, 64, 64, 1, false, {}},
      {2, 64, 64, 4096, false, {}},
  };
  for (const Case& c : cases) {
    TextureDescription d = {};
    d.dimension = kResourceTexture2D;
    d.width = c.width;
    d.height = c.height;
    d.depthOrArraySize = c.layers;
    d.sampleCount = c.samples;
    MultisampleViewLayout layout;
    // Sample counts of 1 and 3, too many layers, or no room left for the factor are refused, and
    // the shifts must then still be zero.
    ASSERT_EQ(multisampleViewLayout(d, layout), c.valid) << c.samples << " " << c.width;
    EXPECT_EQ(layout.xShift, c.layout.xShift);
    EXPECT_EQ(layout.yShift, c.layout.yShift);
    EXPECT_EQ(layout.sliceShift, c.layout.sliceShift);
  }
}

// ---- Publication --------------------------------------------------------------

class PublicationTest : public DescriptorViewTest {
 protected:
  void writeTyped(DescriptorHeap* heap, Resource* resource, std::uint32_t slot) {
    // The first element equals the slot number, so every view differs and a published one can be
    // traced to the slot it was written to.
    const ShaderResourceViewArgs args = bufferSrv(resource, kRgba8, slot, 4);
    createSRV(device(), &args, handle(heap, slot));
  }
  // The range records of the payloads sent, in order.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sentRanges() {
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> out;
    for (const auto& call : host->calls(kPublish)) {
      out.emplace_back();
      // A payload is a run of ranges, each a 16-byte header followed by as many view descriptions
      // as the header counts, so the next header is found by stepping over both.
      for (std::size_t at = 0; at + 16 <= call.request.size();) {
        TypedViewRangeHeader header;
        std::memcpy(&header, call.request.data() + at, sizeof header);
        out.back().push_back({header.first, header.count});
        at += 16 + std::size_t(header.count) * sizeof(ViewDescription);
      }
    }
    return out;
  }
};

TEST_F(PublicationTest, ConsecutiveSlotsShareARangeAndDeadViewsAreDropped) {
  DescriptorHeap* bound = descriptorHeap(0, 16, true);
  DescriptorHeap* unbound = descriptorHeap(0, 16, true);
  Resource* kept = buffer();
  Resource* lost = buffer();
  // Slots 3, 4 and 5 are neighbours and 9 stands alone, which should make two ranges. Slot 12
  // would be a third if its resource were not destroyed before publication.
  for (std::uint32_t slot : {3u, 4u, 5u, 9u}) writeTyped(bound, kept, slot);
  writeTyped(bound, lost, 12);
  writeTyped(unbound, kept, 1);
  const std::uint64_t lostId = lost->hostId;
  destroyNow(lost);

  // A failing host call leaves every view owed.
  host->failOperation(kPublish, {E_OUTOFMEMORY});
  // Dead views are dropped even though the host call fails: slot 12 loses its mark and description
  // and its 24 bytes are cleared, while the four live views stay marked for the next attempt.
  EXPECT_EQ(publishPendingTypedViews(*device(), {bound->hostId()}), E_OUTOFMEMORY);
  EXPECT_EQ(markedSlots(bound->pendingSlots), (std::set<std::uint32_t>{3, 4, 5, 9}));
  EXPECT_EQ(bound->pending(12), nullptr) << "the destroyed resource's view is gone";
  EXPECT_EQ(std::count(bound->slot(12), bound->slot(12) + 24, 0), 24);

  host->clearLog();
  ASSERT_EQ(publishPendingTypedViews(*device(), {bound->hostId()}), S_OK);
  // A single payload carries both ranges, three views from slot 3 and one from slot 9.
  EXPECT_EQ(sentRanges(),
            (std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>{{{3, 3}, {9, 1}}}));
  EXPECT_TRUE(bound->pendingSlots.empty());
  EXPECT_EQ(unbound->pendingSlots.size(), 1u) << "a heap no list bound keeps its views";
  // The host holds the views in the slots they were written to.
  const auto published = host->resourceState().descriptorHeaps.at(bound->hostId()).published;
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published.at(9).resourceId, kept->hostId);
  EXPECT_EQ(published.at(9).firstElement, 9u);
  EXPECT_FALSE(published.count(12));
  for (const auto& [slot, view] : published) EXPECT_NE(view.resourceId, lostId);
  // Nothing more is owed.
  host->clearLog();
  // With no pending views left, publishing the same heap again succeeds without a host call.
  ASSERT_EQ(publishPendingTypedViews(*device(), {bound->hostId()}), S_OK);
  EXPECT_TRUE(host->calls(kPublish).empty());
}

TEST_F(PublicationTest, FiftyThousandViewsTravelInTwoPayloads) {
  DescriptorHeap* heap = descriptorHeap(0, 50000, true);
  Resource* data = buffer();
  for (std::uint32_t slot = 0; slot < 50000; ++slot) writeTyped(heap, data, slot);
  host->clearLog();
  ASSERT_EQ(publishPendingTypedViews(*device(), {heap->hostId()}), S_OK);
  // All the slots are consecutive, yet the range is cut where the payload is full. The second
  // payload opens with its own header at slot 47662 and carries the remaining 50000 - 47662 = 2338
  // views.
  EXPECT_EQ(sentRanges(), (std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>{
                              {{0, 47662}}, {{47662, 2338}}}));
  // 16 header bytes and 47662 descriptions of 88 bytes make 4194272. One more description would
  // take the payload past 4 MiB, which is 4194304 bytes.
  EXPECT_EQ(host->calls(kPublish)[0].request.size(), 4194272u);
  EXPECT_EQ(host->resourceState().descriptorHeaps.at(heap->hostId()).published.size(), 50000u);
}

}  // namespace
}  // namespace orq::ddi::test
