// The shared-memory pool against a reference model of its slices: first-fit
// placement, list choice at the size limits, one idle arena kept per list,
// and growth by one thread while the others wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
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

}  // namespace
