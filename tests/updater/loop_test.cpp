// The update loop on the manual clock: first check after 3 s or on a trigger, then every
// interval counted from the last check; one pending trigger absorbs further ones.
#include "updater/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "helpers.h"

namespace cw::updater {
namespace {

using namespace std::chrono_literals;

// The fixture is itself the checker handed to the Loop. Check counts each entry under mu, can
// block on the gate, fails once when failNext is set, and otherwise reports a soft update to
// 0.6.0.
class LoopTest : public ::testing::Test, public UpdateChecker {
 protected:
  Expected<Result> Check(const ContextPtr&) override {
    {
      std::lock_guard lk(mu);
      ++entered;
      cv.notify_all();
    }
    if (gated) gate.Wait();
    if (failNext) {
      failNext = false;
      return Fail(NewError("updater: fetch manifest: HTTP 503"));
    }
    Result r;
    r.decision = Decision::kSoft;
    r.LatestVersion = "0.6.0";
    return r;
  }
  void Emit(const Result& r, const Error& e) {
    std::lock_guard lk(mu);
    emitted.push_back(e ? "error: " + e.Text() : DecisionString(r.decision) + " " + r.LatestVersion);
    cv.notify_all();
  }
  // Waits (really, bounded) until n results were emitted and the loop waits again.
  bool WaitEmitted(size_t n) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return emitted.size() >= n; })) return false;
    lk.unlock();
    return clock.WaitForTimers(1);
  }
  size_t Emitted() {
    std::lock_guard lk(mu);
    return emitted.size();
  }
  void Start(Duration interval = kCheckInterval) {
    loop = std::make_unique<Loop>(
        *this, interval, [this](const Result& r, const Error& e) { Emit(r, e); }, clock);
    runner = std::thread([this] { loop->Run(ctx); });
  }
  // Cancelling first and then opening the gate lets a Check blocked on the gate return, so the
  // join cannot hang.
  void TearDown() override {
    cancel();
    gate.Open();
    if (runner.joinable()) runner.join();
  }

  ManualClock clock;
  std::pair<ContextPtr, CancelFunc> cc = WithCancel(Context::Background());
  ContextPtr ctx = cc.first;
  CancelFunc cancel = cc.second;
  std::unique_ptr<Loop> loop;
  std::thread runner;
  std::mutex mu;  // guards entered, emitted
  std::condition_variable cv;
  int entered = 0;
  std::vector<std::string> emitted;
  testing::Latch gate;
  std::atomic<bool> gated{false};
  bool failNext = false;
};

TEST_F(LoopTest, FirstCheckAfterThreeSecondsThenEveryInterval) {
  Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  // At 2999 ms nothing has run; the next 1 ms reaches the 3 s first-check delay.
  clock.Advance(2999ms);
  EXPECT_EQ(Emitted(), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(WaitEmitted(1));
  // The default interval is expected to be 6 h, counted from the first check: 1 ms short of it
  // nothing happens.
  clock.Advance(6h - 1ms);
  EXPECT_EQ(Emitted(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(WaitEmitted(2));
  // failNext is set while the loop sleeps on its timer, so the next check fails; the error is
  // emitted as a result and the loop keeps running.
  failNext = true;
  clock.Advance(6h);
  ASSERT_TRUE(WaitEmitted(3));
  EXPECT_EQ(emitted,
            (std::vector<std::string>{"soft 0.6.0", "soft 0.6.0", "error: updater: fetch manifest: HTTP 503"}));
}

TEST_F(LoopTest, ATriggerChecksAtOnceAndRestartsTheInterval) {
  Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  // A trigger at 1 s runs the check without waiting for the 3 s delay.
  loop->TriggerCheck();
  ASSERT_TRUE(WaitEmitted(1)) << "no need to wait for the 3 s";
  clock.Advance(2s);
  EXPECT_EQ(Emitted(), 1u) << "the first-check delay is over once a check ran";
  clock.Advance(1h);
  loop->TriggerCheck();
  ASSERT_TRUE(WaitEmitted(2));
  // The scheduled check moved to a full interval after the triggered one.
  clock.Advance(5h);
  // The second trigger came 1 h after the first check, so 5 h later the interval has not yet
  // elapsed; 1 h more completes 6 h since that trigger.
  EXPECT_EQ(Emitted(), 2u);
  clock.Advance(1h);
  ASSERT_TRUE(WaitEmitted(3));
}

TEST_F(LoopTest, TriggersDuringACheckLeadToExactlyOneMore) {
  gated = true;
  Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  loop->TriggerCheck();
  {
    std::unique_lock lk(mu);
    // Waiting until the first check has begun makes the next two triggers arrive while it is still
    // running.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered == 1; }));
  }
  loop->TriggerCheck();
  loop->TriggerCheck();
  gate.Open();
  ASSERT_TRUE(WaitEmitted(2));
  EXPECT_EQ(Emitted(), 2u);
  std::lock_guard lk(mu);
  // Two triggers during one check cause exactly one further check, not two.
  EXPECT_EQ(entered, 2);
}

TEST_F(LoopTest, ShortIntervalChecksAtOnceAndCancellationEndsTheLoop) {
  // A 500 ms interval is shorter than the 3 s first-check delay, and the first check runs without
  // any clock advance.
  Start(500ms);
  ASSERT_TRUE(WaitEmitted(1));
  clock.Advance(500ms);
  ASSERT_TRUE(WaitEmitted(2));
  cancel();
  // After cancel, Run must return so the join completes, with no further results.
  runner.join();
  EXPECT_EQ(Emitted(), 2u);
}

}  // namespace
}  // namespace cw::updater
