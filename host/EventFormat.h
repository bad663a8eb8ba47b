// EventFormat.h - how the host program prints an event.
//
// The datagram's bytes are 8-bit text and people send UTF-8: well-formed
// UTF-8 prints as it is, and only bytes that are not part of it are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "talvex.h"

/// One readable line, e.g. TEST EVENT param=1 ext=['Testing', 2147483647].
/// Text as ReadableText writes it.
std::string FormatEventLine(const TEventMessage& record, std::int32_t param);

/// One JSON object: param, type, id, count (the number of extended values),
/// ext (kind and value of each of the Count slots) and record, the record's
/// 228 bytes in lowercase hex. The output is UTF-8: well-formed UTF-8 as it
/// is, but controls (C0, DEL, C1) and U+2028/U+2029 as \u escapes, so that
/// each object stays on one line for any line reader; and each byte that is
/// not part of well-formed UTF-8 as \u00XX of the byte, which reads back as
/// the code point of the byte's number (so a lone byte E9 and a well-formed
/// U+00E9 read back alike; `record` keeps the exact bytes of type and ID).
std::string FormatEventJson(const TEventMessage& record, std::int32_t param);

/// `text` for a terminal: well-formed UTF-8 as it is; controls (C0, DEL and
/// C1), the backslash and every byte that is not part of well-formed UTF-8
/// as \xNN.
std::string ReadableText(std::string_view text);

/// The type and the ID as a host reads them from the record: up to the first
/// NUL, so a type of 64 characters or more runs on into the ID.
std::string_view RecordEventType(const TEventMessage& record);
std::string_view RecordEventID(const TEventMessage& record);
