// The adapter and its devices through the simulated kernel and host:
// version negotiation by capability profile, device lifetime, caps bytes and
// per-format support.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/shader/shader-runtime-cache.h"
#include "sim/host/host-fixture.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/ddi/failing-allocator.h"

namespace orq::ddi {
namespace {

using sim::Callback;
using sim::HostService;
using sim::RuntimeDevice;
using sim::RuntimeHarness;

constexpr std::uint64_t kA = HostService::kDefaultCapabilitiesA;
// Second capability word; use() passes it unchanged for each profile, so the profiles differ in
// the first word and the option.
constexpr std::uint64_t kB = HostService::kDefaultCapabilitiesB;

// Capability profiles: each adds the next gate group of negotiation.
struct Profile {
  // Shown by SCOPED_TRACE, so a failing loop names the profile it was on.
  const char* name;
  // First capability word the host reports. The levels below are built by or-ing bits into kA.
  std::uint64_t a;
  // Third argument of setHostLimits, unless use() is given a nonzero option of its own.
  std::uint64_t option;
};
constexpr Profile kNone = {"none", kA, 1};
constexpr Profile kBase = {"base", kA | 0x400, 1};
// 0x3B8000000 is bits 27, 28, 29, 31, 32 and 33; bit 33 is the one that the refused option below
// takes away again.
constexpr Profile kLevelA = {"level A", kA | 0x400 | 0x3B8000000ull, 1};
// Level A's bits plus bit 34. Each later level likewise adds a single bit: 35 for C and 38 for D.
constexpr Profile kLevelB = {"level B", kA | 0x400 | 0x7B8000000ull, 1};
constexpr Profile kLevelC = {"level C", kA | 0x400 | 0xFB8000000ull, 1};
constexpr Profile kLevelD = {"level D", kA | 0x400 | 0x4FB8000000ull, 1};
// A host option without bit 0 is refused by the transport, which then
// withdraws bit 33 and with it every level.
constexpr Profile kRefusedOption = {"refused option", kA | 0x400 | 0x4FB8000000ull, 2};

class AdapterTest : public sim::HostServiceTest {
 protected:
  // Each test starts on a host with the plain kNone profile; a test that needs more calls use()
  // again, which replaces host, runtime and adapter together.
  void SetUp() override {
    HostServiceTest::SetUp();
    use(kNone);
  }
  void TearDown() override {
    // The harness has to go before the check below, since an adapter or device that is still open
    // may hold host objects. The message after << is evaluated only on failure, so front() is not
    // reached on an empty list.
    harness.reset();
    EXPECT_TRUE(host->liveObjects().empty()) << host->liveObjects().front();
    HostServiceTest::TearDown();
  }

  // A fresh host with the profile and a fresh runtime with the adapter open.
  void use(const Profile& profile, std::uint64_t option = 0) {
    // The old runtime goes first, while the host it talked to still exists. The new host is then
    // installed and given its capabilities and limits before the adapter opens, so that opening
    // already meets the chosen profile.
    harness.reset();
    sim.reset();
    host = std::make_shared<HostService>();
    sim.setHostModel(host);
    host->setCapabilities(profile.a, kB);
    // An option of 0 means "take the profile's", so a caller cannot ask for an actual option of 0
    // this way.
    host->setHostLimits(8192, 4096, option ? option : profile.option);
    harness = std::make_unique<RuntimeHarness>();
    ASSERT_EQ(harness->open(&ddi::openAdapter), S_OK);
  }
  // The harness holds the adapter as an opaque pointer. Fetch it anew after use(), which replaces
  // the harness and with it the adapter.
  Adapter& adapter() { return *static_cast<Adapter*>(harness->adapter()); }

  // The next device-information answer: N and F.
  void answerDeviceInfo(std::uint64_t size, std::uint64_t flags) {
    // The size travels in word 1 and the flags in word 3; the four words after them stay zero.
    // Tests script one such answer ahead of each caps call that depends on the flags.
    const std::uint64_t words[8] = {1, size, 1, flags};
    host->answerWords(0x10010, words);
  }
  void answerFormat(const FormatInfo& info) {
    // Seven fields in the order of the host's reply words; the eighth word stays zero. Several
    // calls in a row script several replies, which the typed UAV test uses to answer 18 queries.
    const std::uint64_t words[8] = {
        info.hostFormat, info.alternateFormat,      info.logicOp, info.flags, info.sampleCounts,
        info.tiled,      info.unorderedAccessWrites};
    host->answerWords(0x10011, words);
  }
  // Counts from the moment use() made the current host, so a test can tell an answer from the
  // cache (no change) from a new question to the host.
  std::size_t formatQueries() { return host->calls(0x10011).size(); }

  std::unique_ptr<RuntimeHarness> harness;
};

// Checks the offered list for each profile, then that device creation agrees with that list.
TEST_F(AdapterTest, VersionsFollowTheCapabilityProfile) {
  struct Case {
    Profile profile;
    std::size_t count;
    std::uint32_t newest;
  };
  // The refused option carries the same capability bits as level D, yet ends with the 10 versions
  // of the base profile because its levels are withdrawn.
  const Case cases[] = {{kNone, 8, 99},     {kBase, 10, 101},   {kLevelA, 11, 102},       {kLevelB, 16, 107},
                        {kLevelC, 19, 110}, {kLevelD, 27, 118}, {kRefusedOption, 10, 101}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.name);
    use(c.profile);
    std::vector<std::uint64_t> versions;
    ASSERT_EQ(harness->supportedVersions(versions), S_OK);
    ASSERT_EQ(versions.size(), c.count);
    EXPECT_EQ(versions.front(), ddiVersion(c.newest));
    EXPECT_EQ(versions.back(), ddiVersion(8));
    // Strictly descending order also rules out duplicates.
    for (std::size_t i = 1; i < versions.size(); ++i) EXPECT_LT(versions[i], versions[i - 1]);

    // A device at each offered build is accepted, one beyond is refused.
    for (std::uint32_t build : {8u, 99u, 100u, 102u, 103u, 108u, 111u, 118u}) {
      // A fresh adapter for each build: the first accepted device pins the adapter's version, and
      // later builds would then be refused for that reason instead.
      use(c.profile);
      bool offered = false;
      for (std::uint64_t version : versions) offered |= version == ddiVersion(build);
      RuntimeDevice* device = nullptr;
      // With kNone the list tops out at 99, so of these builds 100 and above must be refused; with
      // kLevelD even 118 is accepted.
      EXPECT_EQ(harness->createDevice(build, device), offered ? S_OK : DXGI_ERROR_UNSUPPORTED) << build;
      // A refused device must leave the version at 0, or it would block the next, valid one.
      EXPECT_EQ(adapter().version.load(), offered ? ddiVersion(build) : 0u) << build;
    }
  }
}

// Level B offers 16 versions, which exactly fills the array once the count is right.
TEST_F(AdapterTest, VersionArrayProtocol) {
  use(kLevelB);
  UINT count = 5;
  UINT64 versions[16] = {};
  // Room for 5 is too little for 16. 0x8007007A is the HRESULT of ERROR_INSUFFICIENT_BUFFER; the
  // count is raised to the needed 16 and the array is left untouched.
  EXPECT_EQ(harness->functions().supportedVersions(harness->adapter(), &count, versions),
            HRESULT(0x8007007Au));
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(versions[0], 0u);
  // Reuses the count written by the refused call, as a runtime would on its second try.
  EXPECT_EQ(harness->functions().supportedVersions(harness->adapter(), &count, versions), S_OK);
  EXPECT_EQ(versions[15], ddiVersion(8));
  EXPECT_EQ(harness->functions().supportedVersions(nullptr, &count, versions), E_INVALIDARG);
  EXPECT_EQ(harness->functions().supportedVersions(harness->adapter(), nullptr, versions), E_INVALIDARG);
  // Starts at 9 so that the 0 below proves the call wrote it.
  UINT optional = 9;
  EXPECT_EQ(harness->functions().optionalTables(harness->adapter(), &optional, nullptr), S_OK);
  EXPECT_EQ(optional, 0u);
}

TEST_F(AdapterTest, DeviceSizeAndCreationArguments) {
  // The adapter here has the kNone profile, which does not offer 118, and still gets a size: the
  // size depends on the build being known, not on what was negotiated.
  for (std::uint32_t build : {8u, 90u, 94u, 118u})
    EXPECT_EQ(harness->deviceSize(build), sizeof(Device)) << build;
  // Neighbours of accepted builds, such as 89 and 91 around 90, give 0, so the known builds are a
  // set with gaps and not a range.
  for (std::uint32_t build : {0u, 7u, 9u, 89u, 91u, 93u, 119u})
    EXPECT_EQ(harness->deviceSize(build), 0u) << build;
  // A known build under another interface number gets no size either. The build sits in the upper
  // 16 bits of the version word.
  DeviceSizeArgs other = {0xC0051, 118u << 16};
  EXPECT_EQ(harness->functions().deviceSize(harness->adapter(), &other), 0u);

  // The caller owns the device's memory and the driver builds the Device inside it, so it needs
  // the type's size and alignment; memory + 1 below breaks the alignment on purpose.
  alignas(Device) std::uint8_t memory[sizeof(Device)];
  int runtimeDevice = 0;
  CreateDeviceArgs args = {&runtimeDevice, kDdiInterface,
                           99u << 16,      &harness->kernelCallbacks(),
                           memory,         &harness->coreCallbacks()};
  const auto create = [&](CreateDeviceArgs a) {
    return harness->functions().createDevice(harness->adapter(), &a);
  };
  // Each refusal starts from a copy of the good arguments with one field spoiled, so the result
  // can be blamed on that field.
  CreateDeviceArgs bad = args;
  bad.coreCallbacks = nullptr;
  EXPECT_EQ(create(bad), E_INVALIDARG);
  bad = args;
  bad.kernelCallbacks = nullptr;
  EXPECT_EQ(create(bad), E_INVALIDARG);
  bad = args;
  bad.version = 93u << 16;
  EXPECT_EQ(create(bad), E_INVALIDARG);
  bad = args;
  bad.driverDevice = memory + 1;
  EXPECT_EQ(create(bad), E_INVALIDARG);
  // Bad arguments are refused before the version is pinned and before operation 0x10000 reaches
  // the host.
  EXPECT_EQ(adapter().version.load(), 0u);
  EXPECT_TRUE(host->calls(0x10000).empty());

  ASSERT_EQ(create(args), S_OK);
  // The Device lies at the very start of the memory passed in.
  auto* device = reinterpret_cast<Device*>(memory);
  EXPECT_EQ(device->runtimeDevice, &runtimeDevice);
  EXPECT_EQ(device->version, ddiVersion(99));
  EXPECT_EQ(device->coreCallbacks.setError, harness->coreCallbacks().setError);
  EXPECT_EQ(device->runtimeTables, adapter().runtimeTables);
  EXPECT_NE(device->transport.hostDevice(), 0u);
  // This device was made through the function table with the test's own memory, so the test
  // destroys it itself. A null device must be tolerated as well.
  harness->functions().destroyDevice(memory);
  harness->functions().destroyDevice(nullptr);
}

// Level D offers both 110 and 118; the second is refused purely because a device of build 110 came
// first.
TEST_F(AdapterTest, FirstDeviceFixesTheVersion) {
  use(kLevelD);
  RuntimeDevice* first = nullptr;
  RuntimeDevice* second = nullptr;
  RuntimeDevice* third = nullptr;
  ASSERT_EQ(harness->createDevice(110, first), S_OK);
  EXPECT_EQ(harness->createDevice(118, second), DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(adapter().version.load(), ddiVersion(110));
  ASSERT_EQ(harness->createDevice(110, third), S_OK);
  // The refused device released everything it had made on the host.
  harness->destroyDevice(first);
  harness->destroyDevice(third);
  // Closed here rather than left to TearDown, so that the check below sees the host after the last
  // object of this adapter should be gone.
  harness->closeAdapter();
  EXPECT_TRUE(host->liveObjects().empty()) << host->liveObjects().front();
}

// Two threads create devices of different builds on one adapter. Whichever wins, exactly one may
// succeed and the adapter must keep the winner's version.
TEST_F(AdapterTest, RacingDevicesOfTwoBuildsKeepOne) {
  for (int round = 0; round < 4; ++round) {
    // A new adapter each round, since a pinned version would decide the next race in advance.
    use(kLevelD);
    // Each thread writes its own memory and result, and the main thread reads them after join, so
    // no lock is needed.
    struct Attempt {
      alignas(Device) std::uint8_t memory[sizeof(Device)];
      int runtimeDevice = 0;
      HRESULT result = E_FAIL;
    };
    auto attempts = std::make_unique<Attempt[]>(2);
    const std::uint32_t builds[2] = {110, 118};
    // Both threads spin on this flag, which lets the two createDevice calls overlap instead of
    // running as the threads happen to start.
    std::atomic<bool> go{false};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
      threads[i] = std::thread([&, i] {
        CreateDeviceArgs args = {&attempts[i].runtimeDevice,  kDdiInterface,      builds[i] << 16,
                                 &harness->kernelCallbacks(), attempts[i].memory, &harness->coreCallbacks()};
        while (!go) std::this_thread::yield();
        attempts[i].result = harness->functions().createDevice(harness->adapter(), &args);
      });
    go = true;
    for (auto& thread : threads) thread.join();
    int kept = -1;
    for (int i = 0; i < 2; ++i) {
      if (attempts[i].result == S_OK) {
        // Fails if the other thread had succeeded too.
        EXPECT_EQ(kept, -1);
        kept = i;
      } else {
        EXPECT_EQ(attempts[i].result, DXGI_ERROR_UNSUPPORTED);
      }
    }
    ASSERT_NE(kept, -1);
    EXPECT_EQ(adapter().version.load(), ddiVersion(builds[kept]));
    // Must run while the attempts' memory is still alive, and before the next use() takes the
    // adapter away.
    harness->functions().destroyDevice(attempts[kept].memory);
  }
}

// Covers a build the profile does not offer, and an offered build whose creation fails on the
// host; neither may pin the version or leave a host object.
TEST_F(AdapterTest, RefusedAndFailedDevicesLeaveNothingBehind) {
  RuntimeDevice* device = nullptr;
  EXPECT_EQ(harness->createDevice(100, device), DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(adapter().version.load(), 0u);
  host->failOperation(0x10000, {E_FAIL});
  // The host's own error code comes through unchanged, and the version is 0 afterwards although 99
  // is an offered build.
  EXPECT_EQ(harness->createDevice(99, device), E_FAIL);
  EXPECT_EQ(adapter().version.load(), 0u);
  harness->closeAdapter();
  EXPECT_TRUE(host->liveObjects().empty()) << host->liveObjects().front();
}

// Opens the adapter through the entry wrapper while allocations fail, to see the exception come
// back as a result code.
TEST_F(AdapterTest, NoExceptionLeavesAnEntry) {
  harness.reset();
  RuntimeHarness runtime;
  OpenAdapterArgs args = {&runtime, nullptr, &runtime, nullptr};
  AdapterFunctions functions = {};
  args.functions = &functions;
  // Between the two switches nothing but the entry should allocate. That is why the result is
  // stored and the expectations, which may allocate themselves, come after.
  test::failAllocations(true);
  HRESULT result = ddi::entry<&ddi::openAdapter>(&args);
  test::failAllocations(false);
  EXPECT_EQ(result, E_OUTOFMEMORY);
  // A failed open leaves the caller's output pointer and function table as they were.
  EXPECT_EQ(args.driverAdapter, nullptr);
  EXPECT_EQ(functions.createDevice, nullptr);

  // Called without the wrapper: argument errors are returned as codes and not thrown.
  EXPECT_EQ(ddi::openAdapter(nullptr), E_INVALIDARG);
  args.adapterCallbacks = nullptr;
  EXPECT_EQ(ddi::openAdapter(&args), E_INVALIDARG);
  harness = std::make_unique<RuntimeHarness>();
  ASSERT_EQ(harness->open(&ddi::openAdapter), S_OK);
  EXPECT_EQ(harness->functions().closeAdapter(nullptr), E_INVALIDARG);
}

// ---- Caps ---------------------------------------------------------------------

struct CapsCase {
  const char* name;
  Profile profile;
  std::uint64_t option;  // 0: the profile's
  std::uint64_t flags;   // F of the host's device information
  UINT type;
  // Input words for the query; an empty list is passed as a null pointer.
  std::vector<std::uint32_t> input;
  // Size told to the driver. The buffer itself is 8 bytes longer, to catch writes past the end.
  UINT size;
  HRESULT result;
  // For type 1012 the layout differs: words[0] is the expected count, and the rest are the first
  // entries of the list.
  std::vector<std::uint32_t> words;  // the answer's first words; the rest as written before (0xEE bytes)
};

TEST_F(AdapterTest, CapsAnswerExactBytes) {
  // Bit 1 of the device flags; without it type 1004 reports mostly zeros and type 1012 lists a
  // single shader model.
  constexpr std::uint64_t F1 = 1u << 1;
  // Overrides the profile's option of 1 in the "host limits full" row.
  const std::uint64_t options = 0xD;
  // Refusals come in three kinds: E_INVALIDARG for a wrong size or input, DXGI_ERROR_UNSUPPORTED
  // for types outside the range or withheld by the profile, and E_NOTIMPL for 1085 and for 1070
  // without flag bit 15. Pairs of rows change one condition, such as 1088 answering 10 without
  // capability bit 37 and 11 with it.
  const CapsCase cases[] = {
      {"adapter", kNone, 0, 0, 1002, {}, 20, S_OK, {0, 1, 0, 0, 0}},
      {"wrong size", kNone, 0, 0, 1002, {}, 16, E_INVALIDARG, {}},
      {"below range", kNone, 0, 0, 1001, {}, 4, DXGI_ERROR_UNSUPPORTED, {}},
      {"above range", kNone, 0, 0, 1096, {}, 4, DXGI_ERROR_UNSUPPORTED, {}},
      {"not answered", kNone, 0, 0, 1008, {}, 4, DXGI_ERROR_UNSUPPORTED, {}},
      {"not implemented", kNone, 0, 0, 1085, {}, 4, E_NOTIMPL, {}},
      {"protected input", kNone, 0, 0, 1003, {1, 2}, 20, S_OK, {0x200FFFF, 0x1000100, 0, 0, 0}},
      {"protected bad input", kNone, 0, 0, 1003, {1, 3}, 20, E_INVALIDARG, {}},
      {"protected no input", kNone, 0, 0, 1003, {}, 20, E_INVALIDARG, {}},
      {"options short", kNone, 0, F1, 1004, {}, 60, E_INVALIDARG, {}},
      {"options without F1",
       kNone,
       0,
       1u << 2,
       1004,
       {},
       64,
       S_OK,
       {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"options",
       kNone,
       0,
       F1 | 1u << 2 | 1u << 19 | 1u << 21 | 1u << 22,
       1004,
       {},
       64,
       S_OK,
       {2, 1, 1, 0, 1, 1, 32, 32, 1024, 1, 1, 1, 0, 0, 0, 1}},
      {"zero word", kNone, 0, 0, 1093, {}, 4, S_OK, {0}},
      {"options 1006",
       {"A+48", kA | 1ull << 48, 1},
       0,
       1u << 0 | 1u << 4 | 1u << 6 | 1u << 14 | 1u << 15,
       1006,
       {},
       124,
       S_OK,
       {3, 0, 2, 0, 0, 1, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 11, 0, 0, 0, 0, 0, 10, 90, 0, 0, 0, 0, 0, 1}},
      {"options 1006 short form", kNone, 0, 1u << 6 | 1u << 13, 1006, {}, 120, S_OK, {3, 0,  1, 0, 0, 0, 2, 0,
                                                                                      0, 0,  7, 0, 0, 0, 0, 0,
                                                                                      1, 10, 0, 0, 0, 0, 0, 0,
                                                                                      0, 0,  0, 0, 0, 0}},
      {"classifier plain host", kNone, 0, 0, 1007, {}, 4, S_OK, {10}},
      {"address bits", kNone, 0, 0, 1009, {}, 4, S_OK, {13}},
      {"shader model without F1", kNone, 0, 0, 1012, {}, 16, S_OK, {1, 0x50015}},
      {"shader model level C",
       kLevelC,
       0,
       F1,
       1012,
       {},
       16,
       S_OK,
       {10, 0x50015, 0x60005, 0x60015, 0x60025, 0x60035, 0x60045, 0x60055, 0x60065, 0x60075, 0x60085}},
      {"shader model level B", kLevelB, 0, F1, 1012, {}, 16, S_OK, {9, 0x50015}},
      {"root signature", kLevelC, 0, 0, 1013, {}, 4, S_OK, {0}},
      {"root signature 1.2", {"C+39", kLevelC.a | 1ull << 39, 1}, 0, 0, 1013, {}, 4, S_OK, {10}},
      {"architecture", kNone, 0, 0, 1060, {}, 20, S_OK, {1, 0, 0, 0, 0}},
      {"architecture 72", kNone, 0, 0, 1060, {0}, 72, S_OK, std::vector<std::uint32_t>(18, 0)},
      {"architecture 72 bad input", kNone, 0, 0, 1060, {1}, 72, E_INVALIDARG, {}},
      {"feedback without F15", kNone, 0, 0, 1070, {}, 56, E_NOTIMPL, {}},
      {"serialization", kNone, 0, 0, 1077, {}, 4, S_OK, {1}},
      {"options 7", kNone, 0, 1u << 26 | 1u << 11, 1078, {}, 16, S_OK, {1, 0, 0, 1}},
      {"options 8", kNone, 0, 1u << 25, 1079, {}, 8, S_OK, {0, 1}},
      {"host limits without level A", kBase, 0, 0, 1082, {}, 16, DXGI_ERROR_UNSUPPORTED, {}},
      {"host limits", kLevelA, 0, 0, 1082, {}, 16, S_OK, {1, 8192, 4096, 1000000}},
      {"host limits full",
       {"A+classifier", kLevelA.a | 0x29E0000000000ull, 1},
       options,
       0,
       1082,
       {},
       16,
       S_OK,
       {0x1D, 8192, 4096, 1000000}},
      {"wave matrix", kLevelC, 0, 0, 1088, {}, 4, S_OK, {10}},
      {"wave matrix on", {"C+37", kLevelC.a | 1ull << 37, 1}, 0, 0, 1088, {}, 4, S_OK, {11}},
      {"level D", kLevelD, 0, 0, 1089, {}, 4, S_OK, {1}},
      {"level C pair", kLevelC, 0, 0, 1091, {}, 8, S_OK, {0, 1}},
      {"level C pair on",
       {"C+", kLevelC.a | 0x1000000200000ull | 1u << 17, 1},
       0,
       0,
       1091,
       {},
       8,
       S_OK,
       {1, 1}},
      {"keeps caller words", kNone, 0, 0, 1092, {}, 16, S_OK, {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0}},
  };
  for (const CapsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, so nothing scripted for or cached by one row can reach the next.
    use(c.profile, c.option);
    answerDeviceInfo(0x1234, c.flags);
    // Filled with 0xEE, so a word the driver skipped differs from one it set to zero, and the last
    // 8 bytes act as a guard.
    std::vector<std::uint8_t> data(c.size + 8, 0xEE);
    std::uint32_t* words = reinterpret_cast<std::uint32_t*>(data.data());
    UINT count = 16;
    std::uint32_t list[16] = {};
    // Type 1012 takes two pointers in its 16 bytes instead of plain words: first to the count,
    // which holds the list's capacity on entry, then to the list.
    if (c.type == 1012) {
      UINT* countPointer = &count;
      std::uint32_t* listPointer = list;
      std::memcpy(data.data(), &countPointer, 8);
      std::memcpy(data.data() + 8, &listPointer, 8);
    }
    const void* input = c.input.empty() ? nullptr : c.input.data();
    ASSERT_EQ(harness->getCaps(c.type, input, data.data(), c.size), c.result);
    // Failure codes are negative as HRESULTs; the buffer's content is not checked after one.
    if (c.result < 0) continue;
    if (c.type == 1012) {
      ASSERT_EQ(count, c.words[0]);
      // A row may give just the start of the list: level B expects a count of 9 but names one
      // entry.
      for (std::size_t i = 1; i < c.words.size(); ++i) EXPECT_EQ(list[i - 1], c.words[i]) << i;
      continue;
    }
    for (std::size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(words[i], c.words[i]) << "word " << i;
    for (std::size_t i = c.size; i < data.size(); ++i) EXPECT_EQ(data[i], 0xEE) << "byte " << i;
  }
}

// The count and list rules of type 1012, with the 10 shader models of level C.
TEST_F(AdapterTest, ShaderModelListProtocol) {
  use(kLevelC);
  UINT count = 3;
  std::uint32_t list[10] = {};
  void* data[2] = {&count, list};
  answerDeviceInfo(0, 1u << 1);
  // Room for 3 of 10 is refused. Unlike the version list, the count is not raised to the needed
  // number but stays at 3.
  EXPECT_EQ(harness->getCaps(1012, data), HRESULT(0x8007007Au));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list[0], 0u);
  // A null list asks for the number alone, whatever the count held before.
  data[1] = nullptr;
  answerDeviceInfo(0, 1u << 1);
  EXPECT_EQ(harness->getCaps(1012, data), S_OK);
  EXPECT_EQ(count, 10u);
  data[0] = nullptr;
  EXPECT_EQ(harness->getCaps(1012, data), E_INVALIDARG);
  EXPECT_EQ(harness->functions().getCaps(harness->adapter(), nullptr), E_INVALIDARG);
}

// The classifier's full host: every feature bit, option 0xD and F 0x142.
constexpr Profile kLevel12 = {"level 12", kA | 0x200000000ull | 0x29E0000000000ull | 0x1000080000000ull, 0xD};

TEST_F(AdapterTest, TypedUavProbeRunsOnceAndAgainAfterFailure) {
  // This profile meets the other conditions of level 12, so the outcome rests on the format probe.
  use(kLevel12);
  answerDeviceInfo(0, 0x142);
  host->failOperation(0x10011, {E_FAIL});
  std::uint32_t level = 0;
  // A failed format query does not fail the caps call: it answers the lower level 11 and leaves
  // the probe marked as not done, so a later call tries again.
  ASSERT_EQ(harness->getCaps(1007, level), S_OK);
  EXPECT_EQ(level, 11u);
  EXPECT_EQ(adapter().formatProbeDone, 0);
  EXPECT_EQ(formatQueries(), 1u);

  // Every probed format qualifies.
  for (int i = 0; i < 18; ++i) answerFormat({1, 0, 0, 0x10000, 1, 0, 0, 0});
  answerDeviceInfo(0, 0x142);
  ASSERT_EQ(harness->getCaps(1007, level), S_OK);
  EXPECT_EQ(level, 12u);
  // One failed query plus 18 of the second probe.
  EXPECT_EQ(formatQueries(), 19u);
  answerDeviceInfo(0, 0x142);
  std::uint32_t pair[2] = {0xABCD, 0};
  ASSERT_EQ(harness->getCaps(1074, pair), S_OK);
  // The first word belongs to the caller and is kept; the level goes into the second.
  EXPECT_EQ(pair[0], 0xABCDu);
  EXPECT_EQ(pair[1], 12u);
  EXPECT_EQ(formatQueries(), 19u);  // the probe ran once

  // One format without typed loads ends a fresh probe early with 11.
  use(kLevel12);
  answerDeviceInfo(0, 0x142);
  answerFormat({1, 0, 0, 0x10000, 1, 0, 0, 0});
  // Flags of 0 stop the probe at the second of 18 queries. This is a valid answer and not a
  // failure, so the negative result is kept, with formatProbeDone at 1.
  answerFormat({1, 0, 0, 0, 1, 0, 0, 0});
  ASSERT_EQ(harness->getCaps(1007, level), S_OK);
  EXPECT_EQ(level, 11u);
  EXPECT_EQ(formatQueries(), 2u);
  EXPECT_EQ(adapter().formatProbeDone, 1);
  EXPECT_EQ(adapter().formatProbeResult, 0);
}

TEST_F(AdapterTest, FeedbackMapTiles) {
  // Without flag bit 15 this query is not implemented, and each call below gets its own scripted
  // answer.
  answerDeviceInfo(0, 1u << 15);
  // Layout in bytes: kind at 0, region at 4, extent at 16, layers at 32, and the resulting tile
  // counts at 40 to 55. memcpy avoids casting the byte array to wider types.
  std::uint8_t record[56] = {};
  const std::uint32_t region[2] = {8, 16};
  const std::uint64_t extent[2] = {100, 64};
  const std::uint16_t layers[2] = {1, 0};
  std::memcpy(record + 4, region, 8);
  std::memcpy(record + 16, extent, 16);
  std::memcpy(record + 32, layers, 4);
  // The first 40 bytes are input and must come back unchanged.
  std::uint8_t before[40];
  std::memcpy(before, record, 40);
  ASSERT_EQ(harness->getCaps(1070, record), S_OK);
  std::uint64_t tiles[2];
  std::memcpy(tiles, record + 40, 16);
  EXPECT_EQ(tiles[0], 13u);  // ceil(100 / 8)
  EXPECT_EQ(tiles[1], 4u);   // ceil(64 / 16)
  EXPECT_EQ(std::memcmp(record, before, 40), 0);

  const std::uint32_t badRegion[2] = {6, 16};  // not a power of two
  std::memcpy(record + 4, badRegion, 8);
  answerDeviceInfo(0, 1u << 15);
  EXPECT_EQ(harness->getCaps(1070, record), E_INVALIDARG);
  const std::int32_t kind = 2;
  std::memcpy(record, &kind, 4);
  answerDeviceInfo(0, 1u << 15);
  EXPECT_EQ(harness->getCaps(1070, record), E_INVALIDARG);
}

// ---- Formats ----------------------------------------------------------------------

class FormatTest : public AdapterTest {
 protected:
  // Adds a device of build 99 to the plain adapter of the base fixture.
  void SetUp() override {
    AdapterTest::SetUp();
    ASSERT_EQ(harness->createDevice(99, runtime), S_OK);
    device = static_cast<Device*>(runtime->memory);
  }
  // Gives a test a new host, adapter and device, and so an empty format cache and a query count of
  // 0. Level B is used because it offers builds up to 107, which one test needs.
  void rebuild(std::uint32_t build) {
    use(kLevelB);
    ASSERT_EQ(harness->createDevice(build, runtime), S_OK);
    device = static_cast<Device*>(runtime->memory);
  }
  // Owned by the harness; it is stale once use() replaces the harness, so rebuild() sets it again.
  RuntimeDevice* runtime = nullptr;
  // Points into runtime->memory and lives as long as that device.
  Device* device = nullptr;
};

TEST_F(FormatTest, CheckFormatFromHostAnswers) {
  struct Case {
    const char* name;
    DXGI_FORMAT format;
    FormatInfo info;
    UINT support;
  };
  // Expected values are written as the bits derived from the host's flags, and-ed with the
  // format's mask. For format 28 the bits make 0x3671F, and the mask 0x3471F drops 0x2000. The
  // same host flag 0x1000 yields 0x4000 for format 67, 0x4002 for 191 and 0 for 150.
  const Case cases[] = {
      {"unsupported", DXGI_FORMAT(28), {0, 0, 5, 0xFFFF, 0xFF, 1, 0, 1}, 0},
      {"unsupported 89", DXGI_FORMAT(89), {0, 0, 0, 0, 0, 0, 0, 0}, 0x80000000u},
      {"bits of 28",
       DXGI_FORMAT(28),
       {1, 0, 1, 0x800 | 0x1000 | 0x2000 | 0x10 | 0x10000, 0x1F, 1, 0, 1},
       (0x1 | 0x2 | 0x4 | 0x2000 | 0x18 | 0x400 | 0x100 | 0x10000 | 0x20200 | 0x4000) & 0x3471F},
      {"flag 8 hides logicOp and unorderedAccessWrites", DXGI_FORMAT(2), {0, 1, 1, 0x8, 0x2, 0, 0, 1}, 0},
      {"everything masked", DXGI_FORMAT(66), {1, 1, 1, 0xFFFF, 0xFF, 1, 0, 1}, 0},
      {"format 67 before 107", DXGI_FORMAT(67), {1, 0, 0, 0x1000, 0, 0, 0, 0}, 0x4002 & 0x14001},
      {"format 191", DXGI_FORMAT(191), {1, 0, 0, 0x1000, 0, 0, 0, 0}, 0x4002 & 0x1401F},
      {"format 150", DXGI_FORMAT(150), {1, 0, 0, 0x1000, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Formats above 191 are asked every time; the others once per device.
    rebuild(99);
    answerFormat(c.info);
    // A nonzero start value, so an expected 0 proves that the driver wrote it.
    UINT support = 0xDEAD;
    checkFormat(device, c.format, &support);
    EXPECT_EQ(support, c.support);
  }

  rebuild(107);
  answerFormat({1, 0, 0, 0x1000, 0, 0, 0, 0});
  UINT support = 0;
  checkFormat(device, DXGI_FORMAT(67), &support);
  // From build 107 on, the mask of format 67 also lets bit 0x2 through: 0x4002 instead of 0x4000
  // with the same host answer.
  EXPECT_EQ(support, 0x4002u & 0x3421F);

  // Without a device the answer is 0; without an output pointer the call just has to return.
  checkFormat(nullptr, DXGI_FORMAT(2), &support);
  EXPECT_EQ(support, 0u);
  checkFormat(device, DXGI_FORMAT(2), nullptr);
}

TEST_F(FormatTest, HostFailuresReachSetErrorAndAreNotCached) {
  host->failOperation(0x10011, {E_FAIL});
  UINT support = 7;
  checkFormat(device, DXGI_FORMAT(28), &support);
  // The function has no result code of its own, so the failure shows as support 0 plus one
  // setError callback.
  EXPECT_EQ(support, 0u);
  EXPECT_EQ(harness->count(Callback::kSetError), 1u);
  checkFormat(device, DXGI_FORMAT(28), &support);
  checkFormat(device, DXGI_FORMAT(28), &support);
  // The failed query and the first good one; the third call was served from the cache.
  EXPECT_EQ(formatQueries(), 2u);  // the failure was not kept
  FormatInfo info;
  EXPECT_EQ(device->queryFormat(200, info), S_OK);
  EXPECT_EQ(device->queryFormat(200, info), S_OK);
  EXPECT_EQ(formatQueries(), 4u);  // never cached above 191
}

TEST_F(FormatTest, CheckMultisample) {
  struct Case {
    DXGI_FORMAT format;
    UINT samples;
    UINT flags;
    FormatInfo info;
    UINT result;
    // Whether the host should be asked at all; arguments that are invalid by themselves are turned
    // down first.
    bool asks;
  };
  // Bit n of the fifth value stands for n samples, so 1 << 4 | 1 << 1 offers 4 and 1 but not 2.
  const FormatInfo four = {1, 0, 0, 0, 1u << 4 | 1u << 1, 1, 0, 0};
  const Case cases[] = {
      {DXGI_FORMAT(67), 4, 0, four, 0, true},  // its mask lacks 0x8
      {DXGI_FORMAT(28), 4, 0, four, 1, true},
      {DXGI_FORMAT(67), 1, 0, four, 1, true},
      {DXGI_FORMAT(0), 4, 0, four, 1, true},
      {DXGI_FORMAT(28), 2, 0, four, 0, true},  // two samples are not offered
      {DXGI_FORMAT(28), 1, 1, four, 1, true},  // tiled: w5 and mask 0x10000
      {DXGI_FORMAT(28), 4, 1, four, 0, true},
      {DXGI_FORMAT(28), 32, 0, four, 0, false},
      {DXGI_FORMAT(28), 0, 0, four, 0, false},
      {DXGI_FORMAT(28), 1, 2, four, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " x" << c.samples << " flags " << c.flags);
    rebuild(99);
    answerFormat(c.info);
    UINT result = 0xDEAD;
    checkMultisample(device, c.format, c.samples, c.flags, &result);
    EXPECT_EQ(result, c.result);
    // Each case runs on a fresh host, so the count belongs to this one call.
    EXPECT_EQ(formatQueries(), c.asks ? 1u : 0u);
  }
}

// The thread that comes second must get the first one's answer, either by waiting for it or from
// the cache, and not ask the host again.
TEST_F(FormatTest, TwoThreadsAskingOneFormatMakeOneQuery) {
  std::atomic<bool> go{false};
  UINT answers[2] = {};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      while (!go) std::this_thread::yield();
      checkFormat(device, DXGI_FORMAT(28), &answers[i]);
    });
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(formatQueries(), 1u);
  EXPECT_EQ(answers[0], answers[1]);
  // Rules out both threads agreeing on an empty answer.
  EXPECT_NE(answers[0], 0u);
}

// ---- Extended features and the shader-cache callbacks ----------------------------

TEST_F(FormatTest, ExtendedFeaturesWithoutVideo) {
  host->scriptVideoCodecs({});  // a codec service that serves nothing
  UINT count = 0;
  UINT features[3] = {};
  // A null list asks for the count alone.
  ASSERT_EQ(extendedFeatures(device, &count, nullptr), S_OK);
  EXPECT_EQ(count, 2u);
  count = 1;
  // Too little room is E_INVALIDARG here, not the insufficient-buffer code of the version list.
  EXPECT_EQ(extendedFeatures(device, &count, features), E_INVALIDARG);
  count = 3;
  ASSERT_EQ(extendedFeatures(device, &count, features), S_OK);
  // The capacity of 3 is replaced by the number of entries written.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(features[0], 4u);
  EXPECT_EQ(features[1], 10u);
  EXPECT_EQ(extendedFeatures(nullptr, &count, features), E_INVALIDARG);

  struct Known {
    // Highest feature number the caller knows; higher ones are left out of its list.
    UINT highest;
    std::vector<UINT> list;
  };
  // With 3 both features are hidden, 4 shows the first and 10 shows both. UINT(-1) gives an empty
  // list, so it does not act as "no limit".
  for (const Known& k :
       {Known{1, {}}, Known{3, {}}, Known{4, {4}}, Known{10, {4, 10}}, Known{UINT(-1), {}}}) {
    // Each call overwrites the count, so the capacity is set again.
    count = 3;
    ASSERT_EQ(extendedFeatures96(device, k.highest, &count, features), S_OK);
    EXPECT_EQ(std::vector<UINT>(features, features + count), k.list) << k.highest;
  }

  UINT versions[2] = {};
  count = 2;
  EXPECT_EQ(extendedFeatureVersions(device, 2, &count, versions), E_INVALIDARG);
  ASSERT_EQ(extendedFeatureVersions(device, 4, &count, versions), S_OK);
  EXPECT_EQ(versions[0], 1u);
  ASSERT_EQ(extendedFeatureVersions(device, 10, &count, versions), S_OK);
  EXPECT_EQ(versions[0], 2u);
  EXPECT_EQ(extendedFeatureVersions(device, 5, &count, versions), E_INVALIDARG);
  // Feature 2 is not offered here, and feature 4 exists in version 1 only, so both are refused and
  // the shader cache stays off.
  EXPECT_EQ(enableExtendedFeature(device, 2, 25), E_INVALIDARG);
  EXPECT_EQ(enableExtendedFeature(device, 4, 2), E_INVALIDARG);
  EXPECT_EQ(device->shaderCacheEnabled, 0);
  EXPECT_EQ(enableExtendedFeature(device, 4, 1), S_OK);
  EXPECT_EQ(device->shaderCacheEnabled, 1);
  EXPECT_EQ(enableExtendedFeature(device, 10, 2), S_OK);
}

TEST_F(FormatTest, ShaderCacheCallbacksReachTheRuntimeStore) {
  ShaderCacheCallbacks callbacks = sim::ShaderCacheStore::callbacks();
  // Lacks the store half; the driver takes find and store together or not at all.
  ShaderCacheCallbacks noStore = {callbacks.find, nullptr};
  // Begins with a valid pair, so the size is the one thing wrong with it.
  std::uint8_t longer[24] = {};
  std::memcpy(longer, &callbacks, sizeof callbacks);
  EXPECT_EQ(setExtendedFeatureCallbacks(device, 10, &noStore, sizeof noStore), E_INVALIDARG);
  EXPECT_EQ(setExtendedFeatureCallbacks(device, 10, longer, sizeof longer), E_INVALIDARG);
  EXPECT_EQ(setExtendedFeatureCallbacks(device, 4, &callbacks, sizeof callbacks), E_INVALIDARG);
  EXPECT_EQ(device->shaderCacheFind, nullptr);
  ASSERT_EQ(setExtendedFeatureCallbacks(device, 10, &callbacks, sizeof callbacks), S_OK);
  // A refused call after a good one leaves the earlier callbacks in place.
  EXPECT_EQ(setExtendedFeatureCallbacks(device, 10, &noStore, sizeof noStore), E_INVALIDARG);
  ASSERT_EQ(device->shaderCacheStore, callbacks.store);

  // The store the runtime keeps for this device.
  const std::uint8_t key[32] = {1, 2, 3};
  const std::uint8_t value[5] = {9, 8, 7, 6, 5};
  EXPECT_EQ(device->shaderCacheStore(device->runtimeDevice, nullptr, key, key, 32, value, 5), S_OK);
  UINT64 size = 0;
  // A null buffer asks for the size; the second call passes that size and fetches the bytes.
  EXPECT_EQ(device->shaderCacheFind(device->runtimeDevice, nullptr, key, key, 32, nullptr, &size), S_OK);
  EXPECT_EQ(size, 5u);
  std::uint8_t found[5] = {};
  EXPECT_EQ(device->shaderCacheFind(device->runtimeDevice, nullptr, key, key, 32, found, &size), S_OK);
  EXPECT_EQ(std::memcmp(found, value, 5), 0);
  runtime->shaderCache.failFind(E_FAIL);
  EXPECT_EQ(device->shaderCacheFind(device->runtimeDevice, nullptr, key, key, 32, nullptr, &size), E_FAIL);
  // One store and three finds; the find that was made to fail is counted too.
  EXPECT_EQ(runtime->shaderCache.calls().size(), 4u);
}

TEST_F(FormatTest, TheRuntimeTurnsOnTheShaderCache) {
  // The persistent cache of a pipeline creation sees what the runtime set.
  const RuntimeShaderCacheDevice cache = device->shaderCache();
  int pipeline = 0;
  // With the store callback missing, enabling must fail as a whole and leave find unset as well.
  harness->nullCallback(Callback::kShaderCacheStore);
  EXPECT_EQ(harness->enableShaderCache(runtime), E_INVALIDARG);
  EXPECT_EQ(device->shaderCacheFind, nullptr);
  {
    RuntimeShaderCacheScope scope(&cache, &pipeline);
    // A scope opened without callbacks does not become the current cache, so pipeline code sees
    // none.
    EXPECT_EQ(runtimeShaderCache(), nullptr);
  }
  harness->nullCallback(Callback::kShaderCacheStore, false);
  ASSERT_EQ(harness->enableShaderCache(runtime), S_OK);
  EXPECT_EQ(device->shaderCacheEnabled, 1);
  ASSERT_NE(device->shaderCacheStore, nullptr);
  {
    // The same cache object as before, taken ahead of enabling, now yields the callbacks; it
    // follows the device's present state and is not a snapshot.
    RuntimeShaderCacheScope scope(&cache, &pipeline);
    ASSERT_EQ(runtimeShaderCache(), &scope);
    EXPECT_EQ(scope.device, device->runtimeDevice);
    EXPECT_EQ(scope.pipeline, &pipeline);
    EXPECT_EQ(scope.find, device->shaderCacheFind);
    EXPECT_EQ(scope.store, device->shaderCacheStore);
  }
  harness->failCallback(Callback::kShaderCacheStore, E_FAIL);
  const std::uint8_t key[32] = {};
  // The failure set on the harness comes back through the pointer the device already holds, and
  // nothing is stored.
  EXPECT_EQ(device->shaderCacheStore(device->runtimeDevice, nullptr, key, key, 32, key, 1), E_FAIL);
  EXPECT_EQ(runtime->shaderCache.entries(), 0u);
}

// ---- The driver as the runtime loads it -------------------------------------------

TEST_F(AdapterTest, TheLoadedDriverOpensThroughItsOnlyExport) {
  harness.reset();
  use(kLevelD);
  // Replaces the harness that use() opened on the linked-in driver with one that loads the driver
  // library; the level D host stays.
  harness = std::make_unique<RuntimeHarness>();
  ASSERT_EQ(harness->load(), S_OK) << harness->loadError();
  std::vector<std::uint64_t> versions;
  ASSERT_EQ(harness->supportedVersions(versions), S_OK);
  // The same number as level D gives in the version test, now reached through the library.
  EXPECT_EQ(versions.size(), 27u);
  RuntimeDevice* device = nullptr;
  ASSERT_EQ(harness->createDevice(118, device), S_OK);
  std::vector<void*> table;
  EXPECT_EQ(harness->fillTable(0, 1024, table), S_OK);
  EXPECT_NE(table[0], nullptr);

  // Nothing but the entry point is visible to the runtime.
  void* library = dlopen(RuntimeHarness::defaultDriverPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD returns a handle only for a library already in the process, so null would mean the
  // harness had loaded something else.
  ASSERT_NE(library, nullptr);
  EXPECT_NE(dlsym(library, "OpenAdapter12"), nullptr);
  // The mangled names of two internal functions. They encode the parameter types, so they have to
  // be kept in step with the signatures for the check to mean anything.
  EXPECT_EQ(dlsym(library, "_ZN3orq3ddi11openAdapterEPNS0_15OpenAdapterArgsE"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN3orq3ddi9fillTableEPvjS1_jjS1_"), nullptr);
  // Gives back the reference taken by the dlopen above; the harness keeps its own.
  dlclose(library);
}

}  // namespace
}  // namespace orq::ddi
