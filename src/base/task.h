#pragma once
// Background tasks owned by a group: no task outlives its group. Shutdown cancels the
// group's context and joins every task. An exception escaping a task is a crash that the
// group contains and reports through the crash handler; the program keeps running.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace cw {

// Called for a task that crashed: task name, crash value as text, stack trace.
using CrashHandler =
    std::function<void(const std::string& task, const std::string& what, const std::string& stack)>;
// Replaces the process-wide crash handler; the default prints the two "[PANIC] " lines.
void SetCrashHandler(CrashHandler h);
// Runs fn, containing and reporting any exception as a crash of the named task.
void RunGuarded(const std::string& name, const std::function<void()>& fn);

// The stack of the calling thread, one frame a line.
std::string CurrentStackTrace();

class TaskGroup {
 public:
  explicit TaskGroup(ContextPtr parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled by Cancel/Shutdown (or by the parent).
  const ContextPtr& ctx() const { return ctx_; }

  void Go(std::string name, std::function<void(const ContextPtr&)> fn);
  void Go(std::string name, std::function<void()> fn) {
    Go(std::move(name), [f = std::move(fn)](const ContextPtr&) { f(); });
  }

  void Cancel() { cancel_(); }
  // Joins every task started so far (and those they start). Must not be called from
  // one of the group's own tasks.
  void Wait();
  void Shutdown() {
    Cancel();
    Wait();
  }
  size_t Running() const { return running_.load(); }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void ReapLocked();

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::list<Task> tasks_;
  std::atomic<size_t> running_{0};
};

}  // namespace cw
