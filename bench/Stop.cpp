// Stop.cpp - how long the plug-in's Stop takes on a listener with nothing to do.
#include <chrono>
#include <cstdio>
#include <vector>

#include "Measurements.h"
#include "Stats.h"
#include "Timing.h"

namespace {

constexpr int StopRepeats = 100;

}  // namespace

// Stop on a listener that is bound and waiting, nothing queued.
double MeasureStops(Receiver& plugin, Rig rig) {
  rig.receiverCore = rig.senderCore;
  std::vector<double> stopsMs;
  for (int i = 0; i < StopRepeats; ++i) {
    StartListening(plugin, rig);
    const auto begin = Clock::now();
    plugin.Stop();
    stopsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  const Spread spread = SpreadOf(stopsMs);
  std::printf("stop: idle plug-in listener, %d stops\n", StopRepeats);
  std::printf("  median %.3f ms   max %.3f ms\n\n", spread.median, spread.max);
  return spread.median;
}
