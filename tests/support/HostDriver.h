// HostDriver.h - a host as the plug-in sees it, for the entry points' suite:
// what it hands Open, how it records each event it is given, and how its
// thread waits while events arrive. tests/posix/DeliveryHost.cpp drives the
// plug-in through the delivery interface, tests/win32/WindowHost.cpp through
// a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "talvex.h"

class HostDriver {
 public:
  virtual ~HostDriver() = default;

  /// What the host passes to Open.
  virtual TalvexHostHandle Handle() = 0;

  /// Keeps the host's thread doing its work (handling the window's messages
  /// on Windows) until `done` holds; false when it still does not after a
  /// time only a hang reaches.
  virtual bool WaitUntil(const std::function<bool()>& done) = 0;

  /// Every event handled so far, as "TYPE|ID|param|ext".
  virtual std::vector<std::string> Events() = 0;

  /// The descriptors or handles the process holds, where the platform
  /// counts them cheaply.
  virtual std::optional<std::size_t> OpenHandles() = 0;

  /// Runs inside the host's handling of each event, before it is recorded,
  /// with the event's text; set it while the plug-in is stopped.
  std::function<void(const std::string& event)> OnEvent;
};

/// Makes a fresh driver for each test.
using HostDriverFactory = std::unique_ptr<HostDriver> (*)();

/// How a host reads a record: each text up to its first NUL, then the
/// extended parameters; a record without its signature says so.
inline std::string DescribeRecord(const TEventMessage& record, std::int32_t param) {
  const char* bytes = reinterpret_cast<const char*>(&record);
  std::string event = DescribeEvent(bytes + offsetof(TEventMessage, EventType),
                                    bytes + offsetof(TEventMessage, EventID), param, record.Ext);
  if (std::memcmp(record.Signature, "EXT", 4) != 0) event += " (no EXT signature)";
  return event;
}
