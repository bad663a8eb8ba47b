// KestroPlugins.cpp - fills the event record the host reads.
#include "KestroPlugins.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Plugin.h"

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

// The record buffer of the calling (listener) thread. It is reused, not
// cleared, so bytes after a terminator are those of earlier events on the
// same thread, never another thread's stack.
std::vector<char>& RecordBuffer(std::size_t size) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer;
}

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

std::size_t ExtStringsSize(const TExtParams& Ext) {
  if constexpr (sizeof(void*) == sizeof(std::uint32_t)) {
    return 0;
  } else {
    // The strings were laid out after Ext in slot order; the last visible
    // byte is the terminator of the string that ends furthest out.
    std::size_t end = sizeof(TExtParams);
    for (int i = 0; i < Ext.Count; ++i) {
      if (Ext.Kind[i] != ekString) continue;
      end = std::max(end, Ext.Value[i] + std::strlen(TalvexExtString(&Ext, i)) + 1);
    }
    return end - sizeof(TExtParams);
  }
}

std::size_t FillEventMessage(std::string_view EventType, std::string_view EventID,
                             const TExtParams& Ext, TEventMessage& record) {
  return FillRecord(EventType, EventID, Ext, ExtStringsSize(Ext), record);
}

void RaiseHostEvent(std::string_view EventType, std::string_view EventID, std::int32_t Param,
                    const TExtParams& Ext) {
  if (!Plugin().HostWindow) return;
  const std::size_t strings = ExtStringsSize(Ext);
  std::vector<char>& buffer = RecordBuffer(sizeof(TEventMessage) + strings);
  auto& record = *reinterpret_cast<TEventMessage*>(buffer.data());
  FillRecord(EventType, EventID, Ext, strings, record);
  DeliverToHost(record, Param);
}
