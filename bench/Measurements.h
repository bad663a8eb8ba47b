// Measurements.h - drain, latency and stop: each prints its figures, returns the summary's.
#pragma once

#include <span>

#include "Receiver.h"
#include "Rig.h"

struct DrainResults {
  double aOverB = 0;  // median of the ratios within a round
  double aOverC = 0;
  long pluginLost = 0;  // the most of any run
};

/// Drain.cpp: the host holds one event while a burst is sent, then lets go;
/// the receivers take turns within each round. `receivers` are (a), (b), (c).
DrainResults MeasureDrains(std::span<const NamedReceiver> receivers, Rig rig);

/// Latency.cpp: each datagram's time from send to the host's hand, at a
/// steady pace, on the sender's core and on another when there is one.
/// Returns the ratio of the p50s, (a) over (b), on the sender's core.
double MeasureLatencies(NamedReceiver plugin, NamedReceiver plain, Rig rig,
                        std::span<const int> cores);

/// Stop.cpp: how long the plug-in's Stop takes on an idle listener; returns
/// the median in milliseconds.
double MeasureStops(Receiver& plugin, Rig rig);

struct StockBurstResults {
  long lost = 0;       // the most of either burst
  double peakMiB = 0;  // the backlog's peak in the larger burst
  bool inOrder = true;
};

/// StockBurst.cpp: bursts of 10,000 and 100,000 while the host holds one
/// event for 2 s, with a stock receive buffer: the listener's own, bound to
/// `port`, with a host that checks the order. The listener's threads may run
/// on any of `cores`, as a host's would.
StockBurstResults MeasureStockBursts(const Rig& rig, std::uint16_t port,
                                     std::span<const int> cores);
