/*
 * Implements the single-instance lock on POSIX. Acquire checks and tightens the run directory,
 * then takes an exclusive, non-blocking flock on instance.lock and keeps that descriptor open for
 * the lock's life. ListenForRaise binds a Unix stream socket beside it and serves it on its own
 * thread, which accepts one connection at a time, checks the peer's uid, reads the request and
 * calls the callback. The destructor closes the write end of a wake pipe to end that thread, joins
 * it and removes the socket file. AskToRaise is the client side.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/thread_name.h"
#include "infrastructure/platform/instance.h"
#include "infrastructure/platform/process.h"

namespace cw::platform {

namespace {

// The whole request, newline included, must arrive; any other bytes from a client are ignored.
constexpr std::string_view kRaiseRequest = "raise\n";

Error Errno(const std::string& what, int err) { return NewError(what + ": " + std::strerror(err)); }

fs::path SocketPath(const fs::path& dir) { return dir / "instance.sock"; }

Expected<sockaddr_un> Address(const fs::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = SocketPath(dir).string();
  // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
  // more is refused rather than cut short.
  if (p.size() >= sizeof addr.sun_path) return Fail(Errorf("socket path too long: %s", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

}  // namespace

fs::path InstanceDir() {
  fs::path data;
  // Only an absolute XDG_DATA_HOME is used; otherwise the home directory's .local/share is used,
  // or the system temp directory when there is no home.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    data = x;
  } else {
    auto home = HomeDir();
    data = (home ? *home : SystemTempDir()) / ".local" / "share";
  }
  return data / "Cuewise" / "run";
}

struct InstanceLock::Impl {
  fs::path dir;
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd wake_r, wake_w;  // closing wake_w ends the listener
  std::thread thread;

  void Serve(const std::function<void()>& on_raise) {
    pthread_setname_np(pthread_self(), "cw-instance");
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
      // The timeout of -1 blocks until a connection or the wake pipe is ready. EINTR is retried,
      // and any other poll error ends the thread.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the wake pipe, including the hang-up after wake_w is closed, ends the loop
      // before a pending connection is served.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Only the same user may ask; anything else is dropped unread.
      ucred cred{};
      socklen_t len = sizeof cred;
      // SO_PEERCRED gives the credentials of the connecting process; on continue, conn's
      // descriptor is closed by UniqueFd.
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      char buf[16];
      size_t got = 0;
      // Reads until six bytes have arrived. Example: "ra" followed by "ise\n" still matches, while
      // a peer sending more than six bytes fails the comparison.
      while (got < kRaiseRequest.size()) {
        pollfd p{conn.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;  // a silent peer cannot hold the listener
        ssize_t n = ::read(conn.get(), buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (std::string_view(buf, got) == kRaiseRequest && on_raise) on_raise();
    }
  }
};

InstanceLock::~InstanceLock() {
  if (!impl_) return;
  // Closing the write end makes wake_r report a hang-up, which ends Serve; the join must finish
  // before the socket file is removed.
  impl_->wake_w.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The socket file is removed only when this lock bound it.
  if (impl_->listener) {
    std::error_code ec;
    fs::remove(SocketPath(impl_->dir), ec);
  }
}

Expected<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const fs::path& dir) {
  if (Error e = MakeDirs(dir, 0700)) return Fail(Errorf("failed to create %s: %w", dir.string(), e));
  // The directory holds the lock and the socket: it must be this user's own (not one planted
  // by someone else in a shared place), and owner-only.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Errno("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Fail(Errorf("%s is not a directory of this user", dir.string()));
  std::error_code ec;
  // Replacing the mode forces 0700 even on a directory that already existed with wider modes; a
  // failure here does not stop the open.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::path path = dir / "instance.lock";
  // O_NOFOLLOW makes the open fail when instance.lock is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Errno("open " + path.string(), errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // With LOCK_NB a held lock gives EWOULDBLOCK at once instead of waiting, and that becomes
    // AlreadyRunningError.
    if (errno == EWOULDBLOCK) return Fail(MakeError<AlreadyRunningError>(std::string(kAlreadyRunningMessage)));
    return Fail(Errno("lock " + path.string(), errno));
  }
  // The holder's pid, for people looking at the file; the lock itself is what counts.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first means a shorter pid leaves no digits of an earlier one behind.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  std::unique_ptr<InstanceLock> l(new InstanceLock());
  l->impl_ = std::make_unique<Impl>();
  l->impl_->dir = dir;
  l->impl_->lock = std::move(fd);
  return l;
}

Error InstanceLock::ListenForRaise(std::function<void()> on_raise) {
  Impl& m = *impl_;
  if (m.thread.joinable()) return NewError("already listening");
  auto addr = Address(m.dir);
  if (!addr) return addr.error();
  // Holding the lock, nobody else listens here: a socket file is a leftover of a crash.
  ::unlink(addr->sun_path);
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Errno("socket", errno);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) return Errno("bind", errno);
  ::chmod(addr->sun_path, 0600);
  if (::listen(s.get(), 4) != 0) return Errno("listen", errno);
  if (Error e = MakePipe(&m.wake_r, &m.wake_w)) return e;
  m.listener = std::move(s);
  // The thread holds m by reference; Impl stays in impl_ until the destructor has joined this
  // thread.
  m.thread = std::thread([&m, fn = std::move(on_raise)] {
    SetCurrentThreadName("cw-instance");
    m.Serve(fn);
  });
  return {};
}

Error AskToRaise(const fs::path& dir) {
  auto addr = Address(dir);
  if (!addr) return addr.error();
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Errno("socket", errno);
  // With no socket file, or nobody accepting on it, connect fails and the caller gets that error.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) return Errno("connect", errno);
  // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE sent to
  // this process.
  if (::send(s.get(), kRaiseRequest.data(), kRaiseRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRaiseRequest.size()))
    return Errno("send", errno);
  return {};
}

int SweepTempFiles(const std::vector<fs::path>& dirs, std::chrono::seconds min_age) {
  // The atomic writer's names: "." + target name + ".tmp-" + pid + "-" + number.
  static const std::regex pattern(R"(^\..+\.tmp-([0-9]{1,10})-[0-9]{1,20}$)");
  auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::smatch m;
      if (!std::regex_match(name, m, pattern)) continue;
      std::error_code fe;
      if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
      long pid = std::strtol(m[1].str().c_str(), nullptr, 10);
      // This process's own temporary files are never removed, however old.
      if (pid == ::getpid()) continue;
      // Signal 0 only probes the pid. ESRCH means no such process, while EPERM means one exists
      // under another user, and it then counts as alive.
      bool writer_gone = pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
      auto mtime = it->last_write_time(fe);
      // When the modification time cannot be read, the file never counts as old.
      bool old = !fe && now - mtime >= min_age;
      if (!writer_gone && !old) continue;
      // Only files that were actually removed are counted.
      if (fs::remove(it->path(), fe) && !fe) ++removed;
    }
  }
  return removed;
}

}  // namespace cw::platform
