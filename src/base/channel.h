#pragma once
// Bounded queue with close, in the manner of a buffered Go channel (capacity >= 1).
// All operations are thread-safe. Closing wakes every waiter; receivers drain what is
// left and then see the end.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/waker.h"

namespace cw {

enum class RecvStatus { kOk, kEmpty, kClosed };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(std::max<size_t>(1, capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Never blocks: false when full or closed (the value is dropped).
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    Signal();
    return true;
  }

  // Blocks while full; false when the channel is (or gets) closed.
  bool Send(T v) {
    {
      std::unique_lock lk(mu_);
      not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    Signal();
    return true;
  }

  // Blocks while full; false when closed or when ctx is done first.
  bool Send(T v, const ContextPtr& ctx) {
    auto w = std::make_shared<Waker>();
    ctx->AddWaker(w);
    AddSendWaker(w);
    bool sent = false;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) break;
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          sent = true;
          break;
        }
      }
      if (ctx->Done()) break;
      w->Wait();
    }
    RemoveSendWaker(w);
    ctx->RemoveWaker(w);
    if (sent) Signal();
    return sent;
  }

  RecvStatus TryRecv(T* out) {
    {
      std::lock_guard lk(mu_);
      if (q_.empty()) return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
      *out = std::move(q_.front());
      q_.pop_front();
    }
    SignalNotFull();
    return RecvStatus::kOk;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::optional<T> v;
    {
      std::unique_lock lk(mu_);
      not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
      if (q_.empty()) return std::nullopt;
      v = std::move(q_.front());
      q_.pop_front();
    }
    SignalNotFull();
    return v;
  }

  // As Recv, but also ends (nullopt) when ctx is done first.
  std::optional<T> Recv(const ContextPtr& ctx) {
    auto w = std::make_shared<Waker>();
    ctx->AddWaker(w);
    AddWaker(w);
    std::optional<T> v;
    for (;;) {
      T tmp;
      auto st = TryRecv(&tmp);
      if (st == RecvStatus::kOk) {
        v = std::move(tmp);
        break;
      }
      if (st == RecvStatus::kClosed || ctx->Done()) break;
      w->Wait();
    }
    RemoveWaker(w);
    ctx->RemoveWaker(w);
    return v;
  }

  // Idempotent.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_full_.notify_all();
    Signal();
    NotifySendWakers();
  }

  // Receive-side readiness notification (used by Select).
  void AddWaker(const WakerPtr& w) {
    std::lock_guard lk(mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(const WakerPtr& w) {
    std::lock_guard lk(mu_);
    std::erase(wakers_, w);
  }

 private:
  void AddSendWaker(const WakerPtr& w) {
    std::lock_guard lk(mu_);
    send_wakers_.push_back(w);
  }
  void RemoveSendWaker(const WakerPtr& w) {
    std::lock_guard lk(mu_);
    std::erase(send_wakers_, w);
  }
  void Signal() {
    std::vector<WakerPtr> ws;
    {
      std::lock_guard lk(mu_);
      ws = wakers_;
    }
    not_empty_.notify_one();
    for (auto& w : ws) w->Notify();
  }
  void SignalNotFull() {
    not_full_.notify_one();
    NotifySendWakers();
  }
  void NotifySendWakers() {
    std::vector<WakerPtr> ws;
    {
      std::lock_guard lk(mu_);
      ws = send_wakers_;
    }
    for (auto& w : ws) w->Notify();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
  std::vector<WakerPtr> wakers_, send_wakers_;
};

template <class T>
using ChanPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

// Waits on several channels and contexts at once and runs the handler of exactly one
// ready case, like Go's select. A closed channel is always ready (handler gets nullopt).
class Select {
 public:
  template <class T, class F>
  Select& Recv(const ChanPtr<T>& ch, F&& fn) {
    Case c;
    c.try_fire = [ch, fn = std::forward<F>(fn)]() mutable {
      T v;
      switch (ch->TryRecv(&v)) {
        case RecvStatus::kOk:
          fn(std::optional<T>(std::move(v)));
          return true;
        case RecvStatus::kClosed:
          fn(std::optional<T>());
          return true;
        default:
          return false;
      }
    };
    c.add = [ch](const WakerPtr& w) { ch->AddWaker(w); };
    c.remove = [ch](const WakerPtr& w) { ch->RemoveWaker(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  template <class F>
  Select& Done(const ContextPtr& ctx, F&& fn) {
    Case c;
    c.try_fire = [ctx, fn = std::forward<F>(fn)]() mutable {
      if (!ctx->Done()) return false;
      fn();
      return true;
    };
    c.add = [ctx](const WakerPtr& w) { ctx->AddWaker(w); };
    c.remove = [ctx](const WakerPtr& w) { ctx->RemoveWaker(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  // Makes Wait non-blocking: runs fn when no case is ready.
  template <class F>
  Select& Default(F&& fn) {
    default_ = std::forward<F>(fn);
    return *this;
  }

  // Runs one ready case (or the default). Returns the index of the case that ran,
  // or -1 for the default.
  int Wait();

 private:
  struct Case {
    std::function<bool()> try_fire;
    std::function<void(const WakerPtr&)> add, remove;
  };
  std::vector<Case> cases_;
  std::function<void()> default_;
};

}  // namespace cw
