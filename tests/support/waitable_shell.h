#pragma once
// The recording shell, and a way to wait for an event the application emits from one of its
// own threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "shell/fake_shell.h"

namespace cw::testing {

class WaitableShell : public shell::FakeShell {
 public:
  void Emit(const std::string& name, const Json& args) override {
    FakeShell::Emit(name, args);
    // Taking the lock orders the event before a waiter's next check, so no wake-up is lost.
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
  // Waits until at least n events of that name were recorded (since the last ClearEvents);
  // false after the bound.
  bool WaitForEvent(const std::string& name, size_t n = 1, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return Events(name).size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace cw::testing
