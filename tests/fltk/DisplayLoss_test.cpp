// The X server going away under the dialog, with a host in a process of its
// own (display_loss_host) and an Xvfb of the test's own, so the test can
// kill it: while the dialog is open, and between two Setup calls. Either way
// the host's process lives on, Setup returns with one line on the error
// stream, events reach the host again, and a later Setup opens the dialog on
// a new server at the same display number, or says there is none; a server
// back before that Setup shows the dialog at once.
//
// The test's own connections to that server are closed before it is killed:
// Xlib in this process would otherwise end the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TempDir.h"
#include "XProbe.h"

extern char** environ;

namespace {

constexpr auto HangLimit = std::chrono::seconds(20);  // only a hang takes this long
constexpr char LostLine[] =
    "Talvex: The setup dialog cannot be shown: the display connection was lost\n";
constexpr char NoDisplayLine[] =
    "Talvex: The setup dialog cannot be shown: the display named by DISPLAY cannot be opened\n";

/// Starts `argv` with `environment`, its standard streams taken from the
/// given descriptors (-1: inherited); the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int input, int output, int error, int extra = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[] = {input, output, error, extra};
  for (int target = 0; target < 4; ++target)
    if (wanted[target] >= 0) posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
  std::vector<char*> args, env;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

/// This process's environment without DISPLAY.
std::vector<std::string> EnvironmentWithoutDisplay() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0) environment.emplace_back(*entry);
  return environment;
}

/// This process's environment with DISPLAY set to `display`.
std::vector<std::string> EnvironmentWithDisplay(const std::string& display) {
  std::vector<std::string> environment = EnvironmentWithoutDisplay();
  environment.push_back("DISPLAY=" + display);
  return environment;
}

enum class ReadOutcome { Got, NothingYet, Ended };

/// Reads what `fd` has within `limit`, appending it to `into`.
ReadOutcome ReadSome(int fd, std::string& into, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return ReadOutcome::NothingYet;
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) return ReadOutcome::Ended;
  into.append(buffer, static_cast<std::size_t>(got));
  return ReadOutcome::Got;
}

/// An Xvfb of the test's own, at a display number it keeps across restarts.
class OwnXvfb {
 public:
  ~OwnXvfb() { Kill(); }

  /// Starts a server at a number the server picks, free at that moment;
  /// false if it could not start.
  bool Start() { return StartAt(std::nullopt); }

  /// Starts a server at the number the last one had.
  bool Restart() { return StartAt(number_); }

  /// Ends the server while its clients are connected, as a dropped session
  /// would: asked first, so it removes its lock and socket; killed only
  /// when it does not end.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + HangLimit;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  std::string Name() const { return ":" + std::to_string(number_); }

 private:
  // -displayfd: the server writes its number once it accepts connections;
  // without a number it takes the first free one.
  bool StartAt(std::optional<int> number) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> command{"Xvfb", "-displayfd",  "3",         "-screen",
                                     "0",    "1024x768x24", "-nolisten", "tcp"};
    if (number) command.insert(command.begin() + 1, ":" + std::to_string(*number));
    pid_ = Spawn(command, EnvironmentWithoutDisplay(), -1, quiet, quiet, ready[1]);
    close(ready[1]);
    close(quiet);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + HangLimit;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           ReadSome(ready[0], said, std::chrono::milliseconds(100)) != ReadOutcome::Ended) {
    }
    close(ready[0]);
    const bool saidANumber = said.size() > 1 && said.back() == '\n' &&
                             said.find_first_not_of("0123456789") == said.size() - 1;
    if (pid_ > 0 && saidANumber && (!number || said == std::to_string(*number) + "\n")) {
      number_ = std::stoi(said);
      return true;
    }
    Kill();  // that number is taken, or the server failed
    return false;
  }

  pid_t pid_ = -1;
  int number_ = -1;
};

/// display_loss_host with copies of the plug-in and its dialog's module
/// beside a udp.ini naming a port of its own.
class HostProcess {
 public:
  bool Start(const std::string& display) {
    // A host that ended must fail the test, not end it through a write to
    // its input.
    signal(SIGPIPE, SIG_IGN);
    for (const char* library : {TALVEX_LIBRARY, TALVEX_SETUP_MODULE})
      std::filesystem::copy_file(library, dir_.Path() / std::filesystem::path(library).filename());
    port_ = UnpickedPort();
    dir_.Write("udp.ini", "[Setup]\nPort=" + std::to_string(port_) + "\n");
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return false;
    const int error = open(dir_.File("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid_ = Spawn({DISPLAY_LOSS_HOST, dir_.File("libtalvex.so")}, EnvironmentWithDisplay(display),
                 input[0], output[1], error);
    close(input[0]);
    close(output[1]);
    close(error);
    input_ = input[1];
    output_ = output[0];
    return pid_ > 0 && Said("ready");
  }

  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }

  /// Asks the host to run Setup; it answers once Setup has returned.
  void Setup() { Command("setup\n"); }

  /// Asks the host to call Close on a thread other than Setup's.
  void Close() { Command("close\n"); }

  /// Waits until the host has said `line` `times` times in all.
  bool Said(const std::string& line, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + HangLimit;
    while (Count(line) < times) {
      if (std::chrono::steady_clock::now() > deadline ||
          (ReadSome(output_, said_, std::chrono::milliseconds(100)) != ReadOutcome::Got &&
           !Running()))
        return Count(line) >= times;
    }
    return true;
  }

  /// Sends `text` until the host says it got it as `seen`: a listener binds
  /// on its own thread, so the first may come too early.
  bool Receives(const std::string& text, const std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + HangLimit;
    while (std::chrono::steady_clock::now() < deadline && Running()) {
      SendDatagram(port_, text);
      ReadSome(output_, said_, std::chrono::milliseconds(100));
      if (Count("event " + seen) > 0) return true;
    }
    return false;
  }

  /// Whether the process has not ended; once it has, how is in Ending().
  bool Running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    pid_ = -1;
    return false;
  }

  /// How the process ended, in words.
  std::string Ending() const {
    if (!status_) return "still running";
    if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
    return "exited with " + std::to_string(WEXITSTATUS(*status_));
  }

  /// Ends the host as a user would: end of input, so it stops and closes
  /// the plug-in; how it ended.
  std::string Quit() {
    close(input_);
    input_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + HangLimit;
    while (Running() && std::chrono::steady_clock::now() < deadline)
      ReadSome(output_, said_, std::chrono::milliseconds(100));
    return Ending();
  }

  /// What the plug-in wrote to the host's error stream so far.
  std::string ErrorStream() const {
    std::ifstream file(dir_.File("stderr.txt"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string Transcript() const { return said_; }

 private:
  void Command(const std::string& line) {
    ASSERT_EQ(write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  int Count(const std::string& line) const {
    std::istringstream lines(said_);
    int count = 0;
    for (std::string each; std::getline(lines, each);) count += each == line;
    return count;
  }

  TempDir dir_;
  std::int32_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int input_ = -1;
  int output_ = -1;
  std::string said_;
};

/// Waits for the dialog on `display`, then asks it to close as the window
/// manager's close button does; false when no dialog appeared. The
/// connection is closed again when this returns.
bool CloseDialogOn(const std::string& display) {
  XProbe probe(display.c_str());
  const Window dialog = probe.AwaitViewableWindow();
  if (dialog) probe.AskToClose(dialog);
  return dialog != 0;
}

/// Waits for the dialog on `display`; the connection is closed again when
/// this returns.
bool DialogAppearsOn(const std::string& display) {
  return XProbe(display.c_str()).AwaitViewableWindow() != 0;
}

enum class LossAt { DialogOpen, BetweenSetups };

struct LossCase {
  const char* name;
  LossAt when;
  bool serverAgain;  // a new server at the same number before the later Setup
};

class DisplayLossTest : public testing::TestWithParam<LossCase> {};

TEST_P(DisplayLossTest, HostLivesOnAndALaterSetupOpensOrSaysWhy) {
  const LossCase& row = GetParam();
  OwnXvfb server;
  ASSERT_TRUE(server.Start()) << "no Xvfb could start";
  HostProcess host;
  ASSERT_TRUE(host.Start(server.Name())) << host.Transcript() << host.ErrorStream();
  ASSERT_TRUE(host.Receives("BEFORE,LOSS", "BEFORE|LOSS|0"));

  host.Setup();
  if (row.when == LossAt::DialogOpen) {
    ASSERT_TRUE(DialogAppearsOn(server.Name()));
    server.Kill();
  } else {
    ASSERT_TRUE(CloseDialogOn(server.Name()));
    ASSERT_TRUE(host.Said("setup returned"));
    ASSERT_EQ(host.ErrorStream(), "");
    server.Kill();
    host.Setup();
  }
  EXPECT_TRUE(host.Said("setup returned", row.when == LossAt::DialogOpen ? 1 : 2))
      << host.Transcript();
  ASSERT_TRUE(host.Running()) << host.Ending() << "\n" << host.ErrorStream();
  EXPECT_EQ(host.ErrorStream(), LostLine);
  EXPECT_TRUE(host.Receives("AFTER,LOSS", "AFTER|LOSS|0"));

  // The later Setup: a new connection where a server is there again.
  const int setupsSoFar = row.when == LossAt::DialogOpen ? 1 : 2;
  if (row.serverAgain) {
    ASSERT_TRUE(server.Restart()) << "no Xvfb again at " << server.Name();
  }
  host.Setup();
  if (row.serverAgain) {
    EXPECT_TRUE(CloseDialogOn(server.Name())) << "no dialog on the new server";
  }
  EXPECT_TRUE(host.Said("setup returned", setupsSoFar + 1)) << host.Transcript();
  EXPECT_EQ(host.ErrorStream(), std::string(LostLine) + (row.serverAgain ? "" : NoDisplayLine));
  EXPECT_TRUE(host.Receives("AFTER,LATER,SETUP", "AFTER|LATER|0"));
  EXPECT_EQ(host.Quit(), "exited with 0") << host.ErrorStream();
}

INSTANTIATE_TEST_SUITE_P(
    Xvfb, DisplayLossTest,
    testing::Values(LossCase{"KilledWhileOpenThenBack", LossAt::DialogOpen, true},
                    LossCase{"KilledWhileOpenThenNone", LossAt::DialogOpen, false},
                    LossCase{"KilledBetweenSetupsThenBack", LossAt::BetweenSetups, true},
                    LossCase{"KilledBetweenSetupsThenNone", LossAt::BetweenSetups, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A server back at the same number before the Setup that finds the old one
// gone: that Setup opens the dialog on it at once, with nothing to report.
TEST(ServerBackTest, SetupThatFindsTheLossOpensTheDialogOnTheNewServer) {
  OwnXvfb server;
  ASSERT_TRUE(server.Start()) << "no Xvfb could start";
  HostProcess host;
  ASSERT_TRUE(host.Start(server.Name())) << host.Transcript() << host.ErrorStream();
  host.Setup();
  ASSERT_TRUE(CloseDialogOn(server.Name()));
  ASSERT_TRUE(host.Said("setup returned"));
  server.Kill();
  ASSERT_TRUE(server.Restart()) << "no Xvfb again at " << server.Name();
  host.Setup();
  EXPECT_TRUE(CloseDialogOn(server.Name())) << "no dialog on the new server";
  EXPECT_TRUE(host.Said("setup returned", 2)) << host.Transcript();
  EXPECT_EQ(host.ErrorStream(), "");
  EXPECT_TRUE(host.Receives("AFTER,SETUP", "AFTER|SETUP|0"));
  EXPECT_EQ(host.Quit(), "exited with 0") << host.ErrorStream();
}

// The display lost again and again: every server that comes back gets a
// dialog, not a note that the connection was lost earlier.
TEST(ServerBackTest, EachOfThreeLossesInARowIsFollowedByADialogThatShows) {
  OwnXvfb server;
  ASSERT_TRUE(server.Start()) << "no Xvfb could start";
  HostProcess host;
  ASSERT_TRUE(host.Start(server.Name())) << host.Transcript() << host.ErrorStream();
  host.Setup();
  ASSERT_TRUE(DialogAppearsOn(server.Name()));
  for (int loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    server.Kill();
    ASSERT_TRUE(host.Said("setup returned", loss)) << host.Transcript();
    ASSERT_TRUE(server.Restart()) << "no Xvfb again at " << server.Name();
    host.Setup();
    ASSERT_TRUE(DialogAppearsOn(server.Name())) << host.ErrorStream();
  }
  ASSERT_TRUE(CloseDialogOn(server.Name()));
  EXPECT_TRUE(host.Said("setup returned", 4)) << host.Transcript();
  std::string lossLines;
  for (int loss = 0; loss < 3; ++loss) lossLines += LostLine;
  EXPECT_EQ(host.ErrorStream(), lossLines);
  EXPECT_TRUE(host.Receives("AFTER,LOSSES", "AFTER|LOSSES|0"));
  EXPECT_EQ(host.Quit(), "exited with 0") << host.ErrorStream();
}

// Close from a thread other than the dialog's, as from a host's timer, with
// nothing else happening on the display: the dialog's own loop is woken,
// hides the window and Setup returns.
TEST(CloseWhileOpenTest, CloseFromAnotherThreadEndsTheDialogOnAnIdleDisplay) {
  OwnXvfb server;
  ASSERT_TRUE(server.Start()) << "no Xvfb could start";
  HostProcess host;
  ASSERT_TRUE(host.Start(server.Name())) << host.Transcript() << host.ErrorStream();
  host.Setup();
  XProbe probe(server.Name().c_str());
  ASSERT_NE(probe.AwaitViewableWindow(), 0u);
  const auto asked = std::chrono::steady_clock::now();
  host.Close();
  ASSERT_TRUE(host.Said("setup returned")) << host.Transcript();
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf(
      "Setup returned %lld ms after Close was called on another thread\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(host.Said("close returned")) << host.Transcript();
  EXPECT_EQ(probe.ViewableWindow(), 0u) << "the dialog is still on screen";
  EXPECT_EQ(host.ErrorStream(), "");
  EXPECT_EQ(host.Quit(), "exited with 0") << host.ErrorStream();
}

}  // namespace
