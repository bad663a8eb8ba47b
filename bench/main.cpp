// main.cpp - talvex-bench: the plug-in's hand-over to its host beside plain receive loops.
//
// Receivers: (a) the plug-in, loaded with dlopen and driven through its
// exports; (b) one blocking recv per datagram; (c) the plug-in's own
// DatagramReceiver (recvmmsg, up to 64 a call) without parser or host, which
// is about all one receiving thread can do. All share the socket settings;
// the sender runs in this process over loopback. The burst at the stock
// limit runs the listener itself beside a reader that never sleeps, and the
// cost measurement counts the plug-in's threads' wake-ups and CPU time.
// Figures are printed, never asserted, and every wait has a deadline, so a
// run ends by itself in under two minutes.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Listener.h"
#include "LoopReceivers.h"
#include "Measurements.h"
#include "PluginUnderTest.h"
#include "Sockets.h"

namespace {

constexpr std::string_view Usage =
    "usage: talvex-bench [--library PATH]\n"
    "  --library PATH  the plug-in to measure (default: the one built with this program)\n";

void PrintReceiveBuffers(Receiver& plugin, Receiver& plain, const Rig& rig, std::uint16_t port) {
  StartListening(plugin, rig);
  const int pluginBytes = ReceiveBufferOfSocketOn(port);
  plugin.Stop();
  StartListening(plain, rig);
  const int plainBytes = ReceiveBufferOfSocketOn(port);
  plain.Stop();
  std::printf("receive buffer: %d bytes asked, kernel granted (a) %d, (b)/(c) %d\n",
              TUdpListener::ReceiveBufferRequest, pluginBytes, plainBytes);
}

void Run(const std::filesystem::path& library) {
  const std::vector<int> cores = UsableCores();
  if (cores.empty()) {
    throw std::system_error(errno, std::generic_category(), "sched_getaffinity");
  }
  MoveToCore(cores[0]);

  const std::uint16_t port = FreeLoopbackPort();
  EventSink sink;
  PluginUnderTest plugin(library, port, sink);
  LoopReceiver plain(port, sink, &ReceiveOneByOne);
  LoopReceiver batched(port, sink, &ReceiveBatched);
  const Sender sender(port);
  const Rig rig{sink, sender, cores[0], cores[0]};

  const std::string burstText = EventText(1);
  std::printf("talvex-bench: %s (copied from %s), 127.0.0.1:%u\n", plugin.Path().c_str(),
              library.c_str(), port);
  std::printf("datagram: %zu bytes \"%s\"\n", burstText.size(), burstText.c_str());
  PrintReceiveBuffers(plugin, plain, rig, port);
  std::printf("cores: %zu usable; the sender runs on core %d\n\n", cores.size(), cores[0]);

  const std::array<NamedReceiver, 3> receivers{{{"(a) plug-in", plugin},
                                                {"(b) recv, 1 per call", plain},
                                                {"(c) recvmmsg, 64 per call", batched}}};
  const SustainedResults sustained =
      MeasureSustainedRates(receivers[0], receivers[2], rig, SpareCore(cores, rig.senderCore));
  const double latencyRatio = MeasureLatencies(receivers[0], receivers[1], rig, cores);
  const double stopMedianMs = MeasureStops(plugin, rig);
  const StockBurstResults stock = MeasureStockBursts(rig, port, cores);
  const CostResults cost = MeasureCosts(plugin, rig, port, cores);
  std::printf(
      "summary sustained_a_over_c=%.2f sustained_lost_a=%ld sustained_lost_c=%ld "
      "latency_p50_a_over_b=%.2f stop_median_ms=%.2f stock_rounds_lost_plugin=%d "
      "stock_rounds_lost_reference=%d queue_peak_mib=%.1f stock_in_order=%s "
      "idle_wakeups_per_s=%.2f trickle_wakeups_per_event=%.2f busy_cpu_ms_per_s=%.2f\n",
      sustained.aOverC, sustained.pluginLost, sustained.batchedLost, latencyRatio, stopMedianMs,
      stock.pluginRoundsLost, stock.referenceRoundsLost, stock.peakMiB,
      stock.inOrder ? "yes" : "no", cost.idleWakeUpsPerSecond, cost.trickleWakeUpsPerEvent,
      cost.busyCpuMsPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path library = TALVEX_PLUGIN_PATH;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--library" && i + 1 < args.size()) {
      library = args[++i];
    } else {
      std::fputs(Usage.data(), args[i] == "--help" ? stdout : stderr);
      return args[i] == "--help" ? 0 : 2;
    }
  }
  try {
    Run(library);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "talvex-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
