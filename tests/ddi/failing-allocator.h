// Allocation failure on demand: while armed, every operator new of the
// program throws std::bad_alloc.
#pragma once

#include <cstdint>

namespace orq::test {
void failAllocations(bool on);
// Only the next operator new of the program fails; later ones succeed, so
// that what reports the failure can allocate.
void failNextAllocation();
// Every operator new of the program so far, and a failure of only the one
// that comes `later` allocations from now (0: the next), so that a sweep
// can count what a call allocates and fail each allocation in turn;
// kNeverFail disarms it.
std::uint64_t allocationCount();
inline constexpr std::uint64_t kNeverFail = UINT64_MAX;
void failAllocationAfter(std::uint64_t later);
// While one lives, the thread's allocations are neither counted nor failed:
// what the runtime itself allocates around an entry (an object's memory).
class UncountedAllocations {
 public:
  UncountedAllocations();
  ~UncountedAllocations();
  UncountedAllocations(const UncountedAllocations&) = delete;
  UncountedAllocations& operator=(const UncountedAllocations&) = delete;
};
// The same as hooks around code of another library that allocates for
// itself (the stand-in compiler's calls): between them the thread's
// allocations are neither counted nor failed.
void beginUncounted();
void endUncounted();
}  // namespace orq::test
