#pragma once
// Child processes for the command-line agents, behind a small interface so each operating
// system supplies its own spawning (process_posix.cpp on Linux).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cw::providers {

struct ProcessSpec {
  std::string path;                // full path of the executable
  std::vector<std::string> args;   // without the program name
  std::vector<std::string> env;    // "NAME=value" entries: the whole environment
  std::string dir;                 // working directory
  bool pipe_stdin = false;         // otherwise standard input reads nothing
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

// A running child in its own process group. Reads and writes block; each stream is used by
// one thread at a time, Kill may come from any thread. Destroying it kills the group if the
// child is still running, reaps it and closes every pipe.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // 0 at the end of the stream.
  virtual Expected<size_t> ReadStdout(char* buf, size_t n) = 0;
  virtual Expected<size_t> ReadStderr(char* buf, size_t n) = 0;
  virtual Error WriteStdin(std::string_view data) = 0;
  virtual void CloseStdin() = 0;
  // Stops reading standard output (the child then fails to write instead of blocking).
  virtual void CloseStdout() = 0;
  // Kills the whole process group; a no-op once the child has been reaped.
  virtual void Kill() = 0;
  // Waits for the child and reaps it: nil on exit code 0, else "exit status N" or
  // "signal: killed". Later calls return the same result.
  virtual Error Wait() = 0;
  virtual int Pid() const = 0;
};

Expected<std::shared_ptr<ChildProcess>> StartProcess(const ProcessSpec& spec);

// Searches the PATH directories for an executable file, as the system's command search does.
// Error: exec: "<name>": executable file not found in $PATH
Expected<std::string> LookPath(const std::string& name);

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace cw::providers
