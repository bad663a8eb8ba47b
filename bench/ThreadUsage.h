// ThreadUsage.h - what the system counts for each thread of this process:
// how often it woke and how long it ran.
#pragma once

#include <optional>
#include <string>
#include <vector>

/// Wake-ups (voluntary and involuntary context switches: each time the
/// thread left a CPU, it had to be woken or picked again) and time on a CPU.
struct Usage {
  long wakeUps = 0;
  double cpuMs = 0;

  Usage& operator+=(const Usage& other);
  Usage& operator-=(const Usage& other);
};

inline Usage operator-(Usage left, const Usage& right) { return left -= right; }

/// The ids of this process's threads, ascending.
std::vector<int> ThreadIds();

/// A thread's usage so far; none once it has ended.
std::optional<Usage> UsageOfThread(int tid);

/// A thread's name (its comm); empty once it has ended.
std::string NameOfThread(int tid);
