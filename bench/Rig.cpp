// Rig.cpp - pinning threads to cores, and starting a receiver until it delivers.
#include "Rig.h"

#include <sched.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "Timing.h"

namespace {

using namespace std::chrono_literals;

constexpr auto Quiet = 5ms;       // no probe left in flight
constexpr auto QuietLimit = 2s;   // for a trickle of probes to end
constexpr int MaxProbes = 2'000;  // 1 ms each

}  // namespace

std::vector<int> UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

int SpareCore(std::span<const int> cores, int senderCore) {
  for (const int core : cores) {
    if (core != senderCore) return core;
  }
  return senderCore;
}

void MoveToCores(std::span<const int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) CPU_SET(core, &set);
  sched_setaffinity(0, sizeof set, &set);
}

void MoveToCore(int core) { MoveToCores(std::span(&core, 1)); }

void StartListening(Receiver& receiver, const Rig& rig) {
  rig.sink.ResetCount();
  // A thread starts on its creator's core.
  MoveToCore(rig.receiverCore);
  receiver.Start();
  MoveToCore(rig.senderCore);
  const std::string probe = EventText(-1);
  for (int attempt = 0; attempt < MaxProbes; ++attempt) {
    rig.sender.Send(probe);
    if (!PollUntil([&] { return rig.sink.Count() > 0; }, 1ms)) continue;
    PollUntil([&] { return NowNs() - rig.sink.LastNs() > Quiet / 1ns; }, QuietLimit);
    rig.sink.ResetCount();
    return;
  }
  receiver.Stop();
  throw std::runtime_error("a receiver took no datagram in 2 s");
}
