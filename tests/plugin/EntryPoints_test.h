// EntryPoints_test.h - the plug-in's entry points as a host calls them, over
// real loopback sockets: one suite, instantiated once per host driver.
//
//   INSTANTIATE_TEST_SUITE_P(Window, EntryPointsTest, testing::Values(&MakeWindowHost));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostDriver.h"
#include "TempDir.h"

class EntryPointsTest : public testing::TestWithParam<HostDriverFactory> {
 protected:
  using Events = std::vector<std::string>;

  void SetUp() override;
  void TearDown() override;

  /// udp.ini as the plug-in reads it; port 0 lets the system pick one.
  void WriteSettings(const std::string& setup);

  /// Starts the plug-in and waits until its listener is bound, so that no
  /// datagram sent next can come too early; the port it listens on.
  std::int32_t StartListening();

  /// Waits until `count` events were handled; a failure shows them.
  void WaitForEvents(std::size_t count);

  /// Sends a last event and waits for it: whatever was sent before it has
  /// then been handled or dropped.
  void SendMarkerAndWait();

  /// Makes `calls` inside the handling of one event, then checks that the
  /// plug-in opens and listens again.
  void CallInsideTheHandling(const std::vector<void (*)()>& calls);

  /// Nothing holds the port: a new socket can bind it.
  static bool PortIsFree(std::int32_t port);

  std::unique_ptr<HostDriver> host;
  TempDir dir;
  std::int32_t port = 0;  // where the running listener listens
};
