// SettingsReport.cpp - talvex-host --check.
#include "SettingsReport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "AllowedSenders.h"
#include "IniText.h"
#include "SettingsCheck.h"
#include "udp.h"

namespace {

bool SameName(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// What one key's value makes the plug-in or the sender do; `problem` set
// when it cannot be used as meant.
struct Meaning {
  std::string text;
  bool problem = false;
};

Meaning PortMeaning(const std::string& value) {
  const std::int32_t port = IniInteger(value).value_or(DefaultPort);
  const std::uint16_t bits = static_cast<std::uint16_t>(port & 0xFFFF);
  if (bits == 0) return {"the plug-in listens on a port the system picks; a sender cannot know it"};
  return {"the plug-in listens on port " + std::to_string(bits) +
          "; mirvo, beside it, sends there"};
}

Meaning BoundIPMeaning(const std::string& value) {
  // The plug-in binds through udp.h: what it refuses, it refuses here too.
  SocketHandle probe = InvalidSocket;
  const bool numeric =
      StartSocketLibrary() == 0 && CreateUdpSocket(probe) == 0 &&
      (BindUdpSocket(probe, value, 0) == 0 || LastSocketError() != WsaError::AddressNotAvailable);
  if (probe != InvalidSocket) CloseUdpSocket(probe);
  StopSocketLibrary();
  if (!numeric) {
    return {
        "not an address this machine has: the plug-in cannot listen (give a numeric IPv4 "
        "address of this machine, or 0.0.0.0 for all of them)",
        true};
  }
  if (value == "0.0.0.0") return {"the plug-in listens on every IPv4 address of this machine"};
  if (value.starts_with("127.")) return {"the plug-in hears only programs on this machine"};
  return {"the plug-in listens on " + value + " only"};
}

Meaning RemoteHostMeaning(const std::string& value) {
  return {"mirvo, beside the plug-in, sends to " + value};
}

Meaning AllowedSendersMeaning(const std::string& value) {
  std::string error;
  const std::optional<AllowedSenders> allowed = AllowedSenders::Parse(value, error);
  if (!allowed) return {error + ": nobody is heard", true};
  if (allowed->Everyone()) return {"every sender is heard"};
  return {"only these senders are heard: " + value};
}

Meaning KeyMeaning(std::string_view key, const std::string& value) {
  if (SameName(key, PortKey)) return PortMeaning(value);
  if (SameName(key, BoundIPKey)) return BoundIPMeaning(value);
  if (SameName(key, RemoteHostKey)) return RemoteHostMeaning(value);
  if (SameName(key, AllowedSendersKey)) return AllowedSendersMeaning(value);
  return {"set for listening on a multicast group"};
}

std::string DefaultOf(std::string_view key) {
  if (SameName(key, PortKey)) return std::to_string(DefaultPort);
  if (SameName(key, BoundIPKey)) return std::string(DefaultBoundIP);
  if (SameName(key, RemoteHostKey)) return std::string(DefaultRemoteHost);
  return "";
}

// The line of each known key the reads take: the first in the first [Setup].
std::vector<IniEntry> ReadKeys(std::string_view text) {
  std::vector<IniEntry> read;
  bool inSetup = false, setupSeen = false;
  for (IniEntry& entry : IniEntries(text)) {
    if (entry.Section) {
      inSetup = !setupSeen && SameName(entry.Name, SettingsSection);
      setupSeen = setupSeen || inSetup;
      continue;
    }
    const auto known = [&entry](std::string_view key) { return SameName(key, entry.Name); };
    const auto taken = [&entry](const IniEntry& k) { return SameName(k.Name, entry.Name); };
    if (inSetup && entry.Value && std::ranges::any_of(KnownSettingsKeys(), known) &&
        std::ranges::none_of(read, taken)) {
      read.push_back(std::move(entry));
    }
  }
  return read;
}

class Reporter {
 public:
  SettingsReport Report(std::string_view text) {
    const std::vector<IniEntry> read = ReadKeys(text);
    std::vector<std::pair<std::size_t, std::string>> lines;
    for (const IniEntry& entry : read) {
      const Meaning meaning = KeyMeaning(entry.Name, *entry.Value);
      Count(meaning.problem);
      lines.emplace_back(entry.Line, "line " + std::to_string(entry.Line) + ": " +
                                         std::string(entry.Name) + "=" + *entry.Value + ": " +
                                         meaning.text);
    }
    bool closed = false;
    for (const SettingsFinding& finding : CheckSettingsText(text)) {
      Count(true);
      closed = closed || finding.Closes;
      lines.emplace_back(finding.Line, FindingLine(finding));
    }
    std::ranges::stable_sort(lines, {}, &std::pair<std::size_t, std::string>::first);
    for (const auto& line : lines) report_.Text += line.second + "\n";
    for (const std::string_view key : KnownSettingsKeys()) {
      const auto set = [key](const IniEntry& entry) { return SameName(entry.Name, key); };
      if (std::ranges::any_of(read, set)) continue;
      const std::string value = DefaultOf(key);
      if (value.empty() && !SameName(key, AllowedSendersKey)) continue;
      const std::string meaning = closed && SameName(key, AllowedSendersKey)
                                      ? "nobody is heard, for what is said above"
                                      : KeyMeaning(key, value).text;
      report_.Text += "not set: " + std::string(key) + (value.empty() ? "" : "=" + value) + ": " +
                      meaning + "\n";
    }
    return std::move(report_);
  }

  void Count(bool problem) { report_.Problems += problem ? 1 : 0; }

 private:
  SettingsReport report_;
};

// Windows reads through its profile functions, which read what the file
// holds; the report reads the bytes itself there.
SettingsFileText FileAsItIs(const std::string& path) {
  SettingsFileText file = ReadSettingsFile(path);
  if (file.Is != SettingsFileText::Unchecked) return file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {SettingsFileText::Missing, {}, {}};
  file.Is = SettingsFileText::Read;
  file.Text.assign(std::istreambuf_iterator<char>(in), {});
  return file;
}

}  // namespace

SettingsReport ReportSettings(const std::string& path, const SettingsFileText& file) {
  switch (file.Is) {
    case SettingsFileText::Unreadable:
      return {path + " cannot be read (" + file.Reason +
                  "): nobody is heard until it can; make it a regular file this user may read, "
                  "or remove it for the defaults\n",
              1};
    case SettingsFileText::Missing: {
      SettingsReport report = Reporter().Report("");
      report.Text = "no file " + path + ": the defaults are in use\n" + report.Text;
      return report;
    }
    default:
      return Reporter().Report(file.Text);
  }
}

int RunSettingsCheck(const std::string& path) {
  const SettingsReport report = ReportSettings(path, FileAsItIs(path));
  std::fputs(report.Text.c_str(), stdout);
  if (report.Problems == 0) {
    std::printf("talvex-host: %s is fine\n", path.c_str());
    return 0;
  }
  std::printf("talvex-host: %d problem%s in %s\n", report.Problems, report.Problems == 1 ? "" : "s",
              path.c_str());
  return 1;
}
