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
  std::string received;  // the datagram that arrived; "-" for none
  std::string errorLine;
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
  EXPECT_EQ(errorText, c.errorLine);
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
                    SenderCase{"OnlyTheFirstOfTwo", {"A,B", "C,D"}, "", 0, "A,B", ""},
                    SenderCase{"EmptyArgumentIsSkipped", {"", "A,B"}, "", 0, "A,B", ""},
                    SenderCase{"BlanksKept", {"  A , B  "}, "", 0, "  A , B  ", ""},
                    SenderCase{"NameIsLookedUp", {"A,B"}, "localhost", 0, "A,B", ""},
                    SenderCase{"NoAddressIsRefused",
                               {"A,B"},
                               "255.255.255.255",
                               1,
                               "-",
                               "Talvex: Winsock Error: Cannot assign requested address.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MirvoTest, UnknownHostReportsTheLookUpAndFails) {
  dir.Write("udp.ini", "[Setup]\nPort=" + std::to_string(BoundPort(receiver)) +
                           "\nRemoteHost=no-such-host.invalid\n");
  std::string errorText;
  EXPECT_EQ(Run({"A,B"}, errorText), 1);
  // 11001 (host not found) or 11002 (try again) without a name server.
  EXPECT_TRUE(errorText == "Talvex: Winsock Error: 1001\n" ||
              errorText == "Talvex: Winsock Error: 1002\n")
      << errorText;
  EXPECT_EQ(Received(), "-");
}

}  // namespace
