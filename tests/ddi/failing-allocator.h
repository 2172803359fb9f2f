// Allocation failure on demand: while armed, every operator new of the
// program throws std::bad_alloc.
#pragma once

namespace orq::test {
void failAllocations(bool on);
// Only the next operator new of the program fails; later ones succeed, so
// that what reports the failure can allocate.
void failNextAllocation();
}  // namespace orq::test
