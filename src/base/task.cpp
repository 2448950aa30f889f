/*
 * Runs a group's tasks either on the shared pool or on dedicated threads, and reports any
 * exception escaping a task through the process-wide crash handler. Go counts pooled tasks in the
 * shared State under its mutex and signals the condition variable when the count reaches zero.
 * GoDedicated keeps each thread in dedicated_ together with a finished flag. Wait first waits for
 * the pooled count to reach zero, then joins dedicated threads in batches until none remain. Both
 * kinds of task decrement the shared running counter that Running reads.
 */
#include "base/task.h"

#include <exception>

#include "base/pool.h"
#include "base/printer.h"

namespace cw {
namespace {

// g_crash_mu guards g_crash_handler. RunGuarded copies the handler under the lock and calls the
// copy outside it, so a handler may itself call SetCrashHandler.
std::mutex g_crash_mu;
CrashHandler g_crash_handler;

void DefaultCrash(const std::string& task, const std::string& what, const std::string& stack) {
  Printf("[PANIC] %q recovered from panic: %v\n", task, what);
  Printf("[PANIC] Stack trace:\n%s\n", stack);
}

}  // namespace

void SetCrashHandler(CrashHandler h) {
  std::lock_guard lk(g_crash_mu);
  g_crash_handler = std::move(h);
}

// Returns normally when fn does. For a thrown std::exception, std::string or C string, what holds
// its text; anything else becomes "unknown exception".
void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const std::string& s) {
    what = s;
  } catch (const char* s) {
    what = s;
  } catch (...) {
    what = "unknown exception";
  }
  // Taken on the thread that ran fn, after the exception was caught.
  std::string stack = CurrentStackTrace();
  CrashHandler h;
  {
    std::lock_guard lk(g_crash_mu);
    h = g_crash_handler;
  }
  if (h) h(name, what, stack);
  else DefaultCrash(name, what, stack);
}

TaskGroup::TaskGroup(ContextPtr parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Shutdown(); }

// Joins and removes dedicated threads whose task has finished, so a long-lived group does not
// accumulate finished threads. The caller holds state_->mu.
void TaskGroup::ReapLocked() {
  for (auto it = dedicated_.begin(); it != dedicated_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = dedicated_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::string name, std::function<void(const ContextPtr&)> fn) {
  {
    std::lock_guard lk(state_->mu);
    // Counted before submission, so Wait cannot observe zero between Submit and the task starting.
    ++state_->pooled;
  }
  ++*running_;
  auto st = state_;
  auto running = running_;
  std::function<void()> task = [st, running, ctx = ctx_, name = std::move(name), fn = std::move(fn)]() mutable {
    {
      // What the task captured is released before Wait can return, as when its thread ends.
      auto f = std::move(fn);
      RunGuarded(name, [&] { f(ctx); });
    }
    // running is decremented before pooled, so by the time Wait returns, Running no longer counts
    // this task.
    --*running;
    std::lock_guard lk(st->mu);
    if (--st->pooled == 0) st->cv.notify_all();
  };
  // The shared pool is never shut down; should a pool refuse anyway, the task still runs.
  if (!SharedPool().Submit(std::move(task))) task();
}

void TaskGroup::GoDedicated(std::string name, std::function<void(const ContextPtr&)> fn, std::string thread_name) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  if (thread_name.empty()) thread_name = name;
  // Held while reaping and pushing, so Wait's swap of dedicated_ never races with this push.
  std::lock_guard lk(state_->mu);
  ReapLocked();
  ++*running_;
  dedicated_.push_back(Dedicated{std::thread([running = running_, name = std::move(name), fn = std::move(fn),
                                              ctx = ctx_, finished, thread_name = std::move(thread_name)]() mutable {
                                   SetCurrentThreadName(thread_name);
                                   {
                                     auto f = std::move(fn);
                                     RunGuarded(name, [&] { f(ctx); });
                                   }
                                   --*running;
                                   // Set only after the captures are released and running is
                                   // decremented, so ReapLocked joins a thread that has already
                                   // left its work.
                                   finished->store(true);
                                 }),
                                 finished});
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Dedicated> batch;
    {
      std::unique_lock lk(state_->mu);
      // Pooled tasks may start dedicated ones and the reverse, so the loop repeats until no pooled
      // task is pending and dedicated_ is empty at the same time.
      state_->cv.wait(lk, [&] { return state_->pooled == 0; });
      if (dedicated_.empty()) return;
      batch.swap(dedicated_);
    }
    // Joined outside the lock, so running tasks can still call Go or GoDedicated.
    for (auto& t : batch) t.thread.join();
  }
}

}  // namespace cw
