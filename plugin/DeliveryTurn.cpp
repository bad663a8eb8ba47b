// DeliveryTurn.cpp - the turn: a flag and the listeners waiting for it.
#include "DeliveryTurn.h"

bool DeliveryTurn::Take(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [&] { return !taken_ || stop.load(); });
  --waiting_;
  if (stop.load()) return false;
  taken_ = true;
  return true;
}

void DeliveryTurn::Give() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
    wake = waiting_ > 0;
  }
  if (wake) changed_.notify_all();
}

void DeliveryTurn::Wake() {
  // Under the lock: a listener between its check and its wait cannot miss it.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}
