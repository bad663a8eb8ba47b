// Sender.cpp - sendto for single datagrams, sendmmsg for bursts.
#include "Sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Sockets.h"

namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::string EventText(int param) {
  return "TEST,EVENT," + std::to_string(param) + ",'Testing','Extended','Parameters',2147483647";
}

Sender::Sender(std::uint16_t port) : to_(LoopbackAddress(port)) {
  if (CreateUdpSocket(socket_) != 0) FailWithSocketError("socket");
}

Sender::~Sender() { CloseUdpSocket(socket_); }

void Sender::Send(std::string_view text) const {
  // Unconnected: a probe before the receiver is bound must not leave an
  // error for the next send.
  sendto(static_cast<int>(socket_), text.data(), text.size(), 0,
         reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
}

void Sender::SendBurst(std::string_view text, int count) const {
  iovec vector{const_cast<char*>(text.data()), text.size()};
  std::array<mmsghdr, DatagramReceiver::MaxBatch> headers{};
  for (mmsghdr& header : headers) {
    header.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to_);
    header.msg_hdr.msg_namelen = sizeof to_;
    header.msg_hdr.msg_iov = &vector;
    header.msg_hdr.msg_iovlen = 1;
  }
  for (int left = count; left > 0;) {
    const auto batch = static_cast<unsigned>(
        std::min<std::size_t>(static_cast<std::size_t>(left), DatagramReceiver::MaxBatch));
    const int sent = sendmmsg(static_cast<int>(socket_), headers.data(), batch, 0);
    if (sent <= 0) throw std::runtime_error(std::string("sendmmsg: ") + std::strerror(errno));
    left -= sent;
  }
}

void Sender::SendNumberedBurst(int count) const {
  std::array<std::string, DatagramReceiver::MaxBatch> texts;
  std::array<iovec, DatagramReceiver::MaxBatch> vectors{};
  std::array<mmsghdr, DatagramReceiver::MaxBatch> headers{};
  for (int first = 0; first < count;) {
    const auto batch = static_cast<unsigned>(
        std::min<std::size_t>(static_cast<std::size_t>(count - first), DatagramReceiver::MaxBatch));
    for (unsigned i = 0; i < batch; ++i) {
      texts[i] = EventText(first + static_cast<int>(i));
      vectors[i] = {texts[i].data(), texts[i].size()};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to_);
      headers[i].msg_hdr.msg_namelen = sizeof to_;
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (unsigned sent = 0; sent < batch;) {
      const int now = sendmmsg(static_cast<int>(socket_), headers.data() + sent, batch - sent, 0);
      if (now <= 0) throw std::runtime_error(std::string("sendmmsg: ") + std::strerror(errno));
      sent += static_cast<unsigned>(now);
    }
    first += static_cast<int>(batch);
  }
}
