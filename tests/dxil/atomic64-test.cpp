// 64-bit atomic emulation: the helper bodies' text, and shaders whose
// threads contend for one location run on the interpreter before and after
// the pass.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "atomic64-shader.h"
#include "driver/dxil/dxil-atomic64.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi {
namespace {

using orq::test::atomic64Shader;
using orq::test::Atomic64Storage;

constexpr uint32_t kThreads = 8;
constexpr uint32_t kLockSpace = 0xFFFFFFF7u;  // register space -9

uint64_t word64(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

// What thread t passes: the shader's operand and compare value.
uint64_t operandOf(uint32_t operation, uint64_t t) {
  if (operation == 9) return (t + 1) * 0x100000001ull;
  if (operation < 4) return 1ull << t;
  return (t + 1) * 0x9E3779B97F4A7C15ull;
}

uint64_t apply(uint32_t operation, uint64_t old, uint64_t operand, uint64_t compare) {
  switch (operation) {
    case 0:
      return old + operand;
    case 1:
      return old & operand;
    case 2:
      return old | operand;
    case 3:
      return old ^ operand;
    case 4:
      return int64_t(operand) < int64_t(old) ? operand : old;
    case 5:
      return int64_t(operand) > int64_t(old) ? operand : old;
    case 6:
      return operand < old ? operand : old;
    case 7:
      return operand > old ? operand : old;
    case 8:
      return operand;
    default:
      return old == compare ? operand : old;
  }
}

// True when some order of the threads' operations, applied one at a time
// from `value`, gives each thread the old value it saw and ends at `last`:
// the operations were atomic.
bool linearizes(uint32_t operation, uint64_t value, const std::vector<uint64_t>& seen,
                std::vector<bool>& used, size_t left, uint64_t last) {
  if (left == 0) return value == last;
  for (uint32_t t = 0; t < seen.size(); ++t) {
    if (used[t] || seen[t] != value) continue;
    used[t] = true;
    bool found = linearizes(operation, apply(operation, value, operandOf(operation, t), t * 0x100000001ull),
                            seen, used, left - 1, last);
    used[t] = false;
    if (found) return true;
  }
  return false;
}

struct AtomicRun {
  std::vector<uint64_t> seen;  // per thread
  std::vector<uint64_t> flags;
  uint64_t initial = 0;
  uint64_t last = 0;
};

// Runs the shader over one group in waves of `waveSize` lanes, every UAV
// zeroed but for the updated location, which starts at `initial` (a
// groupshared one at what the shader stores there).
AtomicRun runAtomics(const std::string& text, Atomic64Storage storage, uint32_t waveSize, uint64_t initial,
                     uint32_t threads = kThreads) {
  AtomicRun run;
  oracle::ShaderInterpreter interpreter(waveSize);
  std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(256));
  std::vector<uint8_t> lock(16);
  const size_t at = storage == Atomic64Storage::raw ? 8 : 16;
  if (storage != Atomic64Storage::groupShared) std::memcpy(buffers[size_t(storage)].data() + at, &initial, 8);
  for (uint32_t r = 0; r < 4; ++r) interpreter.bind({oracle::ShaderResourceClass::uav, 0, r, &buffers[r], 0});
  interpreter.bind({oracle::ShaderResourceClass::uav, kLockSpace, 0, &lock, 0});
  std::string why = interpreter.load(text);
  EXPECT_EQ(why, "");
  if (!why.empty()) return run;
  EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
  for (uint32_t t = 0; t < threads; ++t) {
    run.seen.push_back(word64(buffers[3], 16 * t));
    run.flags.push_back(word64(buffers[3], 16 * t + 8));
  }
  run.initial = initial;
  run.last = storage == Atomic64Storage::groupShared ? word64(buffers[3], 128)
                                                     : word64(buffers[size_t(storage)], at);
  EXPECT_EQ(word64(lock, 0), 0u) << "the lock is left taken";
  return run;
}

struct Case {
  Atomic64Storage storage;
  bool constant;
};

// Every operation on every storage, through the uniform and the per-lane
// helper: the rewritten module verifies, and over two contending waves
// both runs are atomic and end alike where the order cannot matter.
TEST(Atomic64Pass, ContendingLanesStayAtomicOnEveryStorage) {
  const Case kCases[] = {{Atomic64Storage::raw, true},         {Atomic64Storage::raw, false},
                         {Atomic64Storage::structured, true},  {Atomic64Storage::structured, false},
                         {Atomic64Storage::typed, true},       {Atomic64Storage::typed, false},
                         {Atomic64Storage::groupShared, false}};
  for (const Case& c : kCases) {
    for (uint32_t operation = 0; operation <= 9; ++operation) {
      SCOPED_TRACE("storage " + std::to_string(int(c.storage)) + (c.constant ? " constant" : " computed") +
                   " operation " + std::to_string(operation));
      const std::string text = atomic64Shader(c.storage, operation, c.constant);
      ASSERT_EQ(oracle::verifyModuleText(text), "");
      std::string out;
      bool lockAdded = true;
      ASSERT_TRUE(legalizeAtomic64Module(text, ShaderStage::Compute, out, lockAdded));
      ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
      EXPECT_EQ(lockAdded, c.storage != Atomic64Storage::groupShared);
      EXPECT_EQ(out.find("i64 @dx.op.atomic"), std::string::npos);
      const bool uniform = out.find(".uniform(") != std::string::npos;
      EXPECT_EQ(uniform, c.constant);

      const uint64_t initial = operation == 9                              ? 0
                               : c.storage == Atomic64Storage::groupShared ? orq::test::kAtomic64GroupInitial
                                                                           : 0x0123456789ABCDEFull;
      for (const std::string* module : std::array<const std::string*, 2>{&text, &out}) {
        AtomicRun run = runAtomics(*module, c.storage, 4, initial);
        ASSERT_EQ(run.seen.size(), kThreads);
        std::vector<bool> used(kThreads);
        EXPECT_TRUE(linearizes(operation, run.initial, run.seen, used, kThreads, run.last))
            << (module == &out ? "after" : "before") << " the pass";
        if (c.storage == Atomic64Storage::groupShared && operation == 9) {
          for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(run.flags[t], run.seen[t] == t * 0x100000001ull);
        }
        if (operation < 8) {
          uint64_t expected = run.initial;
          for (uint64_t t = 0; t < kThreads; ++t)
            expected = apply(operation, expected, operandOf(operation, t), 0);
          EXPECT_EQ(run.last, expected);
        }
      }
    }
  }
}

// Within one wave the lanes take their turns in lane order: adding 1, 2, 4
// and 8 to 100 gives them 100, 101, 103 and 107 and leaves 115, through
// either helper; a compare-exchange chain 0 -> 1 -> 2 ... succeeds in full.
TEST(Atomic64Pass, OneWaveRunsItsLanesInLaneOrder) {
  for (bool constant : {true, false}) {
    SCOPED_TRACE(constant ? "uniform" : "per lane");
    std::string out;
    bool lockAdded = false;
    ASSERT_TRUE(legalizeAtomic64Module(atomic64Shader(Atomic64Storage::raw, 0, constant, 4),
                                       ShaderStage::Compute, out, lockAdded));
    AtomicRun run = runAtomics(out, Atomic64Storage::raw, 4, 100, 4);
    EXPECT_EQ(run.seen, (std::vector<uint64_t>{100, 101, 103, 107}));
    EXPECT_EQ(run.last, 115u);
    ASSERT_TRUE(legalizeAtomic64Module(atomic64Shader(Atomic64Storage::typed, 9, constant, 4),
                                       ShaderStage::Compute, out, lockAdded));
    run = runAtomics(out, Atomic64Storage::typed, 4, 0, 4);
    EXPECT_EQ(run.seen, (std::vector<uint64_t>{0, 0x100000001ull, 0x200000002ull, 0x300000003ull}));
    EXPECT_EQ(run.last, 0x400000004ull);
  }
}

}  // namespace
}  // namespace orq::ddi
