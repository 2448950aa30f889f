#pragma once
// Background tasks owned by a group: no task outlives its group. Shutdown cancels the
// group's context and joins every task. An exception escaping a task is a crash that the
// group contains and reports through the crash handler; the program keeps running.
//
// Where tasks run:
// - Go: on the shared worker pool (base/pool.h). For short work: one answer check, one
//   request's reader, one save. Such a task may block for a while (network I/O with a
//   deadline, waiting on a queue or on another task of the pool); the pool grows rather than
//   starve. It must not wait for something that only a later task of its own kind can
//   provide while dozens of them block the same way.
// - GoDedicated: on a thread of its own, named thread_name (or the task name), for a loop
//   that blocks for the life of a stream or a capture.
// Either way the task gets the group's context and should return once it is done.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace cw {

// Called for a task that crashed: task name, crash value as text, stack trace.
using CrashHandler = std::function<void(const std::string& task, const std::string& what, const std::string& stack)>;
// Replaces the process-wide crash handler; the default prints the two "[PANIC] " lines.
void SetCrashHandler(CrashHandler h);
// Runs fn, containing and reporting any exception as a crash of the named task.
void RunGuarded(const std::string& name, const std::function<void()>& fn);

// The stack of the calling thread, one frame a line.
std::string CurrentStackTrace();

// Thread-safe: Go, GoDedicated, Cancel and Running may be called from any thread, including
// the group's own tasks. state_->mu guards the pooled count and dedicated_.
class TaskGroup {
 public:
  explicit TaskGroup(ContextPtr parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled by Cancel/Shutdown (or by the parent).
  const ContextPtr& ctx() const { return ctx_; }

  // A short task on the shared pool.
  void Go(std::string name, std::function<void(const ContextPtr&)> fn);
  void Go(std::string name, std::function<void()> fn) {
    Go(std::move(name), [f = std::move(fn)](const ContextPtr&) { f(); });
  }
  // A long-lived loop on a thread of its own. thread_name (at most 15 characters are
  // kept) defaults to the task name.
  void GoDedicated(std::string name, std::function<void(const ContextPtr&)> fn, std::string thread_name = "");

  void Cancel() { cancel_(); }
  // Waits for every task started so far (and those they start). Must not be called from
  // one of the group's own tasks.
  void Wait();
  void Shutdown() {
    Cancel();
    Wait();
  }
  size_t Running() const { return running_->load(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t pooled = 0;
  };
  struct Dedicated {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void ReapLocked();

  ContextPtr ctx_;
  CancelFunc cancel_;
  // Shared with running tasks, so a task that finishes never touches a destroyed group.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<std::atomic<size_t>> running_ = std::make_shared<std::atomic<size_t>>(0);
  std::list<Dedicated> dedicated_;
};

}  // namespace cw
