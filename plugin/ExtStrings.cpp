// ExtStrings.cpp - string slots as addresses or as offsets.
#include "ExtStrings.h"

#include <algorithm>
#include <cstring>

std::uint32_t StringSlotValue(const TExtParams& ext, const char* text) {
  if constexpr (ExtStringsFollow) {
    return static_cast<std::uint32_t>(text - reinterpret_cast<const char*>(&ext));
  } else {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text));
  }
}

std::size_t ExtStringsSize(const TExtParams& ext) {
  if constexpr (!ExtStringsFollow) {
    return 0;
  } else {
    // The strings were laid out after ext in slot order; the last byte that
    // counts is the terminator of the string that ends furthest out.
    std::size_t end = sizeof(TExtParams);
    for (int i = 0; i < ext.Count; ++i) {
      if (ext.Kind[i] != ekString) continue;
      end = std::max(end, ext.Value[i] + std::strlen(TalvexExtString(&ext, i)) + 1);
    }
    return end - sizeof(TExtParams);
  }
}
