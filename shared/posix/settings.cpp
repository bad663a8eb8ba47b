// posix/settings.cpp - udp.ini through the project's own INI reader and writer.
//
// A change normally never edits the file in place: the new text goes to a
// temporary file beside it, reaches the disk, and is then renamed over it, so
// a crash or a full disk leaves either the old file or the new one, never half
// of one. Where that cannot be done (see StoreText), the file is rewritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "IniText.h"
#include "settings.h"

namespace {

// udp.ini holds three short keys; a file many times that size is not one,
// and reading all of something like /dev/zero would never end.
constexpr off_t MaxSettingsFileBytes = 1024 * 1024;

// Up to MaxSettingsFileBytes; false on an error or when there is more.
bool ReadAll(int fd, std::string& text) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return count == 0;
    text.append(buffer.data(), static_cast<std::size_t>(count));
    if (text.size() > static_cast<std::size_t>(MaxSettingsFileBytes)) return false;
  }
}

bool IsSettingsFile(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_size <= MaxSettingsFileBytes;
}

// The file's whole text: "" when it does not exist, nothing when it exists
// but cannot be read or is no regular file of a sane size.
std::optional<std::string> FileText(const std::string& path) {
  // Non-blocking: opening a FIFO to read would wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return std::nullopt;
  }
  std::string text;
  const bool complete = IsSettingsFile(fd) && ReadAll(fd, text);
  close(fd);
  if (!complete) return std::nullopt;
  return text;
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
  /// Why no file could be made: the directory is not ours to add to.
  bool DirectoryRefused() const { return createError_ == EACCES || createError_ == EPERM; }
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
bool RewriteInPlace(const std::string& target, std::string_view text) {
  const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool rewritten =
      IsSettingsFile(fd) && ftruncate(fd, 0) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  return close(fd) == 0 && rewritten;
}

bool StoreText(const std::string& target, std::string_view text) {
  TempFile temp(target);
  // A directory we may not add to (while the file itself is writable) leaves
  // no room for a temporary file, and a file of another owner cannot be
  // replaced by one of ours without changing hands: rewrite it instead.
  if (!temp.Created()) return temp.DirectoryRefused() && RewriteInPlace(target, text);
  if (!temp.TakeOwnerAndModeOf(target)) return RewriteInPlace(target, text);
  const bool replaced = temp.Write(text) && temp.Sync() && temp.Close() && temp.RenameOver(target);
  if (replaced) SyncDirectory(DirectoryOf(target));
  return replaced;
}

}  // namespace

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view Default) {
  const std::optional<std::string> value = FindIniValue(FileText(path).value_or(""), section, key);
  return value ? *value : IniDefault(Default);
}

bool WriteIniString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
  const std::string target = ResolvedPath(path);
  // An unreadable file is refused rather than replaced by the one new key.
  const std::optional<std::string> text = FileText(target);
  if (!text) return false;
  const std::string changed = WithIniValue(*text, section, key, value);
  return changed == *text || StoreText(target, changed);
}
