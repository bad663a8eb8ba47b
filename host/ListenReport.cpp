// ListenReport.cpp - the host's bind probe, its search for the listener's
// socket and the lines that tell where the plug-in listens.
#include "ListenReport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "settings.h"
#include "udp.h"

namespace {

// The port a Port value binds: its low 16 bits, as udp.h binds it.
std::uint16_t PortBits(std::int32_t port) { return static_cast<std::uint16_t>(port & 0xFFFF); }

// "127.0.0.1:9876", "[::1]:9876".
std::string EndpointText(const std::string& address, bool v6, std::uint16_t port) {
  return (v6 ? '[' + address + ']' : address) + ':' + std::to_string(port);
}

// The settings' address and port as text, the way the listener reads them.
std::string SettingsEndpointText(const ListenSettings& settings) {
  const std::optional<SocketAddress> address = ReadNumericAddress(settings.BoundIP);
  return EndpointText(settings.BoundIP, address && address->V6, PortBits(settings.Port));
}

// "group 239.1.2.3 on eth0, port 9876" when the settings name a group.
std::optional<std::string> GroupText(const ListenSettings& settings, std::uint16_t port) {
  const std::optional<SocketAddress> address = ReadNumericAddress(settings.BoundIP);
  if (!address || !address->Ip.IsMulticast()) return std::nullopt;
  const std::string where = settings.MulticastInterface.empty() ? "the interface the system picks"
                                                                : settings.MulticastInterface;
  return "group " + AddressText(address->Ip) + " on " + where + ", port " + std::to_string(port);
}

std::string BoundText(const ListenSettings& settings, const UdpEndpoint& bound) {
  if (const std::optional<std::string> group = GroupText(settings, bound.Port)) return *group;
  const std::string text = EndpointText(AddressText(bound.Address), bound.V6, bound.Port);
  // "::" is always bound dual-stack.
  return bound.V6 && bound.Address.IsUnspecified() ? text + " (IPv4 too)" : text;
}

// Which file the settings came from, or that the defaults are in use.
std::string SettingsNote(const ListenSettings& settings) {
  if (settings.RealPath.empty()) return "no settings file " + settings.Path + ": defaults in use";
  if (!settings.Readable) return settings.RealPath + " cannot be read";
  return "settings: " + settings.RealPath;
}

// Why the port bound differs from the file's Port, if it does.
std::string PortNote(const ListenSettings& settings, std::uint16_t bound) {
  if (bound == settings.Port) return "";
  const std::string port = ", where Port=" + std::to_string(settings.Port);
  if (settings.Port == 0) return port + ": a port the system picked";
  if (PortBits(settings.Port) == bound) return port + ": a port is its low 16 bits";
  return port;
}

bool SameSocket(const UdpSocketRow& row, const UdpSocketRow& other) {
  return row.Endpoint == other.Endpoint && row.Id == other.Id;
}

// Whether every thread running now ran before Start: the listener Start
// made, if any, has ended (its failure told), or none was made (the plug-in
// has said why). Unknown where the system lists no threads.
std::optional<bool> NoNewThread(const std::optional<std::vector<std::uint32_t>>& before) {
  const auto now = ListOwnThreads();
  if (!now || !before) return std::nullopt;
  return std::ranges::all_of(*now, [&before](std::uint32_t thread) {
    return std::ranges::find(*before, thread) != before->end();
  });
}

// Looks at the system's sockets until the listener's shows, or the plug-in
// has nothing left that could bind, or `wait` ran out.
ListenerPick WaitForListener(const std::optional<std::vector<UdpSocketRow>>& before,
                             const std::optional<std::vector<std::uint32_t>>& threadsBefore,
                             std::uint16_t port, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto rows = ListBoundUdpSockets();
    if (!rows || !before) return {ListenerPick::Unknown, {}};
    const ListenerPick pick = PickListenerSocket(*rows, *before, OwnProcessId(), port);
    if (pick.Is == ListenerPick::Found) return pick;
    // Looked at after the sockets: a listener that bound and then ended
    // (or failed) was seen above or is gone for good.
    if (NoNewThread(threadsBefore).value_or(false)) return {ListenerPick::Failed, {}};
    if (std::chrono::steady_clock::now() >= deadline) return pick;
    // The listener binds right after its thread starts: a short look again.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ListenSettings ReadListenSettings(const std::string& pluginFile) {
  ListenSettings settings;
  settings.Path = SettingsPathBeside(pluginFile);
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(settings.Path, error);
  if (!error) {
    settings.RealPath = real.string();
    // As the plug-in sees it: off Windows also a file too large to read.
    const SettingsFileText file = ReadSettingsFile(settings.Path);
    settings.Readable = file.Is == SettingsFileText::Unchecked
                            ? std::filesystem::is_regular_file(real, error) &&
                                  std::ifstream(real, std::ios::binary).is_open()
                            : file.Is != SettingsFileText::Unreadable;
  }
  settings.Port = ReadIniInteger(settings.Path, SettingsSection, PortKey, DefaultPort);
  settings.BoundIP = ReadIniString(settings.Path, SettingsSection, BoundIPKey, DefaultBoundIP);
  settings.MulticastInterface =
      ReadIniString(settings.Path, SettingsSection, MulticastInterfaceKey, "");
  return settings;
}

int ProbeListen(const ListenSettings& settings) {
  if (const int error = StartSocketLibrary(); error != 0) return error;
  SocketHandle probe = InvalidSocket;
  const int error =
      CreateUdpSocket(probe) == 0 && BindUdpSocket(probe, settings.BoundIP, settings.Port,
                                                   settings.MulticastInterface) == 0
          ? 0
          : LastSocketError();
  if (probe != InvalidSocket) CloseUdpSocket(probe);
  StopSocketLibrary();
  return error;
}

std::string SocketErrorReason(int error) {
  switch (error) {
    case 10013:
      return "Permission denied";
    case WsaError::AddressInUse:
      return "Address already in use";
    case WsaError::AddressNotAvailable:
      return "Cannot assign requested address";
    default:
      // The number as the plug-in's own error line shows it.
      return "Winsock error " + std::to_string(error - 10000);
  }
}

std::string CannotListenLine(const ListenSettings& settings, const std::string& reason) {
  const std::string where =
      GroupText(settings, PortBits(settings.Port)).value_or(SettingsEndpointText(settings));
  return "talvex-host: cannot listen on " + where + ": " + reason + " (" + SettingsNote(settings) +
         ")";
}

std::string ListeningLine(const ListenSettings& settings, const UdpEndpoint& bound) {
  return "talvex-host: listening on " + BoundText(settings, bound) + " (" + SettingsNote(settings) +
         PortNote(settings, bound.Port) + ")";
}

ListenerPick PickListenerSocket(const std::vector<UdpSocketRow>& rows,
                                const std::vector<UdpSocketRow>& before, std::uint32_t ownProcess,
                                std::uint16_t port) {
  // Where the system names owners, only ours; sockets we held before Start
  // (inherited ones, say) are never the listener's.
  const bool ownersNamed =
      std::ranges::any_of(rows, [](const UdpSocketRow& row) { return row.Owner != 0; });
  std::vector<UdpSocketRow> fresh;
  std::ranges::copy_if(rows, std::back_inserter(fresh), [&](const UdpSocketRow& row) {
    const auto same = [&row](const UdpSocketRow& old) { return SameSocket(row, old); };
    const bool ours = !ownersNamed || row.Owner == ownProcess;
    const bool onPort = port == 0 || row.Endpoint.Port == port;
    return ours && onPort && std::ranges::none_of(before, same);
  });
  if (fresh.empty()) return {ListenerPick::None, {}};
  if (fresh.size() > 1) return {ListenerPick::Unknown, {}};
  return {ListenerPick::Found, fresh.front().Endpoint};
}

bool StartListening(const PluginExports& exports, const std::string& pluginFile, std::FILE* err,
                    ProbeFirst probe, std::chrono::milliseconds wait) {
  // The plug-in reads the udp.ini beside its own real file.
  const ListenSettings settings = ReadListenSettings(pluginFile);
  if (probe == ProbeFirst::Yes) {
    if (const int error = ProbeListen(settings); error != 0) {
      std::fprintf(err, "%s\n", CannotListenLine(settings, SocketErrorReason(error)).c_str());
      return false;
    }
  }
  const auto before = ListBoundUdpSockets();
  const auto threadsBefore = ListOwnThreads();
  exports.Start();
  const ListenerPick pick = WaitForListener(before, threadsBefore, PortBits(settings.Port), wait);
  switch (pick.Is) {
    case ListenerPick::Found:
      std::fprintf(err, "%s\n", ListeningLine(settings, pick.Endpoint).c_str());
      return true;
    case ListenerPick::Unknown:
      std::fprintf(err,
                   "talvex-host: started on %s; this system does not tell which port was "
                   "bound (%s)\n",
                   SettingsEndpointText(settings).c_str(), SettingsNote(settings).c_str());
      return true;
    case ListenerPick::Failed:
      // The plug-in's own line, just above, says why.
      std::fprintf(err, "%s\n", CannotListenLine(settings, "the plug-in said why above").c_str());
      break;
    case ListenerPick::None:
      std::fprintf(err, "%s\n", CannotListenLine(settings, "the listener did not bind").c_str());
      break;
  }
  exports.Stop();
  return false;
}
