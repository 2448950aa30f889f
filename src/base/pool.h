#pragma once
// A small pool of named worker threads for short tasks (an answer check, a session entry, a
// save, reading one answer stream), so that no event starts an OS thread of its own.
//
// Rules:
// - The pool starts `core` workers ("cw-pool-N") and keeps them for its whole life.
// - A submitted task goes to an idle worker. When every worker is busy, the pool grows by
//   one worker (up to `max`), so a task that blocks waiting for another pool task (a request
//   task joining its stderr reader, a caller waiting on a queue another task fills) cannot
//   starve the pool: the task it waits for gets a worker of its own. Grown workers retire
//   after `idle_retire` without work. Only when `max` tasks block at once do new tasks queue.
// - Loops that block for the life of a stream or a capture do not belong here: they take a
//   dedicated thread (TaskGroup::GoDedicated), named for what they do.
// - Tasks run in submission order as workers free up; an exception escaping a task is
//   swallowed here (TaskGroup reports crashes before it gets this far).
//
// Thread-safe. mu_ guards everything below it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace cw {

class WorkerPool {
 public:
  struct Options {
    size_t core = 4;
    size_t max = 64;
    std::chrono::milliseconds idle_retire = std::chrono::seconds(30);
    std::string name_prefix = "cw-pool";
  };
  explicit WorkerPool(Options opts);
  // Runs what is still queued, then joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes fn and returns true; once the pool is shutting down, leaves fn untouched and
  // returns false.
  bool Submit(std::function<void()>&& fn);

  size_t Threads() const;
  size_t Idle() const;
  size_t Queued() const;

 private:
  void SpawnLocked();
  struct Slot;
  void Worker(size_t index, Slot* slot);
  void ReapLocked();

  const Options opts_;
  mutable std::mutex mu_;
  struct Slot {
    std::thread thread;
    std::condition_variable cv;  // this worker's wake-up
    bool woken = false;
  };
  std::deque<std::function<void()>> queue_;
  std::map<size_t, std::unique_ptr<Slot>> workers_;
  // Waiting workers, the most recently idle last: a task wakes that one, so under light load
  // the same few workers do the work and the others reach idle_retire and retire.
  std::vector<size_t> waiting_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  size_t next_index_ = 0;
  bool stopping_ = false;
};

// The process-wide pool behind TaskGroup::Go: two workers, growing to 64. It is
// never destroyed: task groups shut down during exit still find it.
WorkerPool& SharedPool();

}  // namespace cw
