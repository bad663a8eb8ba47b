// ListenReport.h - where the plug-in listens, told by the host program.
//
// The plug-in's entry points say nothing about its port: Start returns before
// its listener binds, on its own thread, and a failure shows only as the
// plug-in's own error line. So the host calls Start, then watches its own
// process: the listener's socket is the one bound since Start; when no thread
// made since Start is left and none was bound, the plug-in has failed and
// said why. Where the system lists no threads (Windows, whose error box would
// stop the host), the host binds a socket of its own the same way first
// (through udp.h, so the same address rules apply) to fail before Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "PluginExports.h"
#include "SocketTable.h"

/// The udp.ini beside the plug-in, as the plug-in reads it at Start.
struct ListenSettings {
  std::string Path;       // beside the plug-in's real file, where the plug-in looks
  std::string RealPath;   // that file after links; empty when there is none
  bool Readable = false;  // false: the plug-in takes the defaults
  std::string BoundIP;
  std::string MulticastInterface;  // where a group BoundIP is joined; empty: the system's choice
  std::int32_t Port = 0;
};

/// Reads Port, BoundIP and MulticastInterface from the udp.ini beside `pluginFile`.
ListenSettings ReadListenSettings(const std::string& pluginFile);

/// Binds a socket to the settings' address and port as the listener will,
/// then frees it: 0, or the socket error (10048, ...) the listener would meet.
int ProbeListen(const ListenSettings& settings);

/// "cannot listen on 127.0.0.1:9876: Address already in use (settings: ...)"
std::string CannotListenLine(const ListenSettings& settings, const std::string& reason);

/// The reason for a socket error number, e.g. "Address already in use".
std::string SocketErrorReason(int error);

/// "listening on 127.0.0.1:9876 (settings: ...)", with a note when the port
/// bound is not the one the file names (Port=0, Port=70000). An IPv6 address
/// in brackets, "[::]:9876 (IPv4 too)" where IPv4 senders are heard as well,
/// and a group as "group 239.1.2.3 on eth0, port 9876".
std::string ListeningLine(const ListenSettings& settings, const UdpEndpoint& bound);

/// Which of the system's rows is the listener's socket.
struct ListenerPick {
  enum Kind {
    Found,    // Endpoint is the listener's
    None,     // no socket of the listener's
    Unknown,  // the system does not tell which socket is the listener's
    Failed,   // the plug-in has nothing left that could bind: it said why
  } Is = None;
  UdpEndpoint Endpoint;
};

/// Picks the listener's socket from `rows`: the one row new since `before`
/// on `port` (on any port for 0) and, where the system names owners, this
/// process's; Unknown when there are several.
ListenerPick PickListenerSocket(const std::vector<UdpSocketRow>& rows,
                                const std::vector<UdpSocketRow>& before, std::uint32_t ownProcess,
                                std::uint16_t port);

/// Whether the host binds the port itself before Start, to fail before the
/// plug-in does: where the plug-in's failure would stop the host (Windows).
enum class ProbeFirst { No, Yes };

/// Starts the plug-in loaded from `pluginFile` (its real file, where its
/// udp.ini lies beside) and tells `err` where it listens. False, after a line
/// saying why, when it cannot listen; the plug-in is then stopped. Off
/// Windows that is as soon as the plug-in has failed; `wait` bounds the wait
/// where the system does not tell.
bool StartListening(const PluginExports& exports, const std::string& pluginFile, std::FILE* err,
                    ProbeFirst probe, std::chrono::milliseconds wait = std::chrono::seconds(10));
