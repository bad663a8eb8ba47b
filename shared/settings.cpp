// settings.cpp - the parts of udp.ini handling every platform shares.
#include "settings.h"

#include "text.h"

std::optional<std::int32_t> IniInteger(std::string text) {
  if (text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    text.replace(0, 2, "$");
  }
  // IntegerOf gives its default for what is no number: two defaults tell.
  const std::int32_t value = IntegerOf(text, 0);
  if (value == 0 && IntegerOf(text, 1) == 1) return std::nullopt;
  return value;
}

std::int32_t ReadIniInteger(const std::string& path, std::string_view section, std::string_view key,
                            std::int32_t Default) {
  return IniInteger(ReadIniString(path, section, key, "")).value_or(Default);
}

std::string_view FirstLine(std::string_view value) {
  return value.substr(0, value.find_first_of("\r\n"));
}

bool WriteIniString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
  return !StoreIniLine(path, section, key, FirstLine(value));
}

std::optional<std::string> WriteSetting(const std::string& path, std::string_view key,
                                        std::string_view value) {
  const std::optional<WriteRefusal> refusal =
      StoreIniLine(path, SettingsSection, key, FirstLine(value));
  if (!refusal) return std::nullopt;
  std::string text = "Unable to write to " + refusal->file;
  if (!refusal->reason.empty()) text += ": " + refusal->reason;
  return text;
}

std::optional<std::string> WriteSetting(const std::string& path, std::string_view key,
                                        std::int32_t value) {
  return WriteSetting(path, key, std::string_view(std::to_string(value)));
}

std::optional<MulticastOptions> ReadMulticastOptions(const std::string& path, std::string& error) {
  MulticastOptions options;
  options.Interface = Trim(ReadIniString(path, SettingsSection, MulticastInterfaceKey, ""));
  const std::string hops = ReadIniString(path, SettingsSection, MulticastTTLKey, "");
  // Not a number is refused, not read as the default: a typo must not send
  // a group's datagrams farther or nearer than the user meant.
  constexpr std::int32_t NotANumber = -1;
  options.Hops = Trim(hops).empty()
                     ? DefaultMulticastTTL
                     : ReadIniInteger(path, SettingsSection, MulticastTTLKey, NotANumber);
  if (options.Hops < 0 || options.Hops > 255) {
    error = std::string(MulticastTTLKey) + ": \"" + hops +
            "\" is not a number of hops from 0 to 255; 1 keeps datagrams on the local network";
    return std::nullopt;
  }
  return options;
}

std::string SettingsPathBeside(std::string_view modulePath) {
  // Both separators: the module path may come from either kind of system.
  const std::size_t lastSeparator = modulePath.find_last_of("/\\");
  const std::string_view directory =
      lastSeparator == std::string_view::npos ? "" : modulePath.substr(0, lastSeparator + 1);
  return std::string(directory) + std::string(SettingsFileName);
}
