#pragma once
// Child processes: the one place that starts programs (agents, the desktop's URL handler,
// the program under test). Pipes and descriptors are owned (closed on every path) and
// created close-on-exec, so concurrent spawns never inherit each other's descriptors.
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cw::platform {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe, both ends close-on-exec.
Error MakePipe(UniqueFd* read_end, UniqueFd* write_end);

enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe to this process
  kInherit,  // this process's own stream
};

struct SpawnSpec {
  std::string path;                             // full path of the executable
  std::vector<std::string> args;                // without the program name
  std::optional<std::vector<std::string>> env;  // "NAME=value", the whole environment; none: ours
  std::string dir;                              // working directory; empty: ours
  Stdio in = Stdio::kNull, out = Stdio::kPipe, err = Stdio::kPipe;
};

// Which step of starting a process failed; the OS error is the cause.
struct SpawnError : ErrorNode {
  enum Stage { kStdinPipe, kStdoutPipe, kStderrPipe, kStart };
  SpawnError(Stage s, const Error& c) : stage(s) {
    text = c.Text();
    cause = c.shared();
  }
  Stage stage;
};

// A running child, leader of a process group of its own so that killing it also ends what
// it started. Reads and writes block; each stream is used by one thread at a time; Kill may
// come from any thread. Destroying it kills the group if the child still runs, reaps it and
// closes every pipe.
class Process {
 public:
  Process(int pid, UniqueFd in, UniqueFd out, UniqueFd err);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // 0 at the end of the stream (or when that stream is not a pipe).
  Expected<size_t> ReadStdout(char* buf, size_t n);
  Expected<size_t> ReadStderr(char* buf, size_t n);
  Error WriteStdin(std::string_view data);
  void CloseStdin();
  // Stops reading standard output (the child then fails to write instead of blocking).
  void CloseStdout();
  // For waiting with poll(); -1 when closed or not a pipe.
  int StdoutFd() const { return stdout_.get(); }

  // Signals the whole process group (SIGKILL by default); a no-op once the child is reaped,
  // so a reused process id is never signalled.
  void Kill(int sig = SIGKILL);
  // Signals the child alone; a no-op once it is reaped.
  void Signal(int sig);
  // Waits for the child and reaps it: no error on exit code 0, else "exit status N" or
  // "signal: killed" (or the signal's name). Later calls return the same result.
  Error Wait();
  // After Wait: the raw wait status (as waitpid reports it).
  int WaitStatus();
  int Pid() const { return pid_; }

 private:
  static Expected<size_t> Read(const UniqueFd& fd, char* buf, size_t n);

  const int pid_;
  UniqueFd stdin_, stdout_, stderr_;
  struct State;
  std::unique_ptr<State> st_;
};

// Starts spec.path in a new process group. The signal mask is cleared and SIGPIPE, SIGINT
// and SIGQUIT are reset to their defaults in the child. Broken pipes surface in this process
// as write errors, never as a signal.
Expected<std::unique_ptr<Process>> Spawn(const SpawnSpec& spec);

// Starts a program detached from this process, in a session of its own (it may outlive the
// program and is never left as a zombie), standard streams on /dev/null. argv[0] is searched
// on the PATH; arguments are passed as they are, never through a shell. Fails when the
// program cannot be started.
Error SpawnDetached(const std::vector<std::string>& argv);

// Searches the PATH directories for an executable file, as the system's command search does
// (relative directories are skipped). Error: exec: "<name>": executable file not found in $PATH
Expected<std::string> LookPath(const std::string& name);

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// Whether name may be handed to child processes as a user-chosen variable: a portable name
// (a letter or underscore, then letters, digits and underscores) that does not change how a
// program, its loader or its interpreter starts (LD_*, BASH_ENV, NODE_OPTIONS, PATH, ...).
// The error says why not.
Error CheckUserEnvName(std::string_view name);

}  // namespace cw::platform
