// Child processes on POSIX systems: posix_spawn into a new process group, pipes created
// close-on-exec so concurrent spawns never inherit each other's descriptors.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"
#include "providers/process.h"

// Declared here so CurrentEnvironment can walk the process environment directly.
extern char** environ;

namespace cw::providers {

namespace {

Error Errno(const std::string& what, int err) { return NewError(what + ": " + std::strerror(err)); }

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Move assignment closes whatever this object held, then takes the other descriptor and leaves
  // the source at -1.
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error MakePipe(Fd* read_end, Fd* write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  read_end->reset(p[0]);
  write_end->reset(p[1]);
  return {};
}

void IgnoreSigpipeOnce() {
  // A child that exits before reading its input must surface as a write error, not kill us.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// mu_ guards reaped_ and result_ (so Kill never signals a reused process group id).
class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd in, Fd out, Fd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  // Destroying the handle kills the whole process group and then reaps the child, so the child
  // cannot outlive the object as a running process or a zombie.
  ~PosixChild() override {
    Kill();
    Wait();
  }

  Expected<size_t> ReadStdout(char* buf, size_t n) override { return Read(stdout_, buf, n); }
  Expected<size_t> ReadStderr(char* buf, size_t n) override { return Read(stderr_, buf, n); }

  Error WriteStdin(std::string_view data) override {
    while (!data.empty()) {
      // Partial writes continue with the remaining bytes and EINTR is retried. Any other error
      // ends the write, for example EPIPE from a child that closed its input, which arrives as an
      // error because SIGPIPE is ignored.
      ssize_t n = ::write(stdin_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("write", errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void CloseStdin() override { stdin_.reset(); }
  void CloseStdout() override { stdout_.reset(); }

  void Kill() override {
    std::lock_guard lk(mu_);
    // The negative pid signals the whole group the child leads, since it was spawned with process
    // group 0. After reaping, that id may belong to another process, so no signal is sent.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  Error Wait() override {
    // wait_mu_ lets only one caller reap; later callers find reaped_ set and get the stored
    // result.
    std::lock_guard wl(wait_mu_);
    {
      std::lock_guard lk(mu_);
      if (reaped_) return result_;
    }
    // Wait without reaping, so the group id stays reserved while Kill may still run.
    siginfo_t info{};
    // With WNOWAIT, waitid blocks until the child exits but leaves it unreaped. Its pid, and so
    // its group id, cannot be reused while Kill may still run without mu_.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    int status = 0;
    // The reap happens under mu_, so Kill sees either an unreaped child or reaped_ set, never the
    // moment in between.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // Exit status 0 leaves result_ empty, meaning success. For example, exit 2 gives "exit status
    // 2", and SIGKILL gives "signal: killed".
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      result_ = NewError(Sprintf("exit status %d", WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
      result_ = NewError(std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : ::strsignal(WTERMSIG(status))));
    return result_;
  }

  int Pid() const override { return pid_; }

 private:
  static Expected<size_t> Read(const Fd& fd, char* buf, size_t n) {
    // A closed descriptor reads as end of stream (0 bytes), as after CloseStdout.
    if (fd.get() < 0) return size_t{0};
    for (;;) {
      ssize_t r = ::read(fd.get(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(Errno("read", errno));
    }
  }

  const pid_t pid_;
  Fd stdin_, stdout_, stderr_;
  std::mutex wait_mu_;
  std::mutex mu_;
  bool reaped_ = false;
  Error result_;
};

struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// Creates the pipes, records the child's descriptors, signals and process group as spawn
// attributes, spawns, then closes the parent's copies of the child's ends. An early return lets
// the Fd objects close every pipe made so far.
Expected<std::shared_ptr<ChildProcess>> StartProcess(const ProcessSpec& spec) {
  IgnoreSigpipeOnce();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (spec.pipe_stdin)
    if (Error e = MakePipe(&in_r, &in_w)) return Fail(MakeError<SpawnError>(SpawnError::kStdinPipe, e));
  if (Error e = MakePipe(&out_r, &out_w)) return Fail(MakeError<SpawnError>(SpawnError::kStdoutPipe, e));
  if (Error e = MakePipe(&err_r, &err_w)) return Fail(MakeError<SpawnError>(SpawnError::kStderrPipe, e));

  SpawnAttrs sa;
  // dup2 onto 0, 1 and 2 yields descriptors without close-on-exec, so only these pipe ends survive
  // the exec. Without a stdin pipe, the child reads from /dev/null.
  if (spec.pipe_stdin) posix_spawn_file_actions_adddup2(&sa.fa, in_r.get(), 0);
  else posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.fa, err_w.get(), 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, spec.dir.c_str());
  // The child starts with an empty signal mask and with SIGPIPE, SIGINT and SIGQUIT at their
  // defaults, so this process's ignored SIGPIPE is not inherited.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so spec.path must already be a full path, such as one from
  // LookPath. The child's environment is exactly spec.env, and failure comes back as rc rather
  // than in errno.
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
  if (rc != 0)
    return Fail(MakeError<SpawnError>(SpawnError::kStart, Errno("fork/exec " + spec.path, rc)));
  // The child's ends now belong to the child only.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  return std::shared_ptr<ChildProcess>(
      std::make_shared<PosixChild>(pid, std::move(in_w), std::move(out_r), std::move(err_r)));
}

Expected<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  // A name containing a slash is checked as given, without searching PATH.
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail(NewError(Sprintf("exec: %q: executable file not found", name)));
  }
  const char* path = std::getenv("PATH");
  // An unset PATH is treated as empty, so the loop runs once and finds nothing.
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // Relative entries (including the empty one, meaning ".") would run whatever sits in the
    // current directory; they are not searched.
    if (!dir.empty() && dir.front() == '/') {
      // A separator is added only when the entry lacks a trailing one; for example, "/usr/bin" and
      // "tool" give "/usr/bin/tool".
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(NewError(Sprintf("exec: %q: executable file not found in $PATH", name)));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace cw::providers
