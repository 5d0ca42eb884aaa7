#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <tuple>

namespace corva::capture {
namespace {

// A path cut after its last '/': "dir/" and "m42.fits". The directory is
// what access() and stat() take: "." for a bare name.
struct Parts {
  std::string prefix;  // up to and with the last '/', or empty
  std::string leaf;
  std::string directory() const {
    if (prefix.empty()) return ".";
    return prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
  }
};

Parts Split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {{}, path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string ErrorText(int error) { return std::strerror(error); }

// Where a write to `path` lands: the file a symbolic link leads to, else the
// path itself. Empty, with errno set, when a link cannot be followed.
std::string Destination(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string target = resolved;
  std::free(resolved);
  return target;
}

// What a path names: an existing file by its device and inode, or an absent
// name by its directory's device and inode and the name.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::string leaf;
  bool operator==(const FileKey& other) const {
    return std::tie(device, inode, leaf) == std::tie(other.device, other.inode, other.leaf);
  }
};

std::optional<FileKey> Identify(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 || lstat(path.c_str(), &st) == 0) {
    return FileKey{st.st_dev, st.st_ino, {}};
  }
  const Parts parts = Split(path);
  if (parts.leaf.empty() || stat(parts.directory().c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, parts.leaf};
}

// The temporary file being written, for the signal handlers: a signal that
// ends the program mid-write takes it along. The program writes one file at a
// time.
char pendingName[4096];
volatile std::sig_atomic_t pendingSet = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void RemovePendingAndEnd(int signal) {
  if (pendingSet != 0) unlink(pendingName);
  std::signal(signal, SIG_DFL);
  raise(signal);
}

// Holds the ending signals off while the pending name changes.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kEndingSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Where a new file for `target` is made: beside it, hidden, under a name of
// its own that no other process can have taken (O_EXCL). Unless renamed over
// the target, it is removed again.
class TemporaryFile {
 public:
  explicit TemporaryFile(const Parts& target) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    // Room in the directory entry for the dot and the suffix.
    const std::string stem = target.prefix + "." + target.leaf.substr(0, 200) + ".";
    const SignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = stem;
      for (int i = 0; i < 6; ++i) name_ += kLetters[pick(random)];
      // 0666 less the umask, as any new file of the user's gets.
      fd_ = open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    created_ = fd_ >= 0;
    error_ = created_ ? 0 : errno;
    if (created_ && name_.size() < sizeof pendingName) {
      std::memcpy(pendingName, name_.c_str(), name_.size() + 1);
      pendingSet = 1;
    }
  }

  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    const SignalsHeld held;
    pendingSet = 0;
    if (created_) unlink(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Errno of the creation; 0 when the file was made.
  int error() const { return error_; }

  // Writes all of `bytes`; false with errno set on failure.
  bool Write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return Failed(EIO);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Syncs and closes: the data is on the disk before a rename makes it the
  // target, and a late write error shows here.
  bool Finish() {
    if (fsync(fd_) != 0) return false;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

  bool RenameOver(const std::string& target) {
    const SignalsHeld held;
    if (rename(name_.c_str(), target.c_str()) != 0) return false;
    created_ = false;
    pendingSet = 0;
    return true;
  }

 private:
  static bool Failed(int error) {
    errno = error;
    return false;
  }

  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  int error_ = 0;
};

}  // namespace

PathProblem OutputProblem(const std::string& path) {
  if (path.empty()) return {"no file name given", true};
  const Parts parts = Split(path);
  std::string directory = parts.directory();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    const bool link = S_ISLNK(st.st_mode);
    if (link && stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return {path + ": " + ErrorText(errno), true};
      return {path + " is a symbolic link to nothing", true};
    }
    if (S_ISDIR(st.st_mode)) return {path + " is a directory", true};
    if (!S_ISREG(st.st_mode)) return {path + " is not a regular file", true};
    if (link) {
      // The new file goes where the link leads, beside the file it replaces.
      const std::string target = Destination(path);
      if (target.empty()) return {path + ": " + ErrorText(errno), false};
      directory = Split(target).directory();
    }
  } else if (errno != ENOENT) {
    return {path + ": " + ErrorText(errno), false};
  } else if (parts.leaf.empty()) {
    return {path + " is not a file name", true};
  }
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    return {"cannot write to " + directory + ": " + ErrorText(errno), false};
  }
  return {};
}

PathProblem InputProblem(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {path + ": cannot open: " + ErrorText(errno), false};
  if (S_ISDIR(st.st_mode)) return {path + " is a directory", true};
  if (!S_ISREG(st.st_mode)) return {path + " is not a regular file", true};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {path + ": cannot open: " + ErrorText(errno), false};
  close(fd);
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  const std::optional<FileKey> ka = Identify(a);
  return ka && ka == Identify(b);
}

void RemoveTemporaryFilesOnSignals() {
  struct sigaction action {};
  action.sa_handler = RemovePendingAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int s : kEndingSignals) sigaction(s, &action, nullptr);
}

std::string ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes,
                        const std::function<void()>& written) {
  if (PathProblem problem = OutputProblem(path)) return problem.message;
  // Written through a link: the file it leads to is replaced, the link
  // stays as it is.
  const std::string target = Destination(path);
  if (target.empty()) return path + ": " + ErrorText(errno);
  const Parts parts = Split(target);
  TemporaryFile temporary(parts);
  if (temporary.error() != 0) {
    return "cannot write to " + parts.directory() + ": " + ErrorText(temporary.error());
  }
  if (!temporary.Write(bytes) || !temporary.Finish()) {
    return path + ": cannot write: " + ErrorText(errno);
  }
  if (written) written();
  if (!temporary.RenameOver(target)) return path + ": cannot replace: " + ErrorText(errno);
  // The rename is durable once the directory is; a failure here leaves the
  // new file in place, so there is nothing to report.
  const int directory = open(parts.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    (void)fsync(directory);
    close(directory);
  }
  return {};
}

}  // namespace corva::capture
