// Descriptor heaps: the layout of their memory against a reference that lays
// the areas out one after another, the resolution of CPU handles against a
// reference of the heaps' address ranges, and the creation rules.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "driver/ddi/ddi-locks.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

// Where each area of a heap starts, laid out in order as a reader of the
// heap's memory finds them; null offsets are areas the heap lacks.
struct ReferenceLayout {
  // All ones stands for an absent area, because no heap grows large enough to have an area start
  // there. The record test turns it into a null pointer.
  static constexpr std::uint64_t kNone = ~0ull;
  std::uint64_t metadata = kNone, unclamped = kNone, sparse = kNone, counters = kNone, auxiliary = kNone,
                alternate = kNone, total = 0;
  std::uint32_t counterBytes = 0;
};

// Walks the heap with one cursor, adding the size of each area in turn. Strides and flags come
// from the layout under test, so this checks positions and the total but not the choice of flags,
// which the capability table covers. The count is 64 bits wide so that the products cannot wrap
// for the largest 32-bit count.
ReferenceLayout referenceLayout(std::uint32_t type, std::uint64_t n, bool visible,
                                const DescriptorHeapLayout& l) {
  ReferenceLayout r;
  std::uint64_t at = n * l.stride;
  if (l.metadataStride) r.metadata = at;
  at += n * l.metadataStride;
  // The cursor is rounded up to a multiple of 24 only when a 24-byte area follows. Five views with
  // 16-byte records and no such area end at 5 * 24 + 5 * 16 = 200 and stay there.
  if (type == kHeapCbvSrvUav &&
      (l.hasUnclampedViews || (l.metadataStride == 40 && !l.separateSparseBuffer))) {
    while (at % 24) ++at;
    if (l.hasUnclampedViews) r.unclamped = at, at += 24 * n;
    if (l.metadataStride == 40 && !l.separateSparseBuffer) r.sparse = at, at += 24 * n;
  }
  // A sampler heap without records has no counters and no further sampler areas, so its total is
  // the descriptors alone.
  if (type == kHeapSampler && l.metadataStride) {
    r.counters = at;
    // The counters are 32-bit words at offsets 0, 4 and 8. The third exists only when point
    // reduction is counted, and the block then takes 16 bytes, not 12.
    r.counterBytes = l.countsPointReduction ? 16 : 8;
    at += r.counterBytes;
    // This area gets no offset in the result, but it still pushes the auxiliary and alternate
    // areas back by 24 bytes per slot in visible heaps.
    if (visible) at += 24 * n;  // the host's own area
    r.auxiliary = at, at += 24 * n;
    if (l.samplerAlternateArea) r.alternate = at, at += 24 * n;
  }
  r.total = at;
  return r;
}

// Rows set few bits at a time so that dependencies between bits show: bit 32 gives unclamped views
// only when something else gives records, and bit 30 counts opaque black only together with bit
// 29.
TEST(DescriptorHeapLayout, FlagsFollowTheCapabilityWord) {
  struct Case {
    const char* name;
    std::uint64_t a;
    std::uint32_t type;
    bool visible;
    std::uint32_t metadata;
    bool unclamped, separate, alternate, opaqueBlack, pointReduction;
  };
  // The values after the visibility are the record stride and then the five flags in the order of
  // the struct. The two rows with bits 48 and 61 differ only in visibility, and only the visible
  // one has its sparse records apart.
  const Case cases[] = {
      {"views, no metadata", 0, 0, true, 0, false, false, false, false, false},
      {"views, bit 16", bit(16), 0, true, 16, false, false, false, false, false},
      {"views, bit 21 and 32", bit(21) | bit(32), 0, false, 16, true, false, false, false, false},
      {"views, bit 48", bit(48) | bit(61), 0, false, 40, false, false, false, false, false},
      {"views, visible with 61", bit(48) | bit(61), 0, true, 40, false, true, false, false, false},
      {"unclamped needs records", bit(32), 0, true, 0, false, false, false, false, false},
      {"samplers, bit 17", bit(17) | bit(29), 1, true, 24, false, false, true, false, false},
      {"samplers, bit 21", bit(21) | bit(29) | bit(30) | bit(31), 1, false, 40, false, false, true, true,
       true},
      {"opaque black needs the alternate area", bit(21) | bit(30), 1, true, 40, false, false, false, false,
       false},
      {"render targets", kRichA, 2, false, 0, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorHeapLayout l;
    ASSERT_EQ(chooseDescriptorHeapLayout(c.type, 7, c.visible, c.a, l), S_OK);
    EXPECT_EQ(l.metadataStride, c.metadata);
    EXPECT_EQ(l.hasUnclampedViews, c.unclamped);
    EXPECT_EQ(l.separateSparseBuffer, c.separate);
    EXPECT_EQ(l.samplerAlternateArea, c.alternate);
    EXPECT_EQ(l.countsOpaqueBlack, c.opaqueBlack);
    EXPECT_EQ(l.countsPointReduction, c.pointReduction);
    // This flag is derived here instead of listed: it needs a view heap, visibility and records
    // together, so visible samplers do not have it even with records.
    EXPECT_EQ(l.shaderVisibleMetadata, c.type == 0 && c.visible && c.metadata > 0);
    EXPECT_EQ(l.stride, c.type < 2 ? 24u : 18u);
  }
  // The sizes the layout gives for the two documented shapes.
  DescriptorHeapLayout l;
  // 5 * 24 bytes of descriptors and 5 * 40 of records end at 320. Rounding up to a multiple of 24
  // gives 336, and the unclamped and sparse areas add 120 each, which makes 576.
  ASSERT_EQ(chooseDescriptorHeapLayout(0, 5, true, bit(48) | bit(32), l), S_OK);
  EXPECT_EQ(l.totalBytes, 576u);
  // With bit 61 the sparse records of a visible heap leave the heap, so only the unclamped area
  // follows the rounded 336: 336 + 120 = 456.
  ASSERT_EQ(chooseDescriptorHeapLayout(0, 5, true, bit(48) | bit(32) | bit(61), l), S_OK);
  EXPECT_EQ(l.totalBytes, 456u);
  // Each sampler takes 24 bytes plus a 40-byte record, hence 64. Bit 31 widens the counters to 16
  // bytes, and the three 24-byte areas are the host's, the auxiliary and the alternate one: 320 +
  // 16 + 360 = 696.
  ASSERT_EQ(chooseDescriptorHeapLayout(1, 5, true, bit(21) | bit(29) | bit(31), l), S_OK);
  EXPECT_EQ(l.totalBytes, 5 * 64 + 16 + 3 * 5 * 24u);
  EXPECT_EQ(chooseDescriptorHeapLayout(2, 1, true, 0, l), E_INVALIDARG) << "visible render targets";
  EXPECT_EQ(chooseDescriptorHeapLayout(0, 0, false, 0, l), E_INVALIDARG) << "no descriptors";
  EXPECT_EQ(chooseDescriptorHeapLayout(4, 1, false, 0, l), E_INVALIDARG) << "no such type";
  // The descriptors alone need about 96 GiB here, so a product taken in 32 bits would wrap and
  // miss the reference total.
  ASSERT_EQ(chooseDescriptorHeapLayout(0, 0xFFFFFFFF, false, kRichA, l), S_OK) << "the largest count fits";
  EXPECT_EQ(l.totalBytes, referenceLayout(0, 0xFFFFFFFFull, false, l).total);
}

class DescriptorHeapTest : public ResourceTest {};

// Every record address of real heaps against the reference, for random
// shapes and capability words.
// The bitmap of slots owed to the host against a set, over random marks and
// range clears that start and end inside words and across them, read slot
// by slot, by the next slot set and 64 slots at a time.
TEST(SlotBitmap, AgreesWithASetOverRandomMarksAndClears) {
  // 63, 64 and 65 lie around the edge of one 64-slot word, and 200 ends partway through the fourth
  // word.
  for (std::uint32_t count : {1u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(count);
    SlotBitmap bitmap;
    // Before reserve the bitmap has no words at all, so queries must answer empty and both kinds
    // of erase must do nothing.
    EXPECT_EQ(bitmap.next(0), SlotBitmap::kNone) << "unsized";
    bitmap.erase(3);
    bitmap.erase(0, 70);
    EXPECT_FALSE(bitmap.contains(0));
    bitmap.reserve(count);
    std::set<std::uint32_t> want;
    std::mt19937 random(count);
    for (int step = 0; step < 2000; ++step) {
      const std::uint32_t i = random() % count;
      // Half of the steps mark a slot, because a single range clear can wipe everything from i to
      // the end and would otherwise leave the bitmap nearly empty.
      switch (random() % 4) {
        case 0:
        case 1:
          bitmap.insert(i);
          want.insert(i);
          break;
        case 2:
          bitmap.erase(i);
          want.erase(i);
          break;
        default: {
          // The length runs from 0 to count - i, so an empty range must clear nothing and the
          // longest one ends exactly at the last slot.
          const std::uint32_t n = random() % (count - i + 1);
          bitmap.erase(i, n);
          // Both bounds are lower bounds, which makes the range half open: i goes, i + n stays,
          // and n = 0 erases nothing.
          want.erase(want.lower_bound(i), want.lower_bound(i + n));
        }
      }
      // Slots are often marked twice or cleared while clear, and neither may change the size.
      ASSERT_EQ(bitmap.size(), want.size());
      ASSERT_EQ(markedSlots(bitmap), want) << "step " << step;
      // The start may equal count, one past the last slot, where next must find nothing.
      const std::uint32_t from = random() % (count + 1);
      auto at = want.lower_bound(from);
      ASSERT_EQ(bitmap.next(from), at == want.end() ? SlotBitmap::kNone : *at);
      ASSERT_EQ(bitmap.contains(i), want.count(i) != 0);
      // The 64 slots from `from` on, in one word; none past the bitmap.
      std::uint64_t window = 0;
      // Bit k stands for slot from + k. With from = 60 and slots 60 and 70 marked, bits 0 and 10
      // are set, though the slots lie in different words of the bitmap. The bound of 64 also keeps
      // the shift within the width of the word.
      for (auto it = want.lower_bound(from); it != want.end() && *it < std::uint64_t(from) + 64; ++it)
        window |= 1ull << (*it - from);
      ASSERT_EQ(bitmap.window(from), window) << "from " << from;
    }
    // This start lies beyond the last word whatever the count, so the window has no word to read
    // from.
    EXPECT_EQ(bitmap.window(count + 64), 0u);
    bitmap.clear();
    EXPECT_TRUE(bitmap.empty());
    EXPECT_EQ(bitmap.next(0), SlotBitmap::kNone);
  }
}

// View descriptions are compared and copied a lane at a time, the last
// lane overlapping the one before: a difference in any single byte, the
// last eight included, must be seen, and a replacement must leave exactly
// the source's bytes and nothing outside the description.
TEST(ViewDescriptions, EveryByteCountsInComparisonAndReplacement) {
  std::mt19937 random(17);
  // Raw bytes are filled instead of fields, so that every byte of the description takes part in
  // the comparison.
  auto randomView = [&] {
    ViewDescription v;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&v);
    for (std::size_t i = 0; i < sizeof v; ++i) bytes[i] = std::uint8_t(random());
    return v;
  };
  for (std::size_t at = 0; at < sizeof(ViewDescription); ++at) {
    SCOPED_TRACE(at);
    const ViewDescription a = randomView();
    ViewDescription b = a;
    EXPECT_TRUE(sameView(a, b));
    // A single bit is flipped, and which one moves with the byte: at 10 it is bit 2, since % binds
    // tighter than the shift.
    reinterpret_cast<std::uint8_t*>(&b)[at] ^= std::uint8_t(1u << at % 8);
    EXPECT_FALSE(sameView(a, b));
    EXPECT_FALSE(sameView(b, a));

    // Guards either side show a replacement staying inside its entry.
    ViewDescription entries[3] = {randomView(), b, randomView()};
    const ViewDescription guards[2] = {entries[0], entries[2]};
    // The result says whether the entry already held this view. It is false here because the entry
    // still holds b, which differs in one bit, and true on the second call below, which must leave
    // the bytes as they are.
    EXPECT_FALSE(replaceView(entries[1], a));
    EXPECT_EQ(std::memcmp(&entries[1], &a, sizeof a), 0);
    EXPECT_TRUE(replaceView(entries[1], a));
    EXPECT_EQ(std::memcmp(&entries[1], &a, sizeof a), 0);
    EXPECT_EQ(std::memcmp(&entries[0], &guards[0], sizeof a), 0);
    EXPECT_EQ(std::memcmp(&entries[2], &guards[1], sizeof a), 0);
  }
}

TEST_F(DescriptorHeapTest, RecordsLieWhereTheReferenceLaysThemOut) {
  std::mt19937_64 random(7);
  const std::uint64_t optional[] = {bit(16), bit(17), bit(21), bit(29), bit(30),
                                    bit(31), bit(32), bit(48), bit(61)};
  for (int round = 0; round < 12; ++round) {
    std::uint64_t a = kBaseA;
    // Each optional bit joins the base word with even odds, which brings together mixtures of
    // records, areas and separate buffers that the fixed table does not list.
    for (std::uint64_t b : optional)
      if (random() & 1) a |= b;
    open(a);
    for (std::uint32_t type : {0u, 1u, 2u}) {
      for (bool visible : {false, true}) {
        if (visible && type > 1) continue;
        const std::uint32_t n = 1 + random() % 40;
        SCOPED_TRACE(testing::Message() << "A " << std::hex << a << std::dec << " type " << type << " count "
                                        << n << (visible ? " visible" : ""));
        DescriptorHeap* heap = descriptorHeap(type, n, visible);
        ASSERT_NE(heap, nullptr);
        DescriptorHeapLayout layout;
        // The layout is chosen again from the inputs the heap was made with, because the reference
        // needs its strides and flags.
        ASSERT_EQ(chooseDescriptorHeapLayout(type, n, visible, a, layout), S_OK);
        const ReferenceLayout r = referenceLayout(type, n, visible, layout);
        EXPECT_EQ(layout.totalBytes, r.total);
        EXPECT_EQ(heap->shaderVisible(), visible);
        if (visible) {
          // The allocation may be larger than the layout asks for, so only the lower bound is
          // checked.
          EXPECT_GE(heap->sharedMemory.shared.usableSize, r.total);
        }
        std::uint8_t* base = heap->base();
        // For an area the heap lacks this gives null, so each accessor below is also checked to
        // return null and not an address inside some other area.
        auto at = [&](std::uint64_t offset, std::uint64_t i, std::uint64_t step) -> std::uint8_t* {
          return offset == ReferenceLayout::kNone ? nullptr : base + offset + i * step;
        };
        // First, middle and last slot: a wrong start shows at slot 0, a wrong step at the others.
        // With one slot all three are 0.
        for (std::uint32_t i : {0u, n / 2, n - 1}) {
          EXPECT_EQ(heap->slot(i), base + std::uint64_t(i) * layout.stride);
          EXPECT_EQ(heap->metadata(i), at(r.metadata, i, layout.metadataStride));
          EXPECT_EQ(heap->unclampedView(i), at(r.unclamped, i, 24));
          // A separate sparse buffer has no offset in the heap; its addresses are checked below,
          // once it has been made.
          if (!layout.separateSparseBuffer) {
            EXPECT_EQ(heap->sparseCompanion(i), at(r.sparse, i, 24));
          }
          EXPECT_EQ(heap->auxiliarySampler(i), at(r.auxiliary, i, 24));
          EXPECT_EQ(heap->alternateSampler(i), at(r.alternate, i, 24));
        }
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(heap->borderCount()), at(r.counters, 0, 0));
        // This address depends on the alternate area, not on whether opaque black is counted. The
        // index 4 with a step of 1 is simply a byte offset into the counters.
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(heap->opaqueBlackCount()),
                  layout.samplerAlternateArea ? at(r.counters, 4, 1) : nullptr);
        // Without point reduction the counter block is 8 bytes long, and offset 8 would already
        // lie in the area after it, so the accessor must return null.
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(heap->pointReductionCount()),
                  layout.countsPointReduction ? at(r.counters, 8, 1) : nullptr);
        if (layout.separateSparseBuffer) {
          EXPECT_EQ(heap->sparseCompanion(0), nullptr) << "no sparse records before the buffer is made";
          ExclusiveHold hold(device()->lock);
          ASSERT_EQ(ensureSparseDescriptorBacking(*heap), S_OK);
          // The separate buffer starts with slot 0, so its records need no offset beyond 24 bytes
          // per slot.
          EXPECT_EQ(heap->sparseCompanion(n - 1), heap->sparseMemory.shared.cpu + 24ull * (n - 1));
        }
        // The host learnt the same layout.
        if (visible) {
          // The map is copied once, so that the iterators from find and end belong to the same
          // container.
          const auto registered = host->resourceState().descriptorHeaps;
          auto it = registered.find(heap->hostId());
          ASSERT_NE(it, registered.end());
          EXPECT_EQ(it->second.type, type);
          EXPECT_EQ(it->second.count, n);
          EXPECT_EQ(it->second.metadataStride, layout.metadataStride);
          EXPECT_EQ(it->second.separateSparseBuffer, layout.separateSparseBuffer);
          // A separate buffer is made after the heap, so the host's entry must carry the handle
          // that came later.
          EXPECT_EQ(it->second.sparseBuffer, heap->sparseMemory.handle);
        }
      }
    }
  }
}

// Random handles, inside and outside the heaps, resolve exactly as the
// address ranges of the heaps say they should.
TEST_F(DescriptorHeapTest, HandlesResolveAsTheHeapRangesSay) {
  open();
  struct Range {
    DescriptorHeap* heap;
    std::uint64_t base, end;
  };
  std::vector<Range> ranges;
  std::mt19937_64 random(11);
  for (int i = 0; i < 12; ++i) {
    const std::uint32_t type = std::uint32_t(random() % 4);
    const bool visible = type < 2 && (random() & 1);
    DescriptorHeap* heap = descriptorHeap(type, 1 + std::uint32_t(random() % 50), visible);
    ASSERT_NE(heap, nullptr);
    const auto base = std::uint64_t(cpuDescriptorStart(device(), heap));
    ranges.push_back({heap, base, base + std::uint64_t(heap->count) * heap->stride});
  }
  // Searches the ranges one by one; the heap that contains the handle decides alone. A wrong type
  // or an address inside a slot refuses, and so does a run past the end: in a heap of 10 slots,
  // index 8 serves 2 slots but not 3. In that last case the output is already filled, so callers
  // must go by the result.
  auto expected = [&](std::uint64_t handle, std::uint32_t type, std::uint64_t slots, DescriptorSlot& out) {
    for (const Range& r : ranges) {
      if (handle < r.base || handle >= r.end) continue;
      const std::uint64_t offset = handle - r.base;
      if (r.heap->type != type || offset % r.heap->stride) return false;
      out = {r.heap, std::uint32_t(offset / r.heap->stride)};
      return out.index + slots <= r.heap->count;
    }
    return false;
  };
  SharedHold hold(device()->lock);
  for (int i = 0; i < 20000; ++i) {
    const Range& r = ranges[random() % ranges.size()];
    std::uint64_t handle;
    switch (random() % 4) {
      case 0:  // a slot boundary, possibly one past the end
        // The index runs from 0 to count + 1, so its last two values lie at the end of the heap
        // and one slot beyond.
        handle = r.base + (random() % (r.heap->count + 2)) * r.heap->stride;
        break;
      case 1:  // inside a slot, or just around the heap
        // Covers the bytes from 32 before the heap to 31 past its end, most of which are not slot
        // boundaries.
        handle = r.base - 32 + random() % (r.end - r.base + 64);
        break;
      case 2:
        handle = random();
        break;
      default:
        // The end belongs to no slot of this heap but may be the start of another one, which the
        // search over all ranges allows for.
        handle = r.end;
        break;
    }
    // Four times in five the type is the heap's own; otherwise it is drawn at random, so that
    // mismatched types come up too.
    const std::uint32_t type = random() % 5 ? r.heap->type : std::uint32_t(random() % 4);
    const std::uint64_t slots = 1 + random() % 4;
    DescriptorSlot want, got;
    const bool resolves = expected(handle, type, slots, want);
    ASSERT_EQ(resolveDescriptor(*device(), handle, type, slots, got), resolves) << std::hex << handle;
    // The slots are compared only on success, since a refusal can leave the expected one unset.
    if (resolves) {
      EXPECT_EQ(got.heap, want.heap);
      EXPECT_EQ(got.index, want.index);
    }
  }
}

TEST_F(DescriptorHeapTest, CreationRefusesWhatNoHeapCanBe) {
  open();
  struct Case {
    const char* name;
    CreateDescriptorHeapArgs args;
  };
  // Every row after the first asks for four descriptors, so its refusal has to come from the node,
  // the visibility or the type.
  const Case cases[] = {
      {"no descriptors", {0, 0, 0, 0}},
      {"a second node", {0, 4, 2, 0}},
      {"visible render targets", {2, 4, 0, kDescriptorHeapShaderVisible}},
      {"visible depth-stencil views", {3, 4, 0, kDescriptorHeapShaderVisible}},
      {"no such type", {4, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    // The size is asked for first, as the caller supplies the memory the heap is built in, and
    // this happens even for arguments that creation then refuses.
    void* memory = harness->allocateObject(descriptorHeapSize(device(), &c.args));
    EXPECT_EQ(createDescriptorHeap(device(), &c.args, memory), E_INVALIDARG) << c.name;
  }
  EXPECT_EQ(descriptorHeapSize(device(), nullptr), 0u);
  EXPECT_EQ(descriptorHeapSize(nullptr, &cases[0].args), 0u);
  EXPECT_EQ(descriptorSize(device(), 0), 24u);
  EXPECT_EQ(descriptorSize(device(), 1), 24u);
  EXPECT_EQ(descriptorSize(device(), 3), 18u);
  // A type that no heap has answers 0 instead of failing.
  EXPECT_EQ(descriptorSize(device(), 4), 0u);

  // A heap the host will not register leaves nothing behind.
  host->failOperation(0x10015, {E_OUTOFMEMORY});
  EXPECT_EQ(descriptorHeap(0, 8, true), nullptr);
  // The device must have dropped the heap from its map, and the host must hold no object made for
  // it. The map can be expected empty because every creation before this one was refused.
  EXPECT_TRUE(device()->heapMap.empty());
  EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{});

  // Another device's heap answers nothing here.
  sim::RuntimeDevice* other = nullptr;
  ASSERT_EQ(harness->createDevice(99, other), S_OK);
  auto* otherDevice = static_cast<Device*>(other->memory);
  // The heap is shader visible so that it has a GPU start: the 0 that the other device answers
  // then comes from the ownership, not from a missing address.
  DescriptorHeap* heap = descriptorHeap(0, 8, true);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(cpuDescriptorStart(otherDevice, heap), 0u);
  EXPECT_EQ(gpuDescriptorStart(otherDevice, heap), 0u);
  EXPECT_NE(gpuDescriptorStart(device(), heap), 0u);
  destroyDescriptorHeap(otherDevice, heap);  // not its heap: nothing happens
  // The heap is still in its own device's map after the foreign destroy, and it is the only one
  // there.
  EXPECT_EQ(device()->heapMap.size(), 1u);
  harness->destroyDevice(other);
}

}  // namespace
}  // namespace orq::ddi::test
