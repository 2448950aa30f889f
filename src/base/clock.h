#pragma once
// Time as the program reads it. Every time-dependent rule takes a Clock so tests can use
// ManualClock and advance time exactly instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/channel.h"

namespace cw {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Timer {
 public:
  virtual ~Timer() = default;
  // Returns true when the call stopped the timer before it fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  // Runs fn once after d on a clock-owned thread (system) or inside Advance (manual).
  // fn must be short and must not block; it typically sends on a channel or cancels.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(SysTime t) { return Now() - t; }
};

// The process-wide real clock. Its timer thread lives until exit.
Clock& SystemClock();

// A timer whose expiry is delivered on a channel of capacity 1.
class ChanTimer {
 public:
  ChanTimer(Clock& clock, Duration d);
  ~ChanTimer() { Stop(); }
  const ChanPtr<SysTime>& C() const { return c_; }
  bool Stop() { return t_ ? t_->Stop() : false; }
  void Reset(Duration d);

 private:
  Clock& clock_;
  ChanPtr<SysTime> c_;
  std::unique_ptr<Timer> t_;
};

// Delivers a tick every period on a channel of capacity 1; slow readers miss ticks.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker() { Stop(); }
  const ChanPtr<SysTime>& C() const { return state_->c; }
  void Stop();

 private:
  struct State {
    std::mutex mu;
    bool stopped = false;
    std::unique_ptr<Timer> timer;
    ChanPtr<SysTime> c;
  };
  static void Schedule(Clock& clock, Duration period, const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

// Calls fn every period on the clock's timer thread (inside Advance for the manual clock),
// so periodic work needs no thread waiting for it: fn must be short and must not block,
// typically it hands the work to a task group. Stop returns once no call of fn is running
// and none follows.
class Repeater {
 public:
  Repeater(Clock& clock, Duration period, std::function<void()> fn);
  ~Repeater() { Stop(); }
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;
  void Stop();

 private:
  struct State {
    std::mutex mu;  // held while fn runs
    bool stopped = false;
    std::unique_ptr<Timer> timer;
    std::function<void()> fn;
  };
  static void Schedule(Clock& clock, Duration period, const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

// A clock for tests (it must outlive its timers): time moves only when Advance is called; due timers fire inside
// Advance, in time order, on the caller's thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1767225600)));
  SysTime Now() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  void Advance(Duration d);
  size_t PendingTimers();
  // Waits (really) until at least n timers are pending; lets a test synchronise with a
  // background task that is about to wait on this clock. False after the bound.
  bool WaitForTimers(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  struct Entry {
    std::function<void()> fn;
    uint64_t id;
  };
  class ManualTimer;
  bool Cancel(uint64_t id);

  std::mutex mu_;
  std::condition_variable cv_;
  SysTime now_;
  uint64_t next_id_ = 1;
  std::multimap<SysTime, Entry> timers_;
};

}  // namespace cw
