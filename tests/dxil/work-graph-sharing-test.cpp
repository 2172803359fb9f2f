// The record-sharing pass on the shared-records library and variants of it:
// the enlarged layout it writes back into the node metadata, the record
// words its atomics reach, and the shapes it must decline rather than
// index past a record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/dxil-work-graph.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/node-records.h"
#include "work-graph-shader.h"

namespace orq::ddi {
namespace {

// The fixture with each `from` replaced by its `to` (each must occur).
std::string edited(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = test::kSharedRecordsShader;
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

const std::string kInputType = "!9 = !{i32 0, i32 24, i32 2, i32 8}";

TEST(WorkGraphSharing, EnlargesRecordsAndWritesTheLayoutBack) {
  struct Case {
    const char* what;
    std::string type;      // the input's record type node
    std::string flags;     // the input's NodeIOFlags
    std::string enlarged;  // the new record type, or "" when the pass declines
  };
  const Case kCases[] = {
      {"sharing, 8-byte aligned", kInputType, "i32 355", "!{i32 0, i32 32, i32 2, i32 8}"},
      {"no alignment given", "!9 = !{i32 0, i32 24}", "i32 355", "!{i32 0, i32 32, i32 2, i32 4}"},
      {"alignment 2 becomes 4", "!9 = !{i32 0, i32 24, i32 2, i32 2}", "i32 355",
       "!{i32 0, i32 32, i32 2, i32 4}"},
      {"alignment 16", "!9 = !{i32 0, i32 24, i32 2, i32 16}", "i32 355", "!{i32 0, i32 32, i32 2, i32 16}"},
      {"alignment 3", "!9 = !{i32 0, i32 24, i32 2, i32 3}", "i32 355", ""},
      {"size 0", "!9 = !{i32 0, i32 0, i32 2, i32 8}", "i32 355", ""},
      // Sizes and alignments past a record's bound would size the wrapper's
      // padding and the word indices the rewritten code reaches.
      {"size past 32 KiB", "!9 = !{i32 0, i32 32772, i32 2, i32 8}", "i32 355", ""},
      {"size at 4 GiB", "!9 = !{i32 0, i32 -4, i32 2, i32 4}", "i32 355", ""},
      {"alignment past 32 KiB", "!9 = !{i32 0, i32 24, i32 2, i32 65536}", "i32 355", ""},
      // Without TrackRWInputSharing the query has no counter to count on.
      {"no sharing counter", kInputType, "i32 99", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string module =
        edited({{kInputType, c.type}, {"!8 = !{i32 1, i32 355", "!8 = !{i32 1, " + c.flags}});
    std::string out;
    bool helpers = false;
    takeDeclineReason();
    const bool applied = legalizeWorkGraphSharingModule(module, out, helpers);
    if (c.enlarged.empty()) {
      EXPECT_FALSE(applied);
      EXPECT_TRUE(out.empty());
      EXPECT_NE(takeDeclineReason(), "");
      continue;
    }
    ASSERT_TRUE(applied) << takeDeclineReason();
    EXPECT_EQ(oracle::verifyModuleText(out), "");
    EXPECT_TRUE(helpers);
    EXPECT_NE(out.find(c.enlarged), std::string::npos) << out.substr(out.find("\n!dx.entryPoints"));
    // The handle's record info carries the enlarged size too.
    EXPECT_NE(out.find("%dx.types.NodeRecordInfo { i32 355, i32 32 }"), std::string::npos);
  }
}

TEST(WorkGraphSharing, AtomicsReachTheRecordWordsTheyAddress) {
  std::string out;
  bool helpers = false;
  ASSERT_TRUE(legalizeWorkGraphSharingModule(test::kSharedRecordsShader, out, helpers));
  // The count at byte 0, the pair from byte 4 by a scaled index, the
  // counter at byte 24 (after the 24 data bytes), the index at 28.
  for (const char* line :
       {"%orq.wg.share.1.word = lshr i32 0, 2", "%orq.wg.share.2.offset0 = mul i32 %slot, 4",
        "%orq.wg.share.2.sum0 = add i32 4, %orq.wg.share.2.offset0", "%orq.wg.share.3.word = lshr i32 24, 2",
        "%struct.orq.wg.share.record.0 = type { %struct.Shared, i32, i32 }",
        "call void @dx.op.barrier(i32 80, i32 3)", "!\"ORQ_WorkGraphRecord\", i32 -13"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(out.find("@dx.op.barrierByNodeRecordHandle"), std::string::npos);
}

// A groupshared word is often addressed by a constant expression, whose
// commas are not the atomic's.
TEST(WorkGraphSharing, GroupAtomicsTakeConstantExpressionPointers) {
  const std::string element =
      "getelementptr inbounds ([2 x i64], [2 x i64] addrspace(3)* @total, i32 0, i32 1)";
  const std::string module = edited(
      {{"@total = external addrspace(3) global i64", "@total = external addrspace(3) global [2 x i64]"},
       {"atomicrmw max i64 addrspace(3)* @total, i64 %before seq_cst",
        "atomicrmw max i64 addrspace(3)* " + element + ", i64 %before syncscope(\"workgroup\") seq_cst"}});
  ASSERT_EQ(oracle::verifyModuleText(module), "");
  std::string out;
  bool helpers = false;
  ASSERT_TRUE(legalizeWorkGraphSharingModule(module, out, helpers)) << takeDeclineReason();
  EXPECT_EQ(oracle::verifyModuleText(out), "");
  EXPECT_NE(out.find("(i64 addrspace(3)* " + element + ", i64 %before)"), std::string::npos);
}

TEST(WorkGraphSharing, DeclinesWhatItCannotFollow) {
  const std::string kCount =
      "%count = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %data, i32 0, i32 0";
  const std::string kBarrier = "%dx.types.NodeRecordHandle %record, i32 5)";
  struct Case {
    const char* what;
    std::string from, to;
  };
  const Case kCases[] = {
      // A constant index past the record would reach another record's words.
      {"atomic past the record", kCount,
       "%count = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %data, i32 0, i32 1, "
       "i32 9"},
      {"atomic before the record", kCount,
       "%count = getelementptr inbounds %struct.Shared, %struct.Shared addrspace(6)* %data, i32 -1, i32 0"},
      {"barrier without semantics", kBarrier, "%dx.types.NodeRecordHandle %record, i32 0)"},
      {"barrier semantics past 7", kBarrier, "%dx.types.NodeRecordHandle %record, i32 8)"},
      {"atomic without a helper", "atomicrmw add i32 addrspace(6)* %count",
       "atomicrmw sub i32 addrspace(6)* %count"},
      {"handle through a select", "%tid = call i32",
       "%either = select i1 true, %dx.types.NodeRecordHandle %record, %dx.types.NodeRecordHandle %input\n  "
       "%tid "
       "= call i32"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string module = edited({{c.from, c.to}});
    ASSERT_EQ(oracle::verifyModuleText(module), "");
    std::string out;
    bool helpers = true;
    takeDeclineReason();
    EXPECT_FALSE(legalizeWorkGraphSharingModule(module, out, helpers));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(helpers);
    EXPECT_NE(takeDeclineReason(), "");
  }
}

TEST(WorkGraphSharing, ALibraryWithoutSharedRecordsNeedsNothing) {
  // Both records empty and no 64-bit atomic: true, and no text.
  const std::string module =
      "define void @node() {\n  ret void\n}\n"
      "!dx.entryPoints = !{!1}\n"
      "!1 = !{void ()* @node, !\"node\", null, null, !2}\n"
      "!2 = !{i32 8, i32 15, i32 20, !3}\n!3 = !{!4}\n!4 = !{i32 1, i32 9}\n";
  std::string out = "stale";
  bool helpers = true;
  EXPECT_TRUE(legalizeWorkGraphSharingModule(module, out, helpers));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(helpers);
}

// The counting node with `threads` threads per group.
std::string countingNode(std::uint32_t threads) {
  std::string text = oracle::dxilFixture("shared-counts");
  const std::string size = "!13 = !{i32 4, i32 1, i32 1}";
  text.replace(text.find(size), size.size(), "!13 = !{i32 " + std::to_string(threads) + ", i32 1, i32 1}");
  return text;
}

// The shared record's data as it stood after a run: what the groups read
// and wrote of it, and the record each output received.
struct NodeRun {
  std::vector<std::vector<std::uint8_t>> shared;
  std::vector<std::vector<std::uint8_t>> outputs;
};

constexpr std::uint32_t kRecordBytes = 24, kCountBytes = 16;
// The enlarged record: the counter at 24, the record index at 28, 32 bytes.
constexpr std::uint32_t kCounterOffset = 24, kIndexOffset = 28, kEnlargedBytes = 32;

std::vector<std::uint8_t> firstBytes(const std::vector<std::uint8_t>& record) {
  return {record.begin(), record.begin() + std::min<size_t>(record.size(), kRecordBytes)};
}

// A node loaded on an interpreter with node records.
struct LoadedNode {
  explicit LoadedNode(const std::string& module) {
    interpreter.extend(&records);
    EXPECT_EQ(interpreter.load(module), "");
  }
  // The records output 0 received, each cut to the application's data.
  std::vector<std::vector<std::uint8_t>> outputs() const {
    std::vector<std::vector<std::uint8_t>> data;
    if (records.outputs().count(0))
      for (const auto& record : records.outputs().at(0)) data.push_back(firstBytes(record));
    return data;
  }
  oracle::ShaderInterpreter interpreter;
  oracle::NodeRecords records;
};

// Before the pass the groups share the records themselves.
NodeRun runOriginal(const std::string& module, const std::vector<std::vector<std::uint8_t>>& initial,
                    std::uint32_t groups) {
  LoadedNode node(module);
  std::vector<std::vector<std::uint8_t>> inputs = initial;
  EXPECT_EQ(node.records.run(node.interpreter, inputs, groups), "");
  return {inputs, node.outputs()};
}

// After it the 32-bit words live in the record buffer, at the record
// index, with the count of the groups that share each record beside them;
// 64-bit atomics stay in the record under the lock.
NodeRun runRewritten(const std::string& module, const std::vector<std::vector<std::uint8_t>>& initial,
                     std::uint32_t groups) {
  LoadedNode node(module);
  const std::uint32_t elements = kEnlargedBytes / 4;
  std::vector<std::uint8_t> shared(initial.size() * kEnlargedBytes), lock(4, 0);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::uint32_t r = 0; r < initial.size(); ++r) {
    std::vector<std::uint8_t> record(kEnlargedBytes, 0);
    std::memcpy(record.data(), initial[r].data(), kRecordBytes);
    const std::uint32_t index = r * elements;
    std::memcpy(record.data() + kIndexOffset, &index, 4);
    std::memcpy(shared.data() + r * kEnlargedBytes, initial[r].data(), kRecordBytes);
    std::memcpy(shared.data() + r * kEnlargedBytes + kCounterOffset, &groups, 4);
    inputs.push_back(std::move(record));
  }
  node.interpreter.bind({oracle::ShaderResourceClass::uav, std::uint32_t(-13), 0, &shared, 4});
  node.interpreter.bind({oracle::ShaderResourceClass::uav, std::uint32_t(-9), 0, &lock, 0});
  EXPECT_EQ(node.records.run(node.interpreter, inputs, groups), "");
  NodeRun run;
  for (std::uint32_t r = 0; r < initial.size(); ++r) {
    // The counts from the buffer, the sum from the record.
    std::vector<std::uint8_t> data = firstBytes(inputs[r]);
    std::memcpy(data.data(), shared.data() + r * kEnlargedBytes, kCountBytes);
    run.shared.push_back(std::move(data));
  }
  run.outputs = node.outputs();
  EXPECT_EQ(lock, std::vector<std::uint8_t>(4, 0)) << "the lock is free again";
  return run;
}

TEST(WorkGraphSharing, GroupsShareTheirRecordsAsTheyDidBeforeThePass) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("work-graph sharing seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 4; ++round) {
    const std::uint32_t records = 1 + random() % 3, groups = 1 + random() % 4, threads = 1 + random() % 12;
    SCOPED_TRACE(std::to_string(records) + " records, " + std::to_string(groups) + " groups of " +
                 std::to_string(threads));
    std::vector<std::vector<std::uint8_t>> initial(records, std::vector<std::uint8_t>(kRecordBytes));
    for (auto& record : initial)
      for (auto& byte : record) byte = static_cast<std::uint8_t>(random());
    const std::string module = countingNode(threads);
    std::string rewritten;
    bool helpers = false;
    ASSERT_TRUE(legalizeWorkGraphSharingModule(module, rewritten, helpers)) << takeDeclineReason();
    const NodeRun before = runOriginal(module, initial, groups);
    const NodeRun after = runRewritten(rewritten, initial, groups);
    EXPECT_EQ(before.shared, after.shared);
    EXPECT_EQ(before.outputs.size(), records) << "one group finishes each record last";
    EXPECT_EQ(before.outputs, after.outputs);
    EXPECT_NE(before.shared, initial);
  }
}

// Counts and indices the shader gives are bounded before they size or
// address record memory.
TEST(WorkGraphSharing, TheInterpreterBoundsWhatTheShaderAsksOfItsRecords) {
  const struct {
    const char* what;
    std::string from, to, why;
  } kCases[] = {
      {"too many records", "i32 1, i1 false)", "i32 100000, i1 false)", "more records"},
      {"an index past the input", "%dx.types.NodeRecordHandle %record, i32 0)\n  %slot",
       "%dx.types.NodeRecordHandle %record, i32 1)\n  %slot", "past its records"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string module = countingNode(2);
    ASSERT_NE(module.find(c.from), std::string::npos);
    module.replace(module.find(c.from), c.from.size(), c.to);
    LoadedNode node(module);
    std::vector<std::vector<std::uint8_t>> inputs(1, std::vector<std::uint8_t>(kRecordBytes));
    EXPECT_NE(node.records.run(node.interpreter, inputs, 1).find(c.why), std::string::npos);
  }
}

}  // namespace
}  // namespace orq::ddi
