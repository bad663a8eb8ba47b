// udp.ini as it may lie on a real system: something that is no regular file,
// a directory we may not add to, a file of another owner, a file mounted over
// it; writes refused with their reasons; two writers at once. (Links whose
// file is missing are in settings_test.)
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;
const std::string Before = "[Setup]\r\nPort=1\r\n";
const std::string After = "[Setup]\r\nPort=5\r\n";

std::optional<std::string> FileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string WriteError(const std::string& path) {
  return WriteSetting(path, PortKey, 5).value_or("");
}

// A task run in a child process, the text it returns sent back through a
// pipe: for work that changes the process's user or mounts, which ours keeps.
struct Child {
  pid_t pid = -1;
  int report = -1;  // what the task returns arrives here
};

Child StartChild(const std::function<std::string()>& task) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return {};
  }
  if (pid == 0) {
    close(report[0]);
    const std::string text = task();
    const bool sent = write(report[1], text.data(), text.size()) == ssize_t(text.size());
    _exit(sent ? 0 : 1);
  }
  close(report[1]);
  return {pid, report[0]};
}

std::string FinishChild(const Child& child) {
  if (child.pid < 0) return "no child";
  std::string text;
  char buffer[256];
  for (ssize_t count; (count = read(child.report, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  close(child.report);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended with status " + std::to_string(status);
  }
  return text;
}

std::string InChild(const std::function<std::string()>& task) {
  return FinishChild(StartChild(task));
}

// `task` run by a user who may not write where root may: root, whom the
// tests may run as, may write anywhere.
std::string AsNobody(const std::function<std::string()>& task) {
  return InChild([&task]() -> std::string {
    if (geteuid() == 0 && (setgid(Nobody) != 0 || setuid(Nobody) != 0)) return "setuid failed";
    return task();
  });
}

// ---------------------------------------------------------------------------
// Not a settings file: reads give the defaults at once, writes are refused
// and change nothing.

struct NotAFileCase {
  const char* name;
  void (*make)(const fs::path& path);
  bool (*unchanged)(const fs::path& path);
  const char* named;   // the file the error names; nullptr: the path written
  const char* reason;  // what the error says after it
};

void PrintTo(const NotAFileCase& notAFile, std::ostream* out) { *out << notAFile.name; }

class NotAFileTest : public testing::TestWithParam<NotAFileCase> {
 protected:
  TempDir directory_;
  fs::path file_ = directory_.Path() / "udp.ini";
};

TEST_P(NotAFileTest, ReadsDefaultsAndRefusesWrites) {
  GetParam().make(file_);
  EXPECT_EQ(ReadIniInteger(file_.string(), SettingsSection, PortKey, 7), 7);
  EXPECT_EQ(ReadIniString(file_.string(), SettingsSection, BoundIPKey, "d"), "d");
  // ...which the checks that must not take it for an empty file are told.
  const SettingsFileText read = ReadSettingsFile(file_.string());
  EXPECT_EQ(read.Is, SettingsFileText::Unreadable);
  EXPECT_EQ(read.Reason, GetParam().reason);
  const std::string named = GetParam().named ? GetParam().named : file_.string();
  EXPECT_EQ(WriteSetting(file_.string(), PortKey, 5),
            "Unable to write to " + named + ": " + GetParam().reason);
  EXPECT_TRUE(GetParam().unchanged(file_));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFileTest,
    testing::Values(
        // Opened to read as a file is, a FIFO without a writer waits for ever.
        NotAFileCase{"Fifo", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
                     [](const fs::path& path) { return fs::is_fifo(path); }, nullptr,
                     "Not a regular file"},
        // Endless: read whole, it would take all memory.
        NotAFileCase{"LinkToDevZero",
                     [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
                     [](const fs::path& path) {
                       return fs::is_symlink(path) && fs::is_character_file(path);
                     },
                     "/dev/zero", "Not a regular file"},
        NotAFileCase{"Directory", [](const fs::path& path) { fs::create_directory(path); },
                     [](const fs::path& path) { return fs::is_empty(path); }, nullptr,
                     "Is a directory"},
        // Far beyond what three short keys take: 1 MiB and one byte.
        NotAFileCase{"Oversize",
                     [](const fs::path& path) {
                       std::ofstream(path, std::ios::binary)
                           << Before << std::string(1024 * 1024 + 1 - Before.size(), ';');
                     },
                     [](const fs::path& path) { return fs::file_size(path) == 1024 * 1024 + 1; },
                     nullptr, "File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A writable file in a directory we may not add to: rewritten where it is.

struct ReadOnlyDirectoryCase {
  const char* name;
  bool throughLink;  // udp.ini, in a writable directory, links to the file
};

void PrintTo(const ReadOnlyDirectoryCase& row, std::ostream* out) { *out << row.name; }

class ReadOnlyDirectoryTest : public testing::TestWithParam<ReadOnlyDirectoryCase> {
 protected:
  void SetUp() override {
    fs::create_directory(readOnly_);
    std::ofstream(file_, std::ios::binary) << Before;
    fs::permissions(file_, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                              fs::perms::others_exec));
    fs::permissions(readOnly_, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { fs::permissions(readOnly_, fs::perms::owner_all); }

  TempDir directory_;
  fs::path readOnly_ = directory_.Path() / "read-only";
  fs::path file_ = readOnly_ / "udp.ini";
};

TEST_P(ReadOnlyDirectoryTest, WritesTheFileInPlace) {
  fs::path path = file_;
  if (GetParam().throughLink) {
    path = directory_.Path() / "udp.ini";
    fs::create_symlink(file_, path);
  }
  struct stat before {};
  ASSERT_EQ(stat(file_.c_str(), &before), 0);

  EXPECT_EQ(AsNobody([&path] { return WriteError(path.string()); }), "");
  EXPECT_EQ(FileBytes(file_), After);
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(fs::is_symlink(path), GetParam().throughLink);
  EXPECT_EQ(std::distance(fs::directory_iterator(readOnly_), {}), 1) << "something was left";
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadOnlyDirectoryTest,
                         testing::Values(ReadOnlyDirectoryCase{"File", false},
                                         ReadOnlyDirectoryCase{"LinkToTheFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

class WrittenFileTest : public testing::Test {
 protected:
  TempDir directory_;
  fs::path file_ = directory_.Path() / "udp.ini";
};

// A replacement would belong to whoever writes; the file keeps its owner.
TEST_F(WrittenFileTest, KeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  directory_.Write("udp.ini", Before);
  ASSERT_EQ(chown(file_.c_str(), Nobody, Nobody), 0);

  ASSERT_EQ(WriteSetting(file_.string(), PortKey, 5), std::nullopt);
  struct stat after {};
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, Nobody);
  EXPECT_EQ(after.st_gid, Nobody);
  EXPECT_EQ(FileBytes(file_), After);
}

// ---------------------------------------------------------------------------
// Writes refused: the error names the file that was to change, after links,
// and the system's reason; nothing changes and nothing is left.

constexpr fs::perms ReadAndEnter = fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms ReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

// Every entry under `base` with its bytes, or its kind when it is no file.
std::vector<std::string> Snapshot(const fs::path& base) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    const std::string name = fs::relative(entry.path(), base).string();
    if (entry.is_symlink()) {
      entries.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_regular_file()) {
      entries.push_back(name + ": " + FileBytes(entry.path()).value_or("?"));
    } else {
      entries.push_back(name + "/");
    }
  }
  std::ranges::sort(entries);
  return entries;
}

void ReadOnlyFileIn(const fs::path& directory) {
  std::ofstream(directory / "udp.ini", std::ios::binary) << Before;
  fs::permissions(directory / "udp.ini", ReadOnly);
}

struct RefusedTextCase {
  const char* name;
  void (*make)(const fs::path& base);  // lays out files under `base`, beside a directory "ro"
  const char* written;                 // the path given, under `base`
  const char* named;                   // the file the error names, under `base`
  const char* reason;
};

void PrintTo(const RefusedTextCase& row, std::ostream* out) { *out << row.name; }

class RefusedWriteTextTest : public testing::TestWithParam<RefusedTextCase> {
 protected:
  void SetUp() override {
    fs::create_directory(readOnly_);
    GetParam().make(directory_.Path());
    fs::permissions(readOnly_, ReadAndEnter);
  }
  void TearDown() override { fs::permissions(readOnly_, fs::perms::owner_all); }

  TempDir directory_;
  fs::path readOnly_ = directory_.Path() / "ro";
};

TEST_P(RefusedWriteTextTest, NamesTheFileAndTheReason) {
  const fs::path base = directory_.Path();
  const std::vector<std::string> before = Snapshot(base);
  EXPECT_EQ(AsNobody([&] { return WriteError((base / GetParam().written).string()); }),
            "Unable to write to " + (base / GetParam().named).string() + ": " + GetParam().reason);
  EXPECT_EQ(Snapshot(base), before);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RefusedWriteTextTest,
    testing::Values(RefusedTextCase{"ReadOnlyFileInReadOnlyDirectory",
                                    [](const fs::path& base) { ReadOnlyFileIn(base / "ro"); },
                                    "ro/udp.ini", "ro/udp.ini", "Permission denied"},
                    RefusedTextCase{"NoFileInReadOnlyDirectory", [](const fs::path&) {},
                                    "ro/udp.ini", "ro/udp.ini", "Permission denied"},
                    RefusedTextCase{
                        "DirectoryInTheFilesPlace",
                        [](const fs::path& base) { fs::create_directory(base / "udp.ini"); },
                        "udp.ini", "udp.ini", "Is a directory"},
                    // As the package lays it out: the link beside the plug-in, the file in /etc.
                    RefusedTextCase{"LinkToAFileInAnUnwritableDirectory",
                                    [](const fs::path& base) {
                                      ReadOnlyFileIn(base / "ro");
                                      fs::create_symlink(base / "ro" / "udp.ini", base / "udp.ini");
                                    },
                                    "udp.ini", "ro/udp.ini", "Permission denied"},
                    RefusedTextCase{"RelativeLinkToAFileInAnUnwritableDirectory",
                                    [](const fs::path& base) {
                                      ReadOnlyFileIn(base / "ro");
                                      fs::create_symlink("ro/udp.ini", base / "udp.ini");
                                    },
                                    "udp.ini", "ro/udp.ini", "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two writers of one file at once, each adding keys of its own. Without a
// lock, a writer's key is lost whenever the other one reads the file before
// that key is stored and replaces the file after.

constexpr int KeysPerWriter = 100;

std::string KeyOf(int writer, int index) {
  return "Writer" + std::to_string(writer) + "Key" + std::to_string(index);
}

// Sets each of the writer's keys to its index; the errors met, one a line.
std::string WriteKeys(const std::string& path, int writer) {
  std::string errors;
  for (int index = 0; index < KeysPerWriter; ++index) {
    if (const auto error = WriteSetting(path, KeyOf(writer, index), index)) errors += *error + "\n";
  }
  return errors;
}

enum class Writers { Processes, Threads };

struct TwoWritersCase {
  const char* name;
  Writers writers;
  bool fileAtStart;        // otherwise both find no file
  bool secondThroughLink;  // the second writer names the file by a link to it
};

void PrintTo(const TwoWritersCase& row, std::ostream* out) { *out << row.name; }

class TwoWritersTest : public testing::TestWithParam<TwoWritersCase> {
 protected:
  // Runs both writers, started together; their errors.
  std::vector<std::string> RunBoth(const std::string& first, const std::string& second) {
    if (GetParam().writers == Writers::Threads) {
      std::latch start(2);
      std::vector<std::string> errors(2);
      const auto writer = [&](const std::string& path, int number) {
        start.arrive_and_wait();
        errors[static_cast<std::size_t>(number)] = WriteKeys(path, number);
      };
      {
        const std::jthread one(writer, first, 0);
        const std::jthread two(writer, second, 1);
      }
      return errors;
    }
    // Both children wait until the end of this pipe closes.
    int start[2];
    if (pipe(start) != 0) return {"no pipe"};
    const auto writer = [&start](const std::string& path, int number) {
      return [&start, path, number] {
        close(start[1]);
        char ignored;
        while (read(start[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        return WriteKeys(path, number);
      };
    };
    const Child one = StartChild(writer(first, 0));
    const Child two = StartChild(writer(second, 1));
    close(start[0]);
    close(start[1]);
    return {FinishChild(one), FinishChild(two)};
  }

  TempDir directory_;
  fs::path file_ = directory_.Path() / "udp.ini";
};

TEST_P(TwoWritersTest, EachKeepsItsKeys) {
  if (GetParam().fileAtStart) directory_.Write("udp.ini", Before);
  fs::path second = file_;
  if (GetParam().secondThroughLink) {
    second = directory_.Path() / "link.ini";
    fs::create_symlink(file_, second);
  }

  EXPECT_EQ(RunBoth(file_.string(), second.string()), (std::vector<std::string>{"", ""}));

  std::vector<std::string> lost;
  for (int writer = 0; writer < 2; ++writer) {
    for (int index = 0; index < KeysPerWriter; ++index) {
      const std::string key = KeyOf(writer, index);
      if (ReadIniInteger(file_.string(), SettingsSection, key, -1) != index) lost.push_back(key);
    }
  }
  EXPECT_EQ(lost, std::vector<std::string>{}) << lost.size() << " keys lost";
  if (GetParam().fileAtStart) {
    EXPECT_EQ(ReadIniInteger(file_.string(), SettingsSection, PortKey, 0), 1);
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_.Path()), {}),
            GetParam().secondThroughLink ? 2 : 1)
      << "something was left";
}

INSTANTIATE_TEST_SUITE_P(
    Writers, TwoWritersTest,
    testing::Values(TwoWritersCase{"TwoProcesses", Writers::Processes, true, false},
                    TwoWritersCase{"TwoThreads", Writers::Threads, true, false},
                    TwoWritersCase{"TwoProcessesNoFileYet", Writers::Processes, false, false},
                    TwoWritersCase{"OneThroughALink", Writers::Processes, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Any user who may read the file may lock it. One who never lets go gets
// the write refused after a wait, rather than a dialog hung for good.
TEST(HeldLockTest, RefusesTheWriteAfterAWait) {
  TempDir directory;
  const fs::path file = directory.Path() / "udp.ini";
  directory.Write("udp.ini", Before);
  const int holder = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  EXPECT_EQ(WriteError(file.string()),
            "Unable to write to " + file.string() + ": Locked by another program");
  EXPECT_EQ(FileBytes(file), Before);

  close(holder);
  EXPECT_EQ(WriteError(file.string()), "");
  EXPECT_EQ(FileBytes(file), After);
}

// ---------------------------------------------------------------------------
// Containers bind-mount a file over udp.ini: it may be written, but a rename
// over a mount point fails (EBUSY). The mount is made in a mount namespace of
// a child process's own, so the machine never sees it.

TEST(BindMountedFileTest, IsRewrittenInPlace) {
  TempDir directory;
  const fs::path mounted = directory.Path() / "mounted.ini";
  const fs::path file = directory.Path() / "udp.ini";
  const std::string underneath = "[Setup]\r\nPort=2\r\n";
  directory.Write("mounted.ini", Before);
  directory.Write("udp.ini", underneath);

  const std::string report = InChild([&]() -> std::string {
    const auto cannot = [](const char* what) {
      return std::string("skip: ") + what + ": " + std::strerror(errno);
    };
    if (unshare(CLONE_NEWNS) != 0) return cannot("no mount namespace of our own (unshare)");
    // Private: the mount below stays in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return cannot("mounts cannot be made private");
    }
    if (mount(mounted.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return cannot("no bind mount");
    }
    const std::string error = WriteError(file.string());
    return error + ReadIniString(file.string(), SettingsSection, PortKey, "");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);

  EXPECT_EQ(report, "5") << "the write's error, then the port read back";
  EXPECT_EQ(FileBytes(mounted), After);
  EXPECT_EQ(FileBytes(file), underneath);
  EXPECT_EQ(std::distance(fs::directory_iterator(directory.Path()), {}), 2) << "something was left";
}

}  // namespace
