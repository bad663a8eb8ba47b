// A listener whose thread cannot be made tells its owner, which shows the
// error box, and can still be stopped.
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

TEST_F(ListenerStartTest, RefusedThreadIsToldAndTheListenerCanStillBeStopped) {
  ListenerThread::RefuseNewThreads(true);
  auto* listener = new TUdpListener();
  listener->Port = port;
  listener->BoundIP = "127.0.0.1";
  listener->OnEvent = &RecordEvent;
  EXPECT_FALSE(listener->Resume());
  listener->StopAndFree();
  TUdpListener::WaitForAllEnded();
}

}  // namespace
