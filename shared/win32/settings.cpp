// win32/settings.cpp - udp.ini through the Windows private-profile functions.
//
// Two writers of one file need no lock of ours here: the profile functions
// serialise their read-modify-writes themselves.
#include <windows.h>

#include <vector>

#include "settings.h"

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view Default) {
  // One more than the longest value, for the terminating NUL.
  std::vector<char> buffer(MaxProfileValue + 1);
  const DWORD length = GetPrivateProfileStringA(
      std::string(section).c_str(), std::string(key).c_str(), std::string(Default).c_str(),
      buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
  return std::string(buffer.data(), length);
}

// The profile functions decide what a file holds; Windows keeps their way.
SettingsFileText ReadSettingsFile(const std::string&) { return {}; }

std::optional<WriteRefusal> StoreIniLine(const std::string& path, std::string_view section,
                                         std::string_view key, std::string_view line) {
  if (WritePrivateProfileStringA(std::string(section).c_str(), std::string(key).c_str(),
                                 std::string(line).c_str(), path.c_str()) != FALSE) {
    return std::nullopt;
  }
  return WriteRefusal{path, ""};
}
