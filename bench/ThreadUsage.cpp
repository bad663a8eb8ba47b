// ThreadUsage.cpp - reading /proc/self/task.
#include "ThreadUsage.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>

namespace {

std::filesystem::path TaskFile(int tid, const char* name) {
  return std::filesystem::path("/proc/self/task") / std::to_string(tid) / name;
}

// The number after `key` in /proc/.../status; none when the file or key is missing.
std::optional<long> StatusField(int tid, std::string_view key) {
  std::ifstream status(TaskFile(tid, "status"));
  if (!status) return std::nullopt;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::stol(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

// The first field of schedstat: nanoseconds on a CPU.
std::optional<double> ScheduledMs(int tid) {
  std::ifstream schedstat(TaskFile(tid, "schedstat"));
  double ns = 0;
  if (!(schedstat >> ns)) return std::nullopt;
  return ns / 1e6;
}

// utime and stime of stat, in clock ticks: coarser, for kernels without
// schedstat. The fields are counted after the name's closing parenthesis,
// since the name may hold spaces.
std::optional<double> TickedMs(int tid) {
  std::ifstream stat(TaskFile(tid, "stat"));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;  // state to cmajflt
  double utime = 0;
  double stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

Usage& Usage::operator+=(const Usage& other) {
  wakeUps += other.wakeUps;
  cpuMs += other.cpuMs;
  return *this;
}

Usage& Usage::operator-=(const Usage& other) {
  wakeUps -= other.wakeUps;
  cpuMs -= other.cpuMs;
  return *this;
}

std::vector<int> ThreadIds() {
  std::vector<int> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string name = entry.path().filename().string();
    int tid = 0;
    std::from_chars(name.data(), name.data() + name.size(), tid);
    if (tid > 0) ids.push_back(tid);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<Usage> UsageOfThread(int tid) {
  const std::optional<long> voluntary = StatusField(tid, "voluntary_ctxt_switches");
  const std::optional<long> involuntary = StatusField(tid, "nonvoluntary_ctxt_switches");
  std::optional<double> cpuMs = ScheduledMs(tid);
  if (!cpuMs) cpuMs = TickedMs(tid);
  if (!voluntary || !involuntary || !cpuMs) return std::nullopt;
  return Usage{*voluntary + *involuntary, *cpuMs};
}

std::string NameOfThread(int tid) {
  std::ifstream comm(TaskFile(tid, "comm"));
  std::string name;
  std::getline(comm, name);
  return name;
}
