// EventPrinter.h - what the host program does with each event: print it in
// the form the options ask for, until --count events are out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "HostOptions.h"
#include "talvex.h"

/// Prints one line per event to `out`. Events arrive one at a time, in order,
/// on one thread (the listener's, or the window's), so no lock is needed.
class EventPrinter {
 public:
  EventPrinter(const HostOptions& options, std::FILE* out);

  /// Prints the event, unless --count events are already out; true when this
  /// event reached the count, so the host ends.
  bool Print(const TEventMessage& record, std::int32_t param);

 private:
  bool json;
  long limit;  // 0: no limit
  long printed = 0;
  std::FILE* out;
};

/// The plug-in to load: --library, or else the plug-in's file beside this
/// program, as the deliverables ship.
std::string PluginPath(const HostOptions& options);
