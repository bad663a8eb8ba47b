// StockBurst.cpp - a burst while the host is busy, with the receive buffer a
// stock system grants an unprivileged process: what the listener's backlog
// saves of it, in which order, and how large the backlog grew.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Listener.h"
#include "Measurements.h"

namespace {

using namespace std::chrono_literals;

// Debian's net.core.rmem_max: what an unprivileged process may ask for. The
// kernel doubles it for its own bookkeeping, as it would for the plug-in's
// own request without the privilege to pass the cap.
constexpr int StockReceiveBuffer = 212992;
constexpr auto HostBusy = 2s;

// The host: holds its first event for HostBusy, then takes each event's
// PARAM, its number in the burst, and checks that they come in order.
struct BusyHost {
  static inline std::mutex mutex;
  static inline std::chrono::steady_clock::time_point heldAt{};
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
      heldAt = std::chrono::steady_clock::now();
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

  static long Delivered() {
    std::lock_guard lock(mutex);
    return delivered;
  }
};

struct BurstRun {
  long lost = 0;
  std::size_t peakBytes = 0;
  bool inOrder = false;
  int granted = 0;
};

// Waits until `done` holds, looking every millisecond, at most `limit`.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

BurstRun MeasureBurst(int burst, const Rig& rig, std::uint16_t port, std::span<const int> cores) {
  BusyHost::Reset();
  auto* listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = "127.0.0.1";
  listener->OnEvent = &BusyHost::Deliver;
  listener->ReceiveBufferWanted = StockReceiveBuffer;
  // Unpinned, as a host's threads are: the second reader must not wait for
  // the sender's core.
  MoveToCores(cores);
  const bool started = listener->Resume();
  MoveToCore(rig.senderCore);
  if (!started) throw std::runtime_error("no listener thread");
  const OwnedListener owned(listener);
  if (!WaitFor([&] { return listener->ListeningPort() != 0; }, 10s)) {
    throw std::runtime_error("the listener never bound");
  }
  // The first event keeps the host busy; the burst follows at once.
  if (!WaitFor(
          [&] {
            rig.sender.Send(EventText(-1));
            return BusyHost::Holding();
          },
          10s)) {
    throw std::runtime_error("the first event never reached the host");
  }
  rig.sender.SendNumberedBurst(burst);
  WaitFor([&] { return BusyHost::Delivered() >= burst; }, 30s);
  // Whatever is still queued comes within moments of the last one.
  long delivered = 0;
  do {
    delivered = BusyHost::Delivered();
    std::this_thread::sleep_for(200ms);
  } while (BusyHost::Delivered() != delivered);
  std::lock_guard lock(BusyHost::mutex);
  return {burst - delivered, listener->BacklogPeakBytes(), BusyHost::inOrder,
          listener->ReceiveBufferBytes()};
}

}  // namespace

StockBurstResults MeasureStockBursts(const Rig& rig, std::uint16_t port,
                                     std::span<const int> cores) {
  std::printf(
      "burst at the stock limit: the host holds its first event for %lld s while the burst is\n"
      "       sent; receive buffer asked %d (Debian's net.core.rmem_max)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(HostBusy).count()),
      StockReceiveBuffer);
  std::printf("  burst      granted      lost   backlog peak   in order\n");
  StockBurstResults results;
  for (const int burst : {10'000, 100'000}) {
    const BurstRun run = MeasureBurst(burst, rig, port, cores);
    std::printf("  %-8d %9d %9ld   %8.1f MiB   %s\n", burst, run.granted, run.lost,
                static_cast<double>(run.peakBytes) / (1024.0 * 1024.0), run.inOrder ? "yes" : "NO");
    results.lost = std::max(results.lost, run.lost);
    results.peakMiB = static_cast<double>(run.peakBytes) / (1024.0 * 1024.0);
    results.inOrder = results.inOrder && run.inOrder;
  }
  std::printf("\n");
  return results;
}
