// settings.h - udp.ini: its keys, their defaults and how values are read.
//
// The profile functions (ReadIniString, StoreIniLine) are defined per
// platform: win32/settings.cpp uses the private-profile functions,
// posix/settings.cpp the project's own reader and writer of the same format
// (IniText.h). Everything else here is portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "udp.h"

inline constexpr std::string_view SettingsFileName = "udp.ini";
inline constexpr std::string_view SettingsSection = "Setup";
inline constexpr std::string_view PortKey = "Port";
inline constexpr std::string_view BoundIPKey = "BoundIP";
inline constexpr std::string_view RemoteHostKey = "RemoteHost";
inline constexpr std::string_view AllowedSendersKey = "AllowedSenders";
inline constexpr std::string_view MulticastInterfaceKey = "MulticastInterface";
inline constexpr std::string_view MulticastTTLKey = "MulticastTTL";
inline constexpr std::int32_t DefaultPort = 9876;
inline constexpr std::string_view DefaultBoundIP = "127.0.0.1";
inline constexpr std::string_view DefaultRemoteHost = "127.0.0.1";
/// Group datagrams stay on the local network unless told otherwise.
inline constexpr std::int32_t DefaultMulticastTTL = 1;

/// Longest value a read returns, in characters.
inline constexpr std::size_t MaxProfileValue = 2047;

/// The stored value (at most MaxProfileValue characters), or `Default` when
/// the file, the section or the key is missing. `path` is absolute.
std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view Default);

/// The settings file's whole text, for the checks that must not take a file
/// they cannot read for one that holds nothing.
struct SettingsFileText {
  enum Kind { Unchecked, Missing, Read, Unreadable } Is = Unchecked;
  std::string Text;    // Read: the file's bytes
  std::string Reason;  // Unreadable: why, in the system's words ("Permission denied")
};

/// Off Windows, the file as the reads see it; one that exists but cannot be
/// read whole (unreadable, too large, no regular file) is Unreadable. On
/// Windows, where the system's profile functions read it, Unchecked.
SettingsFileText ReadSettingsFile(const std::string& path);

/// A write the platform refused.
struct WriteRefusal {
  std::string file;    // the file it was to change: links followed, off Windows
  std::string reason;  // the system's words ("Permission denied"); none on Windows
};

/// The platform's half of every write: stores `line`, which holds no line
/// break, under `key`, creating the key, the section or the file as needed.
/// Nothing when stored, else the refusal.
std::optional<WriteRefusal> StoreIniLine(const std::string& path, std::string_view section,
                                         std::string_view key, std::string_view line);

/// `value` up to its first line break (CR or LF). Writes store only this, so
/// that no value can add a line or a section to the file.
std::string_view FirstLine(std::string_view value);

/// Stores the first line of `value` under `key` (see StoreIniLine); false when
/// the platform refuses.
bool WriteIniString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);

/// A stored value as an integer: "0x"/"0X" at the start of a value longer
/// than two characters becomes "$", then IntegerOf; nothing when it is no
/// number.
std::optional<std::int32_t> IniInteger(std::string text);

/// Reads an integer: "0x"/"0X" at the start of a value longer than two
/// characters becomes "$", then IntegerOf with `Default`.
std::int32_t ReadIniInteger(const std::string& path, std::string_view section, std::string_view key,
                            std::int32_t Default);

/// Writes text (its first line) or a decimal integer. Returns nothing on
/// success, else the error text "Unable to write to " followed by the file
/// it was to change and, off Windows, ": " and the system's reason.
std::optional<std::string> WriteSetting(const std::string& path, std::string_view key,
                                        std::string_view value);
std::optional<std::string> WriteSetting(const std::string& path, std::string_view key,
                                        std::int32_t value);

/// MulticastInterface (trimmed) and MulticastTTL (default 1) of `path`;
/// nullopt with `error` set when the TTL is not a number from 0 to 255.
std::optional<MulticastOptions> ReadMulticastOptions(const std::string& path, std::string& error);

/// The settings file beside a module: its directory followed by "udp.ini".
std::string SettingsPathBeside(std::string_view modulePath);
