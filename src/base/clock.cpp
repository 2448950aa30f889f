/*
 * Implements the real and manual clocks and the channel, ticker and repeater timers built on
 * Clock::AfterFunc. The real clock keeps pending callbacks in a multimap ordered by steady-clock
 * due time and fires them from one background thread. The manual clock fires them only inside
 * Advance, on the caller's thread. Both clocks hand out timers that carry an id and cancel by
 * searching for it, and both erase an entry before running its callback, so a Stop that comes too
 * late finds nothing and returns false. Periodic timers re-arm themselves from inside their own
 * callback.
 */
#include "base/clock.h"

#include <queue>
#include <thread>

#include "base/thread_name.h"

namespace cw {
namespace {

// One scheduler thread for every real timer of the process.
class SystemClockImpl : public Clock {
 public:
  // thread_ is declared last, so the mutex, condition variable, map and quit flag are all
  // constructed before the thread starts running Run.
  SystemClockImpl()
      : thread_([this] {
          SetCurrentThreadName("cw-timer");
          Run();
        }) {}
  // Setting quit_ under the lock and then notifying wakes Run from either of its waits. Timers
  // that are not yet due are dropped without running.
  ~SystemClockImpl() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Now reads wall time, but due times use steady_clock, so changing the system time does not move
  // pending timers.
  SysTime Now() override { return std::chrono::system_clock::now(); }

  // The due time is fixed before locking. The notify lets Run recheck the earliest entry in case
  // this one is due sooner. Entries with equal times keep their insertion order in the multimap,
  // so they fire in the order they were scheduled.
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto when = std::chrono::steady_clock::now() + d;
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = next_id_++;
      timers_.emplace(when, Item{id, std::move(fn)});
    }
    cv_.notify_all();
    return std::make_unique<SysTimer>(this, id);
  }

 private:
  struct Item {
    uint64_t id;
    std::function<void()> fn;
  };
  class SysTimer : public Timer {
   public:
    SysTimer(SystemClockImpl* c, uint64_t id) : c_(c), id_(id) {}
    bool Stop() override { return c_->Cancel(id_); }

   private:
    SystemClockImpl* c_;
    uint64_t id_;
  };

  // This is a linear scan by id. It returns false once Run has erased the entry to fire it.
  bool Cancel(uint64_t id) {
    std::lock_guard lk(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Every wakeup loops back to the top, because a notify may mean quit, a new earlier timer, a
  // cancelled head entry or a spurious wake.
  void Run() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        // Copy the time: a Stop on another thread may erase this entry while we wait.
        auto when = it->first;
        cv_.wait_until(lk, when);
        continue;
      }
      // The entry is erased before the unlock, so a concurrent Stop returns false and the callback
      // runs exactly once.
      auto fn = std::move(it->second.fn);
      timers_.erase(it);
      lk.unlock();
      // The callback runs without the lock, so it can call AfterFunc or Stop on this clock. A slow
      // callback delays every other timer, because they all share this thread.
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Item> timers_;
  uint64_t next_id_ = 1;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

// The clock is a function-local static: it is built on first use and destroyed at exit, and its
// destructor joins the timer thread.
Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

ChanTimer::ChanTimer(Clock& clock, Duration d) : clock_(clock), c_(MakeChan<SysTime>(1)) { Reset(d); }

// Reset stops the previous timer but does not drain the channel, so a value from the earlier
// arming may still be waiting. The callback captures a copy of the channel handle and a clock
// pointer instead of this.
void ChanTimer::Reset(Duration d) {
  if (t_) t_->Stop();
  auto c = c_;
  Clock* clk = &clock_;
  t_ = clock_.AfterFunc(d, [c, clk] { c->TrySend(clk->Now()); });
}

namespace {

// The repeating timer behind Ticker and Repeater: tick runs under the state's lock on every
// period until the state is stopped or gone.
template <class S, class Tick>
void ScheduleEvery(Clock& clock, Duration period, const std::shared_ptr<S>& st, Tick tick) {
  // Each firing schedules the next one after the tick has finished, so every period is measured
  // from the previous firing rather than from a fixed grid. The weak pointer lets the owner's
  // state die while a timer is still pending.
  std::weak_ptr<S> weak = st;
  Clock* clk = &clock;
  auto t = clock.AfterFunc(period, [weak, clk, period, tick] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      if (s->stopped) return;
      tick(*s);
    }
    ScheduleEvery(*clk, period, s, tick);
  });
  // Stop may have run between AfterFunc and this point. Checking stopped under the same lock means
  // such a timer is cancelled here instead of being stored and left running.
  std::lock_guard lk(st->mu);
  if (st->stopped) {
    t->Stop();
    return;
  }
  st->timer = std::move(t);
}

template <class S>
void StopEvery(S& st) {
  // Because tick runs while holding mu, setting stopped under mu means that once this returns no
  // tick is running and any later firing exits early. The timer itself is stopped outside the
  // lock.
  std::unique_ptr<Timer> t;
  {
    std::lock_guard lk(st.mu);
    st.stopped = true;
    t = std::move(st.timer);
  }
  if (t) t->Stop();
}

}  // namespace

// The channel must exist before scheduling, because the tick callback sends on it.
Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>()) {
  state_->c = MakeChan<SysTime>(1);
  Schedule(clock, period, state_);
}

void Ticker::Schedule(Clock& clock, Duration period, const std::shared_ptr<State>& st) {
  ScheduleEvery(clock, period, st, [clk = &clock](State& s) { s.c->TrySend(clk->Now()); });
}

void Ticker::Stop() { StopEvery(*state_); }

Repeater::Repeater(Clock& clock, Duration period, std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  Schedule(clock, period, state_);
}

void Repeater::Schedule(Clock& clock, Duration period, const std::shared_ptr<State>& st) {
  ScheduleEvery(clock, period, st, [](State& s) { s.fn(); });
}

void Repeater::Stop() { StopEvery(*state_); }

class ManualClock::ManualTimer : public Timer {
 public:
  ManualTimer(ManualClock* c, uint64_t id) : c_(c), id_(id) {}
  bool Stop() override { return c_->Cancel(id_); }

 private:
  ManualClock* c_;
  uint64_t id_;
};

ManualClock::ManualClock(SysTime start) : now_(start) {}

SysTime ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    // duration_cast truncates d if SysTime's tick is coarser than a nanosecond. The notify wakes
    // WaitForTimers.
    timers_.emplace(now_ + std::chrono::duration_cast<SysTime::duration>(d), Entry{std::move(fn), id});
  }
  cv_.notify_all();
  return std::make_unique<ManualTimer>(this, id);
}

bool ManualClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

// Advance fires every timer due at or before the target, in time order, and releases the lock
// during each callback. Timers that callbacks add inside the window therefore fire in the same
// call. Example: a Ticker with a 1s period and Advance(3s) fires at 1s, re-arms for 2s, fires,
// re-arms for 3s and fires again: three ticks.
void ManualClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const SysTime target = now_ + std::chrono::duration_cast<SysTime::duration>(d);
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first > target) break;
    // Now() reads the due time of the timer being fired, but now_ never moves backwards.
    if (it->first > now_) now_ = it->first;
    auto fn = std::move(it->second.fn);
    timers_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
  now_ = target;
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

// AfterFunc's notify drives this real-time wait. The result is whether the count was reached
// before the bound ran out.
bool ManualClock::WaitForTimers(size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return timers_.size() >= n; });
}

}  // namespace cw
