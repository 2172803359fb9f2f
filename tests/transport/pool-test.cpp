// The shared-memory pool against a reference model of its slices: first-fit
// placement, list choice at the size limits, one idle arena kept per list,
// and growth by one thread while the others wait; the reuse of the dedicated
// allocations of calls above the largest call slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "driver/transport/gpupv-transport.h"
#include "sim/host/host-fixture.h"

namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;

class PoolTest : public orq::sim::HostServiceTest {
 protected:
  void SetUp() override {
    HostServiceTest::SetUp();
    transport = std::make_unique<orq::GpuPvTransport>();
    ASSERT_EQ(transport->open(), S_OK);
    ASSERT_EQ(backend().poolClient(pool), S_OK);
  }
  void TearDown() override {
    transport.reset();
    EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
    HostServiceTest::TearDown();
  }
  OrqD3DBackend& backend() { return transport->backend(); }

  // A request as the pool's callers make them.
  struct Kind {
    bool call;
    bool registered;
    bool isolated;
  };
  HRESULT allocate(std::uint64_t size, Kind kind, OrqD3DSharedBuffer& buffer) {
    return pool->allocateSliced(size, &buffer, backend().channel(), backend().nonce(), kind.call,
                                kind.registered ? &backend() : nullptr, transport->hostDevice(), false,
                                kind.isolated);
  }
  static std::uint32_t expectedList(std::uint64_t size, Kind kind) {
    if (kind.call) return 1;
    const bool small = size <= 128 * KiB;
    if (!kind.registered) return small ? 0 : 2;
    return kind.isolated ? (small ? 5 : 6) : (small ? 3 : 4);
  }
  int arenas(std::uint32_t list) {
    int n = 0;
    for (const OrqD3DPoolArena* a = pool->listHead(list); a; a = a->next) ++n;
    return n;
  }

  std::unique_ptr<orq::GpuPvTransport> transport;
  OrqD3DPoolClient* pool = nullptr;
};

TEST_F(PoolTest, ListChoiceAtTheSizeLimits) {
  struct Case {
    std::uint64_t size;
    Kind kind;
    int list;  // -1: a dedicated allocation
  };
  const Case cases[] = {
      {128 * KiB, {false, false, false}, 0}, {128 * KiB + 1, {false, false, false}, 2},
      {256 * KiB, {true, false, false}, 1},  {256 * KiB + 1, {true, false, false}, -1},
      {32 * MiB, {false, false, false}, 2},  {32 * MiB + 1, {false, false, false}, -1},
      {128 * KiB, {false, true, false}, 3},  {128 * KiB + 1, {false, true, false}, 4},
      {64 * KiB, {false, true, true}, 5},    {1 * MiB, {false, true, true}, 6},
  };
  for (const Case& c : cases) {
    OrqD3DSharedBuffer buffer{};
    ASSERT_EQ(allocate(c.size, c.kind, buffer), S_OK) << c.size;
    if (c.list < 0) {
      EXPECT_EQ(buffer.arena, nullptr) << c.size;
      EXPECT_GE(buffer.usableSize, c.size) << c.size;
    } else {
      ASSERT_NE(buffer.arena, nullptr) << c.size;
      EXPECT_EQ(buffer.arena->list, std::uint32_t(c.list)) << c.size;
      EXPECT_EQ(buffer.sliceSize, (c.size + 64 * KiB - 1) / (64 * KiB) * (64 * KiB)) << c.size;
    }
    if (c.kind.registered) {
      EXPECT_NE(buffer.registration, 0u) << c.size;
    }
    EXPECT_EQ(pool->release(&buffer, true, &backend(), nullptr), S_OK) << c.size;
  }
}

TEST_F(PoolTest, ReleaseRulesAndIdleReserve) {
  const Kind plain{false, false, false};
  OrqD3DSharedBuffer a{}, b{}, c{};
  ASSERT_EQ(allocate(64 * KiB, plain, a), S_OK);
  OrqD3DSharedBuffer copy = a;
  EXPECT_EQ(pool->release(&a, true, &backend(), nullptr), S_OK);
  EXPECT_EQ(pool->release(&copy, true, &backend(), nullptr), E_UNEXPECTED)
      << "second clean release of one slice";

  // An unclean release keeps the slice busy: the next claim skips it.
  ASSERT_EQ(allocate(64 * KiB, plain, a), S_OK);
  const std::uint32_t dirtyOffset = a.offset;
  EXPECT_EQ(pool->release(&a, false, &backend(), nullptr), S_OK);
  ASSERT_EQ(allocate(64 * KiB, plain, b), S_OK);
  EXPECT_NE(b.offset, dirtyOffset);
  EXPECT_EQ(pool->release(&b, true, &backend(), nullptr), S_OK);

  // Fill the first arena, grow a second; emptying both keeps one in reserve.
  std::vector<OrqD3DSharedBuffer> many(16);
  for (auto& buffer : many) ASSERT_EQ(allocate(64 * KiB, plain, buffer), S_OK);
  EXPECT_EQ(arenas(0), 2);
  for (auto& buffer : many) ASSERT_EQ(pool->release(&buffer, true, &backend(), nullptr), S_OK);
  EXPECT_EQ(arenas(0), 2) << "the arena with the dirty slice is never idle";
  ASSERT_EQ(allocate(64 * KiB, plain, c), S_OK);
  EXPECT_EQ(pool->release(&c, true, &backend(), nullptr), S_OK);
  EXPECT_EQ(arenas(0), 2);
}

TEST_F(PoolTest, TrimRetiresIdleArenasButNeverCallSlices) {
  OrqD3DSharedBuffer plain{}, registered{};
  ASSERT_EQ(allocate(64 * KiB, {false, false, false}, plain), S_OK);
  ASSERT_EQ(allocate(64 * KiB, {false, true, false}, registered), S_OK);
  ASSERT_EQ(pool->release(&plain, true, &backend(), nullptr), S_OK);
  ASSERT_EQ(pool->release(&registered, true, &backend(), nullptr), S_OK);
  std::uint64_t freed = 0;
  ASSERT_EQ(backend().trimSharedBufferArenas(freed), S_OK);
  EXPECT_EQ(freed, 1 * MiB + (1 * MiB + 64 * KiB));
  EXPECT_EQ(arenas(0), 0);
  EXPECT_EQ(arenas(3), 0);
  EXPECT_EQ(arenas(1), 1);
  EXPECT_EQ(host->calls(kOrqFrameRetireArena).size(), 1u);
}

// Random allocations and releases against a model of every arena's slices.
TEST_F(PoolTest, RandomSequencesMatchTheModel) {
  std::mt19937_64 random(11);
  struct Live {
    OrqD3DSharedBuffer buffer;
    std::uint64_t size;
    Kind kind;
    std::uint8_t fill;
  };
  std::vector<Live> live;
  std::map<const OrqD3DPoolArena*, std::bitset<512>> model;
  const Kind kinds[] = {
      {false, false, false}, {true, false, false}, {false, true, false}, {false, true, true}};
  const std::uint64_t sizes[] = {1,         64 * KiB,      64 * KiB + 1, 128 * KiB,  128 * KiB + 1,
                                 256 * KiB, 256 * KiB + 1, 1 * MiB,      3 * MiB + 5};

  auto predict = [&](std::uint64_t size,
                     std::uint32_t list) -> std::pair<const OrqD3DPoolArena*, std::uint32_t> {
    const std::uint32_t needed = std::uint32_t((size + 64 * KiB - 1) / (64 * KiB));
    for (const OrqD3DPoolArena* arena = pool->listHead(list); arena; arena = arena->next) {
      if (arena->retiring) continue;
      const std::uint32_t slices = std::uint32_t(arena->buffer.usableSize / (64 * KiB));
      std::uint32_t run = 0;
      for (std::uint32_t i = 0; i < slices; ++i) {
        run = model[arena][i] ? 0 : run + 1;
        if (run == needed) return {arena, (i + 1 - needed) * std::uint32_t(64 * KiB)};
      }
    }
    return {nullptr, 0};
  };

  for (int step = 0; step < 3000; ++step) {
    if (live.empty() || random() % 3 != 0) {
      const std::uint64_t size = sizes[random() % std::size(sizes)];
      const Kind kind = kinds[random() % std::size(kinds)];
      const std::uint64_t limit = kind.call ? 256 * KiB : 32 * MiB;
      const std::uint32_t list = expectedList(size, kind);
      const auto predicted = predict(size, list);
      Live entry{{}, size, kind, std::uint8_t(random())};
      ASSERT_EQ(allocate(size, kind, entry.buffer), S_OK);
      OrqD3DSharedBuffer& b = entry.buffer;
      if (size > limit) {
        ASSERT_EQ(b.arena, nullptr);
      } else {
        ASSERT_NE(b.arena, nullptr);
        ASSERT_EQ(b.arena->list, list);
        if (predicted.first) {
          ASSERT_EQ(b.arena, predicted.first) << "first fit picks the first arena with room";
          ASSERT_EQ(b.offset, predicted.second) << "and the lowest run in it";
        } else {
          ASSERT_EQ(pool->listHead(list), b.arena) << "a new arena joins the head of its list";
          ASSERT_EQ(b.offset, 0u);
        }
        ASSERT_EQ(b.sliceSize % (64 * KiB), 0u);
        ASSERT_GE(b.sliceSize, size);
        for (std::uint32_t i = b.offset / (64 * KiB); i < (b.offset + b.sliceSize) / (64 * KiB); ++i) {
          ASSERT_FALSE(model[b.arena][i]) << "slices never overlap";
          model[b.arena][i] = true;
        }
        if (!kind.call) {
          for (std::uint64_t i = 0; i < b.sliceSize; i += 4093)
            ASSERT_EQ(b.cpu[i], 0) << "slices are zero-filled";
        }
      }
      std::memset(b.cpu, entry.fill, std::min<std::uint64_t>(size, 4096));
      live.push_back(entry);
    } else {
      const std::size_t index = random() % live.size();
      Live entry = live[index];
      live.erase(live.begin() + std::ptrdiff_t(index));
      OrqD3DSharedBuffer& b = entry.buffer;
      ASSERT_EQ(b.cpu[0], entry.fill) << "no other buffer wrote into this one";
      const OrqD3DPoolArena* arena = b.arena;
      if (arena)
        for (std::uint32_t i = b.offset / (64 * KiB); i < (b.offset + b.sliceSize) / (64 * KiB); ++i)
          model[arena][i] = false;
      ASSERT_EQ(pool->release(&b, true, &backend(), nullptr), S_OK);
      if (arena && model[arena].none()) model.erase(arena);
    }
    // The pool's busy bits are the model's, and each list keeps at most one idle arena.
    for (std::uint32_t list = 0; list < kOrqArenaLists; ++list) {
      int idle = 0;
      for (const OrqD3DPoolArena* arena = pool->listHead(list); arena; arena = arena->next) {
        std::bitset<512> busy;
        for (int i = 0; i < 512; ++i) busy[i] = (arena->busy[i / 64] >> (i % 64)) & 1;
        auto found = model.find(arena);
        ASSERT_EQ(busy, found == model.end() ? std::bitset<512>() : found->second);
        idle += busy.none();
        const std::uint64_t bytes = arena->buffer.usableSize;
        ASSERT_TRUE(bytes >= 1 * MiB && bytes <= 32 * MiB && (bytes & (bytes - 1)) == 0);
      }
      ASSERT_LE(idle, 1) << "list " << list;
    }
  }
  for (Live& entry : live) ASSERT_EQ(pool->release(&entry.buffer, true, &backend(), nullptr), S_OK);
}

// Two threads exhaust one list at once: one grows it, the other waits for
// the new arena and claims from it instead of growing a second one.
TEST_F(PoolTest, OneThreadGrowsTheOthersWait) {
  for (int round = 0; round < 100; ++round) {
    OrqD3DPoolClient fresh;
    OrqD3DSharedBuffer buffers[2] = {};
    HRESULT results[2] = {E_FAIL, E_FAIL};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        results[t] = fresh.allocateSliced(256 * KiB, &buffers[t], backend().channel(), backend().nonce(),
                                          false, nullptr, 0, false, false);
      });
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(results[0], S_OK);
    ASSERT_EQ(results[1], S_OK);
    ASSERT_EQ(buffers[0].arena, buffers[1].arena) << "round " << round;
    ASSERT_EQ(fresh.listHead(2)->next, nullptr) << "round " << round;
    for (auto& buffer : buffers) ASSERT_EQ(fresh.release(&buffer, true, &backend(), nullptr), S_OK);
  }
}

// Threads claiming and returning slices of one list at once: runs within a
// word and runs across words, arenas growing and falling idle. A slice held
// by two threads shows as a foreign stamp; at the end every bit is clear.
TEST_F(PoolTest, ThreadsNeverShareASlice) {
  constexpr int kThreads = 8, kRounds = 400;
  const std::uint64_t sizes[] = {1, 64 * KiB, 128 * KiB + 1, 64 * 3 * KiB, 256 * KiB};
  std::atomic<int> overlaps{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      std::vector<OrqD3DSharedBuffer> held;
      for (int round = 0; round < kRounds; ++round) {
        if (held.size() < 6 && random() % 3 != 0) {
          OrqD3DSharedBuffer b{};
          const Kind kind{(random() & 1) != 0, false, false};
          if (allocate(sizes[random() % std::size(sizes)], kind, b) != S_OK || !b.arena) {
            ++failures;
            continue;
          }
          for (std::uint64_t i = 0; i < b.sliceSize; i += 4096) b.cpu[i] = std::uint8_t(t + 1);
          held.push_back(b);
        } else if (!held.empty()) {
          OrqD3DSharedBuffer b = held.back();
          held.pop_back();
          for (std::uint64_t i = 0; i < b.sliceSize; i += 4096)
            if (b.cpu[i] != std::uint8_t(t + 1)) ++overlaps;
          if (pool->release(&b, true, &backend(), nullptr) != S_OK) ++failures;
        }
      }
      for (OrqD3DSharedBuffer& b : held)
        if (pool->release(&b, true, &backend(), nullptr) != S_OK) ++failures;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  for (std::uint32_t list = 0; list < kOrqArenaLists; ++list)
    for (const OrqD3DPoolArena* a = pool->listHead(list); a; a = a->next)
      for (const auto& word : a->busy) EXPECT_EQ(word.load(), 0u) << "list " << list;
}

class PoolClientTest : public orq::sim::HostServiceTest {};

// The pool keeps the first adapter whose driver file is this driver, by the
// name after the last slash or backslash, in any case; it closes the others.
TEST_F(PoolClientTest, PoolPicksTheAdapterOfThisDriver) {
  auto named = [](std::uint32_t index, std::u16string name) {
    orq::sim::Adapter adapter = orq::sim::defaultAdapter(index);
    adapter.answers.erase(KMTQAITYPE_UMDRIVERNAME);
    adapter.answerText(KMTQAITYPE_UMDRIVERNAME, sizeof(D3DKMT_UMDFILENAMEINFO_WCHAR16), 4, name);
    return adapter;
  };
  struct Case {
    const char* name;
    std::vector<orq::sim::Adapter> adapters;
    HRESULT expected;
    std::uint32_t kept;
  };
  const Case cases[] = {
      {"second of two", {named(0, u"C:\\drv\\other_umd.so"), named(1, u"C:\\drv\\orq_umd12.so")}, S_OK, 1},
      {"first of two, in capitals",
       {named(0, u"C:\\drv\\ORQ_UMD12.SO"), named(1, u"C:\\drv\\orq_umd12.so")},
       S_OK,
       0},
      {"a longer name is another driver", {named(0, u"C:\\drv\\xorq_umd12.so")}, DXGI_ERROR_UNSUPPORTED, 0},
      {"no adapter", {}, DXGI_ERROR_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    sim.reset();
    sim.setHostModel(host);
    sim.setAdapters(c.adapters);
    {
      OrqD3DPoolClient pool;
      EXPECT_EQ(pool.open(), c.expected) << c.name;
      EXPECT_EQ(sim.openAdapterHandles(), c.expected == S_OK ? 1u : 0u) << c.name;
      if (c.expected == S_OK) {
        ASSERT_EQ(sim.devices().size(), 1u) << c.name;
        EXPECT_EQ(sim.devices()[0].adapterIndex, c.kept) << c.name;
      }
    }
    EXPECT_EQ(sim.openAdapterHandles(), 0u) << c.name << ": the pool closes its adapter";
    EXPECT_TRUE(sim.devices().empty()) << c.name;
  }
}

// A host that runs a hook in the middle of the next call.
class HookedHost : public orq::sim::HostService {
 public:
  std::function<void()> hook;
  NTSTATUS escape(const orq::sim::KernelDevice& device, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                  std::uint32_t& size) override {
    NTSTATUS status = HostService::escape(device, data, size);
    if (hook) std::exchange(hook, nullptr)();
    return status;
  }
};

// The call's own slice is the last to leave an arena while another arena of
// the call list is idle: the arena retires and the connection stays healthy.
TEST_F(PoolClientTest, ReturningTheLastSliceRetiresAnIdleArenaAndKeepsTheConnection) {
  auto hooked = std::make_shared<HookedHost>();
  host = hooked;
  sim.setHostModel(hooked);
  auto transport = std::make_unique<orq::GpuPvTransport>();
  ASSERT_EQ(transport->open(), S_OK);
  OrqD3DBackend& backend = transport->backend();
  OrqD3DPoolClient* pool = nullptr;
  ASSERT_EQ(backend.poolClient(pool), S_OK);
  auto slice = [&](OrqD3DSharedBuffer& b) {
    return pool->allocateSliced(64 * KiB, &b, backend.channel(), backend.nonce(), true, nullptr, 0, false,
                                false);
  };
  std::vector<OrqD3DSharedBuffer> older(16);
  for (auto& b : older) ASSERT_EQ(slice(b), S_OK);  // the first arena, full
  OrqD3DSharedBuffer held{};
  ASSERT_EQ(slice(held), S_OK);  // a second arena at the head of the list
  const OrqD3DPoolArena* first = older[0].arena;
  ASSERT_NE(held.arena, first);
  for (auto& b : older) ASSERT_EQ(pool->release(&b, true, &backend, nullptr), S_OK);  // idle, kept in reserve

  hooked->hook = [&] { EXPECT_EQ(pool->release(&held, true, &backend, nullptr), S_OK); };
  const std::uint64_t args[8] = {transport->hostDevice()};
  OrqD3DReply reply;
  EXPECT_EQ(backend.call(0x10010, args, nullptr, 0, &reply, nullptr, 0), S_OK);
  EXPECT_FALSE(backend.isLost());
  EXPECT_EQ(pool->listHead(1), first) << "the arena the call left idle was retired";
  EXPECT_EQ(pool->listHead(1)->next, nullptr);
  EXPECT_EQ(backend.call(0x10010, args, nullptr, 0, &reply, nullptr, 0), S_OK);
  transport.reset();
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
}

// A call whose frame outgrows a call slice, as the transport's callers make them.
HRESULT largeCall(OrqD3DBackend& backend, std::uint64_t device, std::uint32_t bytes) {
  static const std::vector<std::uint8_t> request(4 * MiB, 0x5A);
  const std::uint64_t args[8] = {device, 1};
  OrqD3DReply reply;
  return backend.call(0x1001E, args, request.data(), bytes, &reply, nullptr, 0);
}

// Kernel allocations of a call frame: its usable size is the frame rounded
// up to 64 KiB, and nothing else the pool holds has that size here.
std::size_t liveFrames(orq::sim::Kernel& sim, std::uint64_t usable) {
  std::size_t n = 0;
  for (const auto& allocation : sim.allocations()) n += allocation.size == usable;
  return n;
}

// The slice word (host slot and object) of the first call escape in the
// kernel's log from entry `from` on; 0 when there is none.
std::uint64_t firstCallSlice(orq::sim::Kernel& sim, std::size_t from) {
  const auto log = sim.log();
  for (std::size_t i = from; i < log.size(); ++i) {
    OrqD3DControlRecord record;
    if (log[i].kind != orq::sim::Request::kEscape || log[i].argument.size() != sizeof record) continue;
    std::memcpy(&record, log[i].argument.data(), sizeof record);
    if (record.operation == kOrqControlCall) return record.word48;
  }
  return 0;
}

constexpr std::uint32_t kAboveCallSlice = 256 * KiB;       // frame 260 KiB
constexpr std::uint64_t kAboveCallSliceFrame = 320 * KiB;  // its dedicated allocation

// Calls above the largest call slice keep a dedicated allocation each, as
// before, but the next such call reuses it instead of allocating its own;
// trimming and shutdown give it back to the kernel.
TEST_F(PoolClientTest, LargeCallsReuseTheirDedicatedAllocation) {
  auto transport = std::make_unique<orq::GpuPvTransport>();
  ASSERT_EQ(transport->open(), S_OK);
  OrqD3DBackend& backend = transport->backend();
  const std::uint64_t device = transport->hostDevice();
  auto created = [&] { return sim.requests(orq::drm::kCreateAllocation).size(); };
  auto admitted = [&] {
    std::size_t n = 0;
    for (const auto& call : host->log()) n += call.control == kOrqControlAdmit;
    return n;
  };

  ASSERT_EQ(largeCall(backend, device, kAboveCallSlice), S_OK);
  const std::size_t afterFirst = created(), admitsAfterFirst = admitted();
  EXPECT_EQ(liveFrames(sim, kAboveCallSliceFrame), 1u);
  ASSERT_EQ(largeCall(backend, device, kAboveCallSlice), S_OK);
  ASSERT_EQ(largeCall(backend, device, 300 * KiB), S_OK) << "a smaller frame fits the kept allocation";
  EXPECT_EQ(created(), afterFirst);
  EXPECT_EQ(admitted(), admitsAfterFirst);
  ASSERT_EQ(largeCall(backend, device, 1 * MiB), S_OK);
  EXPECT_EQ(created(), afterFirst + 1) << "a larger frame takes an allocation of its own";

  std::uint64_t freed = 0;
  ASSERT_EQ(backend.trimSharedBufferArenas(freed), S_OK);
  EXPECT_EQ(freed, kAboveCallSliceFrame + (1 * MiB + 64 * KiB)) << "trimming frees the kept allocations";
  EXPECT_EQ(liveFrames(sim, kAboveCallSliceFrame), 0u);
  ASSERT_EQ(largeCall(backend, device, kAboveCallSlice), S_OK);
  EXPECT_EQ(created(), afterFirst + 2);

  transport.reset();
  EXPECT_TRUE(sim.allocations().empty()) << "shutdown destroys the kept allocation";
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
}

// A call's dedicated allocation is kept only when the call left it clean on
// a healthy connection: one the host may still write, or one of a lost
// connection, is destroyed and never serves another call.
TEST_F(PoolClientTest, OnlyCleanFramesOfHealthyConnectionsAreKept) {
  using Channel = orq::sim::HostService::FailureChannel;
  using Tamper = orq::sim::HostService::Tamper;
  auto hooked = std::make_shared<HookedHost>();
  host = hooked;
  sim.setHostModel(hooked);
  struct Case {
    const char* name;
    orq::sim::HostService::ScriptedFailure failure;  // hr 0: none
    Tamper tamper;
    int escapeErrno;
    bool lostDuringCall;
    HRESULT expected;
    bool kept;
  };
  const Case cases[] = {
      {"success", {0}, Tamper::kNone, 0, false, S_OK, true},
      {"failed reply", {E_OUTOFMEMORY, Channel::kReply}, Tamper::kNone, 0, false, E_OUTOFMEMORY, true},
      {"failed call, slice clean",
       {E_NOTIMPL, Channel::kControlClean},
       Tamper::kNone,
       0,
       false,
       E_NOTIMPL,
       true},
      {"failed call, slice dirty",
       {E_NOTIMPL, Channel::kControlDirty},
       Tamper::kNone,
       0,
       false,
       E_NOTIMPL,
       false},
      {"frame header broken", {0}, Tamper::kFrameMagic, 0, false, DXGI_ERROR_DEVICE_REMOVED, false},
      {"escape failed", {0}, Tamper::kNone, ENODEV, false, DXGI_ERROR_DEVICE_REMOVED, false},
      {"connection lost meanwhile", {0}, Tamper::kNone, 0, true, DXGI_ERROR_DEVICE_REMOVED, false},
  };
  for (const Case& c : cases) {
    auto transport = std::make_unique<orq::GpuPvTransport>();
    ASSERT_EQ(transport->open(), S_OK) << c.name;
    OrqD3DBackend& backend = transport->backend();
    const std::uint64_t device = transport->hostDevice();
    const std::size_t first = sim.log().size();
    ASSERT_EQ(largeCall(backend, device, kAboveCallSlice), S_OK) << c.name;  // one allocation kept
    const std::uint64_t kept = firstCallSlice(sim, first);

    if (c.failure.hr != 0) host->failOperation(0x1001E, c.failure);
    host->tamperNextCall(c.tamper);
    if (c.escapeErrno) sim.failEscape(c.escapeErrno, 1);
    if (c.lostDuringCall) hooked->hook = [&] { backend.markLost(); };
    std::size_t from = sim.log().size();
    EXPECT_EQ(largeCall(backend, device, kAboveCallSlice), c.expected) << c.name;
    EXPECT_EQ(firstCallSlice(sim, from), kept) << c.name << ": the kept allocation served";
    hooked->hook = nullptr;
    EXPECT_EQ(liveFrames(sim, kAboveCallSliceFrame), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(backend.isLost(), !c.kept) << c.name;
    if (c.kept) {
      from = sim.log().size();
      ASSERT_EQ(largeCall(backend, device, kAboveCallSlice), S_OK) << c.name;
      EXPECT_EQ(firstCallSlice(sim, from), kept) << c.name << ": and serves again";
    }
    transport.reset();
    EXPECT_TRUE(sim.allocations().empty()) << c.name;
  }
}

// The slices (host slot and object, offset) of the call escapes in the
// kernel's log from entry `from` on, in the order the escapes finished.
using CallSlice = std::pair<std::uint64_t, std::uint32_t>;
std::vector<CallSlice> callSlices(orq::sim::Kernel& sim, std::size_t from) {
  std::vector<CallSlice> words;
  const auto log = sim.log();
  for (std::size_t i = from; i < log.size(); ++i) {
    OrqD3DControlRecord record;
    if (log[i].kind != orq::sim::Request::kEscape || log[i].argument.size() != sizeof record) continue;
    std::memcpy(&record, log[i].argument.data(), sizeof record);
    if (record.operation == kOrqControlCall)
      words.emplace_back(record.word48, std::uint32_t(record.word56 >> 32));
  }
  return words;
}

int busyCallSlices(OrqD3DPoolClient& pool) {
  int busy = 0;
  for (const OrqD3DPoolArena* arena = pool.listHead(1); arena; arena = arena->next)
    for (const auto& word : arena->busy) busy += __builtin_popcountll(word.load());
  return busy;
}

// A small call that another call overlapped parks its clean slice, and the
// next call takes that slice back; a call on its own, and a call whose slice
// the host may still write, park nothing.
TEST_F(PoolClientTest, OnlyCleanSlicesOfOverlappedCallsAreParked) {
  using Channel = orq::sim::HostService::FailureChannel;
  auto hooked = std::make_shared<HookedHost>();
  host = hooked;
  sim.setHostModel(hooked);
  auto transport = std::make_unique<orq::GpuPvTransport>();
  ASSERT_EQ(transport->open(), S_OK);
  OrqD3DPoolClient* pool = nullptr;
  ASSERT_EQ(transport->backend().poolClient(pool), S_OK);
  auto call = [&] {
    const std::uint64_t args[8] = {transport->hostDevice()};
    OrqD3DReply reply;
    return transport->backend().call(0x10010, args, nullptr, 0, &reply, nullptr, 0);
  };
  // The next call is overlapped by one made while the host answers it.
  auto overlapNextCall = [&] { hooked->hook = [&] { EXPECT_EQ(call(), S_OK); }; };

  ASSERT_EQ(call(), S_OK);
  EXPECT_EQ(pool->parkedCallSlices(), 0u) << "a call on its own returns its slice";
  EXPECT_EQ(busyCallSlices(*pool), 0);

  overlapNextCall();
  std::size_t from = sim.log().size();
  ASSERT_EQ(call(), S_OK);
  const std::vector<CallSlice> overlapped = callSlices(sim, from);
  ASSERT_EQ(overlapped.size(), 2u);  // the inner call finished first
  ASSERT_NE(overlapped[0], overlapped[1]);
  EXPECT_EQ(pool->parkedCallSlices(), 1u);
  EXPECT_EQ(busyCallSlices(*pool), 1) << "the parked slice stays busy in its arena";

  from = sim.log().size();
  ASSERT_EQ(call(), S_OK);
  EXPECT_EQ(callSlices(sim, from), std::vector<CallSlice>{overlapped[1]}) << "the parked slice served";
  EXPECT_EQ(pool->parkedCallSlices(), 0u);
  EXPECT_EQ(busyCallSlices(*pool), 0) << "and went back, as its call ran alone";

  // A clean slice of a connection lost meanwhile is not handed on either.
  hooked->hook = [&] {
    EXPECT_EQ(call(), S_OK);
    transport->backend().markLost();
  };
  EXPECT_EQ(call(), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(pool->parkedCallSlices(), 0u);
  EXPECT_EQ(busyCallSlices(*pool), 0);
  transport = std::make_unique<orq::GpuPvTransport>();
  ASSERT_EQ(transport->open(), S_OK);
  ASSERT_EQ(transport->backend().poolClient(pool), S_OK);

  overlapNextCall();
  host->failOperation(0x10010, {E_NOTIMPL, Channel::kControlDirty});
  EXPECT_EQ(call(), E_NOTIMPL);
  EXPECT_TRUE(transport->backend().isLost());
  EXPECT_EQ(pool->parkedCallSlices(), 0u);
  EXPECT_EQ(busyCallSlices(*pool), 1) << "the slice the host may still write stays busy";
  hooked->hook = nullptr;
  transport.reset();
  EXPECT_TRUE(sim.allocations().empty());
}

// More threads than parking places making small calls at once: every call
// has a slice of its own (a shared one would break the frame checks), and
// afterwards every busy call slice is a parked one.
TEST_F(PoolClientTest, ThreadsCallingAtOnceShareNoSliceAndLoseNone) {
  constexpr int kThreads = int(kOrqParkedCallSlicePlaces) + 8, kCalls = 200;
  auto transport = std::make_unique<orq::GpuPvTransport>();
  ASSERT_EQ(transport->open(), S_OK);
  OrqD3DBackend& backend = transport->backend();
  OrqD3DPoolClient* pool = nullptr;
  ASSERT_EQ(backend.poolClient(pool), S_OK);
  const std::uint64_t device = transport->hostDevice();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> request(std::size_t(t % 3) * 20 * KiB, std::uint8_t(t));
      const std::uint64_t args[8] = {device, 1};
      OrqD3DReply reply;
      for (int i = 0; i < kCalls; ++i)
        if (backend.call(0x1001E, args, request.data(), std::uint32_t(request.size()), &reply, nullptr, 0) !=
            S_OK)
          ++failures;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(backend.isLost());
  EXPECT_LE(pool->parkedCallSlices(), kOrqParkedCallSlicePlaces);
  EXPECT_EQ(busyCallSlices(*pool), int(pool->parkedCallSlices()));
  transport.reset();
  EXPECT_TRUE(sim.allocations().empty());
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
}

// Many threads making calls above the largest call slice at once: each
// call has a frame of its own, and the frames are reused rather than
// allocated per call.
TEST_F(PoolClientTest, ThreadsShareTheKeptFramesWithoutAllocatingPerCall) {
  constexpr int kThreads = 8, kCalls = 50;
  auto transport = std::make_unique<orq::GpuPvTransport>();
  ASSERT_EQ(transport->open(), S_OK);
  OrqD3DBackend& backend = transport->backend();
  const std::uint64_t device = transport->hostDevice();
  const std::size_t before = sim.requests(orq::drm::kCreateAllocation).size();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i)
        if (largeCall(backend, device, kAboveCallSlice + std::uint32_t(t % 2) * 64 * KiB) != S_OK) ++failures;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(backend.isLost());
  // Every thread may miss once while its frame is on its way back, and the
  // larger frames replace smaller ones once the cache is full.
  EXPECT_LE(sim.requests(orq::drm::kCreateAllocation).size() - before, std::size_t(3 * kThreads));
  transport.reset();
  EXPECT_TRUE(sim.allocations().empty());
}

// The cache's choice on its own: the smallest kept allocation that fits,
// larger allocations taking the place of smaller ones once it is full, and
// its byte budget.
TEST(CallFrameCacheTest, BestFitEvictionAndBudget) {
  static std::uint8_t memory[1];
  std::uint32_t nextHandle = 1;
  auto frame = [&](std::uint64_t usable) {
    OrqD3DSharedBuffer buffer{};
    buffer.allocation = nextHandle++;
    buffer.cpu = memory;
    buffer.surface.size = buffer.usableSize = usable;
    return buffer;
  };
  OrqD3DCallFrameCache cache;
  OrqD3DSharedBuffer out{}, evicted{};
  for (std::uint32_t i = 0; i < kOrqCallFrameCacheEntries; ++i)
    ASSERT_TRUE(cache.keep(frame(320 * KiB), evicted));
  EXPECT_FALSE(cache.keep(frame(320 * KiB), evicted)) << "full, and nothing smaller to replace";
  ASSERT_TRUE(cache.keep(frame(1 * MiB), evicted));
  EXPECT_EQ(evicted.usableSize, 320 * KiB) << "a larger frame replaces a smaller one";
  const std::uint32_t large = nextHandle - 1;
  ASSERT_TRUE(cache.take(300 * KiB, out));
  EXPECT_EQ(out.usableSize, 320 * KiB) << "the smallest that fits";
  ASSERT_TRUE(cache.take(320 * KiB + 1, out));
  EXPECT_EQ(out.allocation, large);
  EXPECT_FALSE(cache.take(1 * MiB, out));
  while (cache.take(0, out)) {}

  const std::uint64_t largest = 4 * MiB + 64 * KiB;  // the frame of the largest call
  const std::uint32_t fit = std::uint32_t(kOrqCallFrameCacheBytes / largest);
  for (std::uint32_t i = 0; i < fit; ++i) ASSERT_TRUE(cache.keep(frame(largest), evicted));
  EXPECT_FALSE(cache.keep(frame(largest), evicted)) << "the budget holds";
  EXPECT_EQ(evicted.cpu, nullptr);
  EXPECT_FALSE(cache.keep(frame(kOrqCallFrameCacheBytes + 64 * KiB), evicted));
}

}  // namespace
