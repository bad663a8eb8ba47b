// bench.cpp - talvex-bench: how fast the plug-in hands events to its host,
// beside two plain receive loops on the same socket settings.
//
// Receivers: (a) the plug-in, loaded with dlopen and driven through its
// exports; (b) one blocking recv per datagram; (c) recvmmsg, 64 at a time,
// which is about all one receiving thread can do. The sender runs in this
// process over loopback. Figures are printed, never asserted, and every wait
// has a deadline, so a run ends by itself in well under a minute.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings.h"
#include "talvex.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ReceiveBufferRequest = 8 * 1024 * 1024;  // the plug-in's own request
constexpr std::size_t MaxDatagram = 256;
constexpr std::size_t BatchSize = 64;
constexpr int BurstSize = 10'000;
constexpr int DrainRounds = 7;
constexpr int LatencyCount = 2'000;
constexpr int LatencyRounds = 10;  // (a) and (b) alternate
constexpr auto LatencyInterval = 1ms;
constexpr int StopRepeats = 100;

constexpr auto IdleGiveUp = 500ms;     // no event for this long: the rest are lost
constexpr auto EventsLimit = 10s;      // however slowly they trickle in
constexpr auto HoldLimit = 10s;        // the busy host lets go by itself
constexpr auto HeldLimit = 2s;         // for the first event to reach the host
constexpr auto Settle = 20ms;          // for a burst to reach the socket
constexpr auto Quiet = 5ms;            // no probe left in flight
constexpr auto ReceiveTimeout = 50ms;  // how often a baseline loop sees a stop
constexpr int MaxProbes = 2'000;       // 1 ms each

constexpr std::string_view Usage =
    "usage: talvex-bench [--library PATH]\n"
    "  --library PATH  the plug-in to measure (default: the one built with this program)\n";

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string EventText(int param) {
  return "TEST,EVENT," + std::to_string(param) + ",'Testing','Extended','Parameters',2147483647";
}

// The PARAM of "TYPE,ID,PARAM,...": all the baselines need of the text.
std::int32_t ParamOf(std::string_view text) {
  const std::size_t first = text.find(',');
  if (first == std::string_view::npos) return -1;
  const std::size_t second = text.find(',', first + 1);
  if (second == std::string_view::npos) return -1;
  const std::string_view field = text.substr(second + 1);
  std::int32_t param = -1;
  std::from_chars(field.data(), field.data() + field.size(), param);
  return param;
}

[[noreturn]] void FailWithErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Looks every `step`: the figures come from the receiving thread's own clock
// readings, so a coarse step costs no precision, only wake-ups.
template <typename Predicate>
bool PollUntil(Predicate done, Clock::duration limit, Clock::duration step = 100us) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Nearest rank.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

double Ratio(double numerator, double denominator) {
  return denominator > 0 ? numerator / denominator : 0.0;
}

// Where every receiver hands its events, on its own thread: counts them,
// stamps the last, records arrival times by PARAM and can keep the host busy
// with one event, as a slow host would.
class EventSink {
 public:
  // Only while no receiver runs: the receiving thread reads it unguarded.
  void RecordArrivalsIn(std::span<std::int64_t> arrivals) { arrivals_ = arrivals; }

  void OnEvent(std::int32_t param) {
    const std::int64_t now = NowNs();
    if (param >= 0 && static_cast<std::size_t>(param) < arrivals_.size()) {
      arrivals_[static_cast<std::size_t>(param)] = now;
    }
    lastNs_.store(now);
    count_.fetch_add(1);
    if (holdNext_.load(std::memory_order_relaxed) && holdNext_.exchange(false)) Hold();
  }

  long Count() const { return count_.load(); }
  std::int64_t LastNs() const { return lastNs_.load(); }
  void ResetCount() { count_.store(0); }

  void HoldNextEvent() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      released_ = false;
    }
    holdNext_.store(true);
  }

  bool WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, HeldLimit, [this] { return held_; });
  }

  // Lets the held event go; returns when, in NowNs time.
  std::int64_t Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
    return NowNs();
  }

 private:
  void Hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, HoldLimit, [this] { return released_; });
  }

  std::span<std::int64_t> arrivals_;
  std::atomic<long> count_{0};
  std::atomic<std::int64_t> lastNs_{0};
  std::atomic<bool> holdNext_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Returns the count once `expected` events came, or none came for IdleGiveUp.
long WaitForEvents(const EventSink& sink, long expected) {
  PollUntil([&] { return sink.Count() >= expected || NowNs() - sink.LastNs() > IdleGiveUp / 1ns; },
            EventsLimit, 1ms);
  return sink.Count();
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int OpenUdpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) FailWithErrno("socket");
  return fd;
}

void BindLoopback(int fd, std::uint16_t port) {
  const sockaddr_in address = LoopbackAddress(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    FailWithErrno("bind 127.0.0.1:" + std::to_string(port));
  }
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

int ReceiveBufferOf(int fd) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
  return bytes;
}

// A port nobody holds now; the receivers take turns on it.
std::uint16_t FreeLoopbackPort() {
  const int fd = OpenUdpSocket();
  BindLoopback(fd, 0);
  const std::uint16_t port = LocalPort(fd);
  close(fd);
  return port;
}

// What the baselines receive on: the plug-in's buffer request, and a receive
// time-out so that their loops see a stop.
int OpenReceiveSocket(std::uint16_t port) {
  const int fd = OpenUdpSocket();
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBufferRequest, sizeof ReceiveBufferRequest);
  const timeval timeout{0, static_cast<suseconds_t>(ReceiveTimeout / 1us)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  BindLoopback(fd, port);
  return fd;
}

// The receive buffer of this process's socket on `port`: the plug-in's, which
// its exports do not tell. 0 when there is none.
int ReceiveBufferOfSocketOn(std::uint16_t port) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd >= 0 && LocalPort(fd) == port) return ReceiveBufferOf(fd);
  }
  return 0;
}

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

// The calling thread, and every thread it starts from now on.
void MoveToCore(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  sched_setaffinity(0, sizeof set, &set);
}

class Sender {
 public:
  explicit Sender(std::uint16_t port) : fd_(OpenUdpSocket()), to_(LoopbackAddress(port)) {}
  ~Sender() { close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Send(std::string_view text) const {
    // Unconnected: a probe before the receiver is bound must not leave an
    // error for the next send.
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

  // `count` copies of `text`, as fast as the kernel takes them.
  void SendBurst(std::string_view text, int count) const {
    iovec vector{const_cast<char*>(text.data()), text.size()};
    std::array<mmsghdr, BatchSize> headers{};
    for (mmsghdr& header : headers) {
      header.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to_);
      header.msg_hdr.msg_namelen = sizeof to_;
      header.msg_hdr.msg_iov = &vector;
      header.msg_hdr.msg_iovlen = 1;
    }
    for (int left = count; left > 0;) {
      const auto batch = static_cast<unsigned>(std::min<int>(left, BatchSize));
      const int sent = sendmmsg(fd_, headers.data(), batch, 0);
      if (sent <= 0) FailWithErrno("sendmmsg");
      left -= sent;
    }
  }

 private:
  int fd_;
  sockaddr_in to_;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

struct PluginExports {
  decltype(&::Open) Open = nullptr;
  decltype(&::Close) Close = nullptr;
  decltype(&::Start) Start = nullptr;
  decltype(&::Stop) Stop = nullptr;
};

void DeliverToSink(void* context, const TEventMessage* /*record*/, int32_t param) {
  static_cast<EventSink*>(context)->OnEvent(param);
}

// (a): opened on construction, closed on destruction.
class PluginReceiver final : public Receiver {
 public:
  PluginReceiver(const PluginExports& exports, EventSink& sink)
      : exports_(exports), host_{&DeliverToSink, &sink} {
    exports_.Open(0, &host_, 0);
  }
  ~PluginReceiver() override { exports_.Close(); }
  PluginReceiver(const PluginReceiver&) = delete;
  PluginReceiver& operator=(const PluginReceiver&) = delete;

  void Start() override { exports_.Start(); }
  void Stop() override { exports_.Stop(); }

 private:
  PluginExports exports_;
  TalvexHost host_;  // the plug-in keeps its address until Close
};

using ReceiveLoop = void (*)(int fd, EventSink& sink, const std::stop_token& stop);

// (b)
void ReceiveOneByOne(int fd, EventSink& sink, const std::stop_token& stop) {
  std::array<char, MaxDatagram> buffer{};
  while (!stop.stop_requested()) {
    const ssize_t length = recv(fd, buffer.data(), buffer.size(), 0);
    if (length < 0) continue;  // the time-out: look at the stop again
    sink.OnEvent(ParamOf({buffer.data(), static_cast<std::size_t>(length)}));
  }
}

// (c)
void ReceiveBatched(int fd, EventSink& sink, const std::stop_token& stop) {
  std::array<std::array<char, MaxDatagram>, BatchSize> buffers{};
  std::array<iovec, BatchSize> vectors{};
  std::array<mmsghdr, BatchSize> headers{};
  for (std::size_t i = 0; i < BatchSize; ++i) {
    vectors[i] = {buffers[i].data(), MaxDatagram};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stop.stop_requested()) {
    // Waits for the first datagram only, then takes what is queued.
    const int received = recvmmsg(fd, headers.data(), BatchSize, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < received; ++i) {
      const auto index = static_cast<std::size_t>(i);
      sink.OnEvent(ParamOf({buffers[index].data(), headers[index].msg_len}));
    }
  }
}

// (b) and (c): a socket and a thread of our own per Start.
class LoopReceiver final : public Receiver {
 public:
  LoopReceiver(std::uint16_t port, EventSink& sink, ReceiveLoop loop)
      : port_(port), sink_(sink), loop_(loop) {}
  ~LoopReceiver() override {
    if (thread_.joinable()) Stop();
  }
  LoopReceiver(const LoopReceiver&) = delete;
  LoopReceiver& operator=(const LoopReceiver&) = delete;

  void Start() override {
    fd_ = OpenReceiveSocket(port_);
    thread_ = std::jthread([this](std::stop_token stop) { loop_(fd_, sink_, stop); });
  }

  void Stop() override {
    thread_.request_stop();
    thread_.join();
    close(fd_);
    fd_ = -1;
  }

 private:
  std::uint16_t port_;
  EventSink& sink_;
  ReceiveLoop loop_;
  int fd_ = -1;
  std::jthread thread_;
};

struct NamedReceiver {
  const char* label;
  Receiver& receiver;
};

// What every measurement uses. The receiving thread runs on receiverCore:
// the sender's own core, or the other one. Sharing the core makes the
// figures repeat within a few per cent on a small virtual machine, where a
// wake-up across cores costs a varying tens of microseconds.
struct Rig {
  EventSink& sink;
  const Sender& sender;
  int senderCore;
  int receiverCore;
};

// Starts `receiver` on the rig's receiving core and returns once it
// delivers, with nothing left in flight and the count back at 0.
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
    PollUntil([&] { return NowNs() - rig.sink.LastNs() > Quiet / 1ns; }, HeldLimit);
    rig.sink.ResetCount();
    return;
  }
  receiver.Stop();
  throw std::runtime_error("a receiver took no datagram in 2 s");
}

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
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

// The median ratio, printed with its spread: a wide one means a busy machine.
double PrintRatio(const char* name, const std::vector<double>& ratios) {
  const double median = Median(ratios);
  std::printf("  %s %.2f (rounds %.2f to %.2f)", name, median, ratios.front(), ratios.back());
  return median;
}

void PrintDrainRow(const char* label, const DrainTable& rounds, std::size_t receiver) {
  std::printf("  %-26s %9.0f %6ld  ", label, MedianRate(rounds, receiver),
              MostLost(rounds, receiver));
  for (const auto& round : rounds) std::printf(" %.0f", round[receiver].eventsPerSecond);
  std::printf("\n");
}

struct DrainResults {
  double aOverB = 0;
  double aOverC = 0;
  long pluginLost = 0;
};

// The receivers take turns within each round, on the sender's core (the
// sender is idle while they drain).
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

struct Delays {
  std::vector<double> us;
  long lost = 0;
};

// Sends `count` datagrams at a steady pace, each carrying its sequence number
// as PARAM, and adds each one's time from send to the host to `delays`.
void MeasureDelays(Receiver& receiver, const Rig& rig, int count, Delays& delays) {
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
  for (std::size_t seq = 0; seq < sent.size(); ++seq) {
    if (arrived[seq] == 0) {
      ++delays.lost;
    } else {
      delays.us.push_back(static_cast<double>(arrived[seq] - sent[seq]) / 1e3);
    }
  }
}

void PrintDelayRow(const char* label, const char* placement, const Delays& delays) {
  std::printf("  %-26s %-11s %8.1f %8.1f %6ld\n", label, placement, Percentile(delays.us, 0.50),
              Percentile(delays.us, 0.99), delays.lost);
}

struct LatencyRatios {
  double p50 = 0;
  double p99 = 0;
};

// (a) and (b) take turns, so that a drift of the machine touches both alike.
LatencyRatios MeasureLatency(NamedReceiver plugin, NamedReceiver plain, const Rig& rig,
                             const char* placement) {
  Delays a;
  Delays b;
  for (int round = 0; round < LatencyRounds; ++round) {
    MeasureDelays(plugin.receiver, rig, LatencyCount / LatencyRounds, a);
    MeasureDelays(plain.receiver, rig, LatencyCount / LatencyRounds, b);
  }
  PrintDelayRow(plugin.label, placement, a);
  PrintDelayRow(plain.label, placement, b);
  return {Ratio(Percentile(a.us, 0.50), Percentile(b.us, 0.50)),
          Ratio(Percentile(a.us, 0.99), Percentile(b.us, 0.99))};
}

// Returns the p50 ratio with the receiver on the sender's core.
double MeasureLatencies(NamedReceiver plugin, NamedReceiver plain, Rig rig,
                        std::span<const int> cores) {
  std::printf("latency: send to the host's hand, %d datagrams each at %lld per second\n",
              LatencyCount, static_cast<long long>(1s / LatencyInterval));
  std::printf("  %-26s %-11s %8s %8s %6s\n", "receiver", "core", "p50 us", "p99 us", "lost");
  rig.receiverCore = rig.senderCore;
  const LatencyRatios same = MeasureLatency(plugin, plain, rig, "sender's");
  std::printf("  (a)/(b) p50 %.2f   p99 %.2f\n", same.p50, same.p99);
  if (cores.size() > 1) {
    rig.receiverCore = cores[1];
    const LatencyRatios other = MeasureLatency(plugin, plain, rig, "another");
    std::printf("  (a)/(b) p50 %.2f   p99 %.2f\n", other.p50, other.p99);
  }
  std::printf("\n");
  return same.p50;
}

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
  const double median = Median(stopsMs);
  std::printf("stop: idle plug-in listener, %d stops\n", StopRepeats);
  std::printf("  median %.3f ms   max %.3f ms\n\n", median,
              *std::max_element(stopsMs.begin(), stopsMs.end()));
  return median;
}

// A directory of our own, removed with everything in it.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvex-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) FailWithErrno("mkdtemp");
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The plug-in reads udp.ini beside itself: a copy of it in `directory`, with
// a udp.ini of its own, leaves the user's file alone.
std::filesystem::path CopyPlugin(const std::filesystem::path& library,
                                 const std::filesystem::path& directory, std::uint16_t port) {
  const std::filesystem::path copy = directory / library.filename();
  std::filesystem::copy_file(library, copy);
  const std::string ini = (directory / SettingsFileName).string();
  if (!WriteIniString(ini, SettingsSection, PortKey, std::to_string(port)) ||
      !WriteIniString(ini, SettingsSection, BoundIPKey, DefaultBoundIP)) {
    throw std::runtime_error("cannot write " + ini);
  }
  return copy;
}

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::filesystem::path& path)
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
  }
  ~LoadedLibrary() { dlclose(handle_); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  template <typename Function>
  void Resolve(const char* name, Function& function) const {
    function = reinterpret_cast<Function>(dlsym(handle_, name));
    if (!function) throw std::runtime_error(std::string("the plug-in has no export ") + name);
  }

 private:
  void* handle_;
};

PluginExports ResolveExports(const LoadedLibrary& library) {
  PluginExports exports;
  library.Resolve("Open", exports.Open);
  library.Resolve("Close", exports.Close);
  library.Resolve("Start", exports.Start);
  library.Resolve("Stop", exports.Stop);
  return exports;
}

void PrintReceiveBuffers(Receiver& plugin, Receiver& plain, const Rig& rig, std::uint16_t port) {
  StartListening(plugin, rig);
  const int pluginBytes = ReceiveBufferOfSocketOn(port);
  plugin.Stop();
  StartListening(plain, rig);
  const int plainBytes = ReceiveBufferOfSocketOn(port);
  plain.Stop();
  std::printf("receive buffer: %d bytes asked, kernel granted (a) %d, (b)/(c) %d\n",
              ReceiveBufferRequest, pluginBytes, plainBytes);
}

void Run(const std::filesystem::path& library) {
  const std::vector<int> cores = UsableCores();
  if (cores.empty()) FailWithErrno("sched_getaffinity");
  MoveToCore(cores[0]);

  const std::uint16_t port = FreeLoopbackPort();
  const TempDirectory directory;
  const std::filesystem::path copy = CopyPlugin(library, directory.Path(), port);
  const LoadedLibrary loaded(copy);
  EventSink sink;
  PluginReceiver plugin(ResolveExports(loaded), sink);
  LoopReceiver plain(port, sink, &ReceiveOneByOne);
  LoopReceiver batched(port, sink, &ReceiveBatched);
  const Sender sender(port);
  const Rig rig{sink, sender, cores[0], cores[0]};

  const std::string burstText = EventText(1);
  std::printf("talvex-bench: %s (copied from %s), 127.0.0.1:%u\n", copy.c_str(), library.c_str(),
              port);
  std::printf("datagram: %zu bytes \"%s\"\n", burstText.size(), burstText.c_str());
  PrintReceiveBuffers(plugin, plain, rig, port);
  std::printf("cores: %zu usable; the sender runs on core %d\n\n", cores.size(), cores[0]);

  const std::array<NamedReceiver, 3> receivers{{{"(a) plug-in", plugin},
                                                {"(b) recv, 1 per call", plain},
                                                {"(c) recvmmsg, 64 per call", batched}}};
  const DrainResults drain = MeasureDrains(receivers, rig);
  const double latencyRatio = MeasureLatencies(receivers[0], receivers[1], rig, cores);
  const double stopMedianMs = MeasureStops(plugin, rig);
  std::printf(
      "summary drain_a_over_b=%.2f drain_a_over_c=%.2f burst_lost=%ld latency_p50_a_over_b=%.2f "
      "stop_median_ms=%.2f\n",
      drain.aOverB, drain.aOverC, drain.pluginLost, latencyRatio, stopMedianMs);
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
