#include "base/pool.h"

#include <algorithm>

namespace cw {

WorkerPool::WorkerPool(Options opts) : opts_(std::move(opts)) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < std::max<size_t>(1, opts_.core); ++i) SpawnLocked();
}

WorkerPool::~WorkerPool() {
  std::map<size_t, std::unique_ptr<Slot>> workers;
  std::vector<std::thread> retired;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& [i, w] : workers_) w->cv.notify_one();
  }
  // Workers leave once the queue is empty; none retires or spawns after stopping_.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (workers_.empty() && retired_.empty()) break;
      workers.swap(workers_);
      retired.swap(retired_);
    }
    for (auto& [i, w] : workers) w->thread.join();
    for (auto& t : retired) t.join();
    workers.clear();
    retired.clear();
  }
}

void WorkerPool::SpawnLocked() {
  size_t index = next_index_++;
  // A worker counts as idle from the start, so tasks submitted before it first waits do not
  // spawn more workers.
  ++idle_;
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  slot->thread = std::thread([this, index, raw] { Worker(index, raw); });
  workers_.emplace(index, std::move(slot));
}

void WorkerPool::ReapLocked() {
  // A retired worker has left its loop; joining it does not wait for work.
  for (auto& t : retired_) t.join();
  retired_.clear();
}

bool WorkerPool::Submit(std::function<void()>&& fn) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  ReapLocked();
  queue_.push_back(std::move(fn));
  // Every queued task needs a worker that is free to take it; a woken worker counts as
  // idle until it has taken its task, so this never over- or under-counts.
  if (queue_.size() > idle_ && workers_.size() < opts_.max) SpawnLocked();
  if (!waiting_.empty()) {
    auto it = workers_.find(waiting_.back());
    waiting_.pop_back();
    if (it != workers_.end()) {
      it->second->woken = true;
      it->second->cv.notify_one();
    }
  }
  return true;
}

void WorkerPool::Worker(size_t index, Slot* slot) {
  SetCurrentThreadName(opts_.name_prefix + "-" + std::to_string(index));
  std::unique_lock lk(mu_);
  for (;;) {
    // Counted in idle_ from here until a task (or the end) is taken.
    bool retire = false;
    while (queue_.empty() && !stopping_) {
      slot->woken = false;
      waiting_.push_back(index);
      bool woken = slot->cv.wait_for(lk, opts_.idle_retire, [&] { return slot->woken || stopping_; });
      if (!slot->woken) std::erase(waiting_, index);  // timed out, or stopping
      if (!woken && workers_.size() > opts_.core) {
        retire = true;
        break;
      }
    }
    --idle_;
    if (retire) {
      auto it = workers_.find(index);
      if (it != workers_.end()) {
        retired_.push_back(std::move(it->second->thread));
        workers_.erase(it);  // the slot goes; this thread touches it no more
      }
      return;
    }
    if (queue_.empty()) return;  // stopping and drained
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      fn();
    } catch (...) {
      // TaskGroup contains and reports crashes; nothing may take a worker down.
    }
    fn = nullptr;  // release captures before waiting again
    lk.lock();
    ++idle_;
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

WorkerPool& SharedPool() {
  // Lives until the process ends, so that objects destroyed during exit can still shut their
  // task groups down; its idle workers end with the process.
  static WorkerPool* pool = [] {
    WorkerPool::Options o;
    o.core = 2;  // grows while tasks block; grown workers retire when idle
    return new WorkerPool(o);
  }();
  return *pool;
}

}  // namespace cw
