// Latency.cpp - each datagram's time from send to the host's hand, (a) beside (b).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Measurements.h"
#include "Stats.h"
#include "Timing.h"

namespace {

using namespace std::chrono_literals;

constexpr int LatencyCount = 2'000;
constexpr int LatencyRounds = 10;  // (a) and (b) alternate
constexpr auto LatencyInterval = 1ms;

struct Delays {
  std::vector<double> us;
  long lost = 0;
};

void Append(Delays& all, const Delays& more) {
  all.us.insert(all.us.end(), more.us.begin(), more.us.end());
  all.lost += more.lost;
}

// Sends `count` datagrams at a steady pace, each carrying its sequence number
// as PARAM, and returns each one's time from send to the host.
Delays MeasureDelays(Receiver& receiver, const Rig& rig, int count) {
  std::vector<std::string> texts;
  for (int seq = 0; seq < count; ++seq) texts.push_back(EventText(seq));
  std::vector<std::int64_t> sent(texts.size(), 0);
  std::vector<std::int64_t> arrived(texts.size(), 0);
  rig.sink.RecordArrivalsIn(arrived);
  StartListening(receiver, rig);
  auto next = Clock::now();
  for (std::size_t seq = 0; seq < texts.size(); ++seq) {
    next += LatencyInterval;
    std::this_thread::sleep_until(next);
    sent[seq] = NowNs();
    rig.sender.Send(texts[seq]);
  }
  WaitForEvents(rig.sink, count);
  receiver.Stop();
  rig.sink.RecordArrivalsIn({});
  Delays delays;
  for (std::size_t seq = 0; seq < sent.size(); ++seq) {
    if (arrived[seq] == 0) {
      ++delays.lost;
    } else {
      delays.us.push_back(static_cast<double>(arrived[seq] - sent[seq]) / 1e3);
    }
  }
  return delays;
}

double P50Ratio(const Delays& a, const Delays& b) {
  return Ratio(Percentile(a.us, 0.50), Percentile(b.us, 0.50));
}

void PrintDelayRow(const char* label, const char* placement, const Delays& delays) {
  std::printf("  %-26s %-11s %8.1f %8.1f %6ld\n", label, placement, Percentile(delays.us, 0.50),
              Percentile(delays.us, 0.99), delays.lost);
}

// (a) and (b) take turns, so that a drift of the machine touches both alike.
// The ratios come from all rounds' delays together; each round's own p50
// ratio is printed too, as its spread shows how far one run's figure can
// be trusted. Returns the p50 ratio.
double MeasureLatency(NamedReceiver plugin, NamedReceiver plain, const Rig& rig,
                      const char* placement) {
  Delays a;
  Delays b;
  std::vector<double> roundRatios;
  for (int round = 0; round < LatencyRounds; ++round) {
    const Delays roundA = MeasureDelays(plugin.receiver, rig, LatencyCount / LatencyRounds);
    const Delays roundB = MeasureDelays(plain.receiver, rig, LatencyCount / LatencyRounds);
    roundRatios.push_back(P50Ratio(roundA, roundB));
    Append(a, roundA);
    Append(b, roundB);
  }
  PrintDelayRow(plugin.label, placement, a);
  PrintDelayRow(plain.label, placement, b);
  const double p50 = P50Ratio(a, b);
  std::printf("  (a)/(b) p50 %.2f   p99 %.2f\n", p50,
              Ratio(Percentile(a.us, 0.99), Percentile(b.us, 0.99)));
  const Spread spread = SpreadOf(roundRatios);
  std::printf("  each round's p50 (a)/(b): median %.2f (rounds %.2f to %.2f)\n", spread.median,
              spread.min, spread.max);
  return p50;
}

}  // namespace

double MeasureLatencies(NamedReceiver plugin, NamedReceiver plain, Rig rig,
                        std::span<const int> cores) {
  std::printf("latency: send to the host's hand, %d datagrams each at %lld per second\n",
              LatencyCount, static_cast<long long>(1s / LatencyInterval));
  std::printf("  %-26s %-11s %8s %8s %6s\n", "receiver", "core", "p50 us", "p99 us", "lost");
  rig.receiverCore = rig.senderCore;
  const double sameCoreP50 = MeasureLatency(plugin, plain, rig, "sender's");
  if (cores.size() > 1) {
    rig.receiverCore = cores[1];
    MeasureLatency(plugin, plain, rig, "another");
  }
  std::printf("\n");
  return sameCoreP50;
}
