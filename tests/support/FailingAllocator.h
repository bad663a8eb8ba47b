// FailingAllocator.h - replaces the global operator new of a test program so
// that a chosen allocation of the calling thread fails with std::bad_alloc.
#pragma once

/// Makes the calling thread's allocation `n` from now (0: the next) fail;
/// -1 disarms.
void FailAllocation(long n);

/// True once the failure that FailAllocation armed has happened.
bool AllocationFailed();
