#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/gofmt.h"
#include "infrastructure/platform/open_url.h"

namespace cw::platform {

Error LaunchDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return NewError("no program to start");
  // Everything the children need is prepared before fork: only async-signal-safe calls after.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Errorf("fork: %s", std::strerror(e));
  }
  if (child == 0) {
    // The middle process exits at once so the grandchild is adopted by init.
    ::close(fds[0]);
    ::setsid();
    pid_t grand = ::fork();
    if (grand == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      ::execvp(cargv[0], cargv.data());
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
      ::_exit(127);
    }
    int e = grand < 0 ? errno : 0;
    if (e) (void)!::write(fds[1], &e, sizeof e);
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // EOF without data means the program's exec succeeded (the pipe closed on exec).
  int err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    if (err == ENOENT) return Errorf("exec: %q: executable file not found in $PATH", argv[0]);
    return Errorf("failed to start %s: %s", argv[0], std::strerror(err));
  }
  return {};
}

Error OpenURL(std::string_view url) {
  if (url.empty()) return NewError("empty address");
  // An argument starting with "-" would be read as an option by the handler.
  if (url.front() == '-') return Errorf("refusing to open %q", std::string(url));
  return LaunchDetached({"xdg-open", std::string(url)});
}

std::string PlatformString() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
  return std::string("linux/") + arch;
}

}  // namespace cw::platform
