// SpinningReader.cpp - recvmmsg without waiting, in a loop, on a core of its own.
#include "SpinningReader.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "Rig.h"
#include "Sockets.h"
#include "Timing.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t Batch = 64;
constexpr auto StartLimit = 2s;

}  // namespace

SpinningReader::SpinningReader(std::uint16_t port, int receiveBufferWanted, int core)
    : socket_(OpenLoopbackSocket(port)) {
  // As the listener asks: without the privilege to pass the system's cap.
  setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_RCVBUF, &receiveBufferWanted,
             sizeof receiveBufferWanted);
  thread_ = std::jthread([this, core](const std::stop_token& stop) { Run(stop, core); });
  if (!PollUntil([this] { return reading_.load(); }, StartLimit)) {
    thread_.request_stop();
    thread_.join();
    CloseUdpSocket(socket_);
    throw std::runtime_error("the spinning reader never started");
  }
}

SpinningReader::~SpinningReader() {
  thread_.request_stop();
  thread_.join();
  CloseUdpSocket(socket_);
}

void SpinningReader::Run(const std::stop_token& stop, int core) {
  MoveToCore(core);
  std::array<std::array<char, MaxDatagram>, Batch> texts{};
  std::array<iovec, Batch> vectors{};
  std::array<mmsghdr, Batch> headers{};
  for (std::size_t i = 0; i < Batch; ++i) {
    vectors[i] = {texts[i].data(), texts[i].size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  reading_.store(true);
  const auto fd = static_cast<int>(socket_);
  while (!stop.stop_requested()) {
    const int received = recvmmsg(fd, headers.data(), Batch, MSG_DONTWAIT, nullptr);
    if (received > 0) received_.fetch_add(received);
  }
}
