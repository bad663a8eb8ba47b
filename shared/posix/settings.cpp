// posix/settings.cpp - udp.ini through the project's own INI reader and writer.
//
// A change normally never edits the file in place: the new text goes to a
// temporary file beside it, reaches the disk, and is then renamed over it, so
// a crash or a full disk leaves either the old file or the new one, never half
// of one. Where that cannot be done (see StoreText), the file is rewritten.
//
// Each change reads, edits and stores the file under an exclusive lock on it
// (see LockedFile), so that two writers, in two processes or two threads,
// each keep their key.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "IniText.h"
#include "settings.h"

namespace {

// udp.ini holds a few short keys; a file many times that size is not one,
// and reading all of something like /dev/zero would never end.
constexpr off_t MaxSettingsFileBytes = 1024 * 1024;

// Writers hold the lock for one short write. Any user who may read the file
// may lock it, so a holder that never lets go must not hang the dialog: after
// this long the write is refused.
constexpr auto LockWait = std::chrono::seconds(5);
constexpr auto LongestLockPause = std::chrono::milliseconds(8);
constexpr std::string_view LockedTooLong = "Locked by another program";

// Why a step failed, in the words the error box shows; nothing when it worked.
using Refusal = std::optional<std::string>;

std::string SystemReason(int error) { return std::generic_category().message(error); }

// Reads from the start up to MaxSettingsFileBytes; refused on an error or
// when there is more.
Refusal ReadAll(int fd, std::string& text) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return SystemReason(errno);
    if (count == 0) return std::nullopt;
    text.append(buffer.data(), static_cast<std::size_t>(count));
    if (text.size() > static_cast<std::size_t>(MaxSettingsFileBytes)) return SystemReason(EFBIG);
  }
}

// Refused unless `fd` is a regular file of a sane size.
Refusal CheckSettingsFile(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return SystemReason(errno);
  if (S_ISDIR(status.st_mode)) return SystemReason(EISDIR);
  if (!S_ISREG(status.st_mode)) return "Not a regular file";
  if (status.st_size > MaxSettingsFileBytes) return SystemReason(EFBIG);
  return std::nullopt;
}

// Non-blocking: opening a FIFO to read would wait for a writer.
constexpr int ReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// The file's whole text, Missing when it does not exist, Unreadable (with
// the reason) when it exists but cannot be read or is no regular file of a
// sane size.
SettingsFileText FileText(const std::string& path) {
  const int fd = open(path.c_str(), ReadFlags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {SettingsFileText::Missing, {}, {}};
    return {SettingsFileText::Unreadable, {}, SystemReason(errno)};
  }
  SettingsFileText file{SettingsFileText::Read, {}, {}};
  Refusal why = CheckSettingsFile(fd);
  if (!why) why = ReadAll(fd, file.Text);
  close(fd);
  if (why) return {SettingsFileText::Unreadable, {}, std::move(*why)};
  return file;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// What the link at `path` names, as a path from here; nothing when `path` is
// no link.
std::optional<std::string> LinkTarget(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  if (target.is_absolute()) return target.string();
  return (std::filesystem::path(path).parent_path() / target).string();
}

// Links are followed, so that the file they name is changed and the links
// stay; also when that file is missing (a package manager keeps a deleted
// configuration file deleted): the new file appears where the link points
// instead of replacing the link.
std::string ResolvedPath(const std::string& path) {
  // As many links as the kernel follows; a loop is refused when opened.
  constexpr int MaxLinks = 40;
  std::string resolved = path;
  for (int link = 0; link < MaxLinks; ++link) {
    std::optional<std::string> target = LinkTarget(resolved);
    if (!target) break;
    resolved = std::move(*target);
  }
  return resolved;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in `directory` survive a crash. Nothing depends on its
// success: the file has been replaced already.
void SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes an exclusive lock on `fd`, waiting for other holders until `deadline`.
Refusal LockExclusive(int fd, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A file system without locks (some network ones) is written as it was
    // before locks: the lock only orders our own writers.
    if (errno != EWOULDBLOCK) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::string(LockedTooLong);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, LongestLockPause);
  }
  return std::nullopt;
}

// The settings file at `target`, open and locked against other writers.
//
// The lock is on the file itself, after links, so every path to it takes the
// same lock and an in-place rewrite keeps it. A replacement is a new file,
// though: a writer that waited for the lock on the file it replaced finds
// that file gone from `target` once it has the lock, and locks the new one
// instead. A missing file is created empty first, to have something to lock;
// read empty, it means what no file means.
class LockedFile {
 public:
  explicit LockedFile(std::string target) : target_(std::move(target)) {}
  ~LockedFile() {
    if (fd_ < 0) return;
    if (createdHere_ && !stored_ && StillAtTarget()) unlink(target_.c_str());
    close(fd_);  // and with it the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  Refusal Lock() {
    const auto deadline = std::chrono::steady_clock::now() + LockWait;
    for (;;) {
      if (Refusal why = Open()) return why;
      if (Refusal why = LockExclusive(fd_, deadline)) return why;
      if (StillAtTarget()) return std::nullopt;
      // Replaced meanwhile, by a writer that held the lock before us.
      if (std::chrono::steady_clock::now() >= deadline) return std::string(LockedTooLong);
      close(fd_);
      fd_ = -1;
      createdHere_ = false;
    }
  }

  Refusal Read(std::string& text) const { return ReadAll(fd_, text); }
  void Stored() { stored_ = true; }

 private:
  Refusal Open() {
    fd_ = open(target_.c_str(), ReadFlags);
    if (fd_ < 0 && errno == ENOENT) {
      // 0666: the umask decides, as for the file a replacement makes.
      fd_ = open(target_.c_str(), ReadFlags | O_CREAT | O_EXCL, 0666);
      createdHere_ = fd_ >= 0;
      // Another writer made it meanwhile: take that one.
      if (fd_ < 0 && errno == EEXIST) fd_ = open(target_.c_str(), ReadFlags);
    }
    if (fd_ < 0) return SystemReason(errno);
    return CheckSettingsFile(fd_);
  }

  bool StillAtTarget() const {
    struct stat locked {};
    struct stat current {};
    return fstat(fd_, &locked) == 0 && stat(target_.c_str(), &current) == 0 &&
           SameFile(locked, current);
  }

  std::string target_;
  int fd_ = -1;
  bool createdHere_ = false;
  bool stored_ = false;
};

// A new file beside `target`, removed again unless it is renamed over it.
class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    static std::atomic<unsigned> serial{0};
    // A name left by a process that died with the same id is skipped.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      name_ = target + ".tmp" + std::to_string(getpid()) + "." + std::to_string(serial++);
      fd_ = open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      createError_ = errno;
      name_.clear();
    }
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!name_.empty()) unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool Created() const { return fd_ >= 0; }
  int CreateError() const { return createError_; }
  /// Why no file could be made: the directory is not ours to add to.
  bool DirectoryRefused() const { return createError_ == EACCES || createError_ == EPERM; }
  // The calls below leave errno set when they fail.
  bool Write(std::string_view text) const { return WriteAll(fd_, text); }
  // The replaced file's owner and permissions go on; a new file gets ours
  // and the umask's. False when the owner cannot be kept.
  bool TakeOwnerAndModeOf(const std::string& target) const {
    struct stat old {};
    struct stat made {};
    if (stat(target.c_str(), &old) != 0) return errno == ENOENT;
    if (fstat(fd_, &made) != 0) return false;
    const bool sameOwner = old.st_uid == made.st_uid && old.st_gid == made.st_gid;
    if (!sameOwner && fchown(fd_, old.st_uid, old.st_gid) != 0) return false;
    return fchmod(fd_, old.st_mode & 07777) == 0;
  }
  bool Sync() const { return fsync(fd_) == 0; }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  bool RenameOver(const std::string& target) {
    if (rename(name_.c_str(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int createError_ = 0;
};

// Rewrites the file where it is, keeping its inode, owner and mode. A crash
// midway can leave it short, so this is only for where no replacement works.
Refusal RewriteInPlace(const std::string& target, std::string_view text) {
  const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemReason(errno);
  Refusal why = CheckSettingsFile(fd);
  if (!why && !(ftruncate(fd, 0) == 0 && WriteAll(fd, text) && fsync(fd) == 0)) {
    why = SystemReason(errno);
  }
  if (close(fd) != 0 && !why) why = SystemReason(errno);
  return why;
}

Refusal StoreText(const std::string& target, std::string_view text) {
  TempFile temp(target);
  // A directory we may not add to (while the file itself is writable) leaves
  // no room for a temporary file, and a file of another owner cannot be
  // replaced by one of ours without changing hands: rewrite it instead.
  if (!temp.Created()) {
    if (!temp.DirectoryRefused()) return SystemReason(temp.CreateError());
    return RewriteInPlace(target, text);
  }
  if (!temp.TakeOwnerAndModeOf(target)) return RewriteInPlace(target, text);
  if (!(temp.Write(text) && temp.Sync() && temp.Close())) return SystemReason(errno);
  if (!temp.RenameOver(target)) {
    // A file mounted over udp.ini (containers bind-mount one) cannot be
    // replaced (EBUSY), nor one on another mount (EXDEV); it can be rewritten.
    if (errno == EBUSY || errno == EXDEV) return RewriteInPlace(target, text);
    return SystemReason(errno);
  }
  SyncDirectory(DirectoryOf(target));
  return std::nullopt;
}

// Reads, edits and stores `target` under its lock.
Refusal ChangeFile(const std::string& target, std::string_view section, std::string_view key,
                   std::string_view line) {
  LockedFile file(target);
  if (Refusal why = file.Lock()) return why;
  // An unreadable file is refused rather than replaced by the one new key.
  std::string text;
  if (Refusal why = file.Read(text)) return why;
  const std::string changed = WithIniValue(text, section, key, line);
  if (changed == text) return std::nullopt;
  if (Refusal why = StoreText(target, changed)) return why;
  file.Stored();
  return std::nullopt;
}

}  // namespace

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view Default) {
  // A file that cannot be read whole reads as empty here; ReadSettingsFile
  // tells the callers that must not take the defaults for it.
  const std::optional<std::string> value = FindIniValue(FileText(path).Text, section, key);
  return value ? *value : IniDefault(Default);
}

SettingsFileText ReadSettingsFile(const std::string& path) { return FileText(path); }

std::optional<WriteRefusal> StoreIniLine(const std::string& path, std::string_view section,
                                         std::string_view key, std::string_view line) {
  const std::string target = ResolvedPath(path);
  Refusal why = ChangeFile(target, section, key, line);
  if (!why) return std::nullopt;
  return WriteRefusal{target, std::move(*why)};
}
