// Drain.cpp - how fast each receiver empties a burst that waited for a busy host.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Measurements.h"
#include "Stats.h"

namespace {

using namespace std::chrono_literals;

constexpr int BurstSize = 10'000;
constexpr int DrainRounds = 7;
constexpr auto Settle = 20ms;  // for a burst to reach the socket

struct DrainRun {
  double eventsPerSecond = 0;
  long lost = 0;
};

// The host is busy with one event while BurstSize more are sent; the rate is
// that of the events after it lets go, until the last one.
DrainRun MeasureDrain(Receiver& receiver, const Rig& rig) {
  StartListening(receiver, rig);
  const std::string text = EventText(1);
  rig.sink.HoldNextEvent();
  rig.sender.Send(text);
  if (!rig.sink.WaitUntilHeld()) {
    receiver.Stop();
    throw std::runtime_error("the first event of a burst never reached the host");
  }
  rig.sender.SendBurst(text, BurstSize);
  std::this_thread::sleep_for(Settle);
  const std::int64_t released = rig.sink.Release();
  const long delivered = WaitForEvents(rig.sink, BurstSize + 1) - 1;
  const std::int64_t drainNs = rig.sink.LastNs() - released;
  receiver.Stop();
  const double rate = delivered > 0 && drainNs > 0
                          ? 1e9 * static_cast<double>(delivered) / static_cast<double>(drainNs)
                          : 0.0;
  return {rate, BurstSize - delivered};
}

// rounds[r][i]: receiver i's run in round r.
using DrainTable = std::vector<std::vector<DrainRun>>;

double MedianRate(const DrainTable& rounds, std::size_t receiver) {
  std::vector<double> rates;
  for (const auto& round : rounds) rates.push_back(round[receiver].eventsPerSecond);
  return Median(rates);
}

long MostLost(const DrainTable& rounds, std::size_t receiver) {
  long most = 0;
  for (const auto& round : rounds) most = std::max(most, round[receiver].lost);
  return most;
}

// Within each round first: the machine's speed can drift by half within a
// second, which a ratio of medians would pick up.
std::vector<double> RoundRatios(const DrainTable& rounds, std::size_t numerator,
                                std::size_t denominator) {
  std::vector<double> ratios;
  for (const auto& round : rounds) {
    ratios.push_back(Ratio(round[numerator].eventsPerSecond, round[denominator].eventsPerSecond));
  }
  return ratios;
}

// The median ratio, printed with its spread: a wide one means a busy machine.
double PrintRatio(const char* name, const std::vector<double>& ratios) {
  const Spread spread = SpreadOf(ratios);
  std::printf("  %s %.2f (rounds %.2f to %.2f)", name, spread.median, spread.min, spread.max);
  return spread.median;
}

void PrintDrainRow(const char* label, const DrainTable& rounds, std::size_t receiver) {
  std::printf("  %-26s %9.0f %6ld  ", label, MedianRate(rounds, receiver),
              MostLost(rounds, receiver));
  for (const auto& round : rounds) std::printf(" %.0f", round[receiver].eventsPerSecond);
  std::printf("\n");
}

}  // namespace

// On the sender's core: the sender is idle while they drain.
DrainResults MeasureDrains(std::span<const NamedReceiver> receivers, Rig rig) {
  rig.receiverCore = rig.senderCore;
  DrainTable rounds(DrainRounds);
  for (auto& round : rounds) {
    for (const NamedReceiver& named : receivers) {
      round.push_back(MeasureDrain(named.receiver, rig));
    }
  }
  std::printf("drain: the host holds one event while %d more are sent, then lets go;\n", BurstSize);
  std::printf("       events/s from then to the last event: median of %d rounds, and each run\n",
              DrainRounds);
  std::printf("  %-26s %9s %6s   runs\n", "receiver", "events/s", "lost");
  for (std::size_t i = 0; i < receivers.size(); ++i) PrintDrainRow(receivers[i].label, rounds, i);
  DrainResults results;
  results.aOverB = PrintRatio("(a)/(b)", RoundRatios(rounds, 0, 1));
  results.aOverC = PrintRatio("  (a)/(c)", RoundRatios(rounds, 0, 2));
  results.pluginLost = MostLost(rounds, 0);
  std::printf("\n  (ratios: the median of those within a round; lost: the most of any run)\n\n");
  return results;
}
