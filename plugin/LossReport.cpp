// LossReport.cpp - the lines that tell of lost and refused datagrams.
#include "LossReport.h"

#include <string>
#include <string_view>
#include <utility>

#include "ErrorBox.h"

namespace {

// Why datagrams of each cause were lost, in the order of LossReport::Cause.
constexpr std::string_view Why[] = {
    "the receive buffer was full while events were being handled.",
    "the queue of datagrams waiting for the host was full (64 MiB).",
};
static_assert(std::size(Why) == static_cast<std::size_t>(LossReport::Cause::Count));

std::string Datagrams(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " datagram" : " datagrams");
}

}  // namespace

void LossReport::Add(Cause cause, std::uint64_t lost) {
  untold_[static_cast<std::size_t>(cause)] += lost;
}

bool Throttle::Due() const { return !told_ || now_() - lastTold_ >= std::chrono::seconds(1); }

void Throttle::Told() {
  told_ = true;
  lastTold_ = now_();
}

void LossReport::TellIfDue() {
  if (throttle_.Due()) TellNow();
}

void LossReport::TellNow() {
  bool toldAny = false;
  for (std::size_t i = 0; i < untold_.size(); ++i) {
    const std::uint64_t lost = std::exchange(untold_[i], 0);
    if (lost == 0) continue;
    ShowNotice(Datagrams(lost) + " lost: " + std::string(Why[i]));
    toldAny = true;
  }
  if (toldAny) throttle_.Told();
}

bool RefusedSenders::Heard(const AllowedSenders& allowed, const IpAddress& source) {
  if (allowed.Everyone() || allowed.Allows(source)) return true;
  {
    std::lock_guard lock(lastMutex_);
    last_ = source;
  }
  untold_.fetch_add(1);
  return false;
}

void RefusedSenders::TellIfDue() {
  if (throttle_.Due()) TellNow();
}

void RefusedSenders::TellNow() {
  const std::uint64_t refused = untold_.exchange(0);
  if (refused == 0) return;
  IpAddress last;
  {
    std::lock_guard lock(lastMutex_);
    last = last_;
  }
  ShowNotice(Datagrams(refused) + " refused from senders not allowed (last from " +
             AddressText(last) + ")");
  throttle_.Told();
}
