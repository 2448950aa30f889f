// Child processes on POSIX systems: posix_spawn into a new process group; a double fork for
// programs that must outlive us.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"
#include "infrastructure/platform/process.h"

extern char** environ;

namespace cw::platform {

namespace {

Error Errno(const std::string& what, int err) { return NewError(what + ": " + std::strerror(err)); }

void IgnoreSigpipeOnce() {
  // A child that exits before reading its input must surface as a write error, not kill us.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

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

Error StatusError(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return NewError(Sprintf("exit status %d", WEXITSTATUS(status)));
  if (WIFSIGNALED(status))
    return NewError(std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : ::strsignal(WTERMSIG(status))));
  return {};
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  read_end->reset(p[0]);
  write_end->reset(p[1]);
  return {};
}

// mu guards reaped and result (so Kill never signals a reused process group id); wait_mu
// lets one caller wait while the others queue for its result.
struct Process::State {
  std::mutex wait_mu;
  std::mutex mu;
  bool reaped = false;
  int status = 0;
  Error result;
};

Process::Process(int pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      st_(std::make_unique<State>()) {}

Process::~Process() {
  Kill();
  Wait();
}

Expected<size_t> Process::ReadStdout(char* buf, size_t n) { return Read(stdout_, buf, n); }
Expected<size_t> Process::ReadStderr(char* buf, size_t n) { return Read(stderr_, buf, n); }

Expected<size_t> Process::Read(const UniqueFd& fd, char* buf, size_t n) {
  if (fd.get() < 0) return size_t{0};
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Errno("read", errno));
  }
}

Error Process::WriteStdin(std::string_view data) {
  if (stdin_.get() < 0) return NewError("standard input is not a pipe");
  while (!data.empty()) {
    ssize_t n = ::write(stdin_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Process::CloseStdin() { stdin_.reset(); }
void Process::CloseStdout() { stdout_.reset(); }

void Process::Kill(int sig) {
  std::lock_guard lk(st_->mu);
  if (!st_->reaped) ::kill(-pid_, sig);
}

void Process::Signal(int sig) {
  std::lock_guard lk(st_->mu);
  if (!st_->reaped) ::kill(pid_, sig);
}

Error Process::Wait() {
  std::lock_guard wl(st_->wait_mu);
  {
    std::lock_guard lk(st_->mu);
    if (st_->reaped) return st_->result;
  }
  // Wait without reaping, so the group id stays reserved while Kill may still run.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lk(st_->mu);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  st_->reaped = true;
  st_->status = status;
  st_->result = StatusError(status);
  return st_->result;
}

int Process::WaitStatus() {
  Wait();
  std::lock_guard lk(st_->mu);
  return st_->status;
}

Expected<std::unique_ptr<Process>> Spawn(const SpawnSpec& spec) {
  IgnoreSigpipeOnce();
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (spec.in == Stdio::kPipe)
    if (Error e = MakePipe(&in_r, &in_w)) return Fail(MakeError<SpawnError>(SpawnError::kStdinPipe, e));
  if (spec.out == Stdio::kPipe)
    if (Error e = MakePipe(&out_r, &out_w)) return Fail(MakeError<SpawnError>(SpawnError::kStdoutPipe, e));
  if (spec.err == Stdio::kPipe)
    if (Error e = MakePipe(&err_r, &err_w)) return Fail(MakeError<SpawnError>(SpawnError::kStderrPipe, e));

  SpawnAttrs sa;
  auto wire = [&](Stdio mode, const UniqueFd& child_end, int target, int null_flags) {
    if (mode == Stdio::kPipe) posix_spawn_file_actions_adddup2(&sa.fa, child_end.get(), target);
    else if (mode == Stdio::kNull) posix_spawn_file_actions_addopen(&sa.fa, target, "/dev/null", null_flags, 0);
  };
  wire(spec.in, in_r, 0, O_RDONLY);
  wire(spec.out, out_w, 1, O_WRONLY);
  wire(spec.err, err_w, 2, O_WRONLY);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, spec.dir.c_str());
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
  char** env = environ;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &sa.fa, &sa.attr, argv.data(), env);
  if (rc != 0) return Fail(MakeError<SpawnError>(SpawnError::kStart, Errno("fork/exec " + spec.path, rc)));
  // The child's ends now belong to the child only.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  return std::make_unique<Process>(pid, std::move(in_w), std::move(out_r), std::move(err_r));
}

Error SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return NewError("no program to start");
  // Everything the children need is prepared before fork: only async-signal-safe calls after.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  UniqueFd err_r, err_w;
  if (Error e = MakePipe(&err_r, &err_w)) return e;
  pid_t child = ::fork();
  if (child < 0) return Errno("fork", errno);
  if (child == 0) {
    // The middle process exits at once so the grandchild is adopted by init.
    ::close(err_r.get());
    ::setsid();
    pid_t grand = ::fork();
    if (grand == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execvp(cargv[0], cargv.data());
      int e = errno;
      (void)!::write(err_w.get(), &e, sizeof e);
      ::_exit(127);
    }
    int e = grand < 0 ? errno : 0;
    if (e) (void)!::write(err_w.get(), &e, sizeof e);
    ::_exit(0);
  }
  err_w.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // End of the pipe without data means the program's exec succeeded (the pipe closed on exec).
  int err = 0;
  ssize_t n;
  while ((n = ::read(err_r.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    if (err == ENOENT) return Errorf("exec: %q: executable file not found in $PATH", argv[0]);
    return Errorf("failed to start %s: %s", argv[0], std::strerror(err));
  }
  return {};
}

Expected<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail(NewError(Sprintf("exec: %q: executable file not found", name)));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // Relative entries (including the empty one, meaning ".") would run whatever sits in the
    // current directory; they are not searched.
    if (!dir.empty() && dir.front() == '/') {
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

namespace {

// Variables that decide what a program, its dynamic loader, its shell or its interpreter
// runs or loads before doing its own work. A stored value of one of these would run code of
// the file's choosing inside every agent.
constexpr std::string_view kRefusedNames[] = {
    // Where programs and the user's own files are found; the shell programs start.
    "PATH",
    "HOME",
    "SHELL",
    // Shells.
    "BASH_ENV",
    "ENV",
    "IFS",
    "CDPATH",
    "GLOBIGNORE",
    "PS4",
    "SHELLOPTS",
    "BASHOPTS",
    "PROMPT_COMMAND",
    "ZDOTDIR",
    // Interpreters.
    "NODE_OPTIONS",
    "NODE_PATH",
    "NODE_REPL_EXTERNAL_MODULE",
    "PYTHONSTARTUP",
    "PYTHONPATH",
    "PYTHONHOME",
    "PYTHONINSPECT",
    "PYTHONUSERBASE",
    "PERL5OPT",
    "PERL5LIB",
    "PERLLIB",
    "PERL5DB",
    "RUBYOPT",
    "RUBYLIB",
    "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "CLASSPATH",
    // C library and loader.
    "GCONV_PATH",
    "LOCPATH",
    "NLSPATH",
    "HOSTALIASES",
    "RESOLV_HOST_CONF",
    "GETCONF_DIR",
    // Tools the agents run.
    "GIT_SSH",
    "GIT_SSH_COMMAND",
    "GIT_EXEC_PATH",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    "EDITOR",
    "VISUAL",
    "PAGER",
    "BROWSER",
};
// Whole families: the dynamic loaders (Linux, macOS), the C library's allocator tuning and
// the sanitizer runtimes.
constexpr std::string_view kRefusedPrefixes[] = {"LD_",   "DYLD_",  "MALLOC_", "GLIBC_",     "ASAN_",
                                                 "LSAN_", "UBSAN_", "TSAN_",   "GIT_CONFIG_"};

bool Portable(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

Error CheckUserEnvName(std::string_view name) {
  if (!Portable(name))
    return Errorf("invalid variable name %q: use letters, digits and underscores, not starting with a digit",
                  std::string(name));
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool refused = std::find(std::begin(kRefusedNames), std::end(kRefusedNames), upper) != std::end(kRefusedNames);
  for (auto prefix : kRefusedPrefixes) refused = refused || upper.starts_with(prefix);
  if (refused) return Errorf("variable %s cannot be set here: it changes how programs start", std::string(name));
  return {};
}

}  // namespace cw::platform
