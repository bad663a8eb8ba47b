// DeliveryTurn.h - one handling at a time across listeners.
//
// The host handles one event at a time, in arrival order, even while one
// listener replaces another: a listener started from inside the handling of
// an event delivers nothing until that handling has returned. Each listener
// that delivers to the host takes the turn around its deliveries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class DeliveryTurn {
 public:
  /// Waits until no other listener delivers, then takes the turn: true. False,
  /// without the turn, once `stop` is set and Wake was called after it, so that
  /// a listener stopped while it waits never waits for ever.
  bool Take(const std::atomic<bool>& stop);

  /// Lets the next listener deliver.
  void Give();

  /// Wakes every listener waiting in Take, so that one whose stop flag is set
  /// gives up.
  void Wake();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool taken_ = false;
  int waiting_ = 0;  // listeners in Take, so that Give wakes only when one waits
};
