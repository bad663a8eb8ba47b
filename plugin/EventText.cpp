// EventText.cpp - parses event datagrams into the handler's arguments.
#include "EventText.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "ExtStrings.h"
#include "text.h"
#include "udp.h"

namespace {

constexpr int MaxExtParams = 4;

// TExtParams followed by the strings of its string slots, in one block, as
// ExtStrings.h's rule asks where slots hold offsets. The block lives for one ProcessMessage call,
// on the stack for any datagram; only longer texts need the heap.
class ExtBlock {
 public:
  explicit ExtBlock(std::size_t textLength) {
    const std::size_t size = sizeof(TExtParams) + textLength + MaxExtParams;
    if (size > local_.size()) heap_.resize(size);
    bytes_ = heap_.empty() ? local_.data() : heap_.data();
    ext_ = new (bytes_) TExtParams{};
  }
  ExtBlock(const ExtBlock&) = delete;
  ExtBlock& operator=(const ExtBlock&) = delete;

  TExtParams& Ext() { return *ext_; }

  // Appends `text` NUL-terminated and makes it the string of `slot`.
  void SetString(int slot, std::string_view text) {
    char* copy = bytes_ + used_;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    used_ += text.size() + 1;
    ext_->Kind[slot] = ekString;
    ext_->Value[slot] = StringSlotValue(*ext_, copy);
  }

 private:
  alignas(TExtParams) std::array<char, sizeof(TExtParams) + MaxDatagram + MaxExtParams> local_;
  std::vector<char> heap_;  // operator new aligns it for TExtParams
  char* bytes_ = nullptr;
  TExtParams* ext_ = nullptr;
  std::size_t used_ = sizeof(TExtParams);
};

// Removes and returns the field before the next comma, and the comma.
std::string_view TakeField(std::string_view& S) {
  const std::size_t end = NextComma(S) - 1;
  const std::string_view field = S.substr(0, end);
  S.remove_prefix(std::min(end + 1, S.size()));
  return field;
}

// Removes a 'quoted string' (S starts at its opening quote), its closing
// quote and the one character after it, the separating comma.
std::string_view TakeQuoted(std::string_view& S) {
  S.remove_prefix(1);
  const std::size_t end = std::min(S.find('\''), S.size());
  const std::string_view quoted = S.substr(0, end);
  S.remove_prefix(std::min(end + 2, S.size()));
  return quoted;
}

void ParseExtParams(std::string_view S, ExtBlock& block) {
  TExtParams& ext = block.Ext();
  // The first extended field is examined as it stands, so a blank before it
  // makes it an integer field; later ones after trimming.
  for (int i = 0; i < MaxExtParams && !S.empty(); ++i) {
    if (S.front() == '\'') {
      block.SetString(i, TakeQuoted(S));
    } else {
      ext.Kind[i] = ekInteger;
      ext.Value[i] = static_cast<std::uint32_t>(IntegerOf(TakeField(S), 0));
    }
    ext.Count = i + 1;
    S = Trim(S);
  }
}

}  // namespace

std::size_t NextComma(std::string_view S) {
  const std::size_t comma = S.find(',');
  return comma == std::string_view::npos ? S.size() + 1 : comma + 1;
}

void ProcessMessage(std::string_view Text, TEventProc OnEvent) {
  std::string_view S = Trim(Text);
  const std::size_t p = S.find(',');
  if (p == std::string_view::npos) return;

  const std::string_view EventType = S.substr(0, p);
  if (Trim(EventType).empty()) return;
  S.remove_prefix(p + 1);

  const std::string_view EventID = TakeField(S);
  if (Trim(EventID).empty()) return;

  const std::int32_t Param = IntegerOf(TakeField(S), 0);

  ExtBlock block(S.size());
  ParseExtParams(S, block);
  if (OnEvent) OnEvent(EventType, EventID, Param, block.Ext());
}
