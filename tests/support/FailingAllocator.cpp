// FailingAllocator.cpp - the replaced operator new, in a file of its own so
// that no caller sees new and delete together.
#include "FailingAllocator.h"

#include <cstdlib>
#include <new>

namespace {

// Counts this thread's allocations down to a failure; -1 never fails. Only
// the arming thread's: other threads allocate at their own pace.
thread_local long allocationsBeforeFailure = -1;

}  // namespace

void FailAllocation(long n) { allocationsBeforeFailure = n; }

bool AllocationFailed() { return allocationsBeforeFailure < -1; }

void* operator new(std::size_t size) {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    allocationsBeforeFailure = -2;  // failed: no second failure
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
