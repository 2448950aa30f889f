/*
 * Implements cancellable contexts. Each derived context registers an OnDone hook on its parent, so
 * a parent's cancellation cascades into its children through CancelWith, and a child removes that
 * hook once it is cancelled or destroyed. CancelWith records only the first error, then wakes
 * waiters, stops any deadline timer, notifies wakers and runs OnDone callbacks, all outside the
 * lock. Deadline timers and cancel functions hold only weak references, so neither keeps a context
 * alive.
 */
#include "base/context.h"

#include <algorithm>

#include "base/clock.h"

namespace cw {

// Each sentinel is a single static node, and Error::Is compares node identity, so every
// cancellation error matches it.
const Error& ErrCanceled() {
  static const Error e = NewError("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

// Background has no parent, deadline or timer, and nothing ever cancels it.
ContextPtr Context::Background() {
  static const ContextPtr bg(new Context());
  return bg;
}

// Removing the hook keeps the parent from accumulating callbacks for contexts that no longer
// exist.
Context::~Context() {
  if (timer_) timer_->Stop();
  if (parent_ && parent_hook_) parent_->RemoveOnDone(parent_hook_);
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return static_cast<bool>(err_); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return static_cast<bool>(err_); });
}

// If the context is already done, the waker is notified outside the lock instead of being stored.
// Adding the same waker twice stores it twice, and RemoveWaker erases every copy.
void Context::AddWaker(const WakerPtr& w) {
  bool done;
  {
    std::lock_guard lk(mu_);
    done = static_cast<bool>(err_);
    if (!done) wakers_.push_back(w);
  }
  if (done) w->Notify();
}

void Context::RemoveWaker(const WakerPtr& w) {
  std::lock_guard lk(mu_);
  std::erase(wakers_, w);
}

// Ids start at 1. A return of 0 means fn has already run, and RemoveOnDone ignores 0.
uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      on_done_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  if (!id) return;
  std::lock_guard lk(mu_);
  std::erase_if(on_done_, [id](const auto& p) { return p.first == id; });
}

// Only the first error wins, and later calls return at once. The waker and callback lists are
// swapped out so they run without mu, which lets callbacks call Err or RemoveOnDone on this
// context without deadlock.
void Context::CancelWith(const Error& err) {
  std::vector<WakerPtr> wakers;
  std::vector<std::pair<uint64_t, std::function<void()>>> fns;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err;
    wakers.swap(wakers_);
    fns.swap(on_done_);
    timer = std::move(timer_);
  }
  cv_.notify_all();
  if (timer) timer->Stop();
  for (auto& w : wakers) w->Notify();
  for (auto& f : fns) f.second();
  // The parent no longer needs to reach this context.
  if (parent_ && parent_hook_) parent_->RemoveOnDone(parent_hook_);
}

// If the parent is already done, OnDone runs the hook immediately, cancelling the child with the
// parent's error, and parent_hook_ stays 0.
std::pair<ContextPtr, CancelFunc> Context::Derive(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  // Runs inside the parent's own cancellation, so the raw pointer is valid there.
  Context* p = parent.get();
  c->parent_hook_ = parent->OnDone([weak, p] {
    if (auto s = weak.lock()) s->CancelWith(p->Err());
  });
  // The cancel function holds only a weak pointer, so calling it after the context is gone does
  // nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->CancelWith(ErrCanceled());
  };
  return {c, cancel};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) { return Context::Derive(parent); }

// If the parent's deadline is no later, the child inherits it and arms no timer, because the
// parent's cancellation will cascade. Example: parent deadline T+5s, requested T+8s, child
// deadline T+5s.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, std::chrono::system_clock::time_point deadline,
                                               Clock& clock) {
  auto [c, cancel] = Context::Derive(parent);
  if (auto pd = parent->Deadline(); pd && *pd <= deadline) {
    c->deadline_ = pd;
    return {c, cancel};
  }
  c->deadline_ = deadline;
  auto left = deadline - clock.Now();
  // A deadline already in the past cancels at once, but the pair is still returned with a working
  // cancel function.
  if (left <= std::chrono::nanoseconds::zero()) {
    c->CancelWith(ErrDeadlineExceeded());
    return {c, cancel};
  }
  std::weak_ptr<Context> weak = c;
  auto t = clock.AfterFunc(std::chrono::duration_cast<std::chrono::nanoseconds>(left), [weak] {
    if (auto s = weak.lock()) s->CancelWith(ErrDeadlineExceeded());
  });
  {
    // The timer is kept only if the context was not cancelled in the meantime. Otherwise t still
    // owns it and it is stopped just below.
    std::lock_guard lk(c->mu_);
    if (!c->err_) c->timer_ = std::move(t);
  }
  if (t) t->Stop();
  return {c, cancel};
}

// The deadline is computed from the same clock that will arm the timer, so a ManualClock controls
// both.
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d), clock);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d) {
  return WithTimeout(parent, d, SystemClock());
}

}  // namespace cw
