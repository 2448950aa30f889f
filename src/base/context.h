#pragma once
// Cancellation with an optional deadline, derived from a parent: cancelling a parent
// cancels its children. Thread-safe; shared by pointer.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/waker.h"

namespace cw {

class Clock;
class Timer;
class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Sentinel errors, comparable with Error::Is.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  static ContextPtr Background();
  ~Context();

  bool Done() const;
  // Nil while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<std::chrono::system_clock::time_point> Deadline() const { return deadline_; }
  // Blocks until done.
  void Wait() const;
  // Blocks up to d of real time; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // The waker is notified when the context is done (at once if it already is).
  void AddWaker(const WakerPtr& w);
  void RemoveWaker(const WakerPtr& w);

  // Runs fn once when the context is done (at once, on this thread, if it already is).
  // Returns an id for RemoveOnDone. fn runs on the cancelling thread: keep it short.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);

  // Internal: cancels with err; used by CancelFunc and deadline timers.
  void CancelWith(const Error& err);

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        std::chrono::system_clock::time_point deadline, Clock& clock);
  Context() = default;
  static std::pair<ContextPtr, CancelFunc> Derive(const ContextPtr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::vector<WakerPtr> wakers_;
  std::vector<std::pair<uint64_t, std::function<void()>>> on_done_;
  uint64_t next_id_ = 1;
  ContextPtr parent_;
  uint64_t parent_hook_ = 0;
  std::unique_ptr<Timer> timer_;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, std::chrono::system_clock::time_point deadline,
                                               Clock& clock);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d, Clock& clock);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d);

}  // namespace cw
