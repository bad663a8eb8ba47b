// Measurements.h - each measurement prints its figures and returns the summary's.
#pragma once

#include <cstdint>
#include <span>

#include "Receiver.h"
#include "Rig.h"

struct SustainedResults {
  double aOverC = 0;     // median of the ratios within a round
  long pluginLost = 0;   // the most of any run
  long batchedLost = 0;  // the most of any run
};

/// Sustained.cpp: the sender at full speed for a second, a host that only
/// counts; (a) and (c) take turns going first, on `receiverCore`.
SustainedResults MeasureSustainedRates(NamedReceiver plugin, NamedReceiver batched, Rig rig,
                                       int receiverCore);

/// Latency.cpp: each datagram's time from send to the host's hand, at a
/// steady pace, on the sender's core and on another when there is one.
/// Returns the ratio of the p50s, (a) over (b), on the sender's core.
double MeasureLatencies(NamedReceiver plugin, NamedReceiver plain, Rig rig,
                        std::span<const int> cores);

/// Stop.cpp: how long the plug-in's Stop takes on an idle listener; returns
/// the median in milliseconds.
double MeasureStops(Receiver& plugin, Rig rig);

struct StockBurstResults {
  int pluginRoundsLost = 0;     // rounds in which the plug-in lost any
  int referenceRoundsLost = 0;  // rounds in which the reader that never sleeps lost any
  double peakMiB = 0;           // the backlog's largest peak
  bool inOrder = true;
};

/// StockBurst.cpp: rounds of a 100,000 burst with a stock receive buffer,
/// each taken by the listener itself, bound to `port`, while its host holds
/// one event for 2 s and checks the order, and by a reader that never sleeps.
/// The listener's threads may run on any of `cores`, as a host's would.
StockBurstResults MeasureStockBursts(const Rig& rig, std::uint16_t port,
                                     std::span<const int> cores);

struct CostResults {
  double idleWakeUpsPerSecond = 0;
  double trickleWakeUpsPerEvent = 0;
  double busyCpuMsPerSecond = 0;
};

/// Cost.cpp: the plug-in's threads' wake-ups and CPU time while it listens
/// to nothing, to 2 events a second and to 1,000. `plugin` binds `port`; its
/// threads may run on any of `cores`.
CostResults MeasureCosts(Receiver& plugin, const Rig& rig, std::uint16_t port,
                         std::span<const int> cores);
