// Root signatures: random valid descriptions written into the blob and read
// back by its three readers (the host, the driver's blob view and the local
// descriptor layout), and the descriptions the driver refuses before the
// host sees them.
#include <random>

#include "driver/shader/root-signature-blob.h"
#include "tests/ddi/pipeline-fixture.h"

namespace orq::ddi::test {
namespace {

using sim::HostRootSignature;

// A description with the storage its pointers name.
struct RandomSignature {
  std::vector<RootParameter> parameters;
  // Table parameters point into these inner vectors. Moving the whole struct keeps their buffers
  // and so the pointers, but a copy would still point at the original's ranges.
  std::vector<std::vector<RootDescriptorRange>> tables;  // per parameter
  std::vector<StaticSampler12> samplers;
  UINT flags = 0;

  // The description borrows the vectors' storage, so it is valid only while this object lives and
  // its vectors are not resized.
  RootSignatureDescription12 description12() const {
    return {UINT(parameters.size()), parameters.data(), UINT(samplers.size()), samplers.data(), flags};
  }
};

RandomSignature randomSignature(std::mt19937& random, bool withSamplerFlags) {
  // Gives 0 to n - 1. Every value comes from the one generator, so adding or moving a draw changes
  // all signatures after it.
  auto pick = [&](std::uint32_t n) { return std::uint32_t(random() % n); };
  RandomSignature s;
  // About one signature in four is local, enough to exercise both branches of expectLocalLayout.
  s.flags = pick(4) == 0 ? kRootSignatureLocal : pick(0x40);
  const std::uint32_t parameters = pick(12);
  s.parameters.resize(parameters);
  s.tables.resize(parameters);
  for (std::uint32_t i = 0; i < parameters; ++i) {
    RootParameter& p = s.parameters[i];
    // Of the five types, table and constants have their own branch below, and the other three
    // share the descriptor form.
    p.type = pick(5);
    p.visibility = pick(8);
    if (p.type == kRootParameterTable) {
      // At least one range, because a table without ranges is refused.
      const std::uint32_t ranges = 1 + pick(4);
      // Fixed offsets step by 8 and a range holds at most 8 descriptors, so range r ends by 8 * (r
      // + 1) even when it is appended, and ranges do not overlap. The braces draw their values
      // from left to right, which keeps the sequence the same with every compiler.
      for (std::uint32_t r = 0; r < ranges; ++r)
        s.tables[i].push_back(
            {pick(4), 1 + pick(8), pick(16), pick(4), pick(16), pick(2) ? kRangeAppend : 8 * r});
      // The pointer is taken only after the last push_back, which could have moved the ranges.
      p.table = {ranges, s.tables[i].data()};
    } else if (p.type == kRootParameterConstants) {
      p.constants = {pick(16), pick(4), 1 + pick(16)};
    } else {
      p.descriptor = {pick(16), pick(4), pick(8)};
    }
  }
  s.samplers.resize(pick(4));
  for (StaticSampler12& sampler : s.samplers) {
    // 13 words are the 52 bytes of a sampler without its flags. Arbitrary bits will do because the
    // readers are compared byte by byte and not as numbers.
    std::uint32_t words[13];
    for (std::uint32_t& w : words) w = random();
    std::memcpy(&sampler.sampler, words, sizeof words);
    // Flags go up to 3; 4 is among the refused values.
    sampler.flags = withSamplerFlags ? pick(4) : 0;
  }
  return s;
}

// The host and the driver read back exactly what the description said.
void expectReadBack(const RandomSignature& s, const HostRootSignature& host,
                    const RootSignatureBlobView& view) {
  // The sizes are asserted first because the loop indexes all three lists together. A failed
  // ASSERT leaves only this helper, and the caller goes on.
  ASSERT_EQ(host.parameters.size(), s.parameters.size());
  ASSERT_EQ(view.parameters.size(), s.parameters.size());
  EXPECT_EQ(host.flags, s.flags);
  EXPECT_EQ(view.header.flags, s.flags);
  // Ranges of all tables lie in one flat array in parameter order. This running sum is where the
  // next table must start: after tables of 2 and 3 ranges it is 5.
  std::uint32_t nextRange = 0;
  for (std::size_t i = 0; i < s.parameters.size(); ++i) {
    const RootParameter& p = s.parameters[i];
    const HostRootSignature::Parameter& h = host.parameters[i];
    const RootParameterRecord& v = view.parameters[i];
    EXPECT_EQ(h.type, p.type);
    EXPECT_EQ(h.visibility, p.visibility);
    // With both records equal byte for byte, the field checks on the host's record below hold for
    // the driver's view too.
    EXPECT_EQ(std::memcmp(&h, &v, sizeof v), 0) << "parameter " << i;
    if (p.type == kRootParameterTable) {
      EXPECT_EQ(h.firstRange, nextRange);
      ASSERT_EQ(h.rangeCount, s.tables[i].size());
      for (std::uint32_t r = 0; r < h.rangeCount; ++r) {
        const RootDescriptorRange& want = s.tables[i][r];
        const HostRootSignature::Range& got = host.ranges[nextRange + r];
        EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << "range " << r << " of parameter " << i;
        EXPECT_EQ(std::memcmp(&view.ranges[nextRange + r], &want, sizeof want), 0);
      }
      nextRange += h.rangeCount;
    } else if (p.type == kRootParameterConstants) {
      EXPECT_EQ(h.shaderRegister, p.constants.shaderRegister);
      EXPECT_EQ(h.registerSpace, p.constants.registerSpace);
      EXPECT_EQ(h.valueCount, p.constants.valueCount);
      // The OR is 0 only if all three fields are, so one check shows that fields of the other
      // parameter kinds were left clear.
      EXPECT_EQ(h.firstRange | h.rangeCount | h.descriptorFlags, 0u);
    } else {
      EXPECT_EQ(h.shaderRegister, p.descriptor.shaderRegister);
      EXPECT_EQ(h.registerSpace, p.descriptor.registerSpace);
      EXPECT_EQ(h.descriptorFlags, p.descriptor.flags);
      EXPECT_EQ(h.firstRange | h.rangeCount | h.valueCount, 0u);
    }
  }
  // Equality with the final sum shows that no range is left over that belongs to no table.
  EXPECT_EQ(host.ranges.size(), nextRange);
  ASSERT_EQ(host.samplers.size(), s.samplers.size());
  bool anyFlags = false;
  for (std::size_t i = 0; i < s.samplers.size(); ++i) {
    // Only the first 52 bytes are compared, since the flags are not stored beside the sampler.
    EXPECT_EQ(std::memcmp(host.samplers[i].data(), &s.samplers[i].sampler, 52), 0) << "sampler " << i;
    EXPECT_EQ(std::memcmp(&view.samplers[i], &s.samplers[i].sampler, 52), 0);
    anyFlags |= s.samplers[i].flags != 0;
  }
  // Flags are stored for all samplers or for none: 0, 2, 0 gives three entries, while three zeros
  // give an empty list.
  ASSERT_EQ(host.samplerFlags.size(), anyFlags ? s.samplers.size() : 0);
  EXPECT_EQ(view.samplerFlags, host.samplerFlags);
  for (std::size_t i = 0; anyFlags && i < s.samplers.size(); ++i)
    EXPECT_EQ(host.samplerFlags[i], s.samplers[i].flags);
}

// The local layout of a signature: one table per parameter whose table holds
// an SRV or sampler range, each with those ranges.
void expectLocalLayout(const RandomSignature& s, const Bytes& blob) {
  LocalDescriptorMetadataLayout layout;
  const bool read = localDescriptorMetadataLayout(blob.data(), blob.size(), layout);
  if (s.flags != kRootSignatureLocal) {
    EXPECT_FALSE(read) << "a global root signature has no local layout";
    return;
  }
  if (!read) return;  // two tables alike, or an appended range past an unbounded one
  ASSERT_EQ(layout.slots.size(), s.parameters.size());
  for (std::size_t i = 0; i < s.parameters.size(); ++i) {
    // Counts the ranges of type 0 and 3, SRVs and samplers. Ranges of type 0, 1 and 3 give 2, and
    // a table holding only the other types gets no slot.
    std::size_t kept = 0;
    if (s.parameters[i].type == kRootParameterTable)
      for (const RootDescriptorRange& range : s.tables[i])
        kept += range.rangeType == 0 || range.rangeType == 3;
    if (kept == 0) {
      EXPECT_EQ(layout.slots[i], kNoLocalTable);
      continue;
    }
    // A slot is the base plus the table's index. The lower bound is asserted first so that the
    // subtraction after it cannot wrap.
    ASSERT_GE(layout.slots[i], kLocalTableSlotBase);
    ASSERT_LT(layout.slots[i] - kLocalTableSlotBase, layout.tables.size());
    EXPECT_EQ(layout.tables[layout.slots[i] - kLocalTableSlotBase].size(), kept);
  }
}

class RootSignatureTest : public PipelineTest {
 protected:
  // Creates a version 1.2 signature the way a runtime does: size, memory, creation. Success
  // registers the destruction with the fixture; a refusal returns null with nothing to destroy.
  RootSignature* create12(const RootSignatureDescription12& description, HRESULT expected = S_OK) {
    CreateRootSignatureArgs args{};
    args.version = kRootSignatureVersion12;
    args.description12 = &description;
    // The full size is expected even for descriptions that creation then refuses, so refusing a
    // description's contents is left to the create call.
    EXPECT_EQ(rootSignatureSize100(device, &args), sizeof(RootSignature));
    auto* memory = harness->allocateObject(sizeof(RootSignature));
    EXPECT_EQ(createRootSignature100(device, &args, memory), expected);
    if (expected != S_OK) return nullptr;
    destroyers.push_back([this, memory] { destroyRootSignature(device, memory); });
    return static_cast<RootSignature*>(memory);
  }
};

TEST_F(RootSignatureTest, RandomSignaturesReadBackByEveryReader) {
  // A fixed seed, so a failing round number names the same signature on the next run.
  std::mt19937 random(1234);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds may carry sampler flags and even rounds have none, which covers blobs with and
    // without the flags at the end.
    const RandomSignature s = randomSignature(random, round % 2 == 1);
    RootSignature* created = create12(s.description12());
    ASSERT_NE(created, nullptr);
    // The host must receive the very bytes the driver keeps, so that the later comparisons are
    // about one blob.
    EXPECT_EQ(host->calls(0x10012).back().request, created->blob);
    const auto read = host->rootSignature(created->hostHandle);
    ASSERT_TRUE(read.has_value());
    RootSignatureBlobView view;
    ASSERT_TRUE(view.read(created->blob));
    expectReadBack(s, *read, view);
    expectLocalLayout(s, created->blob);
  }
}

TEST_F(RootSignatureTest, EmptyAndMixedLayouts) {
  RootSignature* empty = rootSignature({0, nullptr, 0, nullptr, 0x11});
  // The header's words are the counts of parameters, ranges and samplers, then the flags. An empty
  // signature is these 16 bytes and nothing more.
  const std::uint32_t header[4] = {0, 0, 0, 0x11};
  EXPECT_EQ(empty->blob, Bytes(reinterpret_cast<const std::uint8_t*>(header),
                               reinterpret_cast<const std::uint8_t*>(header) + 16));

  // Two tables of 2 and 3 ranges with a constant between them.
  RootDescriptorRange first[2] = {{0, 1, 0, 0, 0, 0}, {3, 1, 0, 0, 0, 1}};
  RootDescriptorRange second[3] = {{1, 1, 0, 0, 0, 0}, {0, 2, 1, 0, 0, 1}, {2, 1, 0, 0, 0, 3}};
  RootParameter parameters[3] = {};
  // The type is left at zero, which means a table; the third parameter does the same.
  parameters[0].table = {2, first};
  parameters[1].type = kRootParameterConstants;
  parameters[1].constants = {4, 1, 2};
  parameters[2].table = {3, second};
  RootSignature* mixed = rootSignature({3, parameters, 0, nullptr, 0});
  RootSignatureBlobView view;
  ASSERT_TRUE(view.read(mixed->blob));
  EXPECT_EQ(view.header.rangeCount, 5u);
  // The first table uses ranges 0 and 1 and the constants use none, so the second table starts at
  // 2.
  EXPECT_EQ(view.parameters[2].firstRange, 2u);
  EXPECT_EQ(view.parameters[1].firstRange | view.parameters[1].rangeCount, 0u);
  EXPECT_EQ(mixed->hostFeatures, host->calls(0x10012).back().args[1] & 0xFFFFFFFF)
      << "the host grants what was asked";
}

TEST_F(RootSignatureTest, SamplerFlagsOnlyWhenAnySamplerHasThem) {
  StaticSampler12 samplers[3] = {};
  // Holds a pointer to the samplers, not a copy, so the flag set below reaches the second creation
  // through this same description.
  const RootSignatureDescription12 plain{0, nullptr, 3, samplers, 0};
  EXPECT_EQ(create12(plain)->blob.size(), 16u + 3 * 52);
  samplers[1].flags = 1;
  RootSignature* flagged = create12(plain);
  // One flagged sampler adds a word for each of the three: 16 + 156 bytes grow by 12 to 184.
  ASSERT_EQ(flagged->blob.size(), 16u + 3 * 52 + 12);
  std::uint32_t flags[3];
  std::memcpy(flags, flagged->blob.data() + 16 + 3 * 52, 12);
  EXPECT_EQ(flags[0], 0u);
  EXPECT_EQ(flags[1], 1u);
  EXPECT_EQ(flags[2], 0u);
}

TEST_F(RootSignatureTest, RefusesBeforeTheHostIsCalled) {
  // One array serves several cases: a count of 129 or 65 is over its limit, and 128 and 64, used
  // after the loop, lie on it.
  std::vector<RootParameter> constants(129);
  for (RootParameter& p : constants) p = {kRootParameterConstants, {}, 0};
  RootParameter emptyTable{};
  // The pointer is there only to be non-null, so that the count of 0 is the single thing wrong.
  emptyTable.table = {0, reinterpret_cast<const RootDescriptorRange*>(&emptyTable)};
  StaticSampler12 badFlags{};
  badFlags.flags = 4;
  // 52 x 2^30 wraps a 32-bit size to 0; 174762 ranges are allowed, but not
  // in a blob over 0x400000 bytes.
  std::vector<RootDescriptorRange> ranges(174762, RootDescriptorRange{0, 1, 0, 0, 0, 0});
  // 174762 ranges of 24 bytes are 4194288, just 16 below 0x400000. The header fills that gap
  // exactly, and the parameter and the sampler push the blob over.
  RootParameter hugeTable{};
  hugeTable.table = {UINT(ranges.size()), ranges.data()};
  StaticSampler12 one{};
  struct Case {
    const char* name;
    RootSignatureDescription12 description;
  };
  const Case cases[] = {
      {"129 parameters", {129, constants.data(), 0, nullptr, 0}},
      {"65 local parameters", {65, constants.data(), 0, nullptr, kRootSignatureLocal}},
      {"a table without ranges", {1, &emptyTable, 0, nullptr, 0}},
      {"parameters without an array", {1, nullptr, 0, nullptr, 0}},
      {"samplers without an array", {0, nullptr, 1, nullptr, 0}},
      {"sampler flags 4", {0, nullptr, 1, &badFlags, 0}},
      {"a sampler count whose size wraps 32 bits", {0, nullptr, 0x40000000, &one, 0}},
      {"a blob over 0x400000 bytes", {1, &hugeTable, 1, &one, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the empty log checked below speaks for this description alone.
    host->clearLog();
    create12(c.description, E_INVALIDARG);
    EXPECT_TRUE(host->calls(0x10012).empty());
  }
  // The largest accepted counts, showing that the limits refuse nothing too early.
  create12({128, constants.data(), 0, nullptr, 0});
  create12({64, constants.data(), 0, nullptr, kRootSignatureLocal});

  // Arguments: node masks, versions and missing pointers.
  const RootSignatureDescription11 empty{};
  // Node mask 2 on its own is refused, while a mask with all bits set is accepted below.
  CreateRootSignatureArgs args{kRootSignatureVersion11, {&empty}, 2};
  void* memory = harness->allocateObject(sizeof(RootSignature));
  EXPECT_EQ(createRootSignature(device, &args, memory), E_INVALIDARG);
  args.nodeMask = 0xFFFFFFFF;
  EXPECT_EQ(createRootSignature(device, &args, memory), S_OK);
  // Created outside the helper, so it is destroyed here. The memory then serves the calls that
  // must fail.
  destroyRootSignature(device, memory);
  // The older entry points refuse version 1.2 and report size 0 for it; create12 reaches that
  // version through the 100 variants.
  args.version = kRootSignatureVersion12;
  EXPECT_EQ(createRootSignature(device, &args, memory), E_INVALIDARG);
  EXPECT_EQ(rootSignatureSize(device, &args), 0u);
  EXPECT_EQ(createRootSignature(device, nullptr, memory), E_INVALIDARG);
  EXPECT_EQ(rootSignatureSize(nullptr, &args), 0u);
}

TEST_F(RootSignatureTest, DestroyReleasesOnlyItsOwnDevicesObject) {
  RootSignature* root = emptyRootSignature();
  const std::uint64_t handle = root->hostHandle;
  Device other;
  destroyRootSignature(&other, root);
  EXPECT_EQ(root->hostHandle, handle) << "a foreign device leaves it alone";
  // The failure is scripted for one release, so the release at the end of the test goes through.
  host->failOperation(0x10008, {E_FAIL});
  // emptyRootSignature registered a destruction, which is taken back because the test destroys the
  // object itself; otherwise it would happen twice.
  destroyers.pop_back();
  destroyRootSignature(device, root);
  EXPECT_EQ(harness->count(sim::Callback::kSetError), 1u) << "a failed release is reported";
  // The failed release left the handle alive on the host. This second one both proves that and
  // cleans up.
  EXPECT_EQ(device->transport.release(handle), S_OK);
}

TEST(LocalDescriptorLayout, TablesSortedAndDistinct) {
  // Builds a blob by hand so that records can be wrong in ways the driver would not write: a
  // 16-byte header, 32 bytes per parameter, 24 per range and no samplers.
  auto blob = [](UINT flags, std::vector<RootParameterRecord> parameters,
                 std::vector<RootRangeRecord> ranges) {
    Bytes out(16 + 32 * parameters.size() + 24 * ranges.size());
    const std::uint32_t header[4] = {std::uint32_t(parameters.size()), std::uint32_t(ranges.size()), 0,
                                     flags};
    std::memcpy(out.data(), header, 16);
    // The checks for emptiness keep memcpy from getting the null pointer an empty vector may
    // return.
    if (!parameters.empty()) std::memcpy(out.data() + 16, parameters.data(), 32 * parameters.size());
    if (!ranges.empty())
      std::memcpy(out.data() + 16 + 32 * parameters.size(), ranges.data(), 24 * ranges.size());
    return out;
  };
  const RootParameterRecord constants{1, 0, 0, 0, 0, 0, 1, 0};
  const RootRangeRecord srv{0, 4, 0, 0, 0, kRangeAppend}, sampler{3, 1, 0, 0, 0, 8}, cbv{2, 1, 0, 0, 0, 0};
  const RootRangeRecord unbounded{0, 0xFFFFFFFF, 0, 0, 0, 0};

  LocalDescriptorMetadataLayout layout;
  // The blob is a temporary that is gone after this statement, so the layout must hold its own
  // copies. Its size is 16 for the header, 64 for two parameters and 48 for two ranges.
  ASSERT_TRUE(localDescriptorMetadataLayout(
      blob(0x80, {constants, {0, 0, 0, 2, 0, 0, 0, 0}}, {srv, sampler}).data(), 16 + 64 + 48, layout));
  ASSERT_EQ(layout.tables.size(), 1u);
  ASSERT_EQ(layout.tables[0].size(), 2u);
  EXPECT_EQ(layout.tables[0][0].rangeType, 0u) << "the SRV sorts first";
  EXPECT_EQ(layout.tables[0][0].count, 4u);
  EXPECT_EQ(layout.tables[0][0].offset, 0u) << "appended at the table start";
  EXPECT_EQ(layout.tables[0][1].rangeType, 3u);
  EXPECT_EQ(layout.tables[0][1].offset, 8u);
  // Every parameter has a slot, also the constants, so the slots can be indexed by parameter
  // number.
  EXPECT_EQ(layout.slots, (std::vector<std::uint32_t>{kNoLocalTable, kLocalTableSlotBase}));

  struct Refused {
    const char* name;
    Bytes blob;
  };
  // Nothing can follow an unbounded range, so an appended one has no offset. The table past the
  // ranges starts at 1 with one range while the blob holds only range 0.
  const Refused refused[] = {
      {"a global root signature", blob(0, {{0, 0, 0, 1, 0, 0, 0, 0}}, {srv})},
      {"an append after an unbounded range", blob(0x80, {{0, 0, 0, 2, 0, 0, 0, 0}}, {unbounded, srv})},
      {"two tables alike", blob(0x80, {{0, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 0}}, {srv, srv})},
      {"a table past the ranges", blob(0x80, {{0, 0, 1, 1, 0, 0, 0, 0}}, {srv})},
      {"65 parameters", blob(0x80, std::vector<RootParameterRecord>(65, constants), {})},
  };
  for (const Refused& r : refused) {
    // Starts as a copy of the good layout, so any partial write by a failing call would show.
    LocalDescriptorMetadataLayout kept = layout;
    EXPECT_FALSE(localDescriptorMetadataLayout(r.blob.data(), r.blob.size(), kept)) << r.name;
    EXPECT_EQ(kept.slots, layout.slots) << r.name << ": the layout is replaced only on success";
  }
  // A table with only a constant-buffer range is no error: reading succeeds, but the layout has no
  // tables and the parameter is marked as having none.
  LocalDescriptorMetadataLayout onlyBuffers;
  ASSERT_TRUE(localDescriptorMetadataLayout(blob(0x80, {{0, 0, 0, 1, 0, 0, 0, 0}}, {cbv}).data(),
                                            16 + 32 + 24, onlyBuffers));
  EXPECT_TRUE(onlyBuffers.tables.empty());
  EXPECT_EQ(onlyBuffers.slots, std::vector<std::uint32_t>{kNoLocalTable});
}

}  // namespace
}  // namespace orq::ddi::test
