// What the test binary holds on the heap through operator new, so that tests can bound what a
// structure keeps.
#pragma once

#include <cstddef>

namespace testsupport {

// Bytes allocated through operator new and not freed yet, on every thread.
size_t liveHeapBytes();
// Blocks allocated through operator new so far, on every thread.
size_t heapAllocations();

}  // namespace testsupport
