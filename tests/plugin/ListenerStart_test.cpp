// A listener whose thread cannot be made says so, as any failure before its
// receive loop does, and can still be stopped.
#include <gtest/gtest.h>

#include "Listener.h"
#include "LoopbackFixture.h"

namespace {

class ListenerStartTest : public LoopbackFixture {
 protected:
  void TearDown() override {
    ListenerThread::RefuseNewThreads(false);
    LoopbackFixture::TearDown();
  }
};

TEST_F(ListenerStartTest, RefusedThreadShowsTheErrorBox) {
  ListenerThread::RefuseNewThreads(true);
  auto* listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = "127.0.0.1";
  listener->OnEvent = &RecordEvent;
  listener->Resume();
  EXPECT_EQ(ErrorBoxes(), std::vector<std::string>{"Unable to start the listener thread."});
  listener->StopAndFree();
  TUdpListener::WaitForAllEnded();
}

}  // namespace
