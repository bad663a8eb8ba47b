// LoopReceivers.cpp - the plain loops, and the socket and thread they run on.
#include "LoopReceivers.h"

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <memory>
#include <string_view>

#include "Listener.h"
#include "Sockets.h"

namespace {

// How often (b) looks at a stop request; (c) is woken at once.
constexpr int ReceiveTimeoutMs = 50;

// The PARAM of "TYPE,ID,PARAM,...": all the plain loops need of the text.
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

}  // namespace

void ReceiveOneByOne(SocketHandle socket, EventSink& sink, const std::stop_token& stop) {
  std::array<char, MaxDatagram> buffer{};
  const auto fd = static_cast<int>(socket);
  while (!stop.stop_requested()) {
    const ssize_t length = recv(fd, buffer.data(), buffer.size(), 0);
    if (length < 0) continue;  // the time-out: look at the stop again
    sink.OnEvent(ParamOf({buffer.data(), static_cast<std::size_t>(length)}));
  }
}

void ReceiveBatched(SocketHandle socket, EventSink& sink, const std::stop_token& stop) {
  const std::unique_ptr<DatagramReceiver> receiver = DatagramReceiver::Create();
  // On POSIX it cannot refuse; were it to, the start's probe would report it.
  if (!receiver) return;
  const std::stop_callback wake(stop, [&receiver] { receiver->Interrupt(); });
  std::array<Datagram, DatagramReceiver::MaxBatch> datagrams{};
  for (;;) {
    const int received = receiver->Receive(socket, datagrams);
    if (received < 0 && LastSocketError() == WsaError::Interrupted) return;
    for (int i = 0; i < received; ++i) {
      sink.OnEvent(ParamOf(datagrams[static_cast<std::size_t>(i)].Text));
    }
  }
}

LoopReceiver::~LoopReceiver() {
  if (thread_.joinable()) Stop();
}

void LoopReceiver::Start() {
  socket_ = OpenLoopbackSocket(port_);
  RequestReceiveBuffer(socket_, TUdpListener::ReceiveBufferRequest);
  SetReceiveTimeout(socket_, ReceiveTimeoutMs);
  thread_ = std::jthread([this](std::stop_token stop) { loop_(socket_, sink_, stop); });
}

void LoopReceiver::Stop() {
  thread_.request_stop();
  thread_.join();
  CloseUdpSocket(socket_);
  socket_ = InvalidSocket;
}
