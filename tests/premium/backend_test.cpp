// Managed sessions through the backend client against the backend double on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>

#include "api/client.h"
#include "backend_double.h"
#include "base/json.h"
#include "premium/managed_routes.h"
#include "premium/service.h"

namespace cw::premium {
namespace {

using backend::BackendDouble;
using backend::Reply;
using namespace std::chrono_literals;

// Signed in with a token the double minted.
class DoubleTokens : public api::TokenProvider {
 public:
  // Mints one access token from the double at construction and hands it out for every request. The
  // other operations do nothing and return a default Error.
  explicit DoubleTokens(BackendDouble& d) : token_(d.IssueTokens().accessToken) {}
  std::string GetAccessToken() override { return token_; }
  std::string GetRefreshToken() override { return ""; }
  Error EnsureValidToken() override { return Error(); }
  Error RefreshTokens(const api::AuthTokens&) override { return Error(); }
  Error ClearTokens() override { return Error(); }
  std::string token_;
};

// Records what the service hands to the credential sink: the AI key, and the speaker and
// microphone tokens joined as "speaker|microphone", so one comparison checks both. An empty string
// means cleared.
class RecordingSink : public CredentialSink {
 public:
  void SetAIKey(const std::string& k) override { Set(aiKey, k); }
  void ClearAIKey() override { Set(aiKey, ""); }
  bool HasSTT() override { return true; }
  void SetSTTTokens(const std::string& s, const std::string& m) override { Set(tokens, s + "|" + m); }
  void SetSTTTokenSource(std::function<Expected<std::string>()> f) override {
    std::lock_guard lk(mu);
    source = std::move(f);
  }
  void ClearSTTTokens() override { Set(tokens, ""); }
  // Takes the field by reference and returns a copy of it read under the lock, because refreshes
  // write the fields from another thread.
  std::string Get(const std::string& field) {
    std::lock_guard lk(mu);
    return field;
  }
  void Set(std::string& field, const std::string& v) {
    std::lock_guard lk(mu);
    field = v;
    cv.notify_all();
  }
  // Blocks for up to 5 s of real time until the field equals want. Set notifies on every write, so
  // a refresh landing on another thread ends the wait at once.
  bool WaitFor(const std::string& field, const std::string& want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return field == want; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string aiKey, tokens;
  std::function<Expected<std::string>()> source;
};

class ManagedBackendTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the double before the client that takes its URL, and
  // the client before the backend built on it. All of these, plus the sink and the clock, come
  // before svc.
  ManagedBackendTest() : client(dbl.URL(), 5s), tokens(dbl), api(NewClientBackend(client)) {
    client.SetTokenProvider(&tokens);
    routes.Install(dbl, [this] { return FormatRFC3339At(clock.Now() + 10min, 0, false); });
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : dbl.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  ManualClock clock;
  BackendDouble dbl;
  api::Client client;
  DoubleTokens tokens;
  std::unique_ptr<Backend> api;
  testing::ManagedRoutes routes;
  RecordingSink sink;
  std::vector<std::string> events;
  // svc's events are recorded as the event name and its JSON arguments joined by a space, e.g.
  // premium:session-finished [{"billedMinutes":12}].
  Service svc{*api, sink, [this](const std::string& n, const Json& a) { events.push_back(n + " " + a.dump()); }, clock};
};

TEST_F(ManagedBackendTest, StartRefreshTokenSourceAndFinishUseTheSessionsRoutes) {
  auto r = svc.StartPremiumInterview(false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->sessionId, "sess-1");
  EXPECT_EQ(sink.aiKey, "or-key-1");
  EXPECT_EQ(sink.tokens, "spk-tok-1|mic-tok-1");

  // Credentials expire in 10 minutes: refreshed after 8, replacing the key and both tokens.
  clock.Advance(8min);
  // The refresh runs off this thread once the clock passes 8 minutes, so the test waits on the
  // sink instead of reading it at once.
  ASSERT_TRUE(sink.WaitFor(sink.tokens, "spk-tok-r2|mic-tok-r2"));
  EXPECT_EQ(sink.Get(sink.aiKey), "or-key-r2");

  // The token source is copied out under the sink's lock and called after the lock is released.
  // Calling it sends one request to the stt-token route.
  std::function<Expected<std::string>()> source;
  {
    std::lock_guard lk(sink.mu);
    source = sink.source;
  }
  ASSERT_TRUE(source);
  EXPECT_EQ(*source(), "stt-single-1");

  auto f = svc.FinishPremiumInterview();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->billedMinutes, 12);
  EXPECT_EQ(sink.aiKey, "");
  EXPECT_EQ(events.back(), R"(premium:session-finished [{"billedMinutes":12}])");
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "POST /sessions/premium/start", "POST /sessions/premium/sess-1/refresh-tokens",
                           "POST /sessions/premium/sess-1/stt-token", "POST /sessions/premium/sess-1/finish"}));
  // Every request, the refresh and token calls included, carries the token DoubleTokens minted.
  for (const auto& req : dbl.Requests()) EXPECT_EQ(req.Bearer(), tokens.token_) << req.target;
}

TEST_F(ManagedBackendTest, OrphanedSessionIsFinishedThroughFinishActiveAndTheStartRepeated) {
  // The queued 409 answers only the first start. The service finishes the orphan through
  // finish-active and starts again, and the installed routes answer that second start with sess-1.
  dbl.Enqueue("POST", "/sessions/premium/start",
              Reply::Error(409, "SESSION_ACTIVE", "user already has an active premium session"));
  // Its "success" is not looked at.
  dbl.Enqueue("POST", "/sessions/premium/finish-active",
              Reply::Raw(200, R"({"success":false,"data":{"billedMinutes":4}})"));
  auto r = svc.StartPremiumInterview(false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->sessionId, "sess-1");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"POST /sessions/premium/start", "POST /sessions/premium/finish-active",
                                                 "POST /sessions/premium/start"}));
  // Finishes the interview that the repeated start opened.
  svc.FinishPremiumInterview();
}

TEST_F(ManagedBackendTest, UnreachableBackendFailsTheStartAndTheFinishAfterFourAttempts) {
  dbl.SetDown(true);
  auto r = svc.StartPremiumInterview(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to start premium session: start premium session: start premium session: "
            "NETWORK_ERROR: Failed to connect to server");
  EXPECT_EQ(sink.aiKey, "");

  dbl.SetDown(false);
  // With the double back up, the start succeeds, so the finish below has a session to end.
  ASSERT_TRUE(svc.StartPremiumInterview(false));
  dbl.SetDown(true);
  dbl.ClearRequests();
  // The finish pauses on the manual clock between attempts, so it runs on its own thread while
  // this one drives the clock.
  auto done = std::async(std::launch::async, [&] { return svc.FinishPremiumInterview(); });
  size_t attempts = 1;
  ASSERT_TRUE(dbl.WaitForCount("POST", "/sessions/premium/*/finish", attempts));
  // Before each advance, the test waits until the pause is armed as a timer; advancing first would
  // leave that timer unfired. Pauses of 1, 2 and 3 s separate the four attempts.
  for (auto pause : {1s, 2s, 3s}) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(pause);
    ASSERT_TRUE(dbl.WaitForCount("POST", "/sessions/premium/*/finish", ++attempts));
  }
  auto f = done.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(),
            "failed to finish premium session: finish premium session: NETWORK_ERROR: Failed to connect to server");
  EXPECT_EQ(dbl.Count("POST", "/sessions/premium/*/finish"), 4u);
  // A failed finish still leaves the manager inactive and the AI key cleared.
  EXPECT_FALSE(svc.manager().IsActive());
  EXPECT_EQ(sink.aiKey, "");
}

}  // namespace
}  // namespace cw::premium
