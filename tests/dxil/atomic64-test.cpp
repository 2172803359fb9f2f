// 64-bit atomic emulation: the helper bodies' text, and shaders whose
// threads contend for one location run on the interpreter before and after
// the pass.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "atomic64-shader.h"
#include "driver/dxil/passes/dxil-atomic64.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "text-edits.h"

namespace orq::ddi {
namespace {

using test::replaced;

using orq::test::atomic64Shader;
using orq::test::Atomic64Storage;

constexpr std::uint32_t kThreads = 8;
constexpr std::uint32_t kLockSpace = 0xFFFFFFF7u;  // register space -9

std::uint64_t word64(const std::vector<std::uint8_t>& bytes, size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

// What thread t passes: the shader's operand and compare value.
std::uint64_t operandOf(std::uint32_t operation, std::uint64_t t) {
  if (operation == 9) return (t + 1) * 0x100000001ull;
  if (operation < 4) return 1ull << t;
  return (t + 1) * 0x9E3779B97F4A7C15ull;
}

std::uint64_t apply(std::uint32_t operation, std::uint64_t old, std::uint64_t operand,
                    std::uint64_t compare) {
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
      return std::int64_t(operand) < std::int64_t(old) ? operand : old;
    case 5:
      return std::int64_t(operand) > std::int64_t(old) ? operand : old;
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
bool linearizes(std::uint32_t operation, std::uint64_t value, const std::vector<std::uint64_t>& seen,
                std::vector<bool>& used, size_t left, std::uint64_t last) {
  if (left == 0) return value == last;
  for (std::uint32_t t = 0; t < seen.size(); ++t) {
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
  std::vector<std::uint64_t> seen;  // per thread
  std::vector<std::uint64_t> flags;
  std::uint64_t initial = 0;
  std::uint64_t last = 0;
};

// Runs the shader over one group in waves of `waveSize` lanes, every UAV
// zeroed but for the updated location, which starts at `initial` (a
// groupshared one at what the shader stores there).
AtomicRun runAtomics(const std::string& text, Atomic64Storage storage, std::uint32_t waveSize,
                     std::uint64_t initial, std::uint32_t threads = kThreads) {
  AtomicRun run;
  oracle::ShaderInterpreter interpreter(waveSize);
  std::vector<std::vector<std::uint8_t>> buffers(4, std::vector<std::uint8_t>(256));
  std::vector<std::uint8_t> lock(16);
  const size_t at = storage == Atomic64Storage::raw ? 8 : 16;
  if (storage != Atomic64Storage::groupShared) std::memcpy(buffers[size_t(storage)].data() + at, &initial, 8);
  for (std::uint32_t r = 0; r < 4; ++r)
    interpreter.bind({oracle::ShaderResourceClass::uav, 0, r, &buffers[r], 0});
  interpreter.bind({oracle::ShaderResourceClass::uav, kLockSpace, 0, &lock, 0});
  std::string why = interpreter.load(text);
  EXPECT_EQ(why, "");
  if (!why.empty()) return run;
  EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
  for (std::uint32_t t = 0; t < threads; ++t) {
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
    for (std::uint32_t operation = 0; operation <= 9; ++operation) {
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

      const std::uint64_t initial = operation == 9 ? 0
                                    : c.storage == Atomic64Storage::groupShared
                                        ? orq::test::kAtomic64GroupInitial
                                        : 0x0123456789ABCDEFull;
      for (const std::string* module : std::array<const std::string*, 2>{&text, &out}) {
        AtomicRun run = runAtomics(*module, c.storage, 4, initial);
        ASSERT_EQ(run.seen.size(), kThreads);
        std::vector<bool> used(kThreads);
        EXPECT_TRUE(linearizes(operation, run.initial, run.seen, used, kThreads, run.last))
            << (module == &out ? "after" : "before") << " the pass";
        if (c.storage == Atomic64Storage::groupShared && operation == 9) {
          for (std::uint32_t t = 0; t < kThreads; ++t)
            EXPECT_EQ(run.flags[t], run.seen[t] == t * 0x100000001ull);
        }
        if (operation < 8) {
          std::uint64_t expected = run.initial;
          for (std::uint64_t t = 0; t < kThreads; ++t)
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
    EXPECT_EQ(run.seen, (std::vector<std::uint64_t>{100, 101, 103, 107}));
    EXPECT_EQ(run.last, 115u);
    ASSERT_TRUE(legalizeAtomic64Module(atomic64Shader(Atomic64Storage::typed, 9, constant, 4),
                                       ShaderStage::Compute, out, lockAdded));
    run = runAtomics(out, Atomic64Storage::typed, 4, 0, 4);
    EXPECT_EQ(run.seen, (std::vector<std::uint64_t>{0, 0x100000001ull, 0x200000002ull, 0x300000003ull}));
    EXPECT_EQ(run.last, 0x400000004ull);
  }
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// What the rewritten module declares of itself: flags, the lock record, the
// shader's UAVs made coherent without their 64-bit atomic mark, and the
// group lock's reset.
TEST(Atomic64Pass, RewritesFlagsResourcesAndCompareExchangeResults) {
  std::string out;
  bool lockAdded = false;
  ASSERT_TRUE(
      legalizeAtomic64Module(atomic64Shader(Atomic64Storage::raw, 0), ShaderStage::Compute, out, lockAdded));
  EXPECT_TRUE(lockAdded);
  // 0x18100000 loses its 64-bit atomic bits and gains 0x180010.
  EXPECT_TRUE(contains(out, "!12 = !{i32 0, i64 1572880, i32 4, !13}")) << out;
  EXPECT_TRUE(contains(
      out, "!\"ORQ_Atomic64Lock\", i32 -9, i32 0, i32 1, i32 11, i1 true, i1 false, i1 false, null}"));
  EXPECT_TRUE(contains(out, "= !{i32 4, %orq.atomic64.DeviceLock* undef, "));
  EXPECT_TRUE(
      contains(out,
               "!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !\"\", i32 0, i32 0, i32 1, i32 11, "
               "i1 true, i1 false, i1 false, null}"));
  EXPECT_TRUE(contains(out, "!{i32 1, i32 16}\n"));  // u1 keeps its stride, loses tag 3
  EXPECT_TRUE(contains(out, "%dx.types.ResourceProperties { i32 20491, i32 0 })"));  // u3 annotated coherent
  EXPECT_TRUE(contains(out,
                       "call i64 @orq.atomic64.11.0.uniform(%dx.types.Handle %raw, i32 8, i32 undef, "
                       "i32 undef, i64 %value)"));
  EXPECT_FALSE(contains(out, "declare i64 @dx.op.atomicBinOp.i64("));

  // A vertex shader also needs UAVs at every stage; groupshared atomics
  // need no lock UAV.
  std::string vertex = replaced(atomic64Shader(Atomic64Storage::raw, 0, false), "!\"cs\"", "!\"vs\"");
  ASSERT_TRUE(legalizeAtomic64Module(vertex, ShaderStage::Vertex, out, lockAdded));
  EXPECT_TRUE(contains(out, "!{i32 0, i64 1638416, i32 4")) << out;
  EXPECT_TRUE(contains(out, "@orq.atomic64.11.0(%dx.types.Handle %raw, i32 %x,"));
  ASSERT_TRUE(legalizeAtomic64Module(atomic64Shader(Atomic64Storage::groupShared, 9), ShaderStage::Compute,
                                     out, lockAdded));
  EXPECT_FALSE(lockAdded);
  EXPECT_FALSE(contains(out, "ORQ_Atomic64Lock"));
  EXPECT_TRUE(contains(out, "!{i32 0, i64 1572864, i32 4"));
  EXPECT_TRUE(contains(out, "  %old = select i1 true, i64 %pair, i64 %pair\n"));
  EXPECT_TRUE(contains(out, "  %ok = icmp eq i64 %pair, %compare\n"));
  EXPECT_TRUE(
      contains(out,
               "entry:\n  %orq.atomic64.initialize = atomicrmw xchg i32 addrspace(3)* "
               "@orq.atomic64.groupLock, i32 0 seq_cst\n  call void @dx.op.barrier(i32 80, i32 9)\n"));

  // The prefix is lengthened past any name the module holds.
  std::string named = replaced(atomic64Shader(Atomic64Storage::raw, 0), "%value = ", "%orq.atomic64 = ");
  named = replaced(named, "i64 %value)", "i64 %orq.atomic64)");
  ASSERT_TRUE(legalizeAtomic64Module(named, ShaderStage::Compute, out, lockAdded));
  EXPECT_TRUE(contains(out, "@orq.atomic64x.11.0.uniform("));
  EXPECT_EQ(oracle::verifyModuleText(out), "");
}

// Pixel shaders leave helper lanes out and libraries take the lock lane by
// lane; both verify.
TEST(Atomic64Pass, PixelAndLibraryFormsVerify) {
  std::string out;
  bool lockAdded = false;
  std::string pixel = replaced(atomic64Shader(Atomic64Storage::typed, 9), "!\"cs\"", "!\"ps\"");
  ASSERT_TRUE(legalizeAtomic64Module(pixel, ShaderStage::Pixel, out, lockAdded));
  EXPECT_TRUE(contains(out, "@dx.op.isHelperLane.i1(i32 221)"));
  EXPECT_FALSE(contains(out, ".uniform("));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;

  std::string library = replaced(atomic64Shader(Atomic64Storage::structured, 4), "!\"cs\", i32 6, i32 6",
                                 "!\"lib\", i32 6, i32 6");
  library = replaced(library, "!9 = !{void ()* @main, !\"main\",", "!9 = !{null, !\"\",");
  ASSERT_TRUE(legalizeAtomic64Module(library, ShaderStage::Compute, out, lockAdded));
  EXPECT_TRUE(lockAdded);
  EXPECT_TRUE(contains(out, "@orq.atomic64.lock = external constant %dx.types.Handle"));
  EXPECT_TRUE(contains(out, "@dx.op.atomicCompareExchange.i32(i32 79, %dx.types.Handle %lock"));
  EXPECT_TRUE(contains(out,
                       "%orq.atomic64.DeviceLock* bitcast (%dx.types.Handle* @orq.atomic64.lock to "
                       "%orq.atomic64.DeviceLock*)"));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
}

// Modules the pass has nothing to do in, or cannot convert.
TEST(Atomic64Pass, DeclinesWhatItCannotSerialise) {
  const std::string raw = atomic64Shader(Atomic64Storage::raw, 0);
  const std::string group = atomic64Shader(Atomic64Storage::groupShared, 0);
  struct Decline {
    const char* what;
    std::string module;
    ShaderStage stage;
  };
  const Decline kDeclines[] = {
      {"empty", "", ShaderStage::Compute},
      {"32-bit atomics only",
       replaced(replaced(group, "atomicrmw add i64 addrspace(3)* @g, i64 %value",
                         "atomicrmw add i32 addrspace(3)* "
                         "@h, i32 %t"),
                "@g = internal", "@h = internal addrspace(3) global i32 undef\n@g = internal"),
       ShaderStage::Compute},
      {"handle not annotated",
       replaced(raw, "%raw = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %rawb",
                "%raw = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %rawb"
                ", %dx.types.ResourceProperties { i32 11, i32 0 })\n  %unused = call %dx.types.Handle "
                "@dx.op.annotateHandle(i32 216, %dx.types.Handle %rawb"),
       ShaderStage::Compute},
      {"operation out of range",
       replaced(raw, "i32 78, %dx.types.Handle %raw, i32 0,", "i32 78, %dx.types.Handle %raw, i32 9,"),
       ShaderStage::Compute},
      {"groupshared outside compute stages", group, ShaderStage::Pixel},
      {"unknown read-modify-write", replaced(group, "atomicrmw add", "atomicrmw fadd"), ShaderStage::Compute},
      {"two entries", replaced(raw, "!dx.entryPoints = !{!9}", "!dx.entryPoints = !{!9, !9}"),
       ShaderStage::Compute},
      // The group lock is cleared in the entry function, which must exist.
      {"entry function missing", replaced(group, "!9 = !{void ()* @main,", "!9 = !{void ()* @absent,"),
       ShaderStage::Compute},
  };
  for (const Decline& d : kDeclines) {
    SCOPED_TRACE(d.what);
    std::string out = "stale";
    bool lockAdded = true;
    EXPECT_FALSE(legalizeAtomic64Module(d.module, d.stage, out, lockAdded));
    EXPECT_FALSE(lockAdded);
    EXPECT_EQ(out, "") << "a declined module leaves no text behind";
  }
  // A cmpxchg result read other than through its two elements.
  std::string exchange = atomic64Shader(Atomic64Storage::groupShared, 9);
  exchange = replaced(
      exchange, "  %old = extractvalue { i64, i1 } %pair, 0\n",
      "  %old = extractvalue { i64, i1 } %pair, 0\n  %copy = insertvalue { i64, i1 } %pair, i64 0, 0\n");
  std::string out;
  bool lockAdded = false;
  EXPECT_FALSE(legalizeAtomic64Module(exchange, ShaderStage::Compute, out, lockAdded));
}

}  // namespace
}  // namespace orq::ddi
