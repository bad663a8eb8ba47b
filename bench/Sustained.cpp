// Sustained.cpp - a sender at full speed for a second against a quick host:
// how many events each receiver hands over, and how many it loses.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Measurements.h"
#include "Stats.h"
#include "Timing.h"

namespace {

using namespace std::chrono_literals;

constexpr auto SendingTime = 1s;
constexpr int SustainedRounds = 5;
// Datagrams sent between two looks at the clock: 16 calls of sendmmsg.
constexpr int SendStep = 1'024;

struct SustainedRun {
  double eventsPerSecond = 0;  // from the first send to the last event
  double sentPerSecond = 0;
  long lost = 0;
};

double PerSecond(long count, std::int64_t ns) {
  return ns > 0 ? 1e9 * static_cast<double>(count) / static_cast<double>(ns) : 0.0;
}

SustainedRun MeasureSustained(Receiver& receiver, const Rig& rig) {
  StartListening(receiver, rig);
  const std::string text = EventText(1);
  const std::int64_t begin = NowNs();
  long sent = 0;
  while (NowNs() - begin < SendingTime / 1ns) {
    rig.sender.SendBurst(text, SendStep);
    sent += SendStep;
  }
  const std::int64_t sendingNs = NowNs() - begin;
  const long delivered = WaitForEvents(rig.sink, sent);
  const std::int64_t deliveringNs = rig.sink.LastNs() - begin;
  receiver.Stop();
  return {PerSecond(delivered, deliveringNs), PerSecond(sent, sendingNs), sent - delivered};
}

// One run of (a) and one of (c).
using SustainedRound = std::pair<SustainedRun, SustainedRun>;

SustainedRound MeasureRound(NamedReceiver plugin, NamedReceiver batched, const Rig& rig,
                            bool pluginFirst) {
  SustainedRound round;
  if (pluginFirst) {
    round.first = MeasureSustained(plugin.receiver, rig);
    round.second = MeasureSustained(batched.receiver, rig);
  } else {
    round.second = MeasureSustained(batched.receiver, rig);
    round.first = MeasureSustained(plugin.receiver, rig);
  }
  return round;
}

long MostLost(const std::vector<SustainedRun>& runs) {
  long most = 0;
  for (const SustainedRun& run : runs) most = std::max(most, run.lost);
  return most;
}

// The receiver's runs, then the sender's pace in them: a receiver that keeps
// up delivers at the sender's pace, which varies from run to run.
void PrintRows(const char* label, const std::vector<SustainedRun>& runs) {
  std::vector<double> rates;
  std::vector<double> sentRates;
  for (const SustainedRun& run : runs) {
    rates.push_back(run.eventsPerSecond);
    sentRates.push_back(run.sentPerSecond);
  }
  std::printf("  %-26s %9.0f %8ld  ", label, Median(rates), MostLost(runs));
  for (const SustainedRun& run : runs) std::printf(" %.0f (%ld)", run.eventsPerSecond, run.lost);
  std::printf("\n  %-26s %9.0f %8s  ", "    sent/s meanwhile", Median(sentRates), "");
  for (const SustainedRun& run : runs) std::printf(" %.0f", run.sentPerSecond);
  std::printf("\n");
}

}  // namespace

SustainedResults MeasureSustainedRates(NamedReceiver plugin, NamedReceiver batched, Rig rig,
                                       int receiverCore) {
  rig.receiverCore = receiverCore;
  std::vector<SustainedRun> pluginRuns;
  std::vector<SustainedRun> batchedRuns;
  std::vector<double> ratios;
  for (int round = 0; round < SustainedRounds; ++round) {
    const auto [a, c] = MeasureRound(plugin, batched, rig, round % 2 == 0);
    pluginRuns.push_back(a);
    batchedRuns.push_back(c);
    // Within the round: the machine's speed drifts more from one second to
    // the next than the two receivers differ.
    ratios.push_back(Ratio(a.eventsPerSecond, c.eventsPerSecond));
  }
  std::printf(
      "sustained: the sender sends as fast as it can for %lld s on core %d, the receiver runs on\n"
      "       core %d and its host only counts; events/s from the first send to the last event,\n"
      "       median of %d rounds (first in turn); lost: the most of any run\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(SendingTime).count()),
      rig.senderCore, receiverCore, SustainedRounds);
  std::printf("  %-26s %9s %8s   runs: events/s (lost)\n", "receiver", "events/s", "lost");
  PrintRows(plugin.label, pluginRuns);
  PrintRows(batched.label, batchedRuns);
  SustainedResults results;
  const Spread spread = SpreadOf(ratios);
  results.aOverC = spread.median;
  results.pluginLost = MostLost(pluginRuns);
  results.batchedLost = MostLost(batchedRuns);
  const bool met = results.aOverC >= 0.9 && results.pluginLost <= results.batchedLost;
  std::printf(
      "  (a)/(c) %.2f (rounds %.2f to %.2f)   goal: (a)/(c) >= 0.9 and (a) loses no more "
      "than (c): %s\n\n",
      spread.median, spread.min, spread.max, met ? "met" : "NOT MET");
  return results;
}
