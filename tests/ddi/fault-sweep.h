// Fails every call a DDI entry makes, one at a time. A scenario runs once to
// count the host calls, runtime callbacks, compiler calls and driver
// allocations its entry makes; then once per counted call and failure form,
// failing that call alone. Each run checks the entry's answer, that a failed
// entry left the host's objects as they were and offered or evicted
// nothing new, left the runtime's kernel allocations and the compiler's live objects as they were before it,
// and that the host saw no wire rule broken. A test links failing-allocator.cpp and the stand-in compiler
// with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"

namespace orq::test {

enum class FaultForm : std::uint8_t {
  kHostStatus,          // a device call answers a failing status
  kDeviceLoss,          // the device is lost from that call on
  kCallback,            // a runtime callback answers a failure
  kCompilerDefinitive,  // a compiler call rejects its input
  kCompilerTransient,   // a compiler call runs out of memory
  kAllocation,          // one operator new of the driver fails
};

const char* faultFormName(FaultForm form);

// The status a failing host call or callback answers (not out of memory,
// which the driver may meet by another path).
inline constexpr HRESULT kInjectedFailure = E_FAIL;

// One failed call: its form and its position among the calls of that form.
struct Fault {
  FaultForm form;
  std::size_t index;
  // The host operation (as "0x10008"), callback or compiler method, where
  // the form fails one.
  std::string call;
};

// What a run works on: a fresh host with a device on it and what the entry
// needs, made by the scenario's `begin`. A scenario of the compiler alone
// leaves both null.
struct SweepWorld {
  sim::HostService* host = nullptr;
  sim::RuntimeHarness* runtime = nullptr;
  // The host's objects the ledger holds to, where the device keeps some of
  // its own beyond the entry's (the shader objects its transport caches):
  // the host's live objects unless given.
  std::function<std::vector<std::string>()> hostObjects = nullptr;
};

struct SweepScenario {
  std::function<SweepWorld()> begin;
  // The one entry under test; an entry without a result answers what it
  // reported through set-error (S_OK when nothing).
  std::function<HRESULT()> act;
  // Destroys what begin and act made; the world stays readable until the
  // next begin. `clean` is false where the host or
  // the runtime may keep what it refused to release: after a device loss,
  // and when a releasing entry's release was refused.
  std::function<void(bool clean)> end;
  // The entry lets objects go (a destruction): a failed release leaves
  // what the host or the runtime refused, and the rest goes.
  bool releases = false;
  // The answer a fault must give: defaultFaultAnswer unless given; S_OK
  // says the entry absorbs the fault and succeeds. A failed allocation may
  // also be met by a path that needs less memory and succeed.
  std::function<HRESULT(const Fault&)> answer;
  // Off where the calls run through the stand-in compiler in the same
  // program: its allocations would throw where the real one answers a
  // status, which is no fault of the driver.
  bool failAllocations = true;
};

// The status a failing compiler call answers: a rejection of its input, or
// out of memory.
inline constexpr HRESULT kCompilerRejects = HRESULT(0x80AA0009);
HRESULT compilerFaultCode(const Fault& fault);

// Host status and callbacks: kInjectedFailure; device loss: device removed;
// an allocation: out of memory; the compiler: as the scenario says (E_FAIL).
HRESULT defaultFaultAnswer(const Fault& fault);

// How many calls of each kind the counting run made.
struct SweepCounts {
  std::size_t hostCalls = 0;
  std::size_t callbacks = 0;
  std::size_t compilerCalls = 0;
  std::size_t allocations = 0;
};

// Runs the scenario's sweep with gtest expectations; returns the counts, so
// that a test can say which calls its entry must reach.
SweepCounts runFaultSweep(const SweepScenario& scenario);

}  // namespace orq::test
