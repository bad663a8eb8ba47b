// EventRecorder.h - writes what a handler received as one line of text, so a
// failing test prints what was delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "talvex.h"

/// "s:Testing i:2147483647": the Count slots of `ext`, strings as read through
/// TalvexExtString. Slots at Count and above must be zero, else "DIRTY".
inline std::string DescribeExt(const TExtParams& ext) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i >= ext.Count) {
      if (ext.Kind[i] != 0 || ext.Value[i] != 0) out += " DIRTY";
      continue;
    }
    if (!out.empty()) out += ' ';
    if (ext.Kind[i] == ekString) {
      out += "s:" + std::string(TalvexExtString(&ext, i));
    } else {
      out += "i:" + std::to_string(static_cast<std::int32_t>(ext.Value[i]));
    }
  }
  return out;
}

/// "TYPE|ID|param|ext" for one event.
inline std::string DescribeEvent(std::string_view type, std::string_view id, std::int32_t param,
                                 const TExtParams& ext) {
  return std::string(type) + '|' + std::string(id) + '|' + std::to_string(param) + '|' +
         DescribeExt(ext);
}
