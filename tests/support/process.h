#pragma once
// Starts the program under test as a child process and reads its standard output (standard
// error stays the test's own).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/platform/process.h"

namespace cw::testing {

class ChildProcess {
 public:
  // The child gets this process's environment with the variables in set replaced or added
  // and those in unset removed.
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& set,
               const std::vector<std::string>& unset, const std::vector<std::string>& args = {}) {
    std::vector<std::string> env;
    for (const auto& kv : platform::CurrentEnvironment()) {
      std::string k = kv.substr(0, kv.find('='));
      bool drop = set.count(k) != 0;
      for (auto& u : unset) drop = drop || u == k;
      if (!drop) env.push_back(kv);
    }
    for (auto& [k, v] : set) env.push_back(k + "=" + v);
    platform::SpawnSpec spec;
    spec.path = path;
    spec.args = args;
    spec.env = std::move(env);
    spec.err = platform::Stdio::kInherit;
    auto p = platform::Spawn(spec);
    if (p) proc_ = std::move(*p);
  }
  bool ok() const { return proc_ != nullptr; }
  pid_t pid() const { return proc_ ? proc_->Pid() : -1; }

  // Reads output until a line containing needle appears; returns that line or "" (also at
  // the end of the output).
  std::string WaitForLine(const std::string& needle, int timeout_ms = 20000) {
    if (!proc_) return "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t pos;
      while ((pos = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        all_ += line + "\n";
        if (line.find(needle) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{proc_->StdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[4096];
      auto n = proc_->ReadStdout(b, sizeof b);
      if (!n || *n == 0) return "";
      buf_.append(b, *n);
    }
  }
  const std::string& output() const { return all_; }

  // Sends sig to the child (none: 0) and waits for the exit; returns the wait status. What
  // is left of its process group is killed when this object goes.
  int Stop(int sig = SIGTERM) {
    if (!proc_) return -1;
    if (sig != 0) proc_->Signal(sig);
    return proc_->WaitStatus();
  }
  // Waits for the child to end by itself; returns the wait status.
  int Wait() { return Stop(0); }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string buf_, all_;
};

}  // namespace cw::testing
