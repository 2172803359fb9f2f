// Descriptor copies against a per-slot reference: each copy is applied to a
// snapshot of every slot's state (bytes, record, pending view, companion
// records, sampler areas) as if all its descriptors moved at once, so any
// smearing of overlapping ranges, lost pending view or miscounted sampler
// shows as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SlotState {
  Bytes slot, metadata, unclamped, sparse, auxiliary, alternate;
  std::optional<ViewDescription> pending;
  bool operator==(const SlotState& o) const {
    auto same = [](const std::optional<ViewDescription>& a, const std::optional<ViewDescription>& b) {
      return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof *a) == 0);
    };
    return slot == o.slot && metadata == o.metadata && unclamped == o.unclamped && sparse == o.sparse &&
           auxiliary == o.auxiliary && alternate == o.alternate && same(pending, o.pending);
  }
};

struct HeapState {
  std::vector<SlotState> slots;
  std::set<std::uint32_t> pendingSlots;
  std::int64_t counters[3] = {};
};

Bytes read(const std::uint8_t* p, std::size_t n) {
  return p ? Bytes(p, p + n) : Bytes();
}

HeapState snapshot(const DescriptorHeap& h) {
  HeapState s;
  for (std::uint32_t i = 0; i < h.count; ++i) {
    SlotState slot;
    slot.slot = read(h.slot(i), h.stride);
    slot.metadata = read(h.metadata(i), h.metadataStride);
    slot.unclamped = read(h.unclampedView(i), 24);
    // A sparse area that does not exist yet reads as zeros.
    slot.sparse = h.sparseCompanion(i) ? read(h.sparseCompanion(i), 24)
                                       : (h.separateSparseBuffer ? Bytes(24, 0) : Bytes());
    slot.auxiliary = read(h.auxiliarySampler(i), 24);
    slot.alternate = read(h.alternateSampler(i), 24);
    if (const ViewDescription* view = h.pending(i)) slot.pending = *view;
    EXPECT_EQ(h.holdsPendingView(i), slot.pending.has_value()) << "the view bit of slot " << i;
    s.slots.push_back(slot);
  }
  s.pendingSlots = markedSlots(h.pendingSlots);
  if (h.borderCount()) s.counters[0] = *h.borderCount();
  if (h.countsOpaqueBlack) s.counters[1] = *h.opaqueBlackCount();
  if (h.countsPointReduction) s.counters[2] = *h.pointReductionCount();
  return s;
}

std::uint32_t flagsOf(const SlotState& s) {
  std::uint32_t flags = 0;
  if (s.metadata.size() >= 4) std::memcpy(&flags, s.metadata.data(), 4);
  return flags;
}
std::uint32_t sparseFlagOf(const SlotState& s) {
  std::uint32_t word = 0;
  if (s.metadata.size() == 40) std::memcpy(&word, s.metadata.data() + 36, 4);
  return word & 3;
}

// The reference of one range copy: every descriptor moves from the state
// before the copy.
void referenceCopy(const DescriptorHeap& dh, HeapState& d, std::uint32_t to, const DescriptorHeap& sh,
                   const HeapState& sourceBefore, std::uint32_t from, std::uint32_t count, bool sparseMade) {
  const HeapState before = d;
  const HeapState& s = &dh == &sh ? before : sourceBefore;
  const bool pendingPath = dh.type == kHeapCbvSrvUav && (dh.pendingViews || sh.pendingViews);
  for (std::uint32_t k = 0; k < count; ++k) {
    const SlotState& in = s.slots[from + k];
    SlotState& out = d.slots[to + k];
    const SlotState old = before.slots[to + k];
    const bool keepsSparse = dh.sparseCompanion(0) || sparseMade || !dh.separateSparseBuffer;
    if (pendingPath && in.pending) {
      if (old.pending && std::memcmp(&*old.pending, &*in.pending, sizeof(ViewDescription)) == 0) continue;
      out.pending = in.pending;
      out.slot.assign(out.slot.size(), 0);
      out.metadata.assign(out.metadata.size(), 0);
      if (sparseFlagOf(in) && dh.metadataStride == 40) out.metadata[36] = 2;
      out.sparse.assign(out.sparse.size(), 0);
      if (dh.shaderVisible()) d.pendingSlots.insert(to + k);
      continue;
    }
    out.pending.reset();
    d.pendingSlots.erase(to + k);
    out.slot = in.slot;
    if (!out.metadata.empty())
      out.metadata = in.metadata.size() == out.metadata.size() ? in.metadata : Bytes(out.metadata.size(), 0);
    if (!out.sparse.empty() && keepsSparse) out.sparse = in.sparse.empty() ? Bytes(24, 0) : in.sparse;
    if (!out.auxiliary.empty()) out.auxiliary = in.auxiliary.empty() ? out.slot : in.auxiliary;
    if (!out.alternate.empty()) out.alternate = in.alternate.empty() ? out.slot : in.alternate;
    if (dh.type == kHeapSampler && !out.metadata.empty()) {
      auto counts = [&](std::uint32_t f, int sign) {
        d.counters[0] += sign * ((f & 2) && (!(f & 0x10) || !dh.countsOpaqueBlack));
        if (dh.countsOpaqueBlack) d.counters[1] += sign * ((f & 0x10) != 0);
        if (dh.countsPointReduction) d.counters[2] += sign * ((f & 0x20) != 0);
      };
      counts(flagsOf(old), -1);
      counts(flagsOf(in), +1);
    }
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    SlotState& out = d.slots[to + k];
    if (!out.unclamped.empty()) {
      const Bytes& in = s.slots[from + k].unclamped;
      out.unclamped = in.empty() ? Bytes(24, 0) : in;
    }
  }
}

void fillRandom(std::uint8_t* p, std::size_t n, std::mt19937_64& random) {
  for (std::size_t i = 0; p && i < n; ++i) p[i] = std::uint8_t(random());
}

class DescriptorCopyTest : public ResourceTest {
 protected:
  // Random contents in every area of a heap, pending views in some slots,
  // and sampler counters that agree with the records.
  void scramble(DescriptorHeap& h, std::mt19937_64& random) {
    // Heaps without pending views copy as bytes, the others view by view.
    if (h.type == kHeapCbvSrvUav && random() % 3)
      h.ensurePendingViews();
    else
      h.dropPendingViews();
    h.pendingSlots.clear();
    std::int64_t counts[3] = {};
    for (std::uint32_t i = 0; i < h.count; ++i) {
      fillRandom(h.slot(i), h.stride, random);
      fillRandom(h.metadata(i), h.metadataStride, random);
      fillRandom(h.unclampedView(i), 24, random);
      fillRandom(h.sparseCompanion(i), 24, random);
      fillRandom(h.auxiliarySampler(i), 24, random);
      fillRandom(h.alternateSampler(i), 24, random);
      if (h.pendingViews) h.clearPendingView(i);
      if (h.pendingViews && random() % 3 == 0) {
        ViewDescription v = {};
        v.resourceId = 1 + random() % 4;  // few ids, so equal views meet
        v.format = std::uint32_t(random() % 2);
        h.setPendingView(i, v);
        if (h.shaderVisible()) h.pendingSlots.insert(i);
      }
      if (std::uint8_t* m = h.metadata(i); m && h.type == kHeapSampler) {
        const std::uint32_t flags = std::uint32_t(random()) & 0x33;
        std::memcpy(m, &flags, 4);
        counts[0] += (flags & 2) && (!(flags & 0x10) || !h.countsOpaqueBlack);
        counts[1] += (flags & 0x10) != 0;
        counts[2] += (flags & 0x20) != 0;
      }
    }
    if (h.borderCount()) *h.borderCount() = std::uint32_t(counts[0]);
    if (h.countsOpaqueBlack) *h.opaqueBlackCount() = std::uint32_t(counts[1]);
    if (h.countsPointReduction) *h.pointReductionCount() = std::uint32_t(counts[2]);
  }

  // Copies between a CPU heap and another heap whose views and plain
  // descriptors interleave, against the reference, on the open device.
  void pendingViewsBetweenHeaps();

  void expectEqual(const DescriptorHeap& h, const HeapState& want, const char* what) {
    const HeapState got = snapshot(h);
    for (std::uint32_t i = 0; i < h.count; ++i)
      ASSERT_TRUE(got.slots[i] == want.slots[i]) << what << " slot " << i;
    EXPECT_EQ(got.pendingSlots, want.pendingSlots) << what;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(got.counters[c], want.counters[c]) << what << " counter " << c;
  }
};

TEST_F(DescriptorCopyTest, RandomOverlappingCopiesMatchTheReference) {
  open();
  std::mt19937_64 random(3);
  for (std::uint32_t type : {0u, 1u}) {
    SCOPED_TRACE(type);
    // Two long heaps, so that copies cross the 64-slot words of the bitmaps.
    DescriptorHeap* heaps[5] = {descriptorHeap(type, 32, false), descriptorHeap(type, 40, true),
                                descriptorHeap(type, 24, true), descriptorHeap(type, 200, false),
                                descriptorHeap(type, 160, true)};
    for (DescriptorHeap* h : heaps) {
      ASSERT_NE(h, nullptr);
      scramble(*h, random);
    }
    for (int round = 0; round < 400; ++round) {
      DescriptorHeap& d = *heaps[random() % 5];
      DescriptorHeap& s = random() % 2 ? d : *heaps[random() % 5];
      const std::uint32_t most = std::min(d.count, s.count);
      const std::uint32_t count = 1 + std::uint32_t(random() % (random() % 4 ? std::min(12u, most) : most));
      const std::uint32_t to = std::uint32_t(random() % (d.count - count + 1));
      const std::uint32_t from = std::uint32_t(random() % (s.count - count + 1));
      HeapState want = snapshot(d);
      const HeapState source = snapshot(s);
      bool sparseMade = false;
      if (d.separateSparseBuffer && !d.sparseMemory.handle && s.metadataStride == 40)
        for (std::uint32_t k = 0; k < count; ++k) sparseMade |= sparseFlagOf(source.slots[from + k]) != 0;
      referenceCopy(d, want, to, s, source, from, count, sparseMade);
      const auto start = [](DescriptorHeap& h, std::uint32_t i) { return SIZE_T(h.slot(i)); };
      if (random() % 2) {
        copyDescriptorsSimple(device(), count, start(d, to), start(s, from), type);
      } else {
        const SIZE_T ds[] = {start(d, to)}, ss[] = {start(s, from)};
        const UINT sizes[] = {count};
        copyDescriptors(device(), 1, ds, sizes, 1, ss, sizes, type);
      }
      expectEqual(d, want, "after a copy");
      if (HasFatalFailure()) return;
      if (round % 50 == 0) scramble(d, random);
    }
  }
  EXPECT_EQ(setErrors(E_INVALIDARG), 0u);
}

// Range lists walk with a position each: destinations {2, 3} and sources
// {1, 4} copy in pieces of 1, 1 and 3, and overlap inside one heap stays
// exact piece by piece.
TEST_F(DescriptorCopyTest, RangeListsPairDescriptorsInOrder) {
  open();
  std::mt19937_64 random(5);
  DescriptorHeap* h = descriptorHeap(0, 32, true);
  ASSERT_NE(h, nullptr);
  for (int round = 0; round < 200; ++round) {
    scramble(*h, random);
    // Random range lists over one heap, sizes possibly 0.
    const std::uint32_t nd = 1 + random() % 3, ns = 1 + random() % 3;
    std::vector<SIZE_T> ds, ss;
    std::vector<UINT> dsz, ssz;
    for (std::uint32_t i = 0; i < nd; ++i) {
      dsz.push_back(std::uint32_t(random() % 5));
      ds.push_back(SIZE_T(h->slot(std::uint32_t(random() % (h->count - dsz.back() + 1)))));
    }
    for (std::uint32_t i = 0; i < ns; ++i) {
      ssz.push_back(std::uint32_t(random() % 5));
      ss.push_back(SIZE_T(h->slot(std::uint32_t(random() % (h->count - ssz.back() + 1)))));
    }
    // The reference pairs the flattened lists piece by piece.
    HeapState want = snapshot(*h);
    std::uint32_t di = 0, si = 0, dp = 0, sp = 0;
    while (di < nd && si < ns) {
      if (dp == dsz[di]) {
        ++di, dp = 0;
        continue;
      }
      if (sp == ssz[si]) {
        ++si, sp = 0;
        continue;
      }
      const std::uint32_t k = std::min(dsz[di] - dp, ssz[si] - sp);
      const auto index = [&](SIZE_T start, std::uint32_t p) {
        return std::uint32_t((start - SIZE_T(h->slot(0))) / 24) + p;
      };
      const HeapState source = want;
      referenceCopy(*h, want, index(ds[di], dp), *h, source, index(ss[si], sp), k, false);
      dp += k;
      sp += k;
    }
    copyDescriptors(device(), nd, ds.data(), dsz.data(), ns, ss.data(), ssz.data(), 0);
    expectEqual(*h, want, "after range lists");
    if (HasFatalFailure()) return;
  }

  // The documented pairing, on two heaps so each piece is visible.
  DescriptorHeap* source = descriptorHeap(0, 8, false);
  DescriptorHeap* target = descriptorHeap(0, 8, false);
  for (std::uint32_t i = 0; i < 8; ++i) std::memset(source->slot(i), int(i + 1), 24);
  const SIZE_T ds[] = {SIZE_T(target->slot(0)), SIZE_T(target->slot(4))};
  const UINT dsz[] = {2, 3};
  const SIZE_T ss[] = {SIZE_T(source->slot(3)), SIZE_T(source->slot(0))};
  const UINT ssz[] = {1, 4};
  copyDescriptors(device(), 2, ds, dsz, 2, ss, ssz, 0);
  const std::uint8_t expected[8] = {4, 1, 0, 0, 2, 3, 4, 0};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(target->slot(i)[0], expected[i]) << i;
}

// Between two heaps a range moves as bytes and the slots whose source holds
// a pending view are then put right: every pairing of source state (plain,
// view A, view B) with destination state (plain, holding A, holding B),
// repeated so that ranges cross the 64-slot words of both bitmaps at
// different offsets, must come out as the reference has it, into a CPU and
// a shader-visible destination.
TEST_F(DescriptorCopyTest, PendingViewsBetweenHeapsMatchTheReference) {
  // Each record layout takes its own walk: 40-byte records with the sparse
  // records apart or in the heap, 16-byte records, none.
  const std::uint64_t layouts[] = {kRichA, kRichA & ~bit(61), kRichA & ~bit(48),
                                   kRichA & ~(bit(16) | bit(21) | bit(48))};
  for (std::uint64_t a : layouts) {
    SCOPED_TRACE(testing::Message() << "capabilities " << std::hex << a);
    open(a);
    pendingViewsBetweenHeaps();
    if (HasFatalFailure()) return;
  }
}

void DescriptorCopyTest::pendingViewsBetweenHeaps() {
  std::mt19937_64 random(11);
  constexpr std::uint32_t kSlots = 300;
  ViewDescription views[2] = {};
  views[0].resourceId = 7;
  views[1].resourceId = 7;
  views[1].format = 1;
  // State 0 is a plain descriptor, 1 and 2 hold views[0] and views[1].
  auto fill = [&](DescriptorHeap& h, std::uint32_t pattern) {
    scramble(h, random);
    h.ensurePendingViews();
    h.pendingSlots.clear();
    for (std::uint32_t i = 0; i < h.count; ++i) {
      h.clearPendingView(i);
      // Pattern 2 holds a view in one slot of nine: runs with few views
      // move their bytes first, runs with many are walked.
      const std::uint32_t state = pattern == 2 ? (i % 9 ? 0 : 1 + i / 9 % 2) : pattern ? i / 3 % 3 : i % 3;
      if (state == 0) continue;
      h.setPendingView(i, views[state - 1]);
      if (h.shaderVisible()) h.pendingSlots.insert(i);
    }
  };
  struct Case {
    std::uint32_t to, from, count;
  };
  const Case cases[] = {{0, 0, 9},    {0, 0, kSlots}, {1, 63, 130}, {63, 1, 130},
                        {64, 0, 200}, {5, 70, 64},    {70, 5, 65},  {127, 128, 2}};
  for (std::uint32_t sourcePattern : {0u, 2u}) {
    for (bool visible : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "source pattern " << sourcePattern << " visible " << visible
                                        << " to " << c.to << " from " << c.from);
        DescriptorHeap* source = descriptorHeap(0, kSlots, false);
        DescriptorHeap* target = descriptorHeap(0, kSlots, visible);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        // Source states change every slot (pattern 0), destination states
        // every third, so all nine pairings meet within a range.
        fill(*source, sourcePattern);
        fill(*target, 1);
        HeapState want = snapshot(*target);
        const HeapState before = snapshot(*source);
        bool sparseMade = false;
        if (target->separateSparseBuffer && !target->sparseMemory.handle && source->metadataStride == 40)
          for (std::uint32_t k = 0; k < c.count; ++k)
            sparseMade |= sparseFlagOf(before.slots[c.from + k]) != 0;
        referenceCopy(*target, want, c.to, *source, before, c.from, c.count, sparseMade);
        copyDescriptorsSimple(device(), c.count, SIZE_T(target->slot(c.to)), SIZE_T(source->slot(c.from)), 0);
        expectEqual(*target, want, "after the copy");
        expectEqual(*source, before, "the source");
        if (HasFatalFailure()) return;
      }
    }
  }
  EXPECT_EQ(setErrors(E_INVALIDARG), 0u);
}

TEST_F(DescriptorCopyTest, RefusedRangesCopyNothing) {
  open();
  DescriptorHeap* views = descriptorHeap(0, 8, false);
  DescriptorHeap* samplers = descriptorHeap(1, 8, false);
  std::mt19937_64 random(9);
  scramble(*views, random);
  const HeapState before = snapshot(*views);
  const SIZE_T start = SIZE_T(views->slot(0));
  const UINT sizes[] = {2, 7};
  const SIZE_T starts[] = {start, SIZE_T(views->slot(3))};  // the second range runs past the heap
  copyDescriptors(device(), 2, starts, sizes, 2, starts, sizes, 0);
  copyDescriptorsSimple(device(), 2, start + 1, start, 0);                        // inside a slot
  copyDescriptorsSimple(device(), 2, SIZE_T(samplers->slot(0)), start, 0);        // another heap type
  copyDescriptorsSimple(device(), 0xFFFFFFFF, start, SIZE_T(views->slot(1)), 0);  // far too many
  copyDescriptors(device(), 1, nullptr, nullptr, 1, starts, nullptr, 0);
  copyDescriptors(device(), 1, starts, nullptr, 1, starts, nullptr, 4);
  EXPECT_EQ(setErrors(E_INVALIDARG), 6u);
  expectEqual(*views, before, "after refusals");
  copyDescriptorsSimple(device(), 0, 0, 0, 0);  // nothing to copy
  EXPECT_EQ(setErrors(E_INVALIDARG), 6u);
}

}  // namespace
}  // namespace orq::ddi::test
