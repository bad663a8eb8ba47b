// TUdpListener over real loopback sockets: delivery, dropped datagrams,
// prompt stops, bind failures and stops from inside the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Listener.h"
#include "LoopbackFixture.h"

namespace {

class ListenerTest : public LoopbackFixture {
 protected:
  TUdpListener* StartListener(TEventProc handler = &RecordEvent) {
    auto* listener = new TUdpListener();
    listener->Port = port;
    listener->BoundIP = "127.0.0.1";
    listener->OnEvent = handler;
    listener->Resume();
    return listener;
  }

  // Proves the listener is bound and receiving, then starts the records
  // afresh. Markers sent before the SYNC one all arrive before it.
  void AwaitReady() {
    ClearRecords();
    for (int attempt = 0; attempt < 200; ++attempt) {
      Send("READY,R");
      if (!WaitForEventsFor(1, std::chrono::milliseconds(50)).empty()) break;
    }
    Send("SYNC,S");
    for (std::size_t seen = 0; seen < 1000; ++seen) {
      const auto arrived = WaitForEvents(seen + 1);
      if (arrived.size() <= seen || arrived[seen] == "SYNC|S|0|") break;
    }
    ClearRecords();
  }

  static std::vector<std::string> WaitForEventsFor(std::size_t count,
                                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return events.size() >= count; });
    return events;
  }
};

TEST_F(ListenerTest, EventReachesHandlerOnce) {
  TUdpListener* listener = StartListener();
  AwaitReady();
  Send("A,B,1");
  Send("END,E");  // everything before it has been handled when it arrives
  EXPECT_EQ(WaitForEvents(2), (std::vector<std::string>{"A|B|1|", "END|E|0|"}));
  listener->StopAndFree();
}

TEST_F(ListenerTest, EmptyAndOversizeDatagramsAreDroppedAndListeningGoesOn) {
  TUdpListener* listener = StartListener();
  AwaitReady();
  const std::string fits = "FITS,ID,7," + std::string(256 - 10, '9');
  ASSERT_EQ(fits.size(), 256u);
  const std::string tooLong = "LONG,ID,7," + std::string(257 - 10, '9');
  Send("");
  Send(tooLong);
  Send(std::string(3000, 'x'));
  Send(fits);
  Send("END,E");
  // The 256-byte one is parsed (its integer field is out of range: 0).
  EXPECT_EQ(WaitForEvents(2), (std::vector<std::string>{"FITS|ID|7|i:0", "END|E|0|"}));
  EXPECT_TRUE(ErrorBoxes().empty());
  listener->StopAndFree();
}

TEST_F(ListenerTest, EventsArriveInOrder) {
  TUdpListener* listener = StartListener();
  AwaitReady();
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    Send("N," + std::to_string(i));
    expected.push_back("N|" + std::to_string(i) + "|0|");
  }
  EXPECT_EQ(WaitForEvents(expected.size()), expected);
  listener->StopAndFree();
}

TEST_F(ListenerTest, IdleStopIsWokenNotTimedOut) {
  TUdpListener* listener = StartListener();
  AwaitReady();
  const auto begin = std::chrono::steady_clock::now();
  listener->StopAndFree();
  // The fallback receive time-out is a second; a woken receive ends at once.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
}

TEST_F(ListenerTest, StopRightAfterResumeIsClean) {
  for (int i = 0; i < 50; ++i) StartListener()->StopAndFree();
  EXPECT_TRUE(ErrorBoxes().empty());
}

TEST_F(ListenerTest, PortIsFreeAfterStop) {
  TUdpListener* listener = StartListener();
  AwaitReady();
  listener->StopAndFree();
  SocketHandle again = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(again), 0);
  EXPECT_EQ(BindUdpSocket(again, "127.0.0.1", port), 0);
  CloseUdpSocket(again);
}

TEST_F(ListenerTest, BindConflictShowsErrorBoxAndDeliversNothing) {
  SocketHandle holder = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(holder), 0);
  ASSERT_EQ(BindUdpSocket(holder, "127.0.0.1", port), 0);
  TUdpListener* listener = StartListener();
  EXPECT_EQ(WaitForErrorBoxes(1),
            (std::vector<std::string>{"Winsock Error: Address already in use."}));
  listener->StopAndFree();
  CloseUdpSocket(holder);
}

TEST_F(ListenerTest, AddressThatIsNotNumericCannotBeBound) {
  auto* listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = "localhost";
  listener->OnEvent = &RecordEvent;
  listener->Resume();
  EXPECT_EQ(WaitForErrorBoxes(1),
            (std::vector<std::string>{"Winsock Error: Cannot assign requested address."}));
  listener->StopAndFree();
}

// A handler that stops its own listener, as a host may from its handling of
// an event: no deadlock, the event in hand completes, and the port is free
// for the next listener at once.
TUdpListener* selfStopping = nullptr;

void StopFromHandler(std::string_view type, std::string_view id, std::int32_t param,
                     const TExtParams& ext) {
  if (type == "STOP") std::exchange(selfStopping, nullptr)->StopAndFree();
  LoopbackFixture::RecordEvent(type, id, param, ext);
}

TEST_F(ListenerTest, StopFromInsideTheHandlerFinishesTheEvent) {
  selfStopping = StartListener(&StopFromHandler);
  AwaitReady();
  Send("STOP,NOW,5");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"STOP|NOW|5|"}));

  TUdpListener* next = StartListener();
  AwaitReady();
  Send("AFTER,A");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"AFTER|A|0|"}));
  next->StopAndFree();
  TUdpListener::WaitForAllEnded();
  EXPECT_TRUE(ErrorBoxes().empty());
}

}  // namespace
