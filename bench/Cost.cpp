// Cost.cpp - what the plug-in's threads cost the machine while it listens:
// with nothing coming, with a trickle of events and with a steady flow.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Measurements.h"
#include "Sockets.h"
#include "ThreadUsage.h"
#include "Timing.h"

namespace {

using namespace std::chrono_literals;

struct Phase {
  const char* name;
  int eventsPerSecond;
  Clock::duration length;
};

constexpr Phase Idle{"idle", 0, 5s};
constexpr Phase Trickle{"2 events/s", 2, 10s};
constexpr Phase Busy{"1000 events/s", 1'000, 3s};
constexpr auto BindLimit = 2s;

// Every live thread's usage at one moment.
struct Sample {
  Clock::time_point at;
  std::map<int, Usage> threads;
};

Sample TakeSample() {
  Sample sample{Clock::now(), {}};
  for (const int tid : ThreadIds()) {
    if (const auto usage = UsageOfThread(tid)) sample.threads.emplace(tid, *usage);
  }
  return sample;
}

// Tells the plug-in's threads from the bench's own, which are those there
// before the plug-in started, and labels them: by their names, or by the
// order they were first seen in when they have none of their own (a thread
// that was never named carries its creator's, the bench's).
class PluginThreads {
 public:
  PluginThreads() : unnamed_(NameOfThread(getpid())) {
    for (const int tid : ThreadIds()) own_.insert(tid);
  }

  bool IsOwn(int tid) const { return own_.contains(tid); }

  const std::string& Label(int tid) {
    const auto known = labels_.find(tid);
    if (known != labels_.end()) return known->second;
    std::string name = NameOfThread(tid);
    if (name.empty() || name == unnamed_) name = "thread " + std::to_string(++unnamedSeen_);
    return labels_.emplace(tid, std::move(name)).first->second;
  }

 private:
  std::set<int> own_;
  std::string unnamed_;
  std::map<int, std::string> labels_;
  int unnamedSeen_ = 0;
};

struct ThreadRow {
  std::string label;
  int tid = 0;
  Usage usage;
};

struct PhaseCost {
  long events = 0;
  long sent = 0;
  double seconds = 0;
  std::vector<ThreadRow> rows;  // the plug-in's threads alive at the end
  Usage all;                    // the rows together
  // Those alive at the start and gone at the end: the system forgets an
  // ended thread's counts, so what they did meanwhile is in no row.
  int ended = 0;

  double PerSecond(double value) const { return seconds > 0 ? value / seconds : 0.0; }
  double PerEvent(double value) const {
    return events > 0 ? value / static_cast<double>(events) : 0.0;
  }
};

PhaseCost CostBetween(const Sample& start, const Sample& end, PluginThreads& threads) {
  PhaseCost cost;
  cost.seconds = std::chrono::duration<double>(end.at - start.at).count();
  for (const auto& [tid, usage] : end.threads) {
    if (threads.IsOwn(tid)) continue;
    // One that began meanwhile began at nothing.
    const auto before = start.threads.find(tid);
    const Usage base = before == start.threads.end() ? Usage{} : before->second;
    cost.rows.push_back({threads.Label(tid), tid, usage - base});
    cost.all += usage - base;
  }
  for (const auto& [tid, usage] : start.threads) {
    if (!threads.IsOwn(tid) && !end.threads.contains(tid)) ++cost.ended;
  }
  return cost;
}

// `perSecond` events at a steady pace, the first at once, until `length`
// has passed; returns how many were sent.
long SendPaced(const Sender& sender, int perSecond, Clock::duration length) {
  const auto begin = Clock::now();
  long sent = 0;
  if (perSecond > 0) {
    const auto interval = std::chrono::duration_cast<Clock::duration>(1s) / perSecond;
    for (; sent < length / interval; ++sent) {
      std::this_thread::sleep_until(begin + sent * interval);
      sender.Send(EventText(static_cast<int>(sent)));
    }
  }
  std::this_thread::sleep_until(begin + length);
  return sent;
}

PhaseCost MeasurePhase(const Phase& phase, const Rig& rig, PluginThreads& threads) {
  const long eventsBefore = rig.sink.Count();
  const Sample start = TakeSample();
  const long sent = SendPaced(rig.sender, phase.eventsPerSecond, phase.length);
  const Sample end = TakeSample();
  PhaseCost cost = CostBetween(start, end, threads);
  cost.events = rig.sink.Count() - eventsBefore;
  cost.sent = sent;
  return cost;
}

// The phase's columns are as wide as this; the threads' follow.
constexpr int PhaseColumns = 36;

void PrintThreadColumns(const char* label, const std::string& id, const Usage& usage) {
  std::printf("  %-14s %7s %9ld %9.2f", label, id.c_str(), usage.wakeUps, usage.cpuMs);
}

void PrintPhase(const Phase& phase, const PhaseCost& cost) {
  std::printf("  %-14s %5.1f %6ld/%-6ld", phase.name, cost.seconds, cost.events, cost.sent);
  bool first = true;
  for (const ThreadRow& row : cost.rows) {
    if (!first) std::printf("%*s", PhaseColumns, "");
    PrintThreadColumns(row.label.c_str(), std::to_string(row.tid), row.usage);
    std::printf("\n");
    first = false;
  }
  if (first) std::printf("\n");
  if (cost.ended > 0) {
    std::printf("%*s  (%d ended meanwhile: what they did is in no row)\n", PhaseColumns, "",
                cost.ended);
  }
  std::printf("%*s", PhaseColumns, "");
  PrintThreadColumns("all", "", cost.all);
  std::printf("   per s %.1f wake-ups, %.2f CPU ms",
              cost.PerSecond(static_cast<double>(cost.all.wakeUps)),
              cost.PerSecond(cost.all.cpuMs));
  if (cost.events > 0) {
    std::printf("; per event %.2f wake-ups, %.3f CPU ms",
                cost.PerEvent(static_cast<double>(cost.all.wakeUps)),
                cost.PerEvent(cost.all.cpuMs));
  }
  std::printf("\n");
}

// The plug-in binds on its own thread after Start returns; no probe is sent,
// so that the idle phase sees a listener that has never had any traffic.
void StartWithoutTraffic(Receiver& plugin, const Rig& rig, std::uint16_t port,
                         std::span<const int> cores) {
  rig.sink.ResetCount();
  MoveToCores(cores);
  plugin.Start();
  MoveToCore(rig.senderCore);
  if (!PollUntil([port] { return ReceiveBufferOfSocketOn(port) != 0; }, BindLimit, 1ms)) {
    plugin.Stop();
    throw std::runtime_error("the plug-in never bound its port");
  }
}

}  // namespace

CostResults MeasureCosts(Receiver& plugin, const Rig& rig, std::uint16_t port,
                         std::span<const int> cores) {
  PluginThreads threads;
  StartWithoutTraffic(plugin, rig, port, cores);
  const PhaseCost idle = MeasurePhase(Idle, rig, threads);
  const PhaseCost trickle = MeasurePhase(Trickle, rig, threads);
  const PhaseCost busy = MeasurePhase(Busy, rig, threads);
  plugin.Stop();
  std::printf(
      "cost: the plug-in's threads, through its exports, unpinned, from just after it bound its\n"
      "       port; wake-ups: voluntary and involuntary context switches; CPU: time on a CPU\n");
  std::printf("  %-14s %5s %13s", "phase", "s", "events/sent");
  std::printf("  %-14s %7s %9s %9s\n", "thread", "id", "wake-ups", "CPU ms");
  PrintPhase(Idle, idle);
  PrintPhase(Trickle, trickle);
  PrintPhase(Busy, busy);
  CostResults results;
  results.idleWakeUpsPerSecond = idle.PerSecond(static_cast<double>(idle.all.wakeUps));
  results.trickleWakeUpsPerEvent = trickle.PerEvent(static_cast<double>(trickle.all.wakeUps));
  results.busyCpuMsPerSecond = busy.PerSecond(busy.all.cpuMs);
  std::printf(
      "  goals: idle <= 1 wake-up a second (%.1f): %s; %s <= 5 wake-ups an event (%.2f): %s\n\n",
      results.idleWakeUpsPerSecond, results.idleWakeUpsPerSecond <= 1 ? "met" : "NOT MET",
      Trickle.name, results.trickleWakeUpsPerEvent,
      trickle.events > 0 && results.trickleWakeUpsPerEvent <= 5 ? "met" : "NOT MET");
  return results;
}
