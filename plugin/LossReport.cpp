// LossReport.cpp - the loss lines.
#include "LossReport.h"

#include <string>
#include <string_view>
#include <utility>

#include "ErrorBox.h"

namespace {

// Why datagrams of each cause were lost, in the order of LossReport::Cause.
constexpr std::string_view Why[] = {
    "the receive buffer was full while events were being handled.",
};
static_assert(std::size(Why) == static_cast<std::size_t>(LossReport::Cause::Count));

}  // namespace

void LossReport::Add(Cause cause, std::uint64_t lost) {
  untold_[static_cast<std::size_t>(cause)] += lost;
}

void LossReport::TellIfDue() {
  if (told_ && std::chrono::steady_clock::now() - lastTold_ < std::chrono::seconds(1)) return;
  TellNow();
}

void LossReport::TellNow() {
  bool toldAny = false;
  for (std::size_t i = 0; i < untold_.size(); ++i) {
    const std::uint64_t lost = std::exchange(untold_[i], 0);
    if (lost == 0) continue;
    ShowNotice(std::to_string(lost) + (lost == 1 ? " datagram" : " datagrams") +
               " lost: " + std::string(Why[i]));
    toldAny = true;
  }
  if (!toldAny) return;
  told_ = true;
  lastTold_ = std::chrono::steady_clock::now();
}
