// EventFormat.cpp - readable and JSON forms of an event record.
#include "EventFormat.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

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

unsigned char ByteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// The well-formed UTF-8 sequences of more than one byte: each lead byte's
// range, the sequence's length and the range its second byte must lie in
// (which rules out overlong forms, surrogates and code points past
// U+10FFFF); every further byte lies in 80..BF.
struct Utf8Form {
  unsigned char LeadLow, LeadHigh;
  std::size_t Length;
  unsigned char SecondLow, SecondHigh;
};
constexpr Utf8Form Utf8Forms[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the well-formed sequence of two to four bytes at the start
// of `text`, or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view text) {
  const unsigned char lead = ByteAt(text, 0);
  for (const Utf8Form& form : Utf8Forms) {
    if (lead < form.LeadLow || lead > form.LeadHigh) continue;
    if (text.size() < form.Length) return 0;
    const unsigned char second = ByteAt(text, 1);
    if (second < form.SecondLow || second > form.SecondHigh) return 0;
    for (std::size_t i = 2; i < form.Length; ++i) {
      if (ByteAt(text, i) < 0x80 || ByteAt(text, i) > 0xBF) return 0;
    }
    return form.Length;
  }
  return 0;
}

// Calls piece(bytes, wellFormed) for each ASCII character, each well-formed
// multi-byte sequence and each byte that is part of neither, in order.
template <typename Piece>
void ForEachUtf8Piece(std::string_view text, Piece piece) {
  while (!text.empty()) {
    const std::size_t sequence = ByteAt(text, 0) < 0x80 ? 1 : Utf8SequenceLength(text);
    const std::size_t length = sequence == 0 ? 1 : sequence;
    piece(text.substr(0, length), sequence != 0);
    text.remove_prefix(length);
  }
}

bool IsAsciiControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// U+0080 to U+009F: controls, encoded C2 80 to C2 9F.
bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && ByteAt(sequence, 0) == 0xC2 && ByteAt(sequence, 1) < 0xA0;
}

// U+2028 and U+2029, which JSON allows raw but many line readers (Python's
// splitlines, JavaScript before ES2019) take for line ends.
bool IsLineSeparator(std::string_view sequence) {
  return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
}

std::string EscapedBytes(std::string_view bytes, const char* format) {
  std::string out;
  for (char c : bytes) out += Hex(static_cast<unsigned char>(c), format);
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  ForEachUtf8Piece(text, [&out](std::string_view piece, bool wellFormed) {
    const unsigned char first = ByteAt(piece, 0);
    if (piece == "\"" || piece == "\\") {
      out += '\\';
      out += piece;
    } else if (!wellFormed || IsAsciiControl(first)) {
      out += EscapedBytes(piece, "\\u%04x");
    } else if (IsC1Control(piece)) {
      out += Hex(ByteAt(piece, 1), "\\u%04x");  // C2 xx is U+00xx
    } else if (IsLineSeparator(piece)) {
      out += Hex(0x2000u + (ByteAt(piece, 2) - 0x80u), "\\u%04x");  // E2 80 A8/A9
    } else {
      out += piece;
    }
  });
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

std::string ReadableText(std::string_view text) {
  std::string out;
  ForEachUtf8Piece(text, [&out](std::string_view piece, bool wellFormed) {
    const unsigned char first = ByteAt(piece, 0);
    const bool escaped =
        !wellFormed || IsAsciiControl(first) || piece == "\\" || IsC1Control(piece);
    out += escaped ? EscapedBytes(piece, "\\x%02x") : std::string(piece);
  });
  return out;
}

std::string_view RecordEventType(const TEventMessage& record) {
  return RecordText(record, offsetof(TEventMessage, EventType));
}

std::string_view RecordEventID(const TEventMessage& record) {
  return RecordText(record, offsetof(TEventMessage, EventID));
}

std::string FormatEventLine(const TEventMessage& record, std::int32_t param) {
  std::string line = ReadableText(RecordEventType(record)) + ' ' +
                     ReadableText(RecordEventID(record)) + " param=" + std::to_string(param) +
                     " ext=[";
  const TExtParams& ext = record.Ext;
  for (int i = 0; i < SlotCount(ext); ++i) {
    if (i > 0) line += ", ";
    if (ext.Kind[i] == ekString) {
      line += '\'';
      line += ReadableText(TalvexExtString(&ext, i));
      line += '\'';
    } else {
      line += std::to_string(SlotInteger(ext, i));
    }
  }
  return line + ']';
}

std::string FormatEventJson(const TEventMessage& record, std::int32_t param) {
  const TExtParams& ext = record.Ext;
  std::string json = "{\"param\": " + std::to_string(param) +
                     ", \"type\": " + JsonString(RecordEventType(record)) +
                     ", \"id\": " + JsonString(RecordEventID(record)) +
                     ", \"count\": " + std::to_string(ext.Count) + ", \"ext\": [";
  for (int i = 0; i < SlotCount(ext); ++i) {
    if (i > 0) json += ", ";
    json += ext.Kind[i] == ekString
                ? "{\"kind\": \"string\", \"value\": " + JsonString(TalvexExtString(&ext, i)) + "}"
                : "{\"kind\": \"integer\", \"value\": " + std::to_string(SlotInteger(ext, i)) + "}";
  }
  return json + "], \"record\": \"" + RecordHex(record) + "\"}";
}
