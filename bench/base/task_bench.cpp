// The cost of starting a short task, measured from the moment it is asked for until its body
// runs:
//  - on the shared worker pool (TaskGroup::Go), as every answer check and session entry does;
//  - on a fresh thread (TaskGroup::GoDedicated), which is what each of them used to cost;
//  - the shape of "committed transcript → decision request": an event handed over a queue to
//    a long-lived loop, which starts the answer-check task.
// Each iteration is timed by hand; p50_us/p99_us are the spread within one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "base/task.h"

namespace cw {
namespace {

using Steady = std::chrono::steady_clock;

class Samples {
 public:
  explicit Samples(benchmark::State& state) : state_(state) { s_.reserve(static_cast<size_t>(state.max_iterations)); }
  void Add(Steady::duration d) {
    double secs = std::chrono::duration<double>(d).count();
    state_.SetIterationTime(secs);
    s_.push_back(secs);
  }
  void Report() {
    if (s_.empty()) return;
    std::sort(s_.begin(), s_.end());
    state_.counters["p50_us"] = s_[s_.size() / 2] * 1e6;
    state_.counters["p99_us"] = s_[std::min(s_.size() - 1, s_.size() * 99 / 100)] * 1e6;
  }

 private:
  benchmark::State& state_;
  std::vector<double> s_;
};

// The moment a task body started, handed back to the benchmark thread.
struct Stamp {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  Steady::time_point at;
  void Mark() {
    std::lock_guard lk(mu);
    at = Steady::now();
    set = true;
    cv.notify_all();
  }
  Steady::time_point Take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return set; });
    set = false;
    return at;
  }
};

void BM_PooledTaskStart(benchmark::State& state) {
  TaskGroup g;
  Stamp stamp;
  Samples samples(state);
  for (auto _ : state) {
    auto t0 = Steady::now();
    g.Go("auto-respond", [&] { stamp.Mark(); });
    samples.Add(stamp.Take() - t0);
  }
  g.Wait();
  samples.Report();
}
BENCHMARK(BM_PooledTaskStart)
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ThreadPerTaskStart(benchmark::State& state) {
  TaskGroup g;
  Stamp stamp;
  Samples samples(state);
  for (auto _ : state) {
    auto t0 = Steady::now();
    g.GoDedicated("auto-respond", [&](const ContextPtr&) { stamp.Mark(); });
    samples.Add(stamp.Take() - t0);
  }
  g.Wait();
  samples.Report();
}
BENCHMARK(BM_ThreadPerTaskStart)
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// An event queue read by a long-lived loop that starts one short task per event.
template <bool kPooled>
void BM_EventToTask(benchmark::State& state) {
  TaskGroup g;
  Stamp stamp;
  auto events = MakeChan<Steady::time_point>(100);
  g.GoDedicated("stt-events", [&](const ContextPtr& ctx) {
    while (auto ev = events->Recv(ctx)) {
      if constexpr (kPooled) g.Go("auto-respond", [&] { stamp.Mark(); });
      else g.GoDedicated("auto-respond", [&](const ContextPtr&) { stamp.Mark(); });
    }
  });
  Samples samples(state);
  for (auto _ : state) {
    auto t0 = Steady::now();
    events->TrySend(t0);
    samples.Add(stamp.Take() - t0);
  }
  events->Close();
  g.Wait();
  samples.Report();
}
BENCHMARK_TEMPLATE(BM_EventToTask, true)
    ->Name("BM_EventToPooledTask")
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_EventToTask, false)
    ->Name("BM_EventToThreadPerTask")
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cw
