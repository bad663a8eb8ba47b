// The real mirvo binary: what it sends, what it says and its exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TempDir.h"
#include "udp.h"

namespace {

struct SenderCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string remoteHost;  // written to udp.ini; empty leaves the key out
  int status;
  std::string received;   // the datagram that arrived; "-" for none
  std::string errorLine;  // "@" stands for the receiver's port
};

class MirvoTest : public testing::TestWithParam<SenderCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateUdpSocket(receiver), 0);
    ASSERT_EQ(BindUdpSocket(receiver, "127.0.0.1", 0), 0);
    ASSERT_EQ(SetReceiveTimeout(receiver, DatagramReceiver::WaitMilliseconds), 0);
    // The program finds udp.ini beside itself, so it runs from a copy.
    std::filesystem::copy_file(MIRVO_PATH, dir.File("mirvo"));
  }
  void TearDown() override { CloseUdpSocket(receiver); }

  // Runs mirvo; returns its exit status and fills `errorText`.
  int Run(const std::vector<std::string>& arguments, std::string& errorText) {
    const std::string program = dir.File("mirvo");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, dir.File("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream err(dir.File("stderr"));
    errorText.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return WEXITSTATUS(status);
  }

  // The one datagram queued on the receiver, or "-".
  std::string Received() {
    std::unique_ptr<DatagramReceiver> taker = DatagramReceiver::Create();
    Datagram datagram[2];
    const int count = taker->Receive(receiver, datagram);
    if (count <= 0) return "-";
    return std::string(datagram[0].Text) + (count > 1 ? " (and more)" : "");
  }

  TempDir dir;
  SocketHandle receiver = InvalidSocket;
};

TEST_P(MirvoTest, SendsItsFirstArgument) {
  const SenderCase& c = GetParam();
  std::string settings = "[Setup]\nPort=" + std::to_string(BoundPort(receiver)) + "\n";
  if (!c.remoteHost.empty()) settings += "RemoteHost=" + c.remoteHost + "\n";
  dir.Write("udp.ini", settings);
  std::string errorText;
  EXPECT_EQ(Run(c.arguments, errorText), c.status);
  std::string expected = c.errorLine;
  if (const std::size_t at = expected.find('@'); at != std::string::npos) {
    expected.replace(at, 1, std::to_string(BoundPort(receiver)));
  }
  EXPECT_EQ(errorText, expected);
  EXPECT_EQ(Received(), c.received);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, MirvoTest,
    testing::Values(SenderCase{"Example",
                               {"TEST,EVENT,1,'Testing','Extended','Parameters',2147483647"},
                               "",
                               0,
                               "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647",
                               ""},
                    SenderCase{"NoArgumentSendsNothing", {}, "", 0, "-", ""},
                    SenderCase{"HelpIsNoText", {"--help", "A,B"}, "", 0, "-", ""},
                    SenderCase{"VersionIsNoText", {"--version"}, "", 0, "-", ""},
                    // Warned of, and sent all the same: a script may rely on it.
                    SenderCase{"NoEventWarned",
                               {"HELLO"},
                               "",
                               0,
                               "HELLO",
                               "mirvo: warning: the plug-in makes no event of this text: it has "
                               "no comma, so no ID (sent all the same)\n"},
                    SenderCase{"OverlongWarned",
                               {"A,B," + std::string(300, '7')},
                               "",
                               0,
                               // sent whole; the receiver here keeps the first 256 bytes
                               "A,B," + std::string(252, '7'),
                               "mirvo: warning: the plug-in makes no event of this text: it has "
                               "304 bytes, and the plug-in drops a datagram of more than 256 "
                               "bytes whole (sent all the same)\n"},
                    SenderCase{"OnlyTheFirstOfTwo", {"A,B", "C,D"}, "", 0, "A,B", ""},
                    SenderCase{"EmptyArgumentIsSkipped", {"", "A,B"}, "", 0, "A,B", ""},
                    SenderCase{"BlanksKept", {"  A , B  "}, "", 0, "  A , B  ", ""},
                    SenderCase{"NameIsLookedUp", {"A,B"}, "localhost", 0, "A,B", ""},
                    SenderCase{"NoAddressIsRefused",
                               {"A,B"},
                               "255.255.255.255",
                               1,
                               "-",
                               "Talvex: Winsock Error: Cannot assign requested address. "
                               "(255.255.255.255:@)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MirvoTest, UnknownHostReportsTheLookUpAndFails) {
  dir.Write("udp.ini", "[Setup]\nPort=" + std::to_string(BoundPort(receiver)) +
                           "\nRemoteHost=no-such-host.invalid\n");
  std::string errorText;
  EXPECT_EQ(Run({"A,B"}, errorText), 1);
  // 11001 (host not found) or 11002 (try again) without a name server;
  // either way with what happened and to which name.
  EXPECT_TRUE(errorText ==
                  "Talvex: Winsock Error: 1001: host name not known: no-such-host.invalid\n" ||
              errorText ==
                  "Talvex: Winsock Error: 1002: no answer from the name server; try "
                  "again: no-such-host.invalid\n")
      << errorText;
  EXPECT_EQ(Received(), "-");
}

}  // namespace
