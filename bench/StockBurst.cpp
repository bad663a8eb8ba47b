// StockBurst.cpp - a burst while the host is busy, with the receive buffer a
// stock system grants an unprivileged process: what the listener's backlog
// saves of it, in which order, and how large the backlog grew; beside what a
// reader that never sleeps saves of the same burst.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Listener.h"
#include "Measurements.h"
#include "Sockets.h"
#include "SpinningReader.h"
#include "Timing.h"

namespace {

using namespace std::chrono_literals;

// Debian's net.core.rmem_max: what an unprivileged process may ask for. The
// kernel doubles it for its own bookkeeping, as it would for the plug-in's
// own request without the privilege to pass the cap.
constexpr int StockReceiveBuffer = 212992;
constexpr auto HostBusy = 2s;
constexpr int StockRounds = 10;
constexpr int BurstSize = 100'000;
constexpr auto StartLimit = 10s;
constexpr auto Quiet = 200ms;  // nothing more for this long: the rest are lost
constexpr auto DeliveryLimit = 30s;

// The host: holds its first event for HostBusy, then takes each event's
// PARAM, its number in the burst, and checks that they come in order.
struct BusyHost {
  static inline std::mutex mutex;
  static inline bool holding = false;
  static inline bool first = true;
  static inline long delivered = 0;
  static inline std::int32_t lastNumber = -1;
  static inline bool inOrder = true;

  static void Reset() {
    std::lock_guard lock(mutex);
    holding = false;
    first = true;
    delivered = 0;
    lastNumber = -1;
    inOrder = true;
  }

  static void Deliver(std::string_view, std::string_view, std::int32_t param, const TExtParams&) {
    std::unique_lock lock(mutex);
    if (first) {
      first = false;
      holding = true;
      lock.unlock();
      std::this_thread::sleep_for(HostBusy);
      lock.lock();
      holding = false;
      return;
    }
    if (param < 0) return;  // a spare copy of the first
    inOrder = inOrder && param > lastNumber;
    lastNumber = param;
    ++delivered;
  }

  static bool Holding() {
    std::lock_guard lock(mutex);
    return holding;
  }

  static bool Held() {
    std::lock_guard lock(mutex);
    return !first && !holding;
  }

  static long Delivered() {
    std::lock_guard lock(mutex);
    return delivered;
  }
};

// Returns count() once it reaches `expected`, stays put for Quiet, or
// DeliveryLimit passed.
template <typename Count>
long WaitForCount(Count count, long expected) {
  const auto deadline = Clock::now() + DeliveryLimit;
  long last = count();
  auto lastChange = Clock::now();
  while (last < expected && Clock::now() - lastChange < Quiet && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    const long now = count();
    if (now != last) lastChange = Clock::now();
    last = now;
  }
  return last;
}

struct PluginRun {
  long lost = 0;
  std::uint32_t kernelDrops = 0;
  std::size_t peakBytes = 0;
  bool inOrder = false;
  int granted = 0;
};

struct ReferenceRun {
  long lost = 0;
  std::uint32_t kernelDrops = 0;
  int granted = 0;
};

// The listener's threads run unpinned, as a host's would: the second reader
// must not wait for the sender's core.
PluginRun MeasurePluginBurst(const Rig& rig, std::uint16_t port, std::span<const int> cores) {
  BusyHost::Reset();
  auto* listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = "127.0.0.1";
  listener->OnEvent = &BusyHost::Deliver;
  listener->ReceiveBufferWanted = StockReceiveBuffer;
  MoveToCores(cores);
  const bool started = listener->Resume();
  MoveToCore(rig.senderCore);
  const OwnedListener owned(listener);
  if (!started) throw std::runtime_error("no listener thread");
  if (!PollUntil([&] { return listener->ListeningPort() != 0; }, StartLimit, 1ms)) {
    throw std::runtime_error("the listener never bound");
  }
  // The first event keeps the host busy; the burst follows at once.
  if (!PollUntil(
          [&] {
            rig.sender.Send(EventText(-1));
            return BusyHost::Holding();
          },
          StartLimit, 1ms)) {
    throw std::runtime_error("the first event never reached the host");
  }
  rig.sender.SendNumberedBurst(BurstSize);
  if (!PollUntil(&BusyHost::Held, HostBusy + StartLimit, 1ms)) {
    throw std::runtime_error("the host never let go of its first event");
  }
  const long delivered = WaitForCount(&BusyHost::Delivered, BurstSize);
  PluginRun run{BurstSize - delivered, KernelDropsOfSocketOn(port), listener->BacklogPeakBytes(),
                false, ReceiveBufferOfSocketOn(port)};
  std::lock_guard lock(BusyHost::mutex);
  run.inOrder = BusyHost::inOrder;
  return run;
}

ReferenceRun MeasureReferenceBurst(const Rig& rig, std::uint16_t port, int core) {
  const SpinningReader reader(port, StockReceiveBuffer, core);
  rig.sender.SendNumberedBurst(BurstSize);
  const long received = WaitForCount([&] { return reader.Received(); }, BurstSize);
  return {BurstSize - received, KernelDropsOfSocketOn(port), ReceiveBufferOfSocketOn(port)};
}

double MiB(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void PrintRound(int round, bool pluginFirst, const PluginRun& plugin,
                const ReferenceRun& reference) {
  std::printf("  %5d  %5s  %8ld %8u  %8.1f MiB  %-8s  %8ld %8u   %d / %d\n", round,
              pluginFirst ? "(a)" : "(r)", plugin.lost, plugin.kernelDrops, MiB(plugin.peakBytes),
              plugin.inOrder ? "yes" : "NO", reference.lost, reference.kernelDrops, plugin.granted,
              reference.granted);
}

}  // namespace

StockBurstResults MeasureStockBursts(const Rig& rig, std::uint16_t port,
                                     std::span<const int> cores) {
  const int spareCore = SpareCore(cores, rig.senderCore);
  std::printf(
      "stock burst: %d rounds of %d datagrams as fast as the sender goes, receive buffer asked\n"
      "       %d (Debian's net.core.rmem_max); in each round, in turn first:\n"
      "       (a) the plug-in's listener, unpinned, its host holding the first event for %lld s\n"
      "       (r) a reader that never sleeps (recvmmsg without waiting, in a loop) on core %d\n"
      "       lost: of the burst; drops: the kernel's count for the socket\n",
      StockRounds, BurstSize, StockReceiveBuffer,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(HostBusy).count()),
      spareCore);
  std::printf(
      "  round  first  (a) lost    drops  backlog peak  in order  (r) lost    drops"
      "   granted (a) / (r)\n");
  StockBurstResults results;
  std::size_t peakBytes = 0;
  for (int round = 0; round < StockRounds; ++round) {
    const bool pluginFirst = round % 2 == 0;
    PluginRun plugin;
    ReferenceRun reference;
    if (pluginFirst) {
      plugin = MeasurePluginBurst(rig, port, cores);
      reference = MeasureReferenceBurst(rig, port, spareCore);
    } else {
      reference = MeasureReferenceBurst(rig, port, spareCore);
      plugin = MeasurePluginBurst(rig, port, cores);
    }
    PrintRound(round + 1, pluginFirst, plugin, reference);
    results.pluginRoundsLost += plugin.lost > 0 ? 1 : 0;
    results.referenceRoundsLost += reference.lost > 0 ? 1 : 0;
    peakBytes = std::max(peakBytes, plugin.peakBytes);
    results.inOrder = results.inOrder && plugin.inOrder;
  }
  results.peakMiB = MiB(peakBytes);
  std::printf(
      "  rounds with any loss: (a) %d, (r) %d of %d; backlog peak %.1f MiB; (a) in order: %s\n",
      results.pluginRoundsLost, results.referenceRoundsLost, StockRounds, results.peakMiB,
      results.inOrder ? "yes" : "NO");
  std::printf("  goal: (a) loses in no more rounds than (r): %s\n\n",
              results.pluginRoundsLost <= results.referenceRoundsLost ? "met" : "NOT MET");
  return results;
}
