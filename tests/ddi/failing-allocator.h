// Allocation failure on demand: while armed, every operator new of the
// program throws std::bad_alloc.
#pragma once

namespace orq::test {
void failAllocations(bool on);
}
