/*
 * Runs SessionManager against FakeBackend and a ManualClock, moving time by hand to see exactly
 * when refreshes fire. The first refresh is due two minutes before the token expiry, with a
 * 30-second floor, or after 13 minutes when the expiry is missing or unparsable; later refreshes
 * follow each new expiry. A failed refresh is retried once after 30 seconds, and a second failure
 * reports connection_lost while the session stays active. Finish tries up to four times with
 * pauses of 1, 2 and 3 seconds. Callbacks may run off the test thread, so they guard their vectors
 * with a mutex and wake waiters through a condition variable.
 */
#include "premium/session_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/timefmt.h"
#include "premium/fake_backend.h"

namespace cw::premium {
namespace {

using testing::FakeBackend;
using namespace std::chrono_literals;

// Records the manager's two callbacks.
struct Callbacks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> refreshed;  // "key|speaker|mic"
  std::vector<std::string> ended;

  TokensRefreshedFunc OnRefreshed() {
    return [this](const std::string& k, const std::string& s, const std::string& m) {
      std::lock_guard lk(mu);
      refreshed.push_back(k + "|" + s + "|" + m);
      cv.notify_all();
    };
  }
  SessionEndedFunc OnEnded() {
    return [this](const std::string& r) {
      std::lock_guard lk(mu);
      ended.push_back(r);
      cv.notify_all();
    };
  }
  // Waits up to five seconds of real time, because the manager's work runs asynchronously after
  // the clock moves.
  bool WaitRefreshed(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return refreshed.size() >= n; });
  }
  bool WaitEnded() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return !ended.empty(); });
  }
};

class SessionManagerTest : public ::testing::Test {
 public:
  // Gives a timestamp d after the manual clock's current time, in the form the backend sends as
  // tokenExpiresAt.
  std::string In(Duration d) { return FormatRFC3339At(clock.Now() + d, 0, false); }
  api::PremiumSessionStartResponse StartExpiring(const std::string& expiresAt) {
    auto r = FakeBackend::DefaultStart();
    r.tokenExpiresAt = expiresAt;
    return r;
  }
  size_t RefreshCalls() {
    size_t n = 0;
    // rfind at position 0 tests for the "refresh " prefix, so only refresh calls are counted.
    for (const auto& c : api.Calls()) n += c.rfind("refresh ", 0) == 0;
    return n;
  }
  // Advances to just before `delay` (no refresh yet), then to it (the refresh runs).
  void ExpectRefreshAfter(Duration delay) {
    size_t before = RefreshCalls();
    // Checking at delay minus one second proves the timer did not fire early; the last second then
    // makes it due.
    clock.Advance(delay - 1s);
    EXPECT_EQ(RefreshCalls(), before) << "refreshed too early";
    size_t calls = api.Calls().size();
    clock.Advance(1s);
    // Waits for the call, because the refresh runs off the test thread once the timer fires.
    ASSERT_TRUE(api.WaitForCalls(calls + 1));
    EXPECT_EQ(RefreshCalls(), before + 1);
  }

  ManualClock clock;
  FakeBackend api;
  Callbacks cb;
  SessionManager mgr{api, cb.OnRefreshed(), cb.OnEnded(), clock};
};

TEST_F(SessionManagerTest, FirstRefreshIsTwoMinutesBeforeExpiryAndNeverSoonerThan30s) {
  struct Case {
    const char* name;
    std::function<std::string(SessionManagerTest&)> expiresAt;
    Duration delay;
  };
  // Worked values: ten minutes ahead gives 10min - 2min = 8min; one minute ahead gives -1min,
  // raised to 30s; 5min 0.5s ahead gives 3min 0.5s, so the fraction is kept.
  const Case cases[] = {
      {"ten minutes ahead", [](SessionManagerTest& t) { return t.In(10min); }, 8min},
      {"one minute ahead", [](SessionManagerTest& t) { return t.In(1min); }, 30s},
      {"already expired", [](SessionManagerTest& t) { return t.In(-5min); }, 30s},
      {"missing", [](SessionManagerTest&) { return std::string(); }, 13min},
      {"not a time", [](SessionManagerTest&) { return std::string("soon"); }, 13min},
      {"fractional seconds",
       [](SessionManagerTest& t) { return FormatRFC3339At(t.clock.Now() + 5min + 500ms, 0, true); }, 3min + 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.starts.push_back(StartExpiring(c.expiresAt(*this)));
    // One manager serves every case; the Finish at the end of each case makes the next Start
    // legal.
    ASSERT_TRUE(mgr.Start());
    EXPECT_TRUE(mgr.IsActive());
    EXPECT_EQ(mgr.GetSessionID(), "sess-1");
    ExpectRefreshAfter(c.delay);
    ASSERT_TRUE(clock.WaitForTimers(1));  // the next refresh is armed
    // second holds the finish error, so false means the finish succeeded.
    EXPECT_FALSE(mgr.Finish().second);
  }
}

TEST_F(SessionManagerTest, RefreshHandsOverNewCredentialsAndFollowsTheNewExpiry) {
  api.starts.push_back(StartExpiring(In(10min)));
  ASSERT_TRUE(mgr.Start());
  // The expiry is 18 minutes after the start: the refresh at minute 8 sets the next one two
  // minutes before expiry, at minute 16, eight minutes later.
  api.refreshes.push_back(api::PremiumSessionRefreshResponse{"or-key-2", "spk-2", "", In(8min + 10min)});
  ExpectRefreshAfter(8min);
  ASSERT_TRUE(cb.WaitRefreshed(1));
  EXPECT_EQ(cb.refreshed[0], "or-key-2|spk-2|");
  ASSERT_TRUE(clock.WaitForTimers(1));

  // Without a key the providers keep what they have; an unchanged expiry gives the 30 s minimum.
  api.refreshes.push_back(api::PremiumSessionRefreshResponse{"", "spk-3", "mic-3", ""});
  ExpectRefreshAfter(8min);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The keyless reply had an empty expiry, so minute 18 stays in force; two minutes before it is
  // minute 16, which is now, and the floor gives 30 s.
  ExpectRefreshAfter(30s);  // a response without a key hands nothing over
  ASSERT_TRUE(clock.WaitForTimers(1));
  std::lock_guard lk(cb.mu);
  // Only the first refresh reached the callback.
  EXPECT_EQ(cb.refreshed.size(), 1u);
}

TEST_F(SessionManagerTest, TwoFailedRefreshes30sApartEndTheSessionButKeepItActive) {
  api.starts.push_back(StartExpiring(In(10min)));
  ASSERT_TRUE(mgr.Start());
  api.refreshes.push_back(FakeBackend::ServerDown());
  api.refreshes.push_back(FakeBackend::ServerDown());
  // The first failure comes at minute 8, and the manager then arms a single 30 s retry.
  ExpectRefreshAfter(8min);
  ASSERT_TRUE(clock.WaitForTimers(1));  // the pause before the retry
  ExpectRefreshAfter(30s);
  ASSERT_TRUE(cb.WaitEnded());
  EXPECT_EQ(cb.ended, std::vector<std::string>{"connection_lost"});
  // Ended reports the loss but does not end the session, so the Finish below still succeeds.
  EXPECT_TRUE(mgr.IsActive());
  EXPECT_TRUE(cb.refreshed.empty());
  EXPECT_FALSE(mgr.Finish().second);
}

TEST_F(SessionManagerTest, FinishDuringTheRetryPauseCancelsTheRetry) {
  api.starts.push_back(StartExpiring(In(10min)));
  ASSERT_TRUE(mgr.Start());
  api.refreshes.push_back(FakeBackend::ServerDown());
  ExpectRefreshAfter(8min);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Finishing during the pause cancels the armed retry, so five more minutes bring no second
  // refresh call and no ended report.
  auto [resp, err] = mgr.Finish();
  EXPECT_FALSE(err);
  EXPECT_EQ(resp.billedMinutes, 3);
  clock.Advance(5min);
  EXPECT_EQ(RefreshCalls(), 1u);
  std::lock_guard lk(cb.mu);
  EXPECT_TRUE(cb.ended.empty());
}

TEST_F(SessionManagerTest, FinishTriesFourTimesWithPausesOf1To3Seconds) {
  struct Case {
    int failures;
    int wantCalls;
    bool wantErr;
  };
  // Two failures then a success take three calls; four failures use up all four attempts and
  // return the last error.
  for (auto c : {Case{2, 3, false}, Case{4, 4, true}}) {
    SCOPED_TRACE(c.failures);
    ASSERT_TRUE(mgr.Start());
    for (int i = 0; i < c.failures; ++i) api.finishes.push_back(FakeBackend::ServerDown());
    size_t base = api.Calls().size();
    // Finish runs on another thread because it blocks on the manual clock between attempts.
    auto done = std::async(std::launch::async, [&] { return mgr.Finish(); });
    ASSERT_TRUE(api.WaitForCalls(base + 1));
    for (int i = 1; i < c.wantCalls; ++i) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      // The pause before attempt i+1 is i seconds, so 1, 2, then 3; stopping 1 ms short proves the
      // attempt waits for the full pause.
      clock.Advance(Duration(std::chrono::seconds(i)) - 1ms);
      EXPECT_EQ(api.Calls().size(), base + i) << "attempt " << i + 1 << " came before its pause";
      clock.Advance(1ms);
      ASSERT_TRUE(api.WaitForCalls(base + i + 1));
    }
    auto [resp, err] = done.get();
    EXPECT_EQ(api.Calls().size(), base + c.wantCalls);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr);
    if (c.wantErr) EXPECT_EQ(err.Text(), "NETWORK_ERROR: Failed to connect to server");
    else EXPECT_EQ(resp.billedMinutes, 3);
    // The session is cleared whether the finish succeeded or failed, so the next iteration's Start
    // is allowed.
    EXPECT_FALSE(mgr.IsActive());
    EXPECT_EQ(mgr.GetSessionID(), "");
  }
}

TEST_F(SessionManagerTest, StartAndFinishRefuseTheWrongState) {
  EXPECT_EQ(mgr.Finish().second.Text(), "no active premium session");
  api.starts.push_back(FakeBackend::ServerDown());
  // A failed start wraps the backend error with "start premium session: " but keeps it reachable
  // as an API error, and arms no timer.
  auto failed = mgr.Start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "start premium session: NETWORK_ERROR: Failed to connect to server");
  EXPECT_NE(api::AsAPIError(failed.error()), nullptr);
  EXPECT_FALSE(mgr.IsActive());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  ASSERT_TRUE(mgr.Start());
  auto again = mgr.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "premium session already active");
}

}  // namespace
}  // namespace cw::premium
