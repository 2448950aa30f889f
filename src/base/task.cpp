#include "base/task.h"

#include <exception>

#include "base/printer.h"

namespace cw {
namespace {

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

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::string name, std::function<void(const ContextPtr&)> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  ReapLocked();
  ++running_;
  auto ctx = ctx_;
  tasks_.push_back(Task{std::thread([this, name = std::move(name), fn = std::move(fn), ctx, finished] {
                          RunGuarded(name, [&] { fn(ctx); });
                          --running_;
                          finished->store(true);
                        }),
                        finished});
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (auto& t : batch) t.thread.join();
  }
}

}  // namespace cw
