// EventFormat.h - how the host program prints an event.
#pragma once

#include <cstdint>
#include <string>

#include "talvex.h"

/// One readable line, e.g. TEST EVENT param=1 ext=['Testing', 2147483647].
/// Bytes outside printable ASCII appear as \xNN.
std::string FormatEventLine(const TEventMessage& record, std::int32_t param);

/// One JSON object: param, type, id, count, ext (kind and value of each of
/// the Count slots) and the record's 228 bytes in lowercase hex. Each text
/// byte becomes the code point of the same number; controls and bytes from
/// 0x7F on are escaped, so the output is plain ASCII and loses nothing.
std::string FormatEventJson(const TEventMessage& record, std::int32_t param);
