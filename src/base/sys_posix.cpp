// POSIX implementations of the base layer's system calls.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/task.h"
#include "base/thread_name.h"
#include "base/timefmt.h"

namespace cw {
namespace {

// Formats errno as "op path: message". ENOENT becomes a NotExistError so callers can tell a
// missing file apart from other failures.
Error ErrnoError(std::string_view op, const fs::path& p, int err) {
  std::string text = std::string(op) + " " + p.string() + ": " + std::strerror(err);
  if (err == ENOENT) return MakeError<NotExistError>(text);
  return NewError(text);
}

// Owns a file descriptor and closes it on destruction, unless release has handed it back. A
// negative value means nothing is owned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor to the caller and stores -1, so the destructor does not close it a second
  // time.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

// Writes to a hidden temporary file in the same directory, syncs and closes it, then renames it
// over path. A reader therefore sees either the old content or the complete new content. A failure
// at any step unlinks the temporary file.
Error WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  int raw = -1;
  // O_EXCL makes open fail with EEXIST on a name collision, so up to 16 random names are tried.
  // Any other error returns at once.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    // The pid keeps names apart in a child forked after the generator was seeded.
    tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(rng() % 1000000000ULL));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
    if (raw < 0 && errno != EEXIST) return ErrnoError("open", tmp, errno);
  }
  // Reached only when all 16 names collided.
  if (raw < 0) return ErrnoError("open", tmp, EEXIST);
  Fd fd(raw);
  // The umask may have narrowed the mode; set it exactly before any byte is written.
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("chmod", tmp, e);
  }
  // write may accept fewer bytes than asked, so the loop resumes from off until everything is
  // written, retrying on EINTR.
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(tmp.c_str());
      return ErrnoError("write", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("sync", tmp, e);
  }
  // release makes Fd give up the descriptor, so the explicit close is the only one and its result
  // can be checked before the rename.
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close", tmp, e);
  }
  // A rename within one directory replaces path in a single step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename", path, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the directory is not reported, because the file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Reads in 64 KiB chunks until read returns 0, retrying on EINTR.
Expected<std::string> ReadFile(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(ErrnoError("open", path, errno));
  Fd fd(raw);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Creates each prefix of dir in turn, like mkdir -p, and accepts components that already exist. A
// final stat checks that dir itself is a directory, so an existing regular file gives ENOTDIR.
Error MakeDirs(const fs::path& dir, unsigned mode) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // The root component of an absolute path is skipped: "/a/b" makes "/a" and then "/a/b".
    if (cur.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", cur, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("mkdir", dir, ENOTDIR);
  return {};
}

// A non-empty $HOME wins; otherwise the home directory comes from the password entry of the real
// user id.
Expected<fs::path> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return fs::path(res->pw_dir);
  return Fail(NewError("$HOME is not defined"));
}

fs::path SystemTempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return fs::path("/tmp");
}

int LocalOffsetSeconds(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // tm_gmtoff is seconds east of UTC for the zone in force at t, including daylight saving.
  return static_cast<int>(tm.tm_gmtoff);
}

void SetCurrentThreadName(std::string_view name) {
#if defined(__linux__)
  // Linux thread names hold 16 bytes including the terminator, so 15 characters are kept.
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
#else
  (void)name;
#endif
}

std::string CurrentThreadName() {
#if defined(__linux__)
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0) return buf;
#endif
  return "";
}

std::string CurrentStackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // Starts at 1 to skip this function's own frame, and renumbers the rest from #0.
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    std::string name;
    if (::dladdr(frames[i], &info) && info.dli_sname) {
      int status = 0;
      char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      // Falls back to the mangled symbol when demangling fails; std::free accepts a null pointer.
      name = status == 0 && dem ? dem : info.dli_sname;
      std::free(dem);
    } else {
      // Without a symbol, the raw frame address is printed in hex.
      name = Sprintf("%#x", reinterpret_cast<uintptr_t>(frames[i]));
    }
    out += Sprintf("#%d %s\n", i - 1, name);
  }
  return out;
}

}  // namespace cw
