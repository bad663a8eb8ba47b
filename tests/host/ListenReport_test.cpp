// Where the host says the plug-in listens: its settings, its bind probe, the
// listener's socket among the system's, and the lines it prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ListenReport.h"
#include "Loopback.h"
#include "TempDir.h"
#include "udp.h"

namespace {

const IpAddress Loopback = IpAddress::FromIPv4(0x7F000001);
constexpr std::uint32_t Us = 4242;

ListenSettings Settings(std::int32_t port, std::string realPath = "/etc/talvex/udp.ini",
                        bool readable = true) {
  ListenSettings settings;
  settings.Path = "/usr/lib/talvex/udp.ini";
  settings.RealPath = std::move(realPath);
  settings.Readable = readable;
  settings.BoundIP = "127.0.0.1";
  settings.Port = port;
  return settings;
}

struct LineCase {
  const char* name;
  ListenSettings settings;
  std::uint16_t bound;
  std::string line;
};

class ListeningLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ListeningLineTest, NamesAddressPortAndFile) {
  EXPECT_EQ(ListeningLine(GetParam().settings, {Loopback, GetParam().bound}), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ListeningLineTest,
    testing::Values(
        LineCase{"AsTheFileSays", Settings(9876), 9876,
                 "talvex-host: listening on 127.0.0.1:9876 (settings: /etc/talvex/udp.ini)"},
        LineCase{"PortZeroPicked", Settings(0), 40123,
                 "talvex-host: listening on 127.0.0.1:40123 (settings: /etc/talvex/udp.ini, "
                 "where Port=0: a port the system picked)"},
        LineCase{"PortPast16Bits", Settings(70000), 4464,
                 "talvex-host: listening on 127.0.0.1:4464 (settings: /etc/talvex/udp.ini, "
                 "where Port=70000: a port is its low 16 bits)"},
        LineCase{"NegativePort", Settings(-1), 65535,
                 "talvex-host: listening on 127.0.0.1:65535 (settings: /etc/talvex/udp.ini, "
                 "where Port=-1: a port is its low 16 bits)"},
        LineCase{"NoFile", Settings(9876, ""), 9876,
                 "talvex-host: listening on 127.0.0.1:9876 (no settings file "
                 "/usr/lib/talvex/udp.ini: defaults in use)"},
        LineCase{"Unreadable", Settings(9876, "/etc/talvex/udp.ini", false), 9876,
                 "talvex-host: listening on 127.0.0.1:9876 (/etc/talvex/udp.ini cannot be "
                 "read)"}),
    [](const auto& info) { return std::string(info.param.name); });

// IPv6 in brackets, "::" hearing IPv4 too, a group with where it was joined.
TEST(ListeningLineTest, NamesIPv6AddressesAndGroups) {
  const auto line = [](const std::string& boundIP, const std::string& groupInterface,
                       const UdpEndpoint& bound) {
    ListenSettings settings = Settings(9876);
    settings.BoundIP = boundIP;
    settings.MulticastInterface = groupInterface;
    return ListeningLine(settings, bound);
  };
  const std::string file = " (settings: /etc/talvex/udp.ini)";
  EXPECT_EQ(line("::1", "", {ParseIPv6("::1")->Address, 9876, true}),
            "talvex-host: listening on [::1]:9876" + file);
  EXPECT_EQ(line("::", "", {IpAddress{}, 9876, true}),
            "talvex-host: listening on [::]:9876 (IPv4 too)" + file);
  EXPECT_EQ(line("239.1.2.3", "eth0", {IpAddress::FromIPv4(0xEF010203), 9876, false}),
            "talvex-host: listening on group 239.1.2.3 on eth0, port 9876" + file);
  // Windows binds a group's port on every address: the settings name the group.
  EXPECT_EQ(line("FF12::25", "", {IpAddress{}, 9876, true}),
            "talvex-host: listening on group ff12::25 on the interface the system picks, port "
            "9876" +
                file);
  ListenSettings v6 = Settings(9876);
  v6.BoundIP = "fe80::1%eth9";
  EXPECT_EQ(CannotListenLine(v6, "Cannot assign requested address"),
            "talvex-host: cannot listen on [fe80::1%eth9]:9876: Cannot assign requested address"
            " (settings: /etc/talvex/udp.ini)");
}

TEST(CannotListenLineTest, NamesAddressPortReasonAndFile) {
  EXPECT_EQ(CannotListenLine(Settings(70000), SocketErrorReason(WsaError::AddressInUse)),
            "talvex-host: cannot listen on 127.0.0.1:4464: Address already in use (settings: "
            "/etc/talvex/udp.ini)");
  EXPECT_EQ(SocketErrorReason(WsaError::AddressNotAvailable), "Cannot assign requested address");
  EXPECT_EQ(SocketErrorReason(10013), "Permission denied");
  EXPECT_EQ(SocketErrorReason(10055), "Winsock error 55");
}

UdpSocketRow Row(std::uint16_t port, std::uint32_t owner, std::uint64_t id = 0) {
  return {{Loopback, port}, owner, id};
}

struct PickCase {
  const char* name;
  std::vector<UdpSocketRow> before, now;
  std::uint16_t port;
  std::string picked;  // "found 1234", "none", "unknown"
};

class PickListenerTest : public testing::TestWithParam<PickCase> {};

TEST_P(PickListenerTest, PicksTheListenersSocket) {
  const ListenerPick pick =
      PickListenerSocket(GetParam().now, GetParam().before, Us, GetParam().port);
  const std::string picked = pick.Is == ListenerPick::Found
                                 ? "found " + std::to_string(pick.Endpoint.Port)
                             : pick.Is == ListenerPick::None ? "none"
                                                             : "unknown";
  EXPECT_EQ(picked, GetParam().picked);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PickListenerTest,
    testing::Values(
        PickCase{
            "OursAmongOthers", {}, {Row(53, 1), Row(9876, Us), Row(9877, 7)}, 9876, "found 9876"},
        PickCase{"OursOnAPickedPort", {}, {Row(53, 1), Row(40123, Us)}, 0, "found 40123"},
        PickCase{"OursOnTheAskedPortFirst", {}, {Row(5000, Us), Row(9876, Us)}, 9876, "found 9876"},
        PickCase{"NotYetBound", {}, {Row(9876, 7)}, 9876, "none"},
        // A socket the process held before Start (one inherited from its
        // parent, say) is never the listener's, whatever the port.
        PickCase{"InheritedNotYetBound", {Row(52133, Us, 1)}, {Row(52133, Us, 1)}, 42742, "none"},
        PickCase{"InheritedBesideTheListener",
                 {Row(52133, Us, 1)},
                 {Row(52133, Us, 1), Row(42742, Us, 2)},
                 42742,
                 "found 42742"},
        PickCase{"InheritedBesideAPickedPort",
                 {Row(52133, Us, 1)},
                 {Row(52133, Us, 1), Row(40123, Us, 2)},
                 0,
                 "found 40123"},
        PickCase{"InheritedOnTheListenersPortIsNotIt",
                 {Row(9876, Us, 1)},
                 {Row(9876, Us, 1)},
                 9876,
                 "none"},
        PickCase{"SamePortNewSocket", {Row(9876, Us, 1)}, {Row(9876, Us, 3)}, 9876, "found 9876"},
        PickCase{"NothingBound", {}, {}, 9876, "none"},
        // Wine's table names no owners: what is new since Start, on the port.
        PickCase{"NoOwnersNewOnPort", {Row(53, 0)}, {Row(53, 0), Row(9876, 0)}, 9876, "found 9876"},
        PickCase{"NoOwnersOldRowIsNotOurs", {Row(9876, 0)}, {Row(9876, 0)}, 9876, "none"},
        PickCase{"NoOwnersNewOnOtherPort", {}, {Row(9877, 0)}, 9876, "none"},
        PickCase{
            "NoOwnersOneNewPicked", {Row(53, 0)}, {Row(53, 0), Row(40123, 0)}, 0, "found 40123"},
        PickCase{"NoOwnersTwoNewPicked", {}, {Row(40123, 0), Row(40124, 0)}, 0, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

class ListenSocketsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartSocketLibrary(), 0); }
  void TearDown() override { StopSocketLibrary(); }
};

TEST_F(ListenSocketsTest, FreePortBindsAndIsFreedAgain) {
  ListenSettings settings = Settings(UnpickedPort());
  ASSERT_NE(settings.Port, 0);
  EXPECT_EQ(ProbeListen(settings), 0);
  EXPECT_EQ(ProbeListen(settings), 0) << "the probe must not keep the port";
}

TEST_F(ListenSocketsTest, TakenPortIsAddressInUse) {
  SocketHandle holder = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(holder), 0);
  ASSERT_EQ(BindUdpSocket(holder, "127.0.0.1", 0), 0);
  // The port's 16 bits plus 65536: bound as its low 16 bits, as the listener does.
  EXPECT_EQ(ProbeListen(Settings(BoundPort(holder) + 65536)), WsaError::AddressInUse);
  CloseUdpSocket(holder);
}

TEST_F(ListenSocketsTest, AddressNotNumericCannotBeAssigned) {
  ListenSettings settings = Settings(0);
  settings.BoundIP = "localhost";
  EXPECT_EQ(ProbeListen(settings), WsaError::AddressNotAvailable);
}

// The udp.ini the plug-in reads: beside its file, the defaults without one.
TEST(ReadListenSettingsTest, ReadsTheFileBesideThePlugin) {
  const TempDir dir;
  dir.Write("udp.ini", "[Setup]\r\nPort=0x2694\r\nBoundIP=0.0.0.0\r\n");
  const ListenSettings settings = ReadListenSettings(dir.File("libtalvex.so"));
  EXPECT_EQ(settings.Path, dir.File("udp.ini"));
  EXPECT_EQ(std::filesystem::path(settings.RealPath),
            std::filesystem::canonical(dir.File("udp.ini")));
  EXPECT_TRUE(settings.Readable);
  EXPECT_EQ(settings.Port, 9876);
  EXPECT_EQ(settings.BoundIP, "0.0.0.0");
}

TEST(ReadListenSettingsTest, WithoutAFileTheDefaults) {
  const TempDir dir;
  const ListenSettings settings = ReadListenSettings(dir.File("libtalvex.so"));
  EXPECT_EQ(settings.RealPath, "");
  EXPECT_EQ(settings.Port, 9876);
  EXPECT_EQ(settings.BoundIP, "127.0.0.1");
}

#ifndef _WIN32
// The installed plug-in's udp.ini is a link into /etc: the file named is the
// one the link leads to, and a dangling link is no file.
TEST(ReadListenSettingsTest, NamesTheFileAfterLinks) {
  const TempDir dir;
  dir.Write("real.ini", "[Setup]\nPort=5000\n");
  std::filesystem::create_symlink(dir.File("real.ini"), dir.File("udp.ini"));
  const ListenSettings settings = ReadListenSettings(dir.File("libtalvex.so"));
  EXPECT_EQ(std::filesystem::path(settings.RealPath),
            std::filesystem::canonical(dir.File("real.ini")));
  EXPECT_EQ(settings.Port, 5000);
  std::filesystem::remove(dir.File("real.ini"));
  EXPECT_EQ(ReadListenSettings(dir.File("libtalvex.so")).RealPath, "");
}

TEST(ReadListenSettingsTest, ADirectoryIsNoReadableFile) {
  const TempDir dir;
  std::filesystem::create_directory(dir.File("udp.ini"));
  EXPECT_FALSE(ReadListenSettings(dir.File("libtalvex.so")).Readable);
}
#endif

// Wine's table names no owner (0); Linux's always does.
bool OwnerUnnamed([[maybe_unused]] const UdpSocketRow& row) {
#ifdef _WIN32
  return row.Owner == 0;
#else
  return false;
#endif
}

// The platform's table lists a socket this process bound, with its port.
TEST_F(ListenSocketsTest, SocketTableListsOurOwnSocket) {
  SocketHandle s = InvalidSocket;
  ASSERT_EQ(CreateUdpSocket(s), 0);
  ASSERT_EQ(BindUdpSocket(s, "127.0.0.1", 0), 0);
  const auto port = static_cast<std::uint16_t>(BoundPort(s));
  const auto rows = ListBoundUdpSockets();
  ASSERT_TRUE(rows.has_value());
  bool listed = false;
  for (const UdpSocketRow& row : *rows) {
    if (row.Endpoint.Port == port) listed = row.Owner == OwnProcessId() || OwnerUnnamed(row);
  }
  EXPECT_TRUE(listed) << "port " << port;
  CloseUdpSocket(s);
}

}  // namespace
