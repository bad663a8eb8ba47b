// udp.ini as it may lie on a real system: something that is no regular file,
// a directory we may not add to, a file of another owner. (Links whose file
// is missing are in settings_test.)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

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

// ---------------------------------------------------------------------------
// Not a settings file: reads give the defaults at once, writes are refused
// and change nothing.

struct NotAFileCase {
  const char* name;
  void (*make)(const fs::path& path);
  bool (*unchanged)(const fs::path& path);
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
  EXPECT_EQ(WriteSetting(file_.string(), PortKey, 5), "Unable to write to " + file_.string());
  EXPECT_TRUE(GetParam().unchanged(file_));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFileTest,
    testing::Values(
        // Opened to read as a file is, a FIFO without a writer waits for ever.
        NotAFileCase{"Fifo", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
                     [](const fs::path& path) { return fs::is_fifo(path); }},
        // Endless: read whole, it would take all memory.
        NotAFileCase{"LinkToDevZero",
                     [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
                     [](const fs::path& path) {
                       return fs::is_symlink(path) && fs::is_character_file(path);
                     }},
        NotAFileCase{"Directory", [](const fs::path& path) { fs::create_directory(path); },
                     [](const fs::path& path) { return fs::is_empty(path); }},
        // Far beyond what three short keys take: 1 MiB and one byte.
        NotAFileCase{"Oversize",
                     [](const fs::path& path) {
                       std::ofstream(path, std::ios::binary)
                           << Before << std::string(1024 * 1024 + 1 - Before.size(), ';');
                     },
                     [](const fs::path& path) { return fs::file_size(path) == 1024 * 1024 + 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A writable file in a directory we may not add to: rewritten where it is.

// Runs WriteSetting(path, Port, 5) in a child process as a user who may not
// write to the directory: root, whom the tests may run as, may write anywhere.
std::optional<std::string> WriteAsUnprivileged(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(Nobody) != 0 || setuid(Nobody) != 0)) _exit(2);
    _exit(WriteSetting(path, PortKey, 5) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "write failed, status " + std::to_string(status);
}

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

  EXPECT_EQ(WriteAsUnprivileged(path.string()), std::nullopt);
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

}  // namespace
