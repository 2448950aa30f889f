// The sign-in manager on the manual clock, with a scripted refresh function.
#include "auth/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/errors.h"
#include "auth/jwt.h"
#include "auth_fixture.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"

namespace cw::auth {
namespace {

using namespace std::chrono_literals;
using test::Jwt;

// Records the manager's notifications; Until waits for the refresher thread to deliver them.
class Listener : public AuthEventListener {
 public:
  // The reason is appended under mu and waiters are notified after the lock is released.
  void OnAuthLost(const std::string& reason) override {
    {
      std::lock_guard lk(mu);
      lost.push_back(reason);
    }
    cv.notify_all();
  }
  // Counters are incremented under mu so that an Until waiting on them cannot miss the
  // notification.
  void OnAuthRestored() override { Bump(restored); }
  void OnTokenRefreshed() override { Bump(refreshed); }
  std::vector<std::string> Lost() {
    std::lock_guard lk(mu);
    return lost;
  }
  // Waits (really, bounded) until pred holds after the clock moved; pred must not lock mu.
  template <class P>
  bool Until(P pred) {
    // A real 10 s bound, so a refresher that never delivers fails the test instead of hanging it.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return pred(lost); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lost;
  std::atomic<int> restored{0}, refreshed{0};

 private:
  void Bump(std::atomic<int>& n) {
    {
      std::lock_guard lk(mu);
      ++n;
    }
    cv.notify_all();
  }
};

// home, file and clock are declared before mgr, so they exist when mgr is constructed from file
// and clock.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : file(home.path() / ".cuewise" / "auth.json"), mgr(file, clock) {
    // The scripted refresh counts its calls and records the token it was given. It fails with
    // refresh_error when that is set, and otherwise returns tokens without a user.
    mgr.SetRefreshFunc([this](const std::string& rt) -> Expected<api::AuthTokens> {
      ++refreshes;
      last_refresh_token = rt;
      if (refresh_error) return Fail(refresh_error);
      return NextTokens();
    });
  }
  // Expiry times are relative to the manual clock; a negative duration gives a token that has
  // already expired.
  api::AuthTokens Tokens(Duration accessLeft, Duration refreshLeft, bool withUser = true) {
    api::AuthTokens t{Jwt(clock.Now() + accessLeft), Jwt(clock.Now() + refreshLeft, "refresh"), 900, std::nullopt};
    if (withUser) t.User = api::User{"user-1", "me@example.com", "user"};
    return t;
  }
  // The lack of a user checks that the manager keeps the user it already stored.
  api::AuthTokens NextTokens() { return Tokens(15min, 30 * 24h, false); }
  // A missing or unreadable file reads as an empty string.
  std::string FileText() {
    auto t = ReadFile(file);
    return t ? *t : std::string();
  }

  testing::TempHome home;
  std::filesystem::path file;
  ManualClock clock;
  Listener l;  // outlives the manager's refresher
  Manager mgr;
  std::atomic<int> refreshes{0};
  std::string last_refresh_token;
  Error refresh_error;
};

// Error is false on success, hence ASSERT_FALSE on SetTokens, Load and Clear.
TEST_F(ManagerTest, SavesPrivatelyAndLoadsBack) {
  auto t = Tokens(15min, 30 * 24h);
  ASSERT_FALSE(mgr.SetTokens(t));
  EXPECT_EQ(test::ModeOf(file), 0600u);
  // The directory is private too: 0700.
  EXPECT_EQ(test::ModeOf(file.parent_path()), 0700u);
  auto j = Json::parse(FileText());
  EXPECT_EQ(j["access_token"], t.AccessToken);
  EXPECT_EQ(j["refresh_token"], t.RefreshToken);
  EXPECT_EQ(j["user"]["email"], "me@example.com");
  EXPECT_NE(FileText().find("\n  \"access_token\""), std::string::npos);  // two-space indent

  // A second manager on the same file checks that what was saved can be loaded back.
  Manager again(file, clock);
  ASSERT_FALSE(again.Load());
  EXPECT_TRUE(again.IsAuthenticated());
  EXPECT_EQ(again.GetAccessToken(), t.AccessToken);
  ASSERT_TRUE(again.GetUser().has_value());
  EXPECT_EQ(again.GetUser()->Email, "me@example.com");
  // The refresh token's expiry comes from its own exp claim.
  EXPECT_EQ(again.State()->RefreshTokenExpiresAt, *ExtractJWTExpiry(t.RefreshToken));

  ASSERT_FALSE(again.Clear());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(again.IsAuthenticated());
  EXPECT_FALSE(again.Clear()) << "clearing twice is fine";
}

// A refresh token without a readable exp is given 30 days from now.
TEST_F(ManagerTest, OpaqueRefreshTokenLastsThirtyDays) {
  api::AuthTokens t{Jwt(clock.Now() + 15min), "opaque-refresh", 900, std::nullopt};
  ASSERT_FALSE(mgr.SetTokens(t));
  EXPECT_EQ(mgr.State()->RefreshTokenExpiresAt, clock.Now() + 30 * 24h);
}

TEST_F(ManagerTest, LoadFailuresAndExpiredRefreshToken) {
  // The directory exists but the file does not.
  ASSERT_FALSE(MakeDirs(file.parent_path(), 0700));
  // Missing file: signed out, no error.
  EXPECT_FALSE(mgr.Load());
  EXPECT_FALSE(mgr.IsAuthenticated());

  // A corrupt file makes Load fail with a parse error and leaves the state signed out.
  ASSERT_FALSE(WriteFileAtomic(file, "{not json", 0600));
  Error e = mgr.Load();
  EXPECT_TRUE(e.Text().starts_with("failed to parse auth file: ")) << e.Text();
  EXPECT_FALSE(mgr.IsAuthenticated());
  EXPECT_EQ(FileText(), "{not json") << "the file stays untouched";

  // A refresh token that expired yesterday: signed out, the file still there.
  ASSERT_FALSE(mgr.SetTokens(Tokens(-25h, -24h)));
  std::string before = FileText();
  Manager fresh(file, clock);
  // The listener is attached before Load, so the loss found at startup reaches it.
  fresh.SetListener(&l);
  PrintCapture out;
  EXPECT_FALSE(fresh.Load());
  EXPECT_FALSE(fresh.IsAuthenticated());
  // Despite the "clearing auth" message, the file on disk is left as it was.
  EXPECT_EQ(FileText(), before);
  EXPECT_TRUE(out.Contains("[DEBUG] Refresh token expired on startup, clearing auth\n"));
  EXPECT_EQ(l.Lost(), std::vector<std::string>{"session_expired"});

  // Only the access token expired: stays signed in, refreshes on the next call.
  ASSERT_FALSE(mgr.SetTokens(Tokens(-1h, 10 * 24h)));
  Manager stale(file, clock);
  out.Clear();
  EXPECT_FALSE(stale.Load());
  EXPECT_TRUE(stale.IsAuthenticated());
  EXPECT_TRUE(out.Contains("[DEBUG] Access token expired on startup, will refresh on next API call\n"));
}

// Refreshes only when less than a minute is left or the expiry cannot be read: 61 s left does
// nothing, 59 s refreshes, and malformed tokens or exp 0 count as expired.
TEST_F(ManagerTest, EnsureValidTokenRefreshesOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string access;
    bool refresh;
  };
  std::vector<Case> cases = {
      {"fresh token", Jwt(clock.Now() + 61s), false}, {"inside the last minute", Jwt(clock.Now() + 59s), true},
      {"expired", Jwt(clock.Now() - 1h), true},       {"not three parts", "abc.def", true},
      {"exp 0", "e30.eyJleHAiOjB9.sig", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::AuthTokens t = Tokens(1h, 30 * 24h);
    t.AccessToken = c.access;
    ASSERT_FALSE(mgr.SetTokens(t));
    // Reset for each case, since the cases share one manager.
    refreshes = 0;
    EXPECT_FALSE(mgr.EnsureValidToken());
    EXPECT_EQ(refreshes.load(), c.refresh ? 1 : 0);
    if (c.refresh) {
      // The refresh is sent the stored refresh token.
      EXPECT_EQ(last_refresh_token, t.RefreshToken);
      EXPECT_NE(mgr.GetAccessToken(), c.access);
      // The new tokens carry no user: the stored one stays, in memory and in the file.
      ASSERT_TRUE(mgr.GetUser().has_value());
      EXPECT_EQ(Json::parse(FileText())["user"]["id"], "user-1");
    }
  }
}

// Network and server errors leave the tokens and the file alone; a refused refresh signs out and
// deletes the file.
TEST_F(ManagerTest, RefreshFailuresTransientKeepFatalClear) {
  // 10 s left is inside the last minute, so every EnsureValidToken tries to refresh.
  ASSERT_FALSE(mgr.SetTokens(Tokens(10s, 30 * 24h)));
  std::string before = FileText();

  for (auto transient : {api::ErrNetwork(), api::ErrServer()}) {
    refresh_error = transient;
    Error e = mgr.EnsureValidToken();
    EXPECT_EQ(e.Text(), "token refresh failed (transient): " + transient.Text());
    EXPECT_TRUE(mgr.IsAuthenticated());
    EXPECT_EQ(FileText(), before);
  }

  // After this refused refresh, the next call finds no session at all.
  refresh_error = api::ErrTokenRefreshFailed();
  Error e = mgr.EnsureValidToken();
  EXPECT_EQ(e.Text(), "token refresh failed: UNAUTHORIZED: Token refresh failed");
  EXPECT_TRUE(api::IsAuthError(e));
  EXPECT_FALSE(mgr.IsAuthenticated());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(mgr.EnsureValidToken().Is(ErrNotAuthenticated()));
}

TEST_F(ManagerTest, RefreshPreconditions) {
  Manager bare(file, clock);
  ASSERT_FALSE(bare.SetTokens(Tokens(10s, 30 * 24h)));
  // Without SetRefreshFunc, a token that needs refreshing gives this error.
  EXPECT_EQ(bare.EnsureValidToken().Text(), "no refresh function configured");

  // An expired refresh token is not sent; the state stays.
  ASSERT_FALSE(mgr.SetTokens(Tokens(10s, -1s)));
  // The refresh token expired 1 s ago, so the refresh function is never called and the stored
  // state is kept.
  EXPECT_TRUE(mgr.EnsureValidToken().Is(ErrNotAuthenticated()));
  EXPECT_EQ(refreshes.load(), 0);
  EXPECT_TRUE(mgr.IsAuthenticated());

  // No refresh token at all: signed out.
  api::AuthTokens t = Tokens(10s, 1h);
  // An empty refresh token signs out and removes the file.
  t.RefreshToken.clear();
  ASSERT_FALSE(mgr.SetTokens(t));
  EXPECT_TRUE(mgr.EnsureValidToken().Is(ErrNotAuthenticated()));
  EXPECT_FALSE(mgr.IsAuthenticated());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Six callers arrive while a single refresh is in flight and must all succeed on that one refresh.
TEST_F(ManagerTest, ConcurrentCallersShareOneRefresh) {
  // The refresh holds until the test lets it go, so the other callers come while it is in
  // flight; mu guards released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // cv.wait releases mu, so the test thread can lock it and set released.
  mgr.SetRefreshFunc([&](const std::string&) -> Expected<api::AuthTokens> {
    std::unique_lock lk(mu);
    ++refreshes;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return NextTokens();
  });
  ASSERT_FALSE(mgr.SetTokens(Tokens(30s, 30 * 24h)));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // 30 s left, so every caller needs a refresh.
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      if (!mgr.EnsureValidToken()) ++ok;
    });
  {
    std::unique_lock lk(mu);
    // EXPECT rather than ASSERT, so released is still set on a timeout and the threads can be
    // joined.
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return refreshes.load() > 0; }));
    released = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  // One refresh shared by all six callers.
  EXPECT_EQ(refreshes.load(), 1);
}

// An interview needs more than a day of refresh token: 23 h is expiring soon and 25 h passes.
TEST_F(ManagerTest, ValidateForInterview) {
  EXPECT_TRUE(mgr.ValidateForInterview().Is(ErrNotAuthenticated()));
  ASSERT_FALSE(mgr.SetTokens(Tokens(15min, 23h)));
  EXPECT_TRUE(mgr.ValidateForInterview().Is(ErrSessionExpiringSoon()));
  EXPECT_EQ(mgr.ValidateForInterview().Text(), "session expiring soon");
  ASSERT_FALSE(mgr.SetTokens(Tokens(15min, 25h)));
  EXPECT_FALSE(mgr.ValidateForInterview());
}

// The refresher wakes at 80 % of the time left and refreshes only inside the last minute:
// with 15 minutes left it wakes after 12 minutes (nothing to do), then after 2 min 24 s.
TEST_F(ManagerTest, ScheduledRefreshConvergesOnExpiry) {
  mgr.SetListener(&l);
  ASSERT_FALSE(mgr.SetTokens(Tokens(15min, 30 * 24h)));
  LogCapture logs;
  mgr.StartRefreshSchedule();
  // Waits for the refresher thread to arm its timer before the clock moves; advancing earlier
  // would skip it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(12min - 1s);
  EXPECT_EQ(l.refreshed.load(), 0);
  // The wake at 12 min leaves 3 min, more than a minute, so it reports success without calling the
  // refresh function.
  clock.Advance(1s);
  ASSERT_TRUE(l.Until([&](auto&) { return l.refreshed.load() == 1; }));
  EXPECT_TRUE(logs.WaitFor("proactive token refresh succeeded"));
  EXPECT_EQ(refreshes.load(), 0);

  ASSERT_TRUE(clock.WaitForTimers(1));
  // 2 min 24 s is 80 % of the remaining 3 min; that leaves 36 s, inside the last minute, so this
  // wake does refresh.
  clock.Advance(2min + 24s);
  ASSERT_TRUE(l.Until([&](auto&) { return l.refreshed.load() == 2; }));
  EXPECT_EQ(refreshes.load(), 1);
  mgr.StopRefreshSchedule();
  EXPECT_FALSE(mgr.RefreshScheduleRunning());
}

TEST_F(ManagerTest, ScheduledRefreshReportsLossEveryThirtySeconds) {
  mgr.SetListener(&l);
  // The access token has already expired and every refresh is refused.
  ASSERT_FALSE(mgr.SetTokens(Tokens(-1s, 30 * 24h)));
  refresh_error = api::ErrTokenRefreshFailed();
  mgr.StartRefreshSchedule();
  // One loss is reported on every 30 s tick, even after the first failure has signed the user out.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(30s);
    EXPECT_TRUE(l.Until([&](const std::vector<std::string>& lost) { return lost.size() == n; }));
  }
  EXPECT_EQ(l.Lost().back(), "refresh_failed");
  EXPECT_FALSE(mgr.IsAuthenticated());
  // Signed out, the delay is zero.
  EXPECT_EQ(mgr.NextRefreshDelay(), Duration::zero());
  // Restarting replaces the loop instead of adding a second one.
  mgr.StartRefreshSchedule();
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Exactly one timer is pending after the restart.
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

// No tokens gives zero; a normal token gives 80 % of the time left; an unreadable one falls back
// to 60 s.
TEST_F(ManagerTest, NextRefreshDelay) {
  EXPECT_EQ(mgr.NextRefreshDelay(), Duration::zero());
  api::AuthTokens t = Tokens(100s, 30 * 24h);
  ASSERT_FALSE(mgr.SetTokens(t));
  // 80 % of 100 s.
  EXPECT_EQ(mgr.NextRefreshDelay(), 80s);
  t = Tokens(100s, 30 * 24h);
  t.AccessToken = Jwt(SysTime(std::chrono::seconds(9'000'000'000)));  // year 2255
  ASSERT_FALSE(mgr.SetTokens(t));
  // An expiry centuries away gives a delay beyond 150 years instead of overflowing.
  EXPECT_GT(mgr.NextRefreshDelay(), 24h * 365 * 150);
  t = Tokens(100s, 30 * 24h);
  t.AccessToken = "opaque";
  ASSERT_FALSE(mgr.SetTokens(t));
  // An opaque access token has no exp, so the fallback delay applies.
  EXPECT_EQ(mgr.NextRefreshDelay(), 60s);
}

}  // namespace
}  // namespace cw::auth
