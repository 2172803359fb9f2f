/*
 * Runs a scenario once without faults to count the host calls, device calls, answering callbacks,
 * compiler calls and allocations it makes, then again for each of them with that one failing.
 * Every run begins a new world, so a position found in the counting run is used to arm the fault
 * in a later one; this needs a scenario that makes the same calls in the same order each time.
 * After a failing run the result is compared with the expected answer, and the world with a ledger
 * taken just before the call.
 */
#include "tests/ddi/fault-sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include "protocol/device-records.h"
#include "protocol/rpc-records.h"
#include "sim/dxcompiler/dxcompiler-control.h"
#include "tests/ddi/failing-allocator.h"

namespace orq::test {
namespace {

// What the world held before the entry ran.
struct Ledger {
  std::vector<std::string> hostObjects;
  std::set<std::uint64_t> offered, evicted;
  std::size_t kernelAllocations = 0;
  long compilerObjects = 0;
};

// Host objects without the device and the pool's arenas, which a device
// keeps for later allocations.
Ledger ledgerOf(const SweepWorld& world) {
  Ledger ledger;
  if (world.host) {
    const sim::HostResourceState resources = world.host->resourceState();
    // A scenario may supply its own listing of host objects, which then replaces leakedObjects
    // here and in the final leak check.
    ledger.hostObjects = world.hostObjects ? world.hostObjects() : world.host->leakedObjects();
    ledger.offered = resources.offered;
    ledger.evicted = resources.evicted;
  }
  if (world.runtime) ledger.kernelAllocations = world.runtime->liveAllocations();
  ledger.compilerObjects = orqDxcLiveObjects();
  return ledger;
}

std::vector<std::string> leakedObjects(const SweepWorld& world) {
  if (world.hostObjects) return world.hostObjects();
  return world.host ? world.host->leakedObjects() : std::vector<std::string>{};
}

// The calls of the counting run, in order, by what a sweep fails.
struct CountedCalls {
  std::vector<std::uint32_t> hostOperations;  // every call the host served
  std::size_t deviceCalls = 0;
  // Positions in the whole record list, including records made by begin, because failRecordAt is
  // given them unchanged.
  std::vector<std::size_t> callbackRecords;  // positions of records whose callback answers
  std::vector<sim::Callback> callbackKinds;
  std::vector<std::string> compilerCalls;
  std::uint64_t allocations = 0;
};

// These three callbacks are left out of the sweep, as they have no result that could be made to
// fail.
bool answersAResult(sim::Callback callback) {
  return callback != sim::Callback::kSetError && callback != sim::Callback::kSetCommandListError &&
         callback != sim::Callback::kSetCommandListTable;
}

std::vector<std::string> compilerLogLines() {
  // The first call asks for the length alone and the second fills the string. An empty log gives
  // no lines, and so no compiler runs.
  std::string log(orqDxcCallLog(nullptr, 0), '\0');
  orqDxcCallLog(log.data(), log.size());
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

CountedCalls countCalls(const SweepScenario& scenario) {
  CountedCalls counted;
  const SweepWorld world = scenario.begin();
  if (world.host) world.host->clearLog();
  // The baselines are taken after begin, so that what the preparation called isn't swept.
  const std::uint64_t deviceCallsBefore = world.host ? world.host->deviceCalls() : 0;
  const std::size_t recordsBefore = world.runtime ? world.runtime->records().size() : 0;
  orqDxcReset();
  // Read last before act and first after it, so that the bookkeeping around the call isn't counted
  // as the driver's.
  const std::uint64_t allocationsBefore = allocationCount();
  const HRESULT hr = scenario.act();
  counted.allocations = allocationCount() - allocationsBefore;
  EXPECT_TRUE(SUCCEEDED(hr)) << "the scenario fails without a fault: 0x" << std::hex << std::uint32_t(hr);
  if (world.host) {
    for (const auto& call : world.host->log())
      if (call.control == kOrqControlCall) counted.hostOperations.push_back(call.operation);
    counted.deviceCalls = world.host->deviceCalls() - deviceCallsBefore;
  }
  const auto records = world.runtime ? world.runtime->records() : std::vector<sim::CallbackRecord>{};
  for (std::size_t i = recordsBefore; i < records.size(); ++i)
    if (answersAResult(records[i].callback)) {
      counted.callbackRecords.push_back(i);
      counted.callbackKinds.push_back(records[i].callback);
    }
  counted.compilerCalls = compilerLogLines();
  scenario.end(true);
  EXPECT_EQ(leakedObjects(world), std::vector<std::string>{}) << "the scenario leaks without a fault";
  return counted;
}

// Arms the fault in a fresh world; the counting run gave its position.
void arm(const SweepWorld& world, const CountedCalls& counted, const Fault& fault) {
  switch (fault.form) {
    case FaultForm::kHostStatus: {
      const std::uint32_t operation = counted.hostOperations[fault.index];
      // The host is told an operation and how many calls of it to let pass, not a position among
      // all calls. If the counting run saw operations A, B, A, then index 2 has one earlier A, and
      // the second A fails.
      int earlier = 0;
      for (std::size_t i = 0; i < fault.index; ++i) earlier += counted.hostOperations[i] == operation;
      world.host->failOperation(operation,
                                {kInjectedFailure, sim::HostService::FailureChannel::kReply, 1, {}, earlier});
      return;
    }
    case FaultForm::kDeviceLoss:
      world.host->loseDeviceAtCall(fault.index);
      return;
    case FaultForm::kCallback:
      world.runtime->failRecordAt(counted.callbackRecords[fault.index], kInjectedFailure);
      return;
    case FaultForm::kCompilerDefinitive:
    case FaultForm::kCompilerTransient:
      orqDxcFailCallAt(fault.index, ORQ_DXC_FAULT_RETURN, std::int32_t(compilerFaultCode(fault)));
      return;
    case FaultForm::kAllocation:
      failAllocationAfter(fault.index);
      return;
  }
}

void runFailing(const SweepScenario& scenario, const CountedCalls& counted, const Fault& fault) {
  SCOPED_TRACE(testing::Message() << faultFormName(fault.form) << " at call " << fault.index << " ("
                                  << fault.call << ")");
  const SweepWorld world = scenario.begin();
  orqDxcReset();
  const Ledger before = ledgerOf(world);
  const long compilerObjectsAtStart = before.compilerObjects;
  // Armed last, directly before act: an allocation fault counts from this moment, so an allocation
  // in between would shift it.
  arm(world, counted, fault);
  const HRESULT hr = scenario.act();
  // Disarmed before anything else, since a fault that act didn't reach would otherwise strike the
  // allocations of the checks below.
  failAllocationAfter(kNeverFail);
  orqDxcReset();
  const HRESULT expected = scenario.answer ? scenario.answer(fault) : defaultFaultAnswer(fault);
  // The driver may meet a failed allocation by taking a path that needs
  // less memory; then the entry succeeds and what it made is released below.
  const bool absorbed = SUCCEEDED(hr) && fault.form == FaultForm::kAllocation;
  // Any success code will do when S_OK is expected, while a failure must match exactly.
  if (expected == S_OK) {
    EXPECT_TRUE(SUCCEEDED(hr)) << "answered 0x" << std::hex << std::uint32_t(hr);
  } else if (!absorbed) {
    EXPECT_EQ(std::uint32_t(hr), std::uint32_t(expected));
  }
  const bool lost = fault.form == FaultForm::kDeviceLoss;
  // A release the host refuses leaves its object with the host, whichever
  // entry asked for it.
  const bool refusedRelease =
      fault.form == FaultForm::kHostStatus && fault.call == hex(std::uint32_t(DeviceOperation::kRelease));
  const bool refused =
      refusedRelease ||
      (scenario.releases && (fault.form == FaultForm::kHostStatus || fault.form == FaultForm::kCallback));
  if (FAILED(hr) && !lost && !scenario.releases) {
    // Taken before end, while the prepared objects still exist, so the two ledgers must agree on
    // them and differ only by what the failed entry left behind.
    const Ledger after = ledgerOf(world);
    EXPECT_EQ(after.hostObjects, before.hostObjects) << "the failed entry left host objects";
    // Taking back an offer or making an object resident may stand: the
    // caller asks again. Offering or evicting what it asked for may not.
    EXPECT_TRUE(std::includes(before.offered.begin(), before.offered.end(), after.offered.begin(),
                              after.offered.end()))
        << "the failed entry left offers";
    EXPECT_TRUE(std::includes(before.evicted.begin(), before.evicted.end(), after.evicted.begin(),
                              after.evicted.end()))
        << "the failed entry left evictions";
    EXPECT_EQ(after.kernelAllocations, before.kernelAllocations)
        << "the failed entry left kernel allocations";
    EXPECT_EQ(after.compilerObjects, before.compilerObjects) << "the failed entry left compiler objects";
  }
  if (world.host) {
    EXPECT_EQ(world.host->takeViolations(), std::vector<std::string>{});
    // Cleared before end, so that a failure still pending can't strike the releases made there.
    world.host->clearFailures();
  }
  // Tells the scenario whether its cleanup is expected to succeed; after a device loss or a
  // refused release it isn't.
  scenario.end(!lost && !refused);
  // Each refusal excuses just its own side: a refused callback still has its host objects checked
  // here, and a refused host call still has its kernel allocations checked below.
  if (!lost && !(refused && fault.form == FaultForm::kHostStatus)) {
    EXPECT_EQ(leakedObjects(world), std::vector<std::string>{});
  }
  EXPECT_EQ(orqDxcLiveObjects(), compilerObjectsAtStart) << "compiler objects outlived the run";
  if (world.runtime && !(refused && fault.form == FaultForm::kCallback)) {
    EXPECT_EQ(world.runtime->liveAllocations(), 0u) << "kernel allocations outlived their objects";
  }
}

}  // namespace

const char* faultFormName(FaultForm form) {
  switch (form) {
    case FaultForm::kHostStatus:
      return "failing host status";
    case FaultForm::kDeviceLoss:
      return "device loss";
    case FaultForm::kCallback:
      return "failing callback";
    case FaultForm::kCompilerDefinitive:
      return "compiler rejection";
    case FaultForm::kCompilerTransient:
      return "compiler out of memory";
    case FaultForm::kAllocation:
      return "allocation failure";
  }
  return "?";
}

HRESULT compilerFaultCode(const Fault& fault) {
  return fault.form == FaultForm::kCompilerTransient ? E_OUTOFMEMORY : kCompilerRejects;
}

// Host and callback failures must reach the caller unchanged, whereas both compiler forms become
// E_FAIL, although compilerFaultCode injects a different code for each.
HRESULT defaultFaultAnswer(const Fault& fault) {
  switch (fault.form) {
    case FaultForm::kHostStatus:
    case FaultForm::kCallback:
      return kInjectedFailure;
    case FaultForm::kDeviceLoss:
      return DXGI_ERROR_DEVICE_REMOVED;
    case FaultForm::kAllocation:
      return E_OUTOFMEMORY;
    case FaultForm::kCompilerDefinitive:
    case FaultForm::kCompilerTransient:
      return E_FAIL;
  }
  return E_FAIL;
}

// Three host calls, three device calls, one callback, two compiler calls and ten allocations make
// 1 + 3 + 3 + 1 + 2 * 2 + 10 = 22 runs, the first being the counting run.
SweepCounts runFaultSweep(const SweepScenario& scenario) {
  // What the compiler allocates inside its calls is its own: a failed
  // compiler call is a fault of its own form.
  orqDxcSetCallScope(&beginUncounted, &endUncounted);
  const CountedCalls counted = countCalls(scenario);
  for (std::size_t i = 0; i < counted.hostOperations.size(); ++i)
    runFailing(scenario, counted, {FaultForm::kHostStatus, i, hex(counted.hostOperations[i])});
  // Device calls are counted apart from the logged operations and may outnumber them, so the name
  // in the trace falls back to an empty one.
  for (std::size_t i = 0; i < counted.deviceCalls; ++i)
    runFailing(
        scenario, counted,
        {FaultForm::kDeviceLoss, i, i < counted.hostOperations.size() ? hex(counted.hostOperations[i]) : ""});
  for (std::size_t i = 0; i < counted.callbackRecords.size(); ++i)
    runFailing(scenario, counted, {FaultForm::kCallback, i, sim::callbackName(counted.callbackKinds[i])});
  for (std::size_t i = 0; i < counted.compilerCalls.size(); ++i)
    for (FaultForm form : {FaultForm::kCompilerDefinitive, FaultForm::kCompilerTransient})
      runFailing(scenario, counted, {form, i, counted.compilerCalls[i]});
  if (scenario.failAllocations)
    for (std::uint64_t i = 0; i < counted.allocations; ++i)
      runFailing(scenario, counted, {FaultForm::kAllocation, i, ""});
  orqDxcSetCallScope(nullptr, nullptr);
  // The allocation count is returned even when the scenario switched the allocation runs off.
  return {counted.hostOperations.size(), counted.callbackRecords.size(), counted.compilerCalls.size(),
          std::size_t(counted.allocations)};
}

}  // namespace orq::test
