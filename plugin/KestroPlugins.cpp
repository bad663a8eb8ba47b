// KestroPlugins.cpp - fills the event record the host reads.
#include "KestroPlugins.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "ExtStrings.h"
#include "Plugin.h"
#include "udp.h"

namespace {

constexpr std::size_t TypeLimit = 64;
constexpr std::size_t IDLimit = 128;
constexpr char Signature[4] = {'E', 'X', 'T', '\0'};

// Copies at most `limit` characters to `at` and puts a NUL after them.
void CopyTerminated(char* at, std::string_view text, std::size_t limit) {
  const std::size_t n = std::min(text.size(), limit);
  std::memcpy(at, text.data(), n);
  at[n] = '\0';
}

// Room for a record and the strings that follow it (ExtStrings.h) on the
// stack for any datagram (its text and a terminator per slot at most); only
// longer texts need the heap. Zeroed, so that bytes after a terminator tell
// nothing of earlier events. Not a buffer kept per thread: a thread-local
// object with a destructor would keep the library loaded after dlclose.
class RecordBuffer {
 public:
  explicit RecordBuffer(std::size_t size) {
    if (size > local_.size()) heap_.resize(size);
    bytes_ = heap_.empty() ? local_.data() : heap_.data();
  }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  TEventMessage& Record() { return *reinterpret_cast<TEventMessage*>(bytes_); }

 private:
  alignas(TEventMessage) std::array<char, sizeof(TEventMessage) + MaxDatagram + 4> local_{};
  std::vector<char> heap_;  // operator new aligns it for TEventMessage
  char* bytes_ = nullptr;
};

std::size_t FillRecord(std::string_view EventType, std::string_view EventID, const TExtParams& Ext,
                       std::size_t strings, TEventMessage& record) {
  char* bytes = reinterpret_cast<char*>(&record);
  CopyTerminated(bytes + offsetof(TEventMessage, EventType), EventType, TypeLimit);
  CopyTerminated(bytes + offsetof(TEventMessage, EventID), EventID, IDLimit);
  std::memcpy(record.Signature, Signature, sizeof Signature);
  std::memcpy(&record.Ext, &Ext, sizeof Ext);
  std::memcpy(bytes + sizeof record, reinterpret_cast<const char*>(&Ext) + sizeof Ext, strings);
  return sizeof record + strings;
}

}  // namespace

std::size_t FillEventMessage(std::string_view EventType, std::string_view EventID,
                             const TExtParams& Ext, TEventMessage& record) {
  return FillRecord(EventType, EventID, Ext, ExtStringsSize(Ext), record);
}

void RaiseHostEvent(std::string_view EventType, std::string_view EventID, std::int32_t Param,
                    const TExtParams& Ext) {
  if (!Plugin().HostWindow) return;
  const std::size_t strings = ExtStringsSize(Ext);
  RecordBuffer buffer(sizeof(TEventMessage) + strings);
  TEventMessage& record = buffer.Record();
  FillRecord(EventType, EventID, Ext, strings, record);
  DeliverToHost(record, Param);
}
