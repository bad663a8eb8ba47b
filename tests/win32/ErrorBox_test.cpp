// The error box seam: what a socket failure shows, and that a listener that
// cannot bind shows it and delivers nothing.
#include <gtest/gtest.h>

#include "KestroPlugins.h"
#include "Plugin.h"
#include "TestHost.h"

namespace {

using Boxes = std::vector<std::string>;

TEST(ErrorBoxTest, BindConflictShowsAddressInUse) {
  ErrorBoxRecorder::Taken();
  SocketHandle holder = InvalidSocket;
  SocketHandle second = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(holder), 0);
  ASSERT_EQ(BindUdpSocket(holder, "127.0.0.1", 0), 0);
  ASSERT_EQ(CreateUdpSocket(second), 0);
  EXPECT_EQ(BindUdpSocket(second, "127.0.0.1", BoundPort(holder)), -1);
  ShowWinsockError();
  CloseUdpSocket(second);
  CloseUdpSocket(holder);
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Boxes{"Winsock Error: Address already in use."});
}

TEST(ErrorBoxTest, SendToAllOnesAddressShowsCannotAssign) {
  ErrorBoxRecorder::Taken();
  SocketHandle s = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(s), 0);
  SetLastSocketError(WsaError::AddressInUse);  // left over from something earlier
  EXPECT_EQ(SendUdpText(s, "255.255.255.255", 9, "A,B"), -1);
  ShowWinsockError();
  CloseUdpSocket(s);
  EXPECT_EQ(ErrorBoxRecorder::Taken(), Boxes{"Winsock Error: Cannot assign requested address."});
}

struct BindFailure {
  const char* name;
  const char* boundIP;
  bool portHeld;  // another socket holds the port first
  const char* box;
};

// The listener as the plug-in runs it, bound where it cannot be.
class ListenerBindTest : public testing::TestWithParam<BindFailure> {
 protected:
  void SetUp() override {
    ErrorBoxRecorder::Taken();
    PluginOpen(window.Handle(), "");
  }
  void TearDown() override { PluginClose(); }

  RecordingWindow window;
};

TEST_P(ListenerBindTest, ShowsTheErrorAndDeliversNothing) {
  const BindFailure& c = GetParam();
  SocketHandle holder = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(holder), 0);
  ASSERT_EQ(BindUdpSocket(holder, "127.0.0.1", 0), 0);
  const std::int32_t port = BoundPort(holder);
  if (!c.portHeld) CloseUdpSocket(holder);

  auto* listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = c.boundIP;
  listener->OnEvent = &RaiseHostEvent;
  listener->Resume();
  Boxes boxes;
  const bool failed = RecordingWindow::PumpUntil([&] {
    for (std::string& box : ErrorBoxRecorder::Taken()) boxes.push_back(std::move(box));
    return !boxes.empty();
  });
  // A listener that failed has ended by itself: nothing is left to deliver.
  if (failed) TUdpListener::WaitForAllEnded();
  listener->StopAndFree();
  if (c.portHeld) CloseUdpSocket(holder);

  RecordingWindow::PumpWaiting();
  EXPECT_EQ(window.Events(), Boxes{});
  EXPECT_EQ(boxes, Boxes{std::string("Winsock Error: ") + c.box});
}

INSTANTIATE_TEST_SUITE_P(
    Binds, ListenerBindTest,
    testing::Values(BindFailure{"PortHeld", "127.0.0.1", true, "Address already in use."},
                    // Names are never looked up for the bound address.
                    BindFailure{"Name", "localhost", false, "Cannot assign requested address."},
                    BindFailure{"AllOnes", "255.255.255.255", false,
                                "Cannot assign requested address."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
