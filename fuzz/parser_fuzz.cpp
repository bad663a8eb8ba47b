// parser_fuzz.cpp - any datagram text: the parser must not misbehave, every
// event it delivers must be well formed, and its record must fill cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "EventText.h"
#include "ExtStrings.h"
#include "KestroPlugins.h"

namespace {

std::string_view currentText;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckEvent(std::string_view type, std::string_view id, std::int32_t, const TExtParams& ext) {
  Require(ext.Count >= 0 && ext.Count <= 4);
  Require(!type.empty() && !id.empty());
  // Type and ID are pieces of the datagram itself.
  Require(type.data() >= currentText.data() &&
          type.data() + type.size() <= currentText.data() + currentText.size());
  Require(id.data() >= currentText.data() &&
          id.data() + id.size() <= currentText.data() + currentText.size());
  for (int i = ext.Count; i < 4; ++i) Require(ext.Kind[i] == 0 && ext.Value[i] == 0);
  for (int i = 0; i < ext.Count; ++i) {
    Require(ext.Kind[i] == ekString || ext.Kind[i] == ekInteger);
    if (ext.Kind[i] == ekString)
      Require(std::strlen(TalvexExtString(&ext, i)) <= currentText.size());
  }
  // The record with room for the strings, as the listener fills it.
  alignas(TEventMessage) static char record[sizeof(TEventMessage) + 4096];
  Require(ExtStringsSize(ext) <= sizeof record - sizeof(TEventMessage));
  FillEventMessage(type, id, ext, *reinterpret_cast<TEventMessage*>(record));
  Require(std::memcmp(record + 188, "EXT", 4) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;  // datagrams are at most 256 bytes; leave room to explore
  currentText = std::string_view(reinterpret_cast<const char*>(data), size);
  ProcessMessage(currentText, &CheckEvent);
  return 0;
}
