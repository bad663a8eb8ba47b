// DatagramReceiver: what each datagram becomes, queues longer than the
// caller's span, the time-out and the wake-up by Interrupt.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "WaitUntil.h"
#include "udp.h"

namespace {

// Generous: each empty wait lasts WaitMilliseconds, so this bounds a hang.
constexpr int MaxReceiveCalls = 30;

class ReceiverTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartSocketLibrary(), 0);
    receiver = DatagramReceiver::Create();
    ASSERT_NE(receiver, nullptr) << "error " << LastSocketError();
    ASSERT_EQ(CreateUdpSocket(socket), 0);
    ASSERT_EQ(BindUdpSocket(socket, "127.0.0.1", 0), 0);
    ASSERT_EQ(SetReceiveTimeout(socket, DatagramReceiver::WaitMilliseconds), 0);
    port = BoundPort(socket);
  }
  void TearDown() override {
    CloseUdpSocket(socket);
    StopSocketLibrary();
  }

  // Receives until `count` datagrams came, `spanSize` at a time, each as
  // "length:text" or "length:OVERSIZE", so a failure shows them all.
  std::vector<std::string> ReceiveAll(std::size_t count, std::size_t spanSize = 8) {
    std::vector<std::string> received;
    std::array<Datagram, 8> span;
    for (int call = 0; call < MaxReceiveCalls && received.size() < count; ++call) {
      const int n = receiver->Receive(socket, std::span(span).first(spanSize));
      if (n < 0) {
        EXPECT_EQ(LastSocketError(), WsaError::TimedOut);
        continue;
      }
      EXPECT_LE(static_cast<std::size_t>(n), spanSize);
      for (int i = 0; i < n; ++i) received.push_back(Describe(span[static_cast<std::size_t>(i)]));
    }
    return received;
  }

  static std::string Describe(const Datagram& d) {
    return std::to_string(d.Text.size()) + ':' + (d.Oversize ? "OVERSIZE" : std::string(d.Text));
  }

  std::unique_ptr<DatagramReceiver> receiver;
  SocketHandle socket = InvalidSocket;
  std::int32_t port = 0;
};

TEST_F(ReceiverTest, EachDatagramKeepsItsBoundaries) {
  const std::string exactly256(256, 'a');
  SendDatagram(port, "");
  SendDatagram(port, "TEST,EVENT,1");
  SendDatagram(port, exactly256);
  SendDatagram(port, std::string(257, 'b'));
  SendDatagram(port, std::string(300, 'c'));
  SendDatagram(port, "A,B");
  EXPECT_EQ(ReceiveAll(6), (std::vector<std::string>{"0:", "12:TEST,EVENT,1", "256:" + exactly256,
                                                     "256:OVERSIZE", "256:OVERSIZE", "3:A,B"}));
}

TEST_F(ReceiverTest, QueueLongerThanTheSpanArrivesWholeAndInOrder) {
  for (char c = '1'; c <= '5'; ++c) SendDatagram(port, std::string(1, c));
  EXPECT_EQ(ReceiveAll(5, 2), (std::vector<std::string>{"1:1", "1:2", "1:3", "1:4", "1:5"}));
}

// A second receiver on the same socket takes what is queued without waiting,
// never blocking when nothing is, and tells each datagram's sender; the first
// one then finds the rest.
TEST_F(ReceiverTest, SecondReceiverTakesWhatIsQueuedWithoutWaiting) {
  const std::unique_ptr<DatagramReceiver> second = DatagramReceiver::Create();
  ASSERT_NE(second, nullptr);
  std::array<Datagram, 2> span;
  EXPECT_EQ(second->ReceiveQueued(socket, span), 0) << "nothing was sent yet";
  EXPECT_FALSE(second->WaitQueued(socket, 1));
  for (char c = '1'; c <= '3'; ++c) SendDatagram(port, std::string(1, c));
  ASSERT_TRUE(second->WaitQueued(socket, 10000));
  int taken = 0;
  for (int call = 0; call < MaxReceiveCalls && taken == 0; ++call) {
    taken = second->ReceiveQueued(socket, span);
  }
  ASSERT_GT(taken, 0);
  EXPECT_EQ(Describe(span[0]), "1:1");
  EXPECT_EQ(AddressText(span[0].Source), "127.0.0.1");
  std::vector<std::string> rest;
  for (int i = 1; i < taken; ++i) rest.push_back(Describe(span[static_cast<std::size_t>(i)]));
  const std::vector<std::string> more = ReceiveAll(3 - static_cast<std::size_t>(taken));
  rest.insert(rest.end(), more.begin(), more.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"1:2", "1:3"}));
}

// The kernel's count of drops comes with each datagram queued after one, as
// it stood then, and is asked for when nothing arrives. A datagram queued
// before the last asking carries an older, smaller count: no new drop, and
// certainly not four billion of them.
TEST_F(ReceiverTest, OlderCountOfAQueuedDatagramAddsNoDrops) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows Sockets does not count the datagrams it drops";
#else
  ASSERT_GT(RequestReceiveBuffer(socket, 1), 0);  // the smallest the system grants
  const auto overflow = [&] {
    for (int i = 0; i < 300; ++i) SendDatagram(port, "FILL,F,1");
  };
  overflow();
  ReceiveAll(1);  // asks for drop counts from now on
  std::array<Datagram, 8> span;
  while (receiver->ReceiveQueued(socket, span) > 0) {
  }
  SendDatagram(port, "OLD,COUNT,1");  // queued carrying the first overflow's count
  overflow();
  receiver->ReadDropCount(socket);
  const std::uint64_t dropped = receiver->DroppedSoFar();
  ASSERT_GT(dropped, 0u) << "nothing was dropped: the buffer held every datagram";
  const std::vector<std::string> queued = ReceiveAll(1);
  ASSERT_EQ(queued.front(), "11:OLD,COUNT,1");
  while (receiver->ReceiveQueued(socket, span) > 0) {
  }
  EXPECT_EQ(receiver->DroppedSoFar(), dropped);
#endif
}

TEST_F(ReceiverTest, NothingQueuedTimesOut) {
  std::array<Datagram, 1> span;
  EXPECT_EQ(receiver->Receive(socket, span), -1);
  EXPECT_EQ(LastSocketError(), WsaError::TimedOut);
}

TEST_F(ReceiverTest, InterruptedReceiverReturnsAtOnceEvenWithDataQueued) {
  SendDatagram(port, "A,B");
  receiver->Interrupt();
  std::array<Datagram, 1> span;
  EXPECT_EQ(receiver->Receive(socket, span), -1);
  EXPECT_EQ(LastSocketError(), WsaError::Interrupted);
}

// One receive, waiting far longer than the case may take: only Interrupt can
// end it in time. Interrupted before it waits, the flag alone would end it,
// so the wake-up is asked for once the receive had time to start waiting.
TEST_F(ReceiverTest, InterruptWakesAReceiveWaitingOnAnotherThread) {
  constexpr int LongWaitMilliseconds = 60000;
  ASSERT_EQ(SetReceiveTimeout(socket, LongWaitMilliseconds), 0);
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  int result = 0;
  int error = 0;
  std::thread waiting([&] {
    std::array<Datagram, 1> span;
    entered = true;
    result = receiver->Receive(socket, span);
    error = LastSocketError();
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  receiver->Interrupt();
  const bool woken = WaitUntil([&] { return returned.load(); }, std::chrono::seconds(5));
  if (!woken) SendDatagram(port, "WAKE");  // what ends the receive when Interrupt did not
  waiting.join();
  EXPECT_TRUE(woken) << "Interrupt left the receive waiting";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, WsaError::Interrupted);
}

}  // namespace
