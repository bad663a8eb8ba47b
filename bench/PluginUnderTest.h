// PluginUnderTest.h - receiver (a): the plug-in, loaded and driven as a host would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "EventSink.h"
#include "PluginExports.h"
#include "Receiver.h"
#include "TempDir.h"
#include "talvex.h"

/// A copy of the plug-in in a directory of its own, whose udp.ini binds
/// 127.0.0.1:`port`, so that the user's udp.ini is left alone. Loaded with
/// dlopen, opened on construction with `sink` as its host and closed on
/// destruction; Start and Stop are its exports'.
class PluginUnderTest final : public Receiver {
 public:
  PluginUnderTest(const std::filesystem::path& library, std::uint16_t port, EventSink& sink);
  ~PluginUnderTest() override;
  PluginUnderTest(const PluginUnderTest&) = delete;
  PluginUnderTest& operator=(const PluginUnderTest&) = delete;

  /// The copy that was loaded.
  const std::filesystem::path& Path() const { return copy_; }

  void Start() override { exports_.Start(); }
  void Stop() override { exports_.Stop(); }

 private:
  struct Unloader {
    void operator()(void* library) const;
  };

  TempDir directory_;
  std::filesystem::path copy_;
  std::unique_ptr<void, Unloader> library_;
  PluginExports exports_;
  TalvexHost host_;  // the plug-in keeps its address until Close
};
