// TUdpListener over real loopback sockets: delivery, dropped datagrams,
// prompt stops, bind failures and stops from inside the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "Listener.h"
#include "LoopbackFixture.h"
#include "WaitUntil.h"

namespace {

class ListenerTest : public LoopbackFixture {
 protected:
  // Port 0: the system picks a free port, which AwaitReady then asks for.
  TUdpListener* StartListener(TEventProc handler = &RecordEvent, std::int32_t listenerPort = 0,
                              const char* boundIP = "127.0.0.1") {
    auto* listener = new TUdpListener();
    listener->Port = listenerPort;
    listener->BoundIP = boundIP;
    listener->OnEvent = handler;
    listener->Resume();
    return listener;
  }

  // Once the socket is bound, datagrams wait in it for the receive loop:
  // nothing sent next can come too early. Starts the records afresh.
  void AwaitReady(const TUdpListener* listener) {
    ASSERT_TRUE(WaitUntil([&] { return listener->ListeningPort() != 0; }))
        << "the listener never bound; boxes: " << testing::PrintToString(ErrorBoxes());
    port = listener->ListeningPort();
    ClearRecords();
  }
};

TEST_F(ListenerTest, EventReachesHandlerOnce) {
  TUdpListener* listener = StartListener();
  AwaitReady(listener);
  Send("A,B,1");
  Send("END,E");  // everything before it has been handled when it arrives
  EXPECT_EQ(WaitForEvents(2), (std::vector<std::string>{"A|B|1|", "END|E|0|"}));
  listener->StopAndFree();
}

TEST_F(ListenerTest, EmptyAndOversizeDatagramsAreDroppedAndListeningGoesOn) {
  TUdpListener* listener = StartListener();
  AwaitReady(listener);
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
  AwaitReady(listener);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    Send("N," + std::to_string(i));
    expected.push_back("N|" + std::to_string(i) + "|0|");
  }
  EXPECT_EQ(WaitForEvents(expected.size()), expected);
  listener->StopAndFree();
}

// A stop that waited for the receive to time out would take about a second
// per listener, since each is stopped as soon as its receive began; woken,
// all of them take a small fraction of that. Half of the sum of time-outs
// leaves seconds of room for a slow machine either way.
TEST_F(ListenerTest, IdleStopIsWokenNotTimedOut) {
  constexpr int Listeners = 4;
  std::chrono::steady_clock::duration stopping{};
  for (int i = 0; i < Listeners; ++i) {
    TUdpListener* listener = StartListener();
    AwaitReady(listener);
    const auto begin = std::chrono::steady_clock::now();
    listener->StopAndFree();
    stopping += std::chrono::steady_clock::now() - begin;
  }
  EXPECT_LT(stopping,
            std::chrono::milliseconds(DatagramReceiver::WaitMilliseconds * Listeners / 2));
}

TEST_F(ListenerTest, StopRightAfterResumeIsClean) {
  for (int i = 0; i < 50; ++i) StartListener()->StopAndFree();
  EXPECT_TRUE(ErrorBoxes().empty());
}

TEST_F(ListenerTest, PortIsFreeAfterStop) {
  TUdpListener* listener = StartListener();
  AwaitReady(listener);
  listener->StopAndFree();
  SocketHandle again = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(again), 0);
  EXPECT_EQ(BindUdpSocket(again, "127.0.0.1", port), 0);
  CloseUdpSocket(again);
}

struct BindFailure {
  const char* name;
  const char* boundIP;
  bool portHeld;  // another socket holds the port first
  const char* box;
};

class ListenerBindTest : public ListenerTest, public testing::WithParamInterface<BindFailure> {};

// A listener bound where it cannot be says why and hears nothing: a datagram
// sent to its port afterwards reaches no handler, even given time.
TEST_P(ListenerBindTest, ShowsTheErrorAndDeliversNothing) {
  const BindFailure& row = GetParam();
  SocketHandle holder = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(holder), 0);
  ASSERT_EQ(BindUdpSocket(holder, "127.0.0.1", 0), 0);
  port = BoundPort(holder);
  if (!row.portHeld) CloseUdpSocket(std::exchange(holder, InvalidSocket));
  TUdpListener* listener = StartListener(&RecordEvent, port, row.boundIP);
  EXPECT_EQ(WaitForErrorBoxes(1),
            (std::vector<std::string>{std::string("Winsock Error: ") + row.box}));
  EXPECT_EQ(listener->ListeningPort(), 0);
  Send("HEARD,H");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(WaitForEvents(0), std::vector<std::string>{});
  listener->StopAndFree();
  if (holder != InvalidSocket) CloseUdpSocket(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Binds, ListenerBindTest,
    testing::Values(BindFailure{"PortHeld", "127.0.0.1", true, "Address already in use."},
                    // Names are never looked up for the bound address.
                    BindFailure{"Name", "localhost", false, "Cannot assign requested address."},
                    BindFailure{"AllOnes", "255.255.255.255", false,
                                "Cannot assign requested address."}),
    [](const auto& info) { return std::string(info.param.name); });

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
  const std::int32_t named = UnpickedPort();  // both listeners bind this one
  selfStopping = StartListener(&StopFromHandler, named);
  AwaitReady(selfStopping);
  Send("STOP,NOW,5");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"STOP|NOW|5|"}));

  TUdpListener* next = StartListener(&RecordEvent, named);
  AwaitReady(next);
  Send("AFTER,A");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"AFTER|A|0|"}));
  next->StopAndFree();
  TUdpListener::WaitForAllEnded();
  EXPECT_TRUE(ErrorBoxes().empty());
}

}  // namespace
