// EventFormat.cpp - readable and JSON forms of an event record.
#include "EventFormat.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// What a host reads from the record: from `offset` up to the first NUL,
// which the signature's last byte guarantees within the record.
std::string_view RecordText(const TEventMessage& record, std::size_t offset) {
  const char* start = reinterpret_cast<const char*>(&record) + offset;
  return {start, std::strlen(start)};
}

std::string Hex(unsigned byte, const char* format) {
  char text[8];
  std::snprintf(text, sizeof text, format, byte);
  return text;
}

std::string Readable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte >= 0x7F || c == '\\') ? Hex(byte, "\\x%02x") : std::string(1, c);
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += Hex(byte, "\\u%04x");
    } else {
      out += c;
    }
  }
  return out + '"';
}

int SlotCount(const TExtParams& ext) { return ext.Count < 0 ? 0 : (ext.Count > 4 ? 4 : ext.Count); }

std::int32_t SlotInteger(const TExtParams& ext, int slot) {
  return static_cast<std::int32_t>(ext.Value[slot]);
}

std::string RecordHex(const TEventMessage& record) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i) out += Hex(bytes[i], "%02x");
  return out;
}

}  // namespace

std::string FormatEventLine(const TEventMessage& record, std::int32_t param) {
  std::string line = Readable(RecordText(record, offsetof(TEventMessage, EventType))) + ' ' +
                     Readable(RecordText(record, offsetof(TEventMessage, EventID))) +
                     " param=" + std::to_string(param) + " ext=[";
  const TExtParams& ext = record.Ext;
  for (int i = 0; i < SlotCount(ext); ++i) {
    if (i > 0) line += ", ";
    if (ext.Kind[i] == ekString) {
      line += '\'';
      line += Readable(TalvexExtString(&ext, i));
      line += '\'';
    } else {
      line += std::to_string(SlotInteger(ext, i));
    }
  }
  return line + ']';
}

std::string FormatEventJson(const TEventMessage& record, std::int32_t param) {
  const TExtParams& ext = record.Ext;
  std::string json =
      "{\"param\": " + std::to_string(param) +
      ", \"type\": " + JsonString(RecordText(record, offsetof(TEventMessage, EventType))) +
      ", \"id\": " + JsonString(RecordText(record, offsetof(TEventMessage, EventID))) +
      ", \"count\": " + std::to_string(ext.Count) + ", \"ext\": [";
  for (int i = 0; i < SlotCount(ext); ++i) {
    if (i > 0) json += ", ";
    json += ext.Kind[i] == ekString
                ? "{\"kind\": \"string\", \"value\": " + JsonString(TalvexExtString(&ext, i)) + "}"
                : "{\"kind\": \"integer\", \"value\": " + std::to_string(SlotInteger(ext, i)) + "}";
  }
  return json + "], \"record\": \"" + RecordHex(record) + "\"}";
}
