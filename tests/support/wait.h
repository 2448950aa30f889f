#pragma once
// Waits on things outside the test process, each on a file descriptor with a deadline:
// a process's end (pidfd) and changes in a directory (inotify). Nothing here sleeps.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace cw::testing {

// Blocks in poll until fd is readable or the deadline passes; false on time-out.
inline bool PollReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A handle on a process that stays valid after the process ends, so a reused id is never
// mistaken for it. Readable once the process has ended (a zombie counts as ended).
class PidFd {
 public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  bool ok() const { return fd_ >= 0; }
  // True once the process has ended, false if it still runs at the bound.
  bool WaitEnded(std::chrono::milliseconds bound) const {
    return fd_ >= 0 && PollReadable(fd_, std::chrono::steady_clock::now() + bound);
  }

 private:
  int fd_;
};

// Waits for a child of ours to end and reaps it: its wait status, or -1 at the bound (the
// child is left as it is).
inline int WaitChildExit(pid_t pid, std::chrono::milliseconds bound) {
  PidFd pfd(pid);
  if (!pfd.ok() || !pfd.WaitEnded(bound)) return -1;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// Evaluates cond now and after every change inside dirs (files created, written, moved in or
// out, removed) until it holds or the bound passes. For files another process writes.
inline bool WaitForFiles(const std::vector<std::filesystem::path>& dirs, const std::function<bool()>& cond,
                         std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return cond();
  for (const auto& d : dirs)
    ::inotify_add_watch(fd, d.c_str(),
                        IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB);
  // Watching starts before the first check, so no change between the two is missed.
  bool held = cond();
  while (!held && PollReadable(fd, deadline)) {
    alignas(inotify_event) char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    held = cond();
  }
  ::close(fd);
  return held || cond();
}

}  // namespace cw::testing
