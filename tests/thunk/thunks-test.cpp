// The multiplexed thunks, the errno mapping, the escape and the older entry
// points, checked against what the simulated kernel received.
#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/kernel/fake-kernel-fixture.h"
#include "tests/thunk/thunk-test-support.h"

namespace {

using orq::sim::EchoHost;
using orq::sim::FakeKernelTest;
using orq::sim::Request;

using Thunk = NTSTATUS (*)(void*);
// Calls the exported functions and compares what the simulated kernel logged, such as command,
// size, address and argument bytes, with what the caller passed and got back. Forwarding thunks
// are driven from one table, for which this template gives their differing signatures a common
// type. The escape and the older entry points get tests of their own, because they build a new
// argument or change the caller's, and so need checks on copying back and on failure. Tests
// install a handler, a scripted host or a one-time error before the call, and clear the log where
// earlier requests would disturb the count.
template <typename T>
Thunk erase(NTSTATUS (*f)(T*)) {
  return reinterpret_cast<Thunk>(f);
}

// One expected ioctl: `command` is its number and `bytes` the size of the argument structure. Both
// are written out as numbers, so a structure that changes its layout fails the test and does not
// change the expectation along with it.
struct ForwardingRow {
  const char* name;
  Thunk thunk;
  std::uint32_t command;
  std::uint32_t bytes;
};

// Uses the name twice, as the trace text and as the function's address, so the two cannot drift
// apart and a misspelt export does not compile.
#define ROW(name, command, bytes) \
  { #name, erase(&name), command, bytes }
// Command numbers run from 1 to 73 with 9, 13 and 40 left out, which gives the 70 rows the test
// counts. The sizes must stay within the 1024-byte argument buffer there; the largest now is 808.
const ForwardingRow kForwarding[] = {
    ROW(D3DKMTOpenAdapterFromLuid, 1, 12),
    ROW(D3DKMTCreateDevice, 2, 64),
    ROW(D3DKMTCreateContext, 3, 96),
    ROW(D3DKMTCreateContextVirtual, 4, 40),
    ROW(D3DKMTDestroyContext, 5, 4),
    ROW(D3DKMTCreateAllocation2, 6, 72),
    ROW(D3DKMTCreatePagingQueue, 7, 32),
    ROW(D3DKMTReserveGpuVirtualAddress, 8, 72),
    ROW(D3DKMTQueryVideoMemoryInfo, 10, 56),
    ROW(D3DKMTMakeResident, 11, 48),
    ROW(D3DKMTMapGpuVirtualAddress, 12, 104),
    ROW(D3DKMTGetDeviceState, 14, 56),
    ROW(D3DKMTSubmitCommand, 15, 384),
    ROW(D3DKMTCreateSynchronizationObject2, 16, 96),
    ROW(D3DKMTSignalSynchronizationObject2, 17, 464),
    ROW(D3DKMTWaitForSynchronizationObject2, 18, 200),
    ROW(D3DKMTDestroyAllocation2, 19, 24),
    ROW(D3DKMTEnumAdapters2, 20, 16),
    ROW(D3DKMTCloseAdapter, 21, 4),
    ROW(D3DKMTChangeVideoMemoryReservation, 22, 32),
    ROW(D3DKMTCreateHwContext, 23, 40),
    ROW(D3DKMTCreateHwQueue, 24, 48),
    ROW(D3DKMTDestroyDevice, 25, 4),
    ROW(D3DKMTDestroyHwContext, 26, 4),
    ROW(D3DKMTDestroyHwQueue, 27, 4),
    ROW(D3DKMTDestroyPagingQueue, 28, 4),
    ROW(D3DKMTDestroySynchronizationObject, 29, 4),
    ROW(D3DKMTEvict, 30, 32),
    ROW(D3DKMTFlushHeapTransitions, 31, 4),
    ROW(D3DKMTFreeGpuVirtualAddress, 32, 24),
    ROW(D3DKMTGetContextInProcessSchedulingPriority, 33, 8),
    ROW(D3DKMTGetContextSchedulingPriority, 34, 8),
    ROW(D3DKMTGetSharedResourceAdapterLuid, 35, 24),
    ROW(D3DKMTInvalidateCache, 36, 24),
    ROW(D3DKMTLock2, 37, 24),
    ROW(D3DKMTMarkDeviceAsError, 38, 8),
    ROW(D3DKMTOfferAllocations, 39, 40),
    ROW(D3DKMTOpenSynchronizationObject, 41, 72),
    ROW(D3DKMTQueryAllocationResidency, 42, 32),
    ROW(D3DKMTQueryResourceInfo, 43, 32),
    ROW(D3DKMTReclaimAllocations2, 44, 40),
    ROW(D3DKMTRender, 45, 368),
    ROW(D3DKMTSetAllocationPriority, 46, 32),
    ROW(D3DKMTSetContextInProcessSchedulingPriority, 47, 8),
    ROW(D3DKMTSetContextSchedulingPriority, 48, 8),
    ROW(D3DKMTSignalSynchronizationObjectFromCpu, 49, 32),
    ROW(D3DKMTSignalSynchronizationObjectFromGpu, 50, 80),
    ROW(D3DKMTSignalSynchronizationObjectFromGpu2, 51, 96),
    ROW(D3DKMTSubmitCommandToHwQueue, 52, 56),
    ROW(D3DKMTSubmitSignalSyncObjectsToHwQueue, 53, 40),
    ROW(D3DKMTSubmitWaitForSyncObjectsToHwQueue, 54, 24),
    ROW(D3DKMTUnlock2, 55, 8),
    ROW(D3DKMTUpdateAllocationProperty, 56, 40),
    ROW(D3DKMTUpdateGpuVirtualAddress, 57, 56),
    ROW(D3DKMTWaitForSynchronizationObjectFromCpu, 58, 40),
    ROW(D3DKMTWaitForSynchronizationObjectFromGpu, 59, 80),
    ROW(D3DKMTGetAllocationPriority, 60, 32),
    ROW(D3DKMTQueryClockCalibration, 61, 40),
    ROW(D3DKMTEnumAdapters3, 62, 24),
    ROW(D3DKMTShareObjectsInternal, 63, 40),
    ROW(D3DKMTOpenSyncObjectFromNtHandle2, 64, 88),
    ROW(D3DKMTQueryResourceInfoFromNtHandle, 65, 40),
    ROW(D3DKMTOpenResourceFromNtHandle, 66, 104),
    ROW(D3DKMTQueryStatistics, 67, 808),
    ROW(D3DKMTShareObjectWithHost, 68, 24),
    ROW(D3DKMTCreateSyncFile, 69, 24),
    ROW(D3DKMTWaitSyncFile, 70, 16),
    ROW(D3DKMTOpenSyncObjectFromSyncFile, 71, 40),
    ROW(D3DKMTEnumProcesses, 72, 24),
    ROW(D3DKMTIsFeatureEnabled, 73, 12),
};
#undef ROW

class ThunkTest : public FakeKernelTest {};

TEST_F(ThunkTest, EveryForwardingExportSendsItsCommandSizeAndAddress) {
  ASSERT_EQ(std::size(kForwarding), 70u);
  for (const auto& row : kForwarding) {
    SCOPED_TRACE(row.name);
    // The kernel's own handling is not under test here: it only records.
    sim.setHandler(row.command, [](void*, std::uint32_t) { return 0; });
    // Aligned to 8 because the bytes stand in for structures that hold pointers and 64-bit values.
    alignas(8) std::uint8_t argument[1024] = {};
    // The pattern covers just the structure. Its bytes are no valid handles or pointers, which is
    // harmless because the handler above does not look at them.
    std::memset(argument, 0x5A, row.bytes);
    sim.clearLog();
    EXPECT_EQ(row.thunk(argument), STATUS_SUCCESS);
    const auto log = sim.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, Request::kThunk);
    EXPECT_EQ(log[0].command, row.command);
    EXPECT_EQ(log[0].size, row.bytes);
    // An equal address shows that the thunk passed the caller's own structure and not a copy with
    // the same content.
    EXPECT_EQ(log[0].address, reinterpret_cast<uintptr_t>(argument));
    // Passed unchanged and by address.
    EXPECT_EQ(log[0].argument, std::vector<std::uint8_t>(argument, argument + row.bytes));
  }
}

TEST_F(ThunkTest, NullArgumentReachesTheKernelAsAddressZero) {
  // The forwarding thunk does no null check of its own; the refusal comes from the kernel as an
  // errno.
  EXPECT_EQ(D3DKMTDestroyDevice(nullptr), STATUS_UNSUCCESSFUL);  // EFAULT is not in the table
  const auto log = sim.requests(orq::drm::kDestroyDevice);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].address, 0u);
  // The log keeps the raw negative errno, before the thunk turns it into a status.
  EXPECT_EQ(log[0].result, -EFAULT);
}

TEST_F(ThunkTest, ErrnoMapsToNtStatus) {
  // EPERM and ENOSYS share one status, while EACCES has its own. The last three rows stand for
  // errors without an entry, which fall back to STATUS_UNSUCCESSFUL.
  const struct {
    int error;
    NTSTATUS status;
  } table[] = {
      {EPERM, STATUS_NOT_SUPPORTED},
      {ENOSYS, STATUS_NOT_SUPPORTED},
      {ENOENT, STATUS_OBJECT_NAME_INVALID},
      {EBADF, STATUS_INVALID_HANDLE},
      {EAGAIN, STATUS_TIMEOUT},
      {ENOMEM, STATUS_NO_MEMORY},
      {EACCES, STATUS_ACCESS_DENIED},
      {EEXIST, STATUS_OBJECT_NAME_COLLISION},
      {ENODEV, STATUS_DEVICE_REMOVED},
      {EINVAL, STATUS_INVALID_PARAMETER},
      {EOVERFLOW, STATUS_BUFFER_TOO_SMALL},
      {EPROTOTYPE, STATUS_OBJECT_TYPE_MISMATCH},
      {EOPNOTSUPP, STATUS_ILLEGAL_INSTRUCTION},
      {EINPROGRESS, STATUS_GRAPHICS_ALLOCATION_BUSY},
      {EIO, STATUS_UNSUCCESSFUL},
      {EFAULT, STATUS_UNSUCCESSFUL},
      {ETIMEDOUT, STATUS_UNSUCCESSFUL},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.error);
    // The 1 limits the failure to one call, so each row meets its own error and none is left over
    // for the next.
    sim.failCommand(orq::drm::kGetDeviceState, row.error, 1);
    alignas(8) std::uint8_t state[56] = {};
    EXPECT_EQ(D3DKMTGetDeviceState(reinterpret_cast<D3DKMT_GETDEVICESTATE*>(state)), row.status);
  }
}

TEST_F(ThunkTest, PositiveKernelResultsPassThroughForwardingButNotTheEscape) {
  // STATUS_PENDING is a positive number, so it comes through the ioctl as a result and not as an
  // errno. A caller has to see it to know that the work is still under way.
  sim.answerCommand(orq::drm::kMakeResident, STATUS_PENDING);
  alignas(8) std::uint8_t resident[48] = {};
  EXPECT_EQ(D3DKMTMakeResident(reinterpret_cast<D3DKMT_MAKERESIDENT*>(resident)), STATUS_PENDING);

  auto host = std::make_shared<EchoHost>();
  // An empty reply with a positive status from the host. The escape folds it into plain success,
  // unlike the forwarding path above.
  host->script({}, 0, STATUS_PENDING);
  sim.setHostModel(host);
  std::uint8_t data[16] = {};
  D3DKMT_ESCAPE escape{};
  escape.hDevice = createDevice(openAdapter());
  escape.pPrivateDriverData = data;
  escape.PrivateDriverDataSize = sizeof(data);
  EXPECT_EQ(D3DKMTEscape(&escape), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Escape

class EscapeTest : public FakeKernelTest {
 protected:
  // The host model is installed before the adapter and device are created, so it is the one in
  // place for everything the tests do.
  void SetUp() override {
    FakeKernelTest::SetUp();
    sim.setHostModel(host);
    device = createDevice(openAdapter());
  }
  // Builds a request that is valid as long as size and pointer are; the unset fields are zero, as
  // the checks on type, flags and context demand.
  D3DKMT_ESCAPE escapeOf(void* data, std::uint32_t size) {
    D3DKMT_ESCAPE e{};
    e.hAdapter = 0x1234;  // never read
    e.hDevice = device;
    e.pPrivateDriverData = data;
    e.PrivateDriverDataSize = size;
    return e;
  }
  // Kept here as well as in the simulator, so that a test can script replies while the kernel uses
  // the same object.
  std::shared_ptr<EchoHost> host = std::make_shared<EchoHost>();
  D3DKMT_HANDLE device = 0;
};

TEST_F(EscapeTest, RefusesBadArgumentsBeforeAnyIoctl) {
  std::uint8_t data[160] = {};
  // Each row breaks one thing in a valid 16-byte request, so a refusal can be put down to that one
  // field. The null row also sets size 0, which shows that a null pointer is refused even with
  // nothing to copy, while size 0 with a real pointer is accepted in the next test. 129 is one
  // more than the 128-byte data area.
  const struct {
    const char* what;
    void (*spoil)(D3DKMT_ESCAPE&);
  } cases[] = {
      {"null data, size 0",
       [](D3DKMT_ESCAPE& e) { e.pPrivateDriverData = nullptr, e.PrivateDriverDataSize = 0; }},
      {"device 0", [](D3DKMT_ESCAPE& e) { e.hDevice = 0; }},
      {"type 1", [](D3DKMT_ESCAPE& e) { e.Type = 1; }},
      {"flags bit 0", [](D3DKMT_ESCAPE& e) { e.Flags = 1; }},
      {"flags bit 31", [](D3DKMT_ESCAPE& e) { e.Flags = 0x80000000u; }},
      {"context", [](D3DKMT_ESCAPE& e) { e.hContext = 7; }},
      {"size 129", [](D3DKMT_ESCAPE& e) { e.PrivateDriverDataSize = 129; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    D3DKMT_ESCAPE e = escapeOf(data, 16);
    c.spoil(e);
    // Creating the adapter and device has left requests in the log; without this the empty check
    // would fail.
    sim.clearLog();
    EXPECT_EQ(D3DKMTEscape(&e), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim.log().empty());
  }
  EXPECT_EQ(D3DKMTEscape(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EscapeTest, SendsDeviceSizeAndZeroFilledData) {
  // Records all 128 bytes whatever size was declared, so whatever lies behind the caller's data
  // becomes visible to the test.
  struct WholeArea : orq::sim::HostModel {
    NTSTATUS escape(const orq::sim::KernelDevice&, std::uint8_t (&data)[128], std::uint32_t&) override {
      area.assign(data, data + 128);
      return STATUS_SUCCESS;
    }
    std::vector<std::uint8_t> area;
  };
  auto whole = std::make_shared<WholeArea>();
  sim.setHostModel(whole);
  std::uint8_t data[128];
  // Values run from 1 to 128, so no data byte is zero and a zero in the area can only come from
  // the fill.
  for (int i = 0; i < 128; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  for (std::uint32_t size : {0u, 5u, 128u}) {
    SCOPED_TRACE(size);
    sim.clearLog();
    D3DKMT_ESCAPE e = escapeOf(data, size);
    ASSERT_EQ(D3DKMTEscape(&e), STATUS_SUCCESS);
    const auto log = sim.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, Request::kEscape);
    EXPECT_EQ(log[0].device, device);
    EXPECT_EQ(log[0].size, size);
    // For size 5 this is 1, 2, 3, 4, 5 and then 123 zeros. Old stack content sent to the host
    // behind the data would break the comparison.
    std::vector<std::uint8_t> expected(128, 0);
    std::memcpy(expected.data(), data, size);
    EXPECT_EQ(whole->area, expected);
  }
}

// The number of bytes copied is the smaller of the caller's size and the reply's. A reply that
// claims 200 bytes for a caller with 64 copies 64, and one of 10 bytes leaves the caller's other
// 54 as they were.
TEST_F(EscapeTest, CopyBackIsBoundedByTheCallersSize) {
  std::vector<std::uint8_t> reply(128);
  for (int i = 0; i < 128; ++i) reply[i] = static_cast<std::uint8_t>(0xA0 + i);
  const struct {
    std::uint32_t callerSize;
    std::uint32_t replySize;
    std::uint32_t copied;
  } cases[] = {{64, 200, 64}, {64, 128, 64}, {64, 10, 10}, {128, 128, 128}, {16, 0, 0}};
  for (const auto& c : cases) {
    // Joins both sizes for the trace: 64 with 200 reads 64200.
    SCOPED_TRACE(c.callerSize * 1000 + c.replySize);
    host->script(reply, c.replySize);
    // Larger than any caller size in the table, so a copy that runs past the caller's size lands
    // in checked bytes.
    std::uint8_t buffer[160];
    std::memset(buffer, 0x11, sizeof(buffer));
    D3DKMT_ESCAPE e = escapeOf(buffer, c.callerSize);
    ASSERT_EQ(D3DKMTEscape(&e), STATUS_SUCCESS);
    for (std::uint32_t i = 0; i < sizeof(buffer); ++i)
      ASSERT_EQ(buffer[i], i < c.copied ? reply[i] : 0x11) << "byte " << i;
    // The length of the reply is not reported: even after 10 copied bytes the record still says
    // 64.
    EXPECT_EQ(e.PrivateDriverDataSize, c.callerSize);
  }
}

TEST_F(EscapeTest, KernelFailureLeavesTheCallersBufferAlone) {
  // The host has a full reply ready, so bytes of 0xEE in the buffer would show a copy made in
  // spite of the error.
  host->script(std::vector<std::uint8_t>(128, 0xEE), 128);
  sim.failEscape(ENODEV, 1);
  std::uint8_t buffer[32];
  std::memset(buffer, 0x22, sizeof(buffer));
  D3DKMT_ESCAPE e = escapeOf(buffer, sizeof(buffer));
  EXPECT_EQ(D3DKMTEscape(&e), STATUS_DEVICE_REMOVED);
  for (std::uint8_t b : buffer) EXPECT_EQ(b, 0x22);

  e.hDevice = device + 1000;  // no such device
  EXPECT_EQ(D3DKMTEscape(&e), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Older entry points

class OlderEntryTest : public FakeKernelTest {};

TEST_F(OlderEntryTest, OpenResourceConvertsEntriesAndRestoresThePointer) {
  // 0 covers the empty list. 4 and 5 show that the conversion holds for lists of different length.
  for (std::uint32_t count : {0u, 4u, 5u}) {
    SCOPED_TRACE(count);
    // At least one element, so that data() is a real pointer even for count 0.
    std::vector<D3DDDI_OPENALLOCATIONINFO> entries(std::max(count, 1u));
    std::vector<std::uint8_t> privateData(count * 8);
    for (std::uint32_t i = 0; i < count; ++i) {
      entries[i].hAllocation = 0;
      entries[i].pPrivateDriverData = privateData.data() + 8 * i;
      entries[i].PrivateDriverDataSize = 8;
    }
    D3DKMT_OPENRESOURCE open{};
    open.hDevice = 0x77;
    open.hGlobalShare = 0x88;
    open.NumAllocations = count;
    open.pOpenAllocationInfo = entries.data();

    // What the kernel must see: each caller entry in front of 56 zero bytes.
    std::vector<std::uint8_t> expected(80 * std::max(count, 1u), 0);
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(expected.data() + 80 * i, &entries[i], 24);

    std::vector<std::uint8_t> seen;
    void* sentPointer = nullptr;
    // The handler refers to variables of this loop pass. It runs inside the D3DKMTOpenResource
    // call below, and the next pass replaces it before it could be called with dead references.
    sim.setHandler(orq::drm::kOpenResource, [&](void* argument, std::uint32_t size) {
      EXPECT_EQ(size, 72u);
      auto* r = static_cast<D3DKMT_OPENRESOURCE*>(argument);
      // The kernel gets the caller's own record with only the array pointer exchanged, so the
      // thunk has to put that pointer back before it returns.
      EXPECT_EQ(r, &open);  // the caller's own structure
      sentPointer = r->pOpenAllocationInfo2;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(r->pOpenAllocationInfo2);
      seen.assign(bytes, bytes + expected.size());
      for (std::uint32_t i = 0; i < count; ++i) {
        r->pOpenAllocationInfo2[i].hAllocation = 0x500 + i;
        // The older entry has no field for this address. The checks below make sure that the write
        // does not disturb the neighbouring fields.
        r->pOpenAllocationInfo2[i].GpuVirtualAddress = 0xABC0000 + i;
      }
      return 0;
    });
    ASSERT_EQ(D3DKMTOpenResource(&open), STATUS_SUCCESS);
    // Otherwise the caller would be left with a pointer to the thunk's temporary array.
    EXPECT_EQ(open.pOpenAllocationInfo, entries.data());
    EXPECT_NE(sentPointer, static_cast<void*>(entries.data()));
    EXPECT_EQ(seen, expected);
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(entries[i].hAllocation, 0x500 + i);
      EXPECT_EQ(entries[i].pPrivateDriverData, privateData.data() + 8 * i);
      EXPECT_EQ(entries[i].PrivateDriverDataSize, 8u);
    }
  }
}

// The copy back follows the count in the record after the call, not the one the caller passed in.
// Six entries are filled here, but the kernel reports 2, so handles 0x900 and 0x901 arrive and the
// third entry stays 0.
TEST_F(OlderEntryTest, OpenResourceCopiesBackOnlyWhatTheKernelReportsAndNothingOnFailure) {
  D3DDDI_OPENALLOCATIONINFO entries[6]{};
  D3DKMT_OPENRESOURCE open{};
  open.NumAllocations = 6;
  open.pOpenAllocationInfo = entries;
  sim.setHandler(orq::drm::kOpenResource, [](void* argument, std::uint32_t) {
    auto* r = static_cast<D3DKMT_OPENRESOURCE*>(argument);
    for (std::uint32_t i = 0; i < 6; ++i) r->pOpenAllocationInfo2[i].hAllocation = 0x900 + i;
    r->NumAllocations = 2;
    return 0;
  });
  ASSERT_EQ(D3DKMTOpenResource(&open), STATUS_SUCCESS);
  EXPECT_EQ(entries[1].hAllocation, 0x901u);
  EXPECT_EQ(entries[2].hAllocation, 0u);

  D3DDDI_OPENALLOCATIONINFO kept[2]{};
  D3DKMT_OPENRESOURCE failing{};
  failing.NumAllocations = 2;
  failing.pOpenAllocationInfo = kept;
  sim.setHandler(orq::drm::kOpenResource, [](void* argument, std::uint32_t) {
    // Writes a handle and then fails, which lets the test see whether half-finished results reach
    // the caller.
    static_cast<D3DKMT_OPENRESOURCE*>(argument)->pOpenAllocationInfo2[0].hAllocation = 0x42;
    return -ENOMEM;
  });
  EXPECT_EQ(D3DKMTOpenResource(&failing), STATUS_NO_MEMORY);
  // The pointer has to be restored on the error path as well, although nothing else is copied
  // back.
  EXPECT_EQ(failing.pOpenAllocationInfo, kept);
  EXPECT_EQ(kept[0].hAllocation, 0u);

  EXPECT_EQ(D3DKMTOpenResource(nullptr), STATUS_INVALID_PARAMETER);
  D3DKMT_OPENRESOURCE noEntries{};
  // A count with no array behind it would make the thunk read entries from address zero.
  noEntries.NumAllocations = 3;  // and no array: refused before the kernel sees it
  sim.clearLog();
  EXPECT_EQ(D3DKMTOpenResource(&noEntries), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(sim.log().empty());
}

TEST_F(OlderEntryTest, DestroyAllocationAlwaysSendsFlagsZero) {
  // The older record has padding where the newer one keeps its flags.
  alignas(8) std::uint8_t raw[24];
  // Sets the padding too: the fields end at byte 20 and the record is 24 bytes long. A thunk that
  // copied or forwarded all 24 would send 0xFFFFFFFF as the flags.
  std::memset(raw, 0xFF, sizeof(raw));
  auto* older = reinterpret_cast<D3DKMT_DESTROYALLOCATION*>(raw);
  const D3DKMT_HANDLE list[2] = {5, 6};
  older->hDevice = 1;
  older->hResource = 2;
  older->phAllocationList = list;
  older->AllocationCount = 2;
  sim.setHandler(orq::drm::kDestroyAllocation, [](void*, std::uint32_t) { return 0; });
  ASSERT_EQ(D3DKMTDestroyAllocation(older), STATUS_SUCCESS);
  const auto log = sim.requests(orq::drm::kDestroyAllocation);
  ASSERT_EQ(log.size(), 1u);
  D3DKMT_DESTROYALLOCATION2 sent;
  // Checked before the memcpy below, which reads that many bytes from the log.
  ASSERT_EQ(log[0].argument.size(), sizeof(sent));
  std::memcpy(&sent, log[0].argument.data(), sizeof(sent));
  EXPECT_EQ(sent.hDevice, 1u);
  EXPECT_EQ(sent.hResource, 2u);
  // The list is passed on by address, so the kernel reads the caller's own array.
  EXPECT_EQ(sent.phAllocationList, list);
  EXPECT_EQ(sent.AllocationCount, 2u);
  EXPECT_EQ(sent.Flags, 0u);
  EXPECT_EQ(D3DKMTDestroyAllocation(nullptr), STATUS_INVALID_PARAMETER);
}

// The older record is converted by type: only the fields of the given type go into a zeroed newer
// record. Whole 96-byte arguments are compared, so a stray byte anywhere fails the test.
TEST_F(OlderEntryTest, CreateSynchronizationObjectConvertsMutexAndSemaphoreOnly) {
  const D3DKMT_HANDLE device = createDevice(openAdapter());
  D3DKMT_CREATESYNCHRONIZATIONOBJECT mutex{};
  mutex.hDevice = device;
  mutex.Info.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
  mutex.Info.SynchronizationMutex.InitialState = 1;
  ASSERT_EQ(D3DKMTCreateSynchronizationObject(&mutex), STATUS_SUCCESS);
  EXPECT_NE(mutex.hSyncObject, 0u);

  D3DKMT_CREATESYNCHRONIZATIONOBJECT semaphore{};
  semaphore.hDevice = device;
  semaphore.Info.Type = D3DDDI_SEMAPHORE;
  semaphore.Info.Semaphore.MaxCount = 9;
  semaphore.Info.Semaphore.InitialCount = 3;
  // A conversion that copied the whole union would carry this value along, and the second
  // comparison would fail.
  semaphore.Info.Reserved[5] = 0xDEAD;  // not part of a semaphore
  ASSERT_EQ(D3DKMTCreateSynchronizationObject(&semaphore), STATUS_SUCCESS);

  const auto log = sim.requests(orq::drm::kCreateSynchronizationObject);
  ASSERT_EQ(log.size(), 2u);
  // The handle in the expected record stays 0 although the caller received one, because the log
  // holds the argument as it was sent.
  D3DKMT_CREATESYNCHRONIZATIONOBJECT2 expected{};
  expected.hDevice = device;
  expected.Info.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
  expected.Info.SynchronizationMutex.InitialState = 1;
  EXPECT_EQ(log[0].argument, std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&expected),
                                                       reinterpret_cast<std::uint8_t*>(&expected) + 96));
  // Cleared between the two, since mutex and semaphore fields of Info could otherwise mix.
  expected = {};
  expected.hDevice = device;
  expected.Info.Type = D3DDDI_SEMAPHORE;
  expected.Info.Semaphore.MaxCount = 9;
  expected.Info.Semaphore.InitialCount = 3;
  EXPECT_EQ(log[1].argument, std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&expected),
                                                       reinterpret_cast<std::uint8_t*>(&expected) + 96));

  // A fence has no older form: refused without an ioctl.
  D3DKMT_CREATESYNCHRONIZATIONOBJECT fence{};
  fence.Info.Type = D3DDDI_FENCE;
  fence.hSyncObject = 0x31;
  sim.clearLog();
  EXPECT_EQ(D3DKMTCreateSynchronizationObject(&fence), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(sim.log().empty());

  // A kernel failure keeps the caller's handle.
  sim.failCommand(orq::drm::kCreateSynchronizationObject, ENOMEM, 1);
  // A known value, so that a failed call that stored a zero or leftover handle would be noticed.
  mutex.hSyncObject = 0x77;
  EXPECT_EQ(D3DKMTCreateSynchronizationObject(&mutex), STATUS_NO_MEMORY);
  EXPECT_EQ(mutex.hSyncObject, 0x77u);
}

// Count and copy are treated apart: 40 is sent on as it is, while no more than the 32 handles of
// the older array are copied. The kernel can then refuse the count itself, and the thunk does not
// read past the record.
TEST_F(OlderEntryTest, WaitAndSignalCopyAtMost32HandlesAndKeepTheCount) {
  sim.setHandler(orq::drm::kWaitForSynchronizationObject, [](void*, std::uint32_t) { return 0; });
  sim.setHandler(orq::drm::kSignalSynchronizationObject, [](void*, std::uint32_t) { return 0; });
  // The older record is followed by more memory the thunk must not read.
  struct {
    D3DKMT_SIGNALSYNCHRONIZATIONOBJECT record;
    D3DKMT_HANDLE beyond[16];
  } signal{};
  signal.record.hContext = 3;
  signal.record.ObjectCount = 40;
  for (std::uint32_t i = 0; i < 32; ++i) signal.record.ObjectHandleArray[i] = 100 + i;
  signal.record.Flags = 0x5;
  // Thunk code that trusted the count of 40 would read eight handles too many and put the flags or
  // this marker into the newer array.
  for (auto& b : signal.beyond) b = 0xBAD;

  D3DKMT_WAITFORSYNCHRONIZATIONOBJECT wait{};
  wait.hContext = 3;
  wait.ObjectCount = 40;
  std::memcpy(wait.ObjectHandleArray, signal.record.ObjectHandleArray, sizeof(wait.ObjectHandleArray));
  ASSERT_EQ(D3DKMTWaitForSynchronizationObject(&wait), STATUS_SUCCESS);
  ASSERT_EQ(D3DKMTSignalSynchronizationObject(&signal.record), STATUS_SUCCESS);

  // The expected record holds handles 100 to 131 and the full count of 40; its remaining bytes are
  // zero.
  D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 wait2{};
  wait2.hContext = 3;
  wait2.ObjectCount = 40;
  std::memcpy(wait2.ObjectHandleArray, wait.ObjectHandleArray, sizeof(wait.ObjectHandleArray));
  const auto waits = sim.requests(orq::drm::kWaitForSynchronizationObject);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].argument, std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&wait2),
                                                         reinterpret_cast<std::uint8_t*>(&wait2) + 200));

  D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 signal2{};
  signal2.hContext = 3;
  signal2.ObjectCount = 40;
  std::memcpy(signal2.ObjectHandleArray, wait.ObjectHandleArray, sizeof(wait.ObjectHandleArray));
  signal2.Flags = 0x5;
  const auto signals = sim.requests(orq::drm::kSignalSynchronizationObject);
  ASSERT_EQ(signals.size(), 1u);
  // The newer signal record has room for more than 32 handles. Comparing all 464 bytes shows that
  // the slots after the copied ones are zero.
  EXPECT_EQ(signals[0].argument, std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&signal2),
                                                           reinterpret_cast<std::uint8_t*>(&signal2) + 464));

  // The simulated kernel rejects more handles than the array holds.
  sim.setHandler(orq::drm::kWaitForSynchronizationObject, nullptr);
  EXPECT_EQ(D3DKMTWaitForSynchronizationObject(&wait), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(D3DKMTWaitForSynchronizationObject(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(D3DKMTSignalSynchronizationObject(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(OlderEntryTest, ShareObjectsBuildsTheShareRecord) {
  // The handle goes out through the pointer in the record, straight into the caller's variable, as
  // the equality check on `shared` shows.
  sim.setHandler(orq::drm::kShareObjects, [](void* argument, std::uint32_t) {
    *static_cast<D3DKMT_SHAREOBJECTS*>(argument)->phSharedNtHandle = reinterpret_cast<HANDLE>(0x1234);
    return 0;
  });
  const D3DKMT_HANDLE objects[3] = {7, 8, 9};
  // An address that is not backed by memory: the thunk may only pass it on, and reading through it
  // would most likely crash.
  auto* attributes = reinterpret_cast<OBJECT_ATTRIBUTES*>(0x5000);
  HANDLE shared = nullptr;
  ASSERT_EQ(D3DKMTShareObjects(3, objects, attributes, 0x10000000, &shared), STATUS_SUCCESS);
  EXPECT_EQ(shared, reinterpret_cast<HANDLE>(0x1234));
  const auto log = sim.requests(orq::drm::kShareObjects);
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].argument.size(), 40u);
  // Laid out by hand: count at 0, array at 8, attributes at 16, access at 24 and result pointer at
  // 32. Bytes 4 to 7 and 28 to 31 are padding and have to be zero, so the record must be cleared
  // before it is filled.
  std::uint8_t expected[40] = {};
  const std::uint32_t count = 3, access = 0x10000000;
  const std::uint64_t array = reinterpret_cast<uintptr_t>(objects), attrs = 0x5000,
                      handle = reinterpret_cast<uintptr_t>(&shared);
  std::memcpy(expected, &count, 4);
  std::memcpy(expected + 8, &array, 8);
  std::memcpy(expected + 16, &attrs, 8);
  std::memcpy(expected + 24, &access, 4);
  std::memcpy(expected + 32, &handle, 8);
  EXPECT_EQ(log[0].argument, std::vector<std::uint8_t>(expected, expected + 40));
}

TEST_F(OlderEntryTest, StubsAnswerAtOnceWithoutTouchingTheKernel) {
  // Called with a null argument below, so a stub that touched its record would crash.
  const Thunk notSupported[] = {
      erase(&D3DKMTGetMultisampleMethodList),
      erase(&D3DKMTSetQueuedLimit),
      erase(&D3DKMTOpenNtHandleFromName),
      erase(&D3DKMTOpenSyncObjectNtHandleFromName),
      erase(&D3DKMTOpenProtectedSessionFromNtHandle),
      erase(&D3DKMTLock),
      erase(&D3DKMTUnlock),
      erase(&D3DKMTSetDisplayPrivateDriverFormat),
      erase(&D3DKMTCreateProtectedSession),
      erase(&D3DKMTDestroyProtectedSession),
      erase(&D3DKMTQueryProtectedSessionStatus),
      erase(&D3DKMTCreateTrackedWorkload),
      erase(&D3DKMTDestroyTrackedWorkload),
      erase(&D3DKMTGetTrackedWorkloadStatistics),
      erase(&D3DKMTResetTrackedWorkloadStatistics),
      erase(&D3DKMTUpdateTrackedWorkload),
      erase(&D3DKMTGetAvailableTrackedWorkloadIndex),
      erase(&D3DKMTCreateKeyedMutex2),
      erase(&D3DKMTOpenKeyedMutex2),
      erase(&D3DKMTDestroyKeyedMutex),
      erase(&D3DKMTAcquireKeyedMutex2),
      erase(&D3DKMTReleaseKeyedMutex2),
      erase(&D3DKMTQueryProtectedSessionInfoFromNtHandle),
      erase(&D3DKMTPresent),
      erase(&D3DKMTSubmitPresentToHwQueue),
      erase(&D3DKMTPinResources),
      erase(&D3DKMTUnpinResources),
  };
  EXPECT_EQ(std::size(notSupported), 27u);
  for (Thunk stub : notSupported) EXPECT_EQ(stub(nullptr), STATUS_NOT_SUPPORTED);
  // The one stub that reports success; callers of it go on as if the request had been granted.
  EXPECT_EQ(D3DKMTSetStablePowerState(nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(sim.log().empty());
}

// ---------------------------------------------------------------------------
// The simulated kernel's shared allocations, as the host model sees them

TEST_F(ThunkTest, SharedAllocationIsRealMemorySeenByTheHost) {
  struct Host : EchoHost {
    NTSTATUS allocationCreated(orq::sim::SharedAllocation& a) override {
      // The base class runs first and keeps the count of live allocations that the test reads
      // later.
      EchoHost::allocationCreated(a);
      memory = a.memory;
      // The kernel has to carry this change back to the caller's private data. Byte 48 starts at
      // zero, so the caller should find exactly 0x80 there.
      a.privateData[48] |= 0x80;  // the host completes the descriptor
      return STATUS_SUCCESS;
    }
    std::uint8_t* memory = nullptr;
  };
  auto host = std::make_shared<Host>();
  sim.setHostModel(host);
  const D3DKMT_HANDLE device = createDevice(openAdapter());

  const std::uint64_t size = 0x10000;
  // The size in the private data is what the kernel allocates by, here 65536 bytes. The same 64
  // bytes serve as private data of the resource and of its single allocation.
  auto surface = orq::test::surfaceData(size);
  D3DDDI_ALLOCATIONINFO2 info{};
  info.pPrivateDriverData = surface.bytes;
  info.PrivateDriverDataSize = 64;
  D3DKMT_CREATEALLOCATION create{};
  create.hDevice = device;
  create.Flags = D3DKMT_CREATEALLOCATION_CREATE_RESOURCE;
  create.pPrivateDriverData = surface.bytes;
  create.PrivateDriverDataSize = 64;
  create.NumAllocations = 1;
  create.pAllocationInfo2 = &info;
  ASSERT_EQ(D3DKMTCreateAllocation2(&create), STATUS_SUCCESS);
  EXPECT_NE(create.hResource, 0u);
  EXPECT_NE(info.hAllocation, 0u);
  EXPECT_EQ(surface.bytes[48], 0x80);
  EXPECT_EQ(host->liveAllocations(), 1u);

  D3DKMT_LOCK2 lock{};
  lock.hDevice = device;
  lock.hAllocation = info.hAllocation;
  ASSERT_EQ(D3DKMTLock2(&lock), STATUS_SUCCESS);
  // Equal addresses mean that guest and host share one block, with no copy that would have to be
  // kept in step.
  ASSERT_EQ(lock.pData, host->memory);
  // The last byte, at offset 65535, shows that the memory covers the whole size and not just its
  // first page.
  static_cast<std::uint8_t*>(lock.pData)[size - 1] = 0x3C;
  const auto seen = sim.allocation(info.hAllocation);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->memory[size - 1], 0x3C);
  EXPECT_EQ(seen->size, size);
  EXPECT_EQ(seen->resourcePrivateData.size(), 64u);

  D3DKMT_UNLOCK2 unlock{device, info.hAllocation};
  EXPECT_EQ(D3DKMTUnlock2(&unlock), STATUS_SUCCESS);
  EXPECT_EQ(D3DKMTUnlock2(&unlock), STATUS_INVALID_PARAMETER);  // not locked any more

  D3DKMT_DESTROYALLOCATION2 destroy{};
  destroy.hDevice = device;
  // No allocation list is given: destroying the resource also ends the allocation that belongs to
  // it, as the count and the failed lookup below confirm.
  destroy.hResource = create.hResource;
  ASSERT_EQ(D3DKMTDestroyAllocation2(&destroy), STATUS_SUCCESS);
  EXPECT_EQ(host->liveAllocations(), 0u);
  EXPECT_FALSE(sim.allocation(info.hAllocation));

  // Private data that is no standard surface gives the kernel no size.
  surface.bytes[0] = 'X';
  // Breaking the first byte of the magic is enough; the size at byte 32 is still there but no
  // longer counts.
  EXPECT_EQ(D3DKMTCreateAllocation2(&create), STATUS_INVALID_PARAMETER);
}

}  // namespace
