/*
 * Drives the premium Service against a scripted FakeBackend and a FakeSink that records what
 * reaches the two credential providers. Each test checks which credentials are injected, which
 * events are emitted (as "name argsJSON" strings) and which backend calls are made. Start hands
 * over the key, the transcription tokens and a token source once; finish, a lost connection and
 * even a refused finish clear them. A conflict on start is handled by finishing the server's
 * active session and starting again once. SessionMode is tested on its own through four callbacks
 * that load, save, report a running interview and announce changes.
 */
#include "premium/service.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "premium/fake_backend.h"

namespace cw::premium {
namespace {

using testing::FakeBackend;

// The two providers as the service sees them.
class FakeSink : public CredentialSink {
 public:
  // Each setter overwrites and each clear empties, so a test reads these fields to see the last
  // thing the service handed over or withdrew.
  void SetAIKey(const std::string& k) override { aiKey = k; }
  void ClearAIKey() override { aiKey.clear(); }
  // Tests set hasSTT to false to act as if no transcription provider is present.
  bool HasSTT() override { return hasSTT; }
  void SetSTTTokens(const std::string& s, const std::string& m) override {
    speaker = s;
    mic = m;
  }
  void SetSTTTokenSource(std::function<Expected<std::string>()> f) override { source = std::move(f); }
  void ClearSTTTokens() override {
    speaker.clear();
    mic.clear();
    // Dropping the source lets tests use EXPECT_FALSE(sink.source) to see that the service
    // withdrew it.
    source = nullptr;
  }
  bool hasSTT = true;
  std::string aiKey, speaker, mic;
  std::function<Expected<std::string>()> source;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Records each emitted event as its name, a space and the dumped argument array, so expectations
  // compare whole strings.
  EmitFunc Emit() {
    return [this](const std::string& name, const Json& args) { events.push_back(name + " " + args.dump()); };
  }
  ManualClock clock;
  FakeBackend api;
  FakeSink sink;
  std::vector<std::string> events;
  // Declared last so that clock, api, sink and events are already built when the service takes
  // them; the Emit lambda captures this and appends to events.
  Service svc{api, sink, Emit(), clock};
};

TEST_F(ServiceTest, StartHandsOverKeyTokensAndTokenSourceOnceAndFinishClearsThem) {
  auto r = svc.StartPremiumInterview(false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(sink.aiKey, "or-key-1");
  EXPECT_EQ(sink.speaker, "spk-tok-1");
  EXPECT_EQ(sink.mic, "mic-tok-1");
  ASSERT_TRUE(sink.source);
  EXPECT_EQ(events, std::vector<std::string>{R"(premium:session-started [{"sessionId":"sess-1"}])"});

  // The token source asks the backend for the running session's token.
  api.sttTokens.push_back(Expected<std::string>("stt-2"));
  // The first queued reply answers the source's first call and this failure answers its second,
  // which shows the source asks the backend on every call.
  api.sttTokens.push_back(FakeBackend::ServerDown());
  EXPECT_EQ(*sink.source(), "stt-2");
  auto bad = sink.source();
  ASSERT_FALSE(bad);
  // A backend failure comes back through the source with "STT token refresh: " put before the
  // backend's own error text.
  EXPECT_EQ(bad.error().Text(), "STT token refresh: NETWORK_ERROR: Failed to connect to server");

  // A second start reuses the session: same id, no backend call, nothing injected or emitted.
  sink.aiKey = "untouched";
  // Counting calls before the repeated start proves that it made no backend request.
  size_t calls = api.Calls().size();
  auto again = svc.StartPremiumInterview(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sessionId, "sess-1");
  // The reused session's reply carries no credentials, which is why the sink keeps "untouched".
  EXPECT_EQ(again->openrouterKey, "");
  EXPECT_EQ(api.Calls().size(), calls);
  EXPECT_EQ(sink.aiKey, "untouched");
  EXPECT_EQ(events.size(), 1u);

  auto f = svc.FinishPremiumInterview();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->billedMinutes, 3);
  EXPECT_EQ(sink.aiKey, "");
  EXPECT_EQ(sink.speaker, "");
  EXPECT_FALSE(sink.source);
  EXPECT_EQ(events.back(), R"(premium:session-finished [{"billedMinutes":3}])");
  // Both token-source calls went to sess-1, the running session, between the start and the finish.
  EXPECT_EQ(api.Calls(), (std::vector<std::string>{"start", "stt-token sess-1", "stt-token sess-1", "finish sess-1"}));
}

// Each case gets its own backend and sink so that queued replies cannot leak between cases; the
// first start always fails with the conflict.
TEST_F(ServiceTest, OrphanedSessionOnTheServerIsFinishedAndTheStartRepeatedOnce) {
  auto orphan = api::NewAPIError("CONFLICT", "User already has an active premium session");
  struct Case {
    const char* name;
    bool finishActiveFails;
    bool secondStartFails;
    std::vector<std::string> wantCalls;
    const char* wantErr;  // "" for success
  };
  const Case cases[] = {
      {"recovered", false, false, {"start", "finish-active", "start"}, ""},
      {"finish-active fails: first error kept",
       true,
       false,
       {"start", "finish-active"},
       "failed to start premium session: start premium session: CONFLICT: User already has an active premium session"},
      {"second start fails",
       false,
       true,
       {"start", "finish-active", "start"},
       "failed to start premium session: start premium session: NETWORK_ERROR: Failed to connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend api2;
    FakeSink sink2;
    // A null emitter is passed here, and the service runs without one.
    Service svc2(api2, sink2, nullptr, clock);
    api2.starts.push_back(Fail(orphan));
    if (c.finishActiveFails) api2.finishActives.push_back(FakeBackend::ServerDown());
    if (c.secondStartFails) api2.starts.push_back(FakeBackend::ServerDown());
    auto r = svc2.StartPremiumInterview(false);
    EXPECT_EQ(api2.Calls(), c.wantCalls);
    // A non-empty wantErr means the start must fail; every failure leaves nothing injected and the
    // manager inactive.
    if (*c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantErr);
      EXPECT_EQ(sink2.aiKey, "");  // nothing injected
      EXPECT_FALSE(svc2.manager().IsActive());
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(sink2.aiKey, "or-key-1");
      // Ends the recovered session before the case's backend and sink go out of scope.
      svc2.FinishPremiumInterview();
    }
  }
}

TEST_F(ServiceTest, MissingCredentialsAndMissingTranscriptionProviderInjectNothing) {
  LogCapture logs;
  // A start reply with every credential empty still succeeds; each missing part is logged once,
  // and nothing reaches the sink.
  api.starts.push_back(api::PremiumSessionStartResponse{"s2", "", "", "", ""});
  ASSERT_TRUE(svc.StartPremiumInterview(false));
  EXPECT_EQ(sink.aiKey, "");
  EXPECT_FALSE(sink.source);
  EXPECT_EQ(logs.Find("premium session response missing OpenRouter key").size(), 1u);
  EXPECT_EQ(logs.Find("premium session response missing ElevenLabs tokens").size(), 1u);
  // Finishing here makes the next start open a new session instead of reusing this one.
  svc.FinishPremiumInterview();

  // Without a transcription provider, only the AI key is handed over and no token source is
  // installed.
  sink.hasSTT = false;
  ASSERT_TRUE(svc.StartPremiumInterview(false));
  EXPECT_EQ(sink.aiKey, "or-key-1");
  EXPECT_EQ(sink.speaker, "");
  EXPECT_FALSE(sink.source);
}

TEST_F(ServiceTest, RefusedStartsAndFinishWithoutSession) {
  // true says another interview is already running, so the start is refused before any backend
  // call.
  auto busy = svc.StartPremiumInterview(true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "an interview session is already active");
  EXPECT_TRUE(api.Calls().empty());

  sink.aiKey = "stale";
  sink.speaker = "stale";
  // A finish with no session fails, yet it still clears stale credentials from the sink and emits
  // nothing.
  auto f = svc.FinishPremiumInterview();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "failed to finish premium session: no active premium session");
  EXPECT_EQ(sink.aiKey, "");
  EXPECT_EQ(sink.speaker, "");
  EXPECT_TRUE(events.empty());
}

TEST_F(ServiceTest, RefreshAndLostConnectionReachTheProviders) {
  ASSERT_TRUE(svc.StartPremiumInterview(false));
  // A refresh carrying one token replaces both, so the speaker token becomes empty while mic takes
  // the new value.
  svc.OnTokensRefreshed("or-key-2", "", "mic-2");
  EXPECT_EQ(sink.aiKey, "or-key-2");
  EXPECT_EQ(sink.speaker, "");
  EXPECT_EQ(sink.mic, "mic-2");
  svc.OnTokensRefreshed("or-key-3", "", "");  // no tokens: the transcription provider keeps its own
  EXPECT_EQ(sink.mic, "mic-2");

  // A lost connection clears both providers and emits the reason, but the manager keeps its
  // session.
  svc.HandleSessionEnded("connection_lost");
  EXPECT_EQ(sink.aiKey, "");
  EXPECT_EQ(sink.mic, "");
  EXPECT_EQ(events.back(), R"(premium:session-ended [{"reason":"connection_lost"}])");
  EXPECT_TRUE(svc.manager().IsActive());  // until the page finishes it
}

TEST(SessionModeTest, StoresOnlyFreeOrPaidAndAnnouncesEffectiveChanges) {
  std::string stored;
  bool running = false;
  std::vector<Json> emitted;
  // The four callbacks are load, save, whether an interview runs, and emit; emit is reached only
  // when the effective mode changes.
  SessionMode mode({[&] { return stored; },
                    [&](const std::string& m) {
                      stored = m;
                      return Error();
                    },
                    [&] { return running; },
                    [&](const std::string& name, const Json& args) {
                      EXPECT_EQ(name, "session-mode:effective-changed");
                      emitted.push_back(args[0]);
                    }});
  // An empty stored value reads as free.
  EXPECT_EQ(mode.Get(), "free");
  mode.Reconcile("startup");
  // The second reconcile finds the effective mode unchanged and announces nothing.
  mode.Reconcile("startup");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], (Json{{"effective", "free"}, {"preferred", "free"}}));

  struct Case {
    const char* requested;
    bool interview;
    const char* wantErr;
    const char* wantStored;
  };
  // Unknown names such as premium, and the empty request, store free; paid is refused while an
  // interview runs, yet free is still accepted then.
  const Case cases[] = {
      {"paid", false, "", "paid"},
      {"premium", false, "", "free"},
      {"paid", true, "cannot change session mode while an interview session is active", "free"},
      {"free", true, "", "free"},
      {"", false, "", "free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    running = c.interview;
    auto e = mode.Set(c.requested);
    EXPECT_EQ(e ? e.Text() : "", c.wantErr);
    EXPECT_EQ(stored, c.wantStored);
    EXPECT_EQ(mode.Effective(), c.wantStored);
  }
  // free -> paid -> free: two more announcements, none for the unchanged ones.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[1], (Json{{"effective", "paid"}, {"preferred", "paid"}}));
  EXPECT_EQ(emitted[2], (Json{{"effective", "free"}, {"preferred", "free"}}));

  // Null running and emit callbacks are accepted; a failing save comes back wrapped as "failed to
  // save config: " plus its text.
  SessionMode broken(
      {[] { return std::string(); }, [](const std::string&) { return NewError("disk full"); }, nullptr, nullptr});
  EXPECT_EQ(broken.Set("paid").Text(), "failed to save config: disk full");
}

}  // namespace
}  // namespace cw::premium
