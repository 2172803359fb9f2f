// The RPC connection against the simulated host: binding, the checks of
// every answer, device loss and the retirement of a lost client.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/transport/gpupv-transport.h"
#include "sim/host/host-fixture.h"

namespace {

using orq::sim::HostService;
using Tamper = HostService::Tamper;
using Channel = HostService::FailureChannel;

// The operation sent by query(). The tests also use it to aim a scripted failure at that call and
// to count how many calls got through to the host.
constexpr std::uint32_t kQueryDeviceInfo = 0x10010;

// Gives each test an unopened transport next to the simulated host of the base fixture. Tests open
// it themselves, so they can set up the host first, and helpers read the host log and the slice
// pool to see effects that a return code doesn't show.
class ConnectionTest : public orq::sim::HostServiceTest {
 protected:
  // The transport goes before the kernel that holds its memory.
  void TearDown() override {
    // From here on the transport reference is dangling, so nothing after this may use it. A test
    // may have reset the pointer already; resetting it again does nothing.
    owned.reset();
    HostServiceTest::TearDown();
  }
  // Counts log entries by their control code, whereas host->calls() looks up entries by operation
  // or frame code.
  std::size_t count(std::uint32_t control) {
    std::size_t n = 0;
    for (const auto& call : host->log()) n += call.control == control;
    return n;
  }
  HRESULT query(OrqD3DBackend& backend) {
    // Only the first argument is set; the other seven are zero.
    const std::uint64_t args[8] = {transport.hostDevice()};
    OrqD3DReply reply;
    return backend.call(kQueryDeviceInfo, args, nullptr, 0, &reply, nullptr, 0);
  }
  // Busy slices of the call-slice arenas.
  int busyCallSlices() {
    OrqD3DPoolClient* pool = nullptr;
    // EXPECT is needed here because the ASSERT macros return without a value and can't be used in
    // a function that returns int.
    EXPECT_EQ(transport.backend().poolClient(pool), S_OK);
    int busy = 0;
    // Each arena marks its slices in a bitmap, one bit per busy slice, so summing the set bits
    // over list 1 gives the number in use.
    for (const OrqD3DPoolArena* arena = pool->listHead(1); arena; arena = arena->next)
      for (std::uint64_t word : arena->busy) busy += __builtin_popcountll(word);
    return busy;
  }

  // Held by pointer so that a test or TearDown can destroy it early. It must stay declared before
  // the reference below, which is bound by dereferencing it.
  std::unique_ptr<orq::GpuPvTransport> owned = std::make_unique<orq::GpuPvTransport>();
  orq::GpuPvTransport& transport = *owned;
};

TEST_F(ConnectionTest, OpenBindsOnceAndDestructionLeavesNothingOnTheHost) {
  {
    // A separate transport is used so its destructor runs inside the test, at the closing brace,
    // while the host can still be inspected.
    orq::GpuPvTransport other;
    ASSERT_EQ(other.open(), S_OK);
    // Opening again succeeds without a second bind, as the count below shows.
    ASSERT_EQ(other.open(), S_OK);
    EXPECT_EQ(count(kOrqControlBind), 1u);
    EXPECT_FALSE(host->liveObjects().empty());
  }
  EXPECT_EQ(host->calls(kOrqFrameDropClient).size(), 1u);
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
}

TEST_F(ConnectionTest, BindAnswersThatRefuseTheConnection) {
  struct Case {
    const char* name;
    std::uint64_t features;
    HRESULT bindStatus;
    int escapeErrno;
    HRESULT expected;
  };
  // A failing host status reaches the caller unchanged. An answer that succeeds but carries the
  // wrong feature word gives DXGI_ERROR_UNSUPPORTED, whether a required bit is absent or an
  // unexpected one such as bit 40 is set.
  const Case cases[] = {
      {"host status", kOrqRequiredFeatures, E_ACCESSDENIED, 0, E_ACCESSDENIED},
      {"no marker bit", kOrqRequiredFeatures & ~kOrqFeatureMarker, S_OK, 0, DXGI_ERROR_UNSUPPORTED},
      {"high feature bits", kOrqRequiredFeatures | (1ull << 40), S_OK, 0, DXGI_ERROR_UNSUPPORTED},
      {"a required bit missing", kOrqRequiredFeatures & ~0x40ull, S_OK, 0, DXGI_ERROR_UNSUPPORTED},
      {"escape device gone", kOrqRequiredFeatures, S_OK, ENODEV, DXGI_ERROR_DEVICE_REMOVED},
      // EAGAIN comes back as STATUS_TIMEOUT, which is not negative: the host
      // never answered, so the record fails the reply checks.
      {"escape timeout", kOrqRequiredFeatures, S_OK, EAGAIN, E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    // Set again on every pass, so a feature word from the row before can't leak into this one.
    host->setFeatureWord(c.features);
    if (c.bindStatus != S_OK) host->failControl(kOrqControlBind, c.bindStatus);
    if (c.escapeErrno) sim.failEscape(c.escapeErrno, 1);
    OrqD3DBackend backend;
    EXPECT_EQ(backend.open(), c.expected) << c.name;
    EXPECT_FALSE(backend.isOpen()) << c.name;
    EXPECT_FALSE(backend.isLost()) << c.name << ": binding never marks the connection lost";
  }
}

TEST_F(ConnectionTest, CallSizeLimits) {
  ASSERT_EQ(transport.open(), S_OK);
  OrqD3DBackend& backend = transport.backend();
  const std::uint64_t args[8] = {transport.hostDevice(), 1};
  OrqD3DReply reply;
  // One byte longer than the 4 MiB limit, so the oversized call still passes a buffer that really
  // has the size it claims.
  std::vector<std::uint8_t> request(0x400001, 0);
  EXPECT_EQ(backend.call(0x10026, args, request.data(), 0x400000, &reply, nullptr, 0), S_OK);
  // The limit is inclusive: 0x400000 bytes pass and 0x400001 are refused.
  EXPECT_EQ(backend.call(0x10026, args, request.data(), 0x400001, &reply, nullptr, 0), E_INVALIDARG);
  // A null buffer is fine only with size 0, for the request here and for the payload further down.
  // The reply pointer is required in any case.
  EXPECT_EQ(backend.call(0x10026, args, nullptr, 1, &reply, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(backend.call(0x10010, args, nullptr, 0, &reply, nullptr, 0), S_OK);
  EXPECT_EQ(backend.call(0x10010, args, nullptr, 0, nullptr, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(backend.call(0x10010, args, nullptr, 0, &reply, nullptr, 16), E_INVALIDARG);
  // Bad arguments are the caller's mistake, so they must neither lose the connection nor leave a
  // slice taken.
  EXPECT_FALSE(backend.isLost());
  EXPECT_EQ(busyCallSlices(), 0);
}

// Every way an answer can be wrong, with what the caller gets and whether
// the connection survives.
TEST_F(ConnectionTest, FaultTable) {
  struct Case {
    const char* name;
    Tamper tamper;
    HostService::ScriptedFailure failure;  // hr 0: none
    int escapeErrno;
    HRESULT expected;
    bool lost;
  };
  // Broken framing loses the connection, because no later answer could be matched to its call. A
  // failure the host reports properly keeps it alive, with two exceptions: a slice left dirty, and
  // a status that itself means device removal. The caller still gets the host's own code in those
  // cases, so hr alone doesn't tell whether the connection survived; isLost() does.
  const Case cases[] = {
      {"control magic", Tamper::kControlMagic, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"control sequence", Tamper::kControlSequence, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"control channel", Tamper::kControlChannel, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"control nonce", Tamper::kControlNonce, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"slice words on success", Tamper::kControlSliceWords, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"frame magic", Tamper::kFrameMagic, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"frame acknowledgement", Tamper::kFrameAcknowledge, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"frame channel", Tamper::kFrameChannel, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"frame nonce", Tamper::kFrameNonce, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"frame sequence", Tamper::kFrameSequence, {0}, 0, DXGI_ERROR_DEVICE_REMOVED, true},
      {"payload over capacity", Tamper::kPayloadOverCapacity, {0}, 0, E_UNEXPECTED, true},
      {"failed call, slice clean", Tamper::kNone, {E_NOTIMPL, Channel::kControlClean}, 0, E_NOTIMPL, false},
      {"failed call, slice dirty", Tamper::kNone, {E_NOTIMPL, Channel::kControlDirty}, 0, E_NOTIMPL, true},
      {"failed reply", Tamper::kNone, {E_OUTOFMEMORY, Channel::kReply}, 0, E_OUTOFMEMORY, false},
      {"host reports removal",
       Tamper::kNone,
       {DXGI_ERROR_DEVICE_RESET, Channel::kReply},
       0,
       DXGI_ERROR_DEVICE_RESET,
       true},
      {"escape out of memory", Tamper::kNone, {0}, ENOMEM, E_OUTOFMEMORY, true},
      {"escape device gone", Tamper::kNone, {0}, ENODEV, DXGI_ERROR_DEVICE_REMOVED, true},
      {"escape other errno", Tamper::kNone, {0}, EACCES, HRESULT(0xD0000022u), true},
      // EAGAIN comes back as STATUS_TIMEOUT, which is not negative: the host
      // never answered, so the control record must not be read as a reply.
      {"escape timeout", Tamper::kNone, {0}, EAGAIN, DXGI_ERROR_DEVICE_REMOVED, true},
  };
  for (const Case& c : cases) {
    // Loss is permanent, so each row needs a connection of its own.
    orq::GpuPvTransport connection;
    ASSERT_EQ(connection.open(), S_OK) << c.name;
    // Faults are armed after open() and the log is cleared, so they hit the query and not the
    // bind, and the counts below cover this row alone.
    host->clearLog();
    host->tamperNextCall(c.tamper);
    if (c.failure.hr != 0) host->failOperation(kQueryDeviceInfo, c.failure);
    if (c.escapeErrno) sim.failEscape(c.escapeErrno, 1);

    const std::uint64_t args[8] = {connection.hostDevice()};
    OrqD3DReply reply;
    std::uint8_t payload[32];
    // The filler makes a copied byte visible: any value other than 0xEE at the front means a
    // refused answer was written to the caller.
    std::memset(payload, 0xEE, sizeof payload);
    const HRESULT hr =
        connection.backend().call(kQueryDeviceInfo, args, nullptr, 0, &reply, payload, sizeof payload);
    EXPECT_EQ(hr, c.expected) << c.name;
    EXPECT_EQ(connection.backend().isLost(), c.lost) << c.name;
    EXPECT_EQ(payload[0], 0xEE) << c.name << ": no payload byte may be copied from a refused answer";
    if (c.lost) {
      // Exactly one drop of the lost client, through a temporary connection.
      EXPECT_TRUE(connection.backend().isRetired()) << c.name;
      EXPECT_EQ(host->calls(kOrqFrameDropClient).size(), 1u) << c.name;
      // Once lost, the connection answers DXGI_ERROR_DEVICE_REMOVED whatever the first error was,
      // for example after E_OUTOFMEMORY.
      EXPECT_EQ(connection.backend().call(kQueryDeviceInfo, args, nullptr, 0, &reply, nullptr, 0),
                DXGI_ERROR_DEVICE_REMOVED)
          << c.name;
      // An escape that fails stops the first call before the host sees it, hence 0. In the other
      // rows the first call is logged and the second must not add to it.
      EXPECT_EQ(host->calls(kQueryDeviceInfo).size(), c.escapeErrno ? 0u : 1u)
          << c.name << ": a lost connection reaches no host";
    } else {
      // A second call that succeeds shows that the failure stayed with its own call and the
      // connection is still usable.
      EXPECT_EQ(connection.backend().call(kQueryDeviceInfo, args, nullptr, 0, &reply, nullptr, 0), S_OK)
          << c.name;
    }
  }
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
}

TEST_F(ConnectionTest, CleanFailureReusesTheSliceDirtyFailureKeepsItBusy) {
  ASSERT_EQ(transport.open(), S_OK);
  host->failOperation(kQueryDeviceInfo, {E_NOTIMPL, Channel::kControlClean});
  EXPECT_EQ(query(transport.backend()), E_NOTIMPL);
  EXPECT_EQ(busyCallSlices(), 0);
  host->failOperation(kQueryDeviceInfo, {E_NOTIMPL, Channel::kControlDirty});
  EXPECT_EQ(query(transport.backend()), E_NOTIMPL);
  // The dirty slice is held back from reuse even though the call is over. The pool can still be
  // asked after this failure, although the connection is lost.
  EXPECT_EQ(busyCallSlices(), 1);
}

TEST_F(ConnectionTest, LostClientOnAnotherChannelIsNotDropped) {
  ASSERT_EQ(transport.open(), S_OK);
  host->setChannel(0x99);  // the host restarted: new connections get another channel
  host->tamperNextCall(Tamper::kFrameMagic);
  // The temporary connection made to drop the client now lands on channel 0x99, which isn't the
  // channel the client was bound on. The drop is skipped, yet the client still counts as retired.
  EXPECT_EQ(query(transport.backend()), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_TRUE(transport.backend().isRetired());
  EXPECT_TRUE(host->calls(kOrqFrameDropClient).empty());
}

TEST_F(ConnectionTest, ManyThreadsSeeOneLossAndOneRetirement) {
  ASSERT_EQ(transport.open(), S_OK);
  // Call 40 comes early among the up to 8000 queries of the eight threads, so the loss happens
  // while they are competing.
  host->loseDeviceAtCall(40);
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // A thread stops at its first removal and so adds at most one, which means a total of 8
        // proves that every thread saw the loss.
        if (query(transport.backend()) == DXGI_ERROR_DEVICE_REMOVED) {
          removed.fetch_add(1);
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(removed.load(), 8);
  EXPECT_TRUE(transport.backend().isLost());
  EXPECT_TRUE(transport.backend().isRetired());
  // All eight threads run into the lost connection, but only one of them may carry out the
  // retirement.
  EXPECT_EQ(host->calls(kOrqFrameDropClient).size(), 1u);
  // Clearing the log now, after the drop was counted, lets the next check show that a further
  // query sends nothing to the host.
  host->clearLog();
  EXPECT_EQ(query(transport.backend()), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_TRUE(host->calls(kQueryDeviceInfo).empty());
  // The drop reached the host once and took the client's objects with it.
  owned.reset();
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
}

}  // namespace
