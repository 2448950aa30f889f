#pragma once
// A one-shot wake-up signal shared between a waiter and the things it waits on
// (channels, contexts). Waiters check their conditions, then block here.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cw {

class Waker {
 public:
  void Notify() {
    {
      std::lock_guard lk(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until notified, then re-arms.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
    fired_ = false;
  }
  // Returns false on time-out.
  template <class Rep, class Per>
  bool WaitFor(std::chrono::duration<Rep, Per> d) {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, d, [&] { return fired_; });
    fired_ = false;
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

using WakerPtr = std::shared_ptr<Waker>;

}  // namespace cw
