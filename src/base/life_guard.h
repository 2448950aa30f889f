#pragma once
// Lets a callback that may outlive its owner (a clock timer's, typically) reach the owner only
// while it exists. The owner resets the guard first thing in its destructor; a call under way
// finishes before Reset returns, and none reaches the owner after.
#include <memory>
#include <mutex>

namespace cw {

template <class T>
class LifeGuard {
 public:
  static std::shared_ptr<LifeGuard> For(T* owner) { return std::make_shared<LifeGuard>(owner); }
  explicit LifeGuard(T* owner) : owner_(owner) {}

  void Reset() {
    std::lock_guard lk(mu_);
    owner_ = nullptr;
  }
  // Runs f(owner) while the owner exists; f must not reset this guard.
  template <class F>
  void With(F&& f) {
    std::lock_guard lk(mu_);
    if (owner_) f(*owner_);
  }

 private:
  std::mutex mu_;
  T* owner_;
};

}  // namespace cw
