// posix/udp.cpp - the socket routines over BSD sockets (IPv4, UDP).
//
// The error box and the listener speak Windows Sockets numbers, so every
// errno and look-up failure is translated once, here.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "udp.h"

namespace {

thread_local int lastError = 0;

// Off Windows the error box is one line on the error stream.
void PrintErrorLine(std::string_view text, std::string_view caption, unsigned /*flags*/) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
               static_cast<int>(text.size()), text.data());
}

std::atomic<MessageBoxFn> messageBox{&PrintErrorLine};

struct ErrnoTwin {
  int Errno;
  int Wsa;
};

// Each errno that has a Windows Sockets twin.
constexpr ErrnoTwin ErrnoTwins[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},    {EUSERS, 10068},
    {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
    {ENFILE, 10024},          {ENOMEM, 10055},
};

constexpr int WsaSysCallFailure = 10107;  // an errno without a twin
constexpr int WsaHostNotFound = 11001;
constexpr int WsaTryAgain = 11002;
constexpr int WsaNoRecovery = 11003;
constexpr int WsaNoData = 11004;

int WsaErrorOfErrno(int error) {
  for (const ErrnoTwin& twin : ErrnoTwins) {
    if (twin.Errno == error) return twin.Wsa;
  }
  return WsaSysCallFailure;
}

int WsaErrorOfLookup(int status) {
  switch (status) {
    case EAI_NONAME:
      return WsaHostNotFound;
    case EAI_AGAIN:
      return WsaTryAgain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WsaNoData;
    case EAI_MEMORY:
      return WsaErrorOfErrno(ENOMEM);
    case EAI_SYSTEM:
      return WsaErrorOfErrno(errno);
    default:
      return WsaNoRecovery;
  }
}

int FailWithErrno() {
  lastError = WsaErrorOfErrno(errno);
  return -1;
}

int Descriptor(SocketHandle s) { return static_cast<int>(s); }

sockaddr_in ToSockaddr(const SockAddr& addr) {
  sockaddr_in native{};
  native.sin_family = addr.Family;
  native.sin_port = addr.Port;
  native.sin_addr.s_addr = addr.Address;
  return native;
}

std::uint32_t LookUpIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    lastError = WsaErrorOfLookup(status);
    return NoAddress;
  }
  const std::uint32_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

}  // namespace

int StartSocketLibrary() { return 0; }
void StopSocketLibrary() {}

int LastSocketError() { return lastError; }
void SetLastSocketError(int error) { lastError = error; }

void SetMessageBox(MessageBoxFn show) { messageBox = show ? show : &PrintErrorLine; }

void ShowWinsockError() { messageBox.load()(WinsockErrorText(lastError), "Talvex", ErrorBoxFlags); }

void FillSockAddr(std::string_view host, std::int32_t port, bool resolve, SockAddr& addr) {
  const std::string hostText(host.substr(0, host.find('\0')));
  addr.Family = AF_INET;
  addr.Port = htons(static_cast<std::uint16_t>(port));
  addr.Address = inet_addr(hostText.c_str());
  if (addr.Address == NoAddress && resolve) addr.Address = LookUpIPv4(hostText);
}

int CreateUdpSocket(SocketHandle& s) {
  // Close-on-exec: a host that starts programs must not hand them our port.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  s = fd < 0 ? InvalidSocket : fd;
  return fd < 0 ? FailWithErrno() : 0;
}

int BindUdpSocket(SocketHandle s, std::string_view ip, std::int32_t port) {
  SockAddr addr;
  FillSockAddr(ip, port, false, addr);
  // Linux would bind 255.255.255.255; Windows refuses it, and it is what
  // every non-numeric text turns into, so refuse it here too.
  if (addr.Address == NoAddress) {
    lastError = WsaError::AddressNotAvailable;
    return -1;
  }
  const sockaddr_in native = ToSockaddr(addr);
  if (bind(Descriptor(s), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) {
    return FailWithErrno();
  }
  return 0;
}

int SendUdpText(SocketHandle s, std::string_view host, std::int32_t port, std::string_view text) {
  // 255.255.255.255 looks up fine yet is no address: report it as such
  // rather than with whatever error an earlier call left behind.
  lastError = WsaError::AddressNotAvailable;
  SockAddr addr;
  FillSockAddr(host, port, true, addr);
  if (addr.Address == NoAddress) return -1;
  const sockaddr_in native = ToSockaddr(addr);
  const std::string_view payload = text.substr(0, text.find('\0'));
  const ssize_t sent = sendto(Descriptor(s), payload.data(), payload.size(), 0,
                              reinterpret_cast<const sockaddr*>(&native), sizeof native);
  return sent < 0 ? FailWithErrno() : static_cast<int>(sent);
}

void CloseUdpSocket(SocketHandle s) { close(Descriptor(s)); }

std::int32_t BoundPort(SocketHandle s) {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  if (getsockname(Descriptor(s), reinterpret_cast<sockaddr*>(&native), &length) != 0) {
    return FailWithErrno();
  }
  return ntohs(native.sin_port);
}

int RequestReceiveBuffer(SocketHandle s, int bytes) {
  // The kernel caps the request at net.core.rmem_max (and doubles it for
  // its own bookkeeping); what it granted is what getsockopt reads back.
  setsockopt(Descriptor(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(Descriptor(s), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
    return FailWithErrno();
  }
  return granted;
}

namespace {

// Waits on the socket and an eventfd, so that Interrupt wakes a waiting
// receive at once: closing a descriptor does not wake a thread blocked on
// it. Queued datagrams are taken in batches with one recvmmsg call.
class PosixDatagramReceiver final : public DatagramReceiver {
 public:
  explicit PosixDatagramReceiver(int wakeFd) : wakeFd_(wakeFd) {
    for (std::size_t i = 0; i < BatchSize; ++i) {
      vectors_[i] = {buffers_[i].data(), MaxDatagram};
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~PosixDatagramReceiver() override { close(wakeFd_); }

  int Receive(SocketHandle s, std::span<Datagram> out) override {
    if (interrupted_.load()) return Interrupted();
    pollfd waits[2] = {{Descriptor(s), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = poll(waits, 2, WaitMilliseconds);
    if (interrupted_.load()) return Interrupted();
    if (ready < 0) return errno == EINTR ? 0 : FailWithErrno();
    if (ready == 0) {
      lastError = WsaError::TimedOut;
      return -1;
    }
    return TakeQueued(s, out);
  }

  void Interrupt() override {
    interrupted_.store(true);
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable: nothing to do.
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
  }

 private:
  static constexpr std::size_t BatchSize = 64;

  static int Interrupted() {
    lastError = WsaError::Interrupted;
    return -1;
  }

  int TakeQueued(SocketHandle s, std::span<Datagram> out) {
    const auto wanted = static_cast<unsigned>(std::min(out.size(), BatchSize));
    for (unsigned i = 0; i < wanted; ++i) headers_[i].msg_hdr.msg_flags = 0;
    const int received = recvmmsg(Descriptor(s), headers_.data(), wanted, MSG_DONTWAIT, nullptr);
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : FailWithErrno();
    for (int i = 0; i < received; ++i) {
      const mmsghdr& header = headers_[static_cast<std::size_t>(i)];
      // A datagram longer than the buffer arrives cut short and flagged.
      out[static_cast<std::size_t>(i)] = {
          std::string_view(buffers_[static_cast<std::size_t>(i)].data(), header.msg_len),
          (header.msg_hdr.msg_flags & MSG_TRUNC) != 0};
    }
    return received;
  }

  int wakeFd_;
  std::atomic<bool> interrupted_{false};
  std::array<std::array<char, MaxDatagram>, BatchSize> buffers_{};
  std::array<iovec, BatchSize> vectors_{};
  std::array<mmsghdr, BatchSize> headers_{};
};

}  // namespace

std::unique_ptr<DatagramReceiver> DatagramReceiver::Create() {
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    FailWithErrno();
    return nullptr;
  }
  return std::make_unique<PosixDatagramReceiver>(wakeFd);
}
