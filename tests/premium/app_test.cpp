// Managed sessions, interview context and upload through the application's operations, with
// the backend double on a fixed local port compiled into this test's built-in configuration.
#include "app/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <set>

#include "app/pipeline_fakes.h"
#include "auth/manager.h"
#include "backend_double.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/platform/secret.h"
#include "premium/managed_routes.h"
#include "providers/api_provider.h"
#include "support/log_waiter.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "support/waitable_shell.h"
#include "wsstub.h"

namespace cw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ManagedAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes.Install(dbl, [this] { return FormatRFC3339At(clock.Now() + 10min, 0, false); });
    dbl.Route("GET", "/context", [](const backend::Request&) {
      return backend::Reply::Data(R"({"cv":{"id":"c1","name":"CV","content":"x"},
        "prompts":[{"id":"p1","name":"Short","content":"Be short"}],"projects":[]})");
    });
    dbl.Route("POST", "/sessions", [](const backend::Request&) { return backend::Reply::Data(R"({"id":"srv"})"); });
    testing::SignInThroughDouble(dbl);
    dbl.ClearRequests();
    BeforeStart();

    secrets = platform::NewFileKeyProtector((home.path() / "k" / "secret.key").string());
    AppOptions o;
    o.clock = &clock;
    o.secrets = secrets.get();
    o.updateLoop = false;  // its first check is a timer of its own; the update tests cover it
    Configure(o);
    app = std::make_unique<App>(std::move(o));
    app->Bind(ops);
    app->startup(Context::Background(), &shell);
    // The sign-in refresher has tests of its own; its timer would sit among the ones counted here.
    if (auto* m = app->authManager()) m->StopRefreshSchedule();
    // The window set-up's timer and the signed-in user's upload retry schedule: counting both
    // keeps the advance from running before the window set-up waits on the clock.
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(500ms);  // window set-up
    app->waitForBackgroundTasks();
  }
  virtual void BeforeStart() {}
  virtual void Configure(AppOptions&) {}
  void TearDown() override {
    if (app) app->shutdown(Context::Background());
  }
  Json Call(const std::string& name, Json args = Json::array()) {
    auto r = ops.Call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Text());
    return r ? *r : Json();
  }
  std::vector<Json> Args(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : shell.Events(name)) out.push_back(e.args);
    return out;
  }
  fs::path SessionsDir() { return home.path() / ".cuewise" / "sessions"; }

  testing::TempHome home;
  ManualClock clock;
  backend::BackendDouble dbl{{.port = CW_SERVICES_BACKEND_PORT}};
  premium::testing::ManagedRoutes routes;
  std::unique_ptr<platform::SecretProtector> secrets;
  testing::WaitableShell shell;
  shell::OperationTable ops;
  std::unique_ptr<App> app;
};

TEST_F(ManagedAppTest, StartUpWhileSignedInWarmsTheContextAndAnnouncesTheMode) {
  EXPECT_EQ(dbl.Count("GET", "/context"), 1u);
  EXPECT_EQ(Args("context:updated").size(), 1u);
  EXPECT_EQ(Args("session-mode:effective-changed"),
            std::vector<Json>{Json::parse(R"([{"effective":"free","preferred":"free"}])")});
  auto items = Call("GetContextItems");
  EXPECT_EQ(items["cvName"], "CV");
  EXPECT_EQ(items["prompts"], Json::parse(R"([{"id":"p1","name":"Short","enabled":true}])"));
  ASSERT_TRUE(ops.Call("SetContextItemEnabled", {"p1", false}));
  EXPECT_EQ(Call("GetContextItems")["prompts"][0]["enabled"], false);

  EXPECT_EQ(Call("SetSessionMode", {"premium"}), Json());
  EXPECT_EQ(Call("GetSessionMode"), "free");
  Call("SetSessionMode", {"paid"});
  EXPECT_EQ(Call("GetEffectiveSessionMode"), "paid");
  EXPECT_EQ(Args("session-mode:effective-changed").back(), Json::parse(R"([{"effective":"paid","preferred":"paid"}])"));
}

TEST_F(ManagedAppTest, ManagedInterviewIsProvisionedUploadedAndItsLocalFileRemoved) {
  Call("SetSessionMode", {"paid"});
  auto started = Call("StartPremiumInterview");
  EXPECT_EQ(started["sessionId"], "sess-1");
  EXPECT_TRUE(app->managedProvider()->IsConfigured());
  EXPECT_EQ(Args("premium:session-started"), std::vector<Json>{Json::parse(R"([{"sessionId":"sess-1"}])")});

  auto session = Call("StartSession", {"Managed one"});
  std::string id = session["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(fs::exists(SessionsDir() / (id + ".json")));

  auto finished = Call("FinishPremiumInterview");
  EXPECT_EQ(finished["billedMinutes"], 12);
  EXPECT_FALSE(app->managedProvider()->IsConfigured());
  Call("EndSession");
  app->waitForBackgroundTasks();

  // No entries: removed without a backend call, reported as uploaded.
  EXPECT_FALSE(fs::exists(SessionsDir() / (id + ".json")));
  EXPECT_EQ(Call("GetPendingSessions"), Json::array());
  auto changes = Args("upload:status-changed");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back()[0]["status"], "uploaded");
  EXPECT_EQ(changes.back()[0]["sessionId"], id);
}

// A managed session left waiting by an earlier run, and a backend that is down at start-up.
class LeftPendingTest : public ManagedAppTest {
 protected:
  void BeforeStart() override {
    fs::create_directories(SessionsDir());
    Json session{{"id", "old-1"},
                 {"name", "Interview #3"},
                 {"startTime", "2026-01-01T09:00:00Z"},
                 {"endTime", "2026-01-01T09:30:00Z"},
                 {"duration", 1800},
                 {"wasPremium", true},
                 {"entries", Json::parse(R"([{"id":"e","timestamp":"2026-01-01T09:00:05Z","elapsedSecs":5,
                                             "speaker":"Me","text":"hello"}])")}};
    ASSERT_FALSE(WriteFileAtomic(SessionsDir() / "old-1.json", session.dump(2), 0600));
    ASSERT_FALSE(WriteFileAtomic(SessionsDir() / "index.json", R"({"sessions":{"old-1":{"name":"Interview #3",
      "startTime":"2026-01-01T09:00:00Z","duration":1800,"entryCount":1,"status":"pending","attempts":0}}})",
                                 0600));
    dbl.SetDown(true);
  }
};

TEST_F(LeftPendingTest, StaysPendingWhileTheBackendIsDownAndIsUploadedByALaterSchedulerPass) {
  // Start-up retries once in the background and the scheduler makes its first pass at once;
  // both must be over before the backend comes back.
  ASSERT_TRUE(clock.WaitForTimers(1));  // the scheduler's next pass is set after its first
  app->waitForBackgroundTasks();
  auto pending = Call("GetPendingSessions");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["sessionId"], "old-1");
  EXPECT_EQ(pending[0]["status"], "pending");
  EXPECT_EQ(pending[0]["lastError"], "NETWORK_ERROR: Failed to connect to server");
  EXPECT_GE(pending[0]["attempts"], 1);

  dbl.SetDown(false);
  size_t before = dbl.Count("POST", "/sessions");
  ASSERT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(5min);
  ASSERT_TRUE(clock.WaitForTimers(1));  // that pass is over
  EXPECT_EQ(Call("GetPendingSessions"), Json::array());
  EXPECT_FALSE(fs::exists(SessionsDir() / "old-1.json"));
  auto uploads = dbl.Requests("POST", "/sessions");
  ASSERT_EQ(uploads.size(), before + 1);
  EXPECT_EQ((*ParseJson(uploads.back().body))["entries"][0]["speaker"], "user");
  EXPECT_EQ(Args("upload:status-changed").back()[0]["status"], "uploaded");
}

// A managed interview with the program's own realtime client: each source streams to the TLS
// stand-in, which acknowledges the session and answers the first audio with a transcript.
class ManagedStreamingTest : public ManagedAppTest {
 protected:
  void BeforeStart() override {
    routes.prefix = "Zq9secret-";
    auto cert = wsstub::MakeTestCert(CW_SERVICES_CERT_DIR);
    ASSERT_TRUE(cert) << cert.error().Text();
    wsstub::Server::Options wo;
    wo.cert_file = cert->cert_file;
    wo.key_file = cert->key_file;
    wo.port = CW_SERVICES_WS_PORT;
    auto ws = wsstub::Server::Start(wo);
    ASSERT_TRUE(ws) << ws.error().Text();
    stt = std::move(*ws);
    stt->SetOnConnect([](wsstub::Conn& c) { c.SendText(R"({"message_type":"session_started","session_id":"s"})"); });
    stt->SetOnFrame([this](wsstub::Conn& c, const wsstub::Frame&) {
      std::lock_guard lk(mu);
      if (!answered.insert(c.Index()).second) return;
      c.SendText(R"({"message_type":"committed_transcript","text":"Tell me about yourself."})");
    });
  }
  void Configure(AppOptions& o) override {
    o.speakerCapturer = speakerCap;
    o.micCapturer = micCap;
  }
  void TearDown() override {
    ManagedAppTest::TearDown();
    app.reset();
  }

  size_t Logged(std::string_view msg) { return counted.Count(msg); }

  // Starts listening and returns the speaker's and the microphone's new connections (the
  // speaker is dialled first).
  std::pair<wsstub::ConnPtr, wsstub::ConnPtr> Listen() {
    size_t before = Logged("STT streaming started");
    Call("StartInterviewSession");
    EXPECT_TRUE(counted.WaitCount("STT streaming started", before + 2));
    auto s = stt->WaitConn(conns), m = stt->WaitConn(conns + 1);
    conns += 2;
    EXPECT_TRUE(s && m);
    return {s, m};
  }
  // Stops listening. The stop closes the streams itself; the listening loop, ending later,
  // leaves the streams of the next start alone.
  void StopListening() {
    size_t before = Logged("STT streaming cleanup complete");
    Call("StopInterviewSession");
    EXPECT_EQ(Logged("STT streaming cleanup complete"), before + 1);
  }
  // The session manager's refresh timer fires (credentials end in 10 minutes; it refreshes 2
  // minutes before) and the new credentials reach the providers.
  void RefreshCredentials() {
    size_t before = Logged("ElevenLabs tokens refreshed");
    clock.Advance(8min);
    EXPECT_TRUE(counted.WaitCount("ElevenLabs tokens refreshed", before + 1));
  }
  // Speaks on the speaker source, a 20 ms block at a time, until the stand-in has transcribed
  // it into the session; between blocks it waits briefly for that transcript.
  void Speak() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (Args("transcript:final").empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no transcript";
      speakerCap->Push(testing::Block(640, 8000));
      clock.Advance(20ms);
      shell.WaitForEvent("transcript:final", 1, 1ms);
    }
  }

  LogCapture logs;
  testing::LogWaiter counted;
  std::unique_ptr<wsstub::Server> stt;
  std::shared_ptr<testing::ScriptedCapturer> speakerCap = std::make_shared<testing::ScriptedCapturer>();
  std::shared_ptr<testing::ScriptedCapturer> micCap = std::make_shared<testing::ScriptedCapturer>();
  size_t conns = 0;
  std::mutex mu;
  std::set<int> answered;  // guarded by mu
};

TEST_F(ManagedStreamingTest, EachSourceStreamsWithItsOwnTokenUntilRefreshedAndNoneAfterTheFinish) {
  const std::string p = routes.prefix;
  Call("SetEnvVar", {"ELEVENLABS_API_KEY", "el-own-key"});
  Call("SetSessionMode", {"paid"});
  Call("StartPremiumInterview");
  Call("StartSession", {"Managed"});
  ASSERT_EQ(Call("GetSelectedSTTProviderID"), "elevenlabs");

  auto [s1, m1] = Listen();
  ASSERT_TRUE(s1 && m1);
  EXPECT_EQ(s1->Query()["token"], p + "spk-tok-1");
  EXPECT_EQ(m1->Query()["token"], p + "mic-tok-1");
  EXPECT_FALSE(s1->Headers().contains("xi-api-key"));
  EXPECT_FALSE(m1->Headers().contains("xi-api-key"));
  StopListening();

  RefreshCredentials();
  EXPECT_EQ(routes.refreshes.load(), 1);
  auto [s2, m2] = Listen();
  ASSERT_TRUE(s2 && m2);
  EXPECT_EQ(s2->Query()["token"], p + "spk-tok-r2");
  EXPECT_EQ(m2->Query()["token"], p + "mic-tok-r2");
  StopListening();

  Call("FinishPremiumInterview");
  auto [s3, m3] = Listen();
  ASSERT_TRUE(s3 && m3);
  for (auto& c : {s3, m3}) {
    EXPECT_FALSE(c->Query().contains("token")) << c->Target();
    EXPECT_EQ(c->Headers()["xi-api-key"], "el-own-key");
    EXPECT_EQ(c->Target().find(p), std::string::npos) << c->Target();
  }
  EXPECT_EQ(routes.sttTokens.load(), 0);  // every stream had a token of its own
  StopListening();
  Call("EndSession");
}

// Captures what the process writes to standard output and standard error.
class OutputCapture {
 public:
  OutputCapture() {
    FlushAll();
    for (int fd : {1, 2}) {
      char tmpl[] = "/tmp/cw-out-XXXXXX";
      int f = ::mkstemp(tmpl);
      files_.push_back(tmpl);
      saved_.push_back(::dup(fd));
      ::dup2(f, fd);
      ::close(f);
    }
  }
  ~OutputCapture() { Restore(); }
  // Restores the outputs and returns what was written meanwhile.
  std::string Restore() {
    if (saved_.empty()) return text_;
    FlushAll();
    for (int fd : {1, 2}) {
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
    }
    saved_.clear();
    for (auto& f : files_) {
      auto t = ReadFile(f);
      if (t) text_ += *t;
      std::remove(f.c_str());
    }
    return text_;
  }

 private:
  static void FlushAll() {
    FlushPrinted();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  std::vector<std::string> files_;
  std::vector<int> saved_;
  std::string text_;
};

// Signed in, a managed interview with a transcript and a credential refresh, finished and
// uploaded: no credential shows in the output, the log or any file but the sign-in record.
class CredentialLeakTest : public ManagedStreamingTest {
 protected:
  OutputCapture out;  // from before the sign-in in SetUp
};

TEST_F(CredentialLeakTest, NoCredentialAppearsOutsideTheSignInRecord) {
  const fs::path authFile = home.path() / ".cuewise" / "auth.json";
  auto auth = ReadFile(authFile);
  ASSERT_TRUE(auth) << auth.error().Text();
  auto tokens = Json::parse(*auth);
  std::set<std::string> secrets;
  auto addTokens = [&](const Json& j) {
    for (auto k : {"access_token", "refresh_token"})
      if (j.contains(k) && j[k].is_string() && !j[k].get<std::string>().empty())
        secrets.insert(j[k].get<std::string>());
  };
  addTokens(tokens);
  ASSERT_EQ(secrets.size(), 2u) << *auth;  // the access and the refresh token

  Call("SetSessionMode", {"paid"});
  Call("StartPremiumInterview");
  std::string id = Call("StartSession", {"Managed"})["id"];
  Listen();
  Speak();
  StopListening();
  RefreshCredentials();
  Listen();
  StopListening();
  Call("FinishPremiumInterview");
  Call("EndSession");
  app->waitForBackgroundTasks();
  ASSERT_EQ(dbl.Count("POST", "/sessions"), 1u);  // the transcript went up
  EXPECT_FALSE(fs::exists(SessionsDir() / (id + ".json")));
  app->shutdown(Context::Background());
  app.reset();

  // Whatever the backend handed out, the sign-in tokens included (refreshed ones too).
  for (auto& r : dbl.Requests()) {
    if (!r.Bearer().empty()) secrets.insert(r.Bearer());
  }
  for (auto& name : {"or-key-1", "spk-tok-1", "mic-tok-1", "or-key-r2", "spk-tok-r2", "mic-tok-r2"})
    secrets.insert(routes.prefix + name);
  for (int i = 1; i <= routes.sttTokens; ++i) secrets.insert(routes.prefix + "stt-single-" + std::to_string(i));
  if (auto a = ReadFile(authFile)) addTokens(Json::parse(*a));

  std::string printed = out.Restore();
  EXPECT_NE(printed.find("Premium session manager initialized"), std::string::npos);  // the capture works
  std::string logged;
  for (auto& r : logs.Records()) logged += FormatLogText(r) + "\n";
  EXPECT_FALSE(logs.Find("[PREMIUM] Tokens refreshed").empty());

  std::vector<std::pair<std::string, std::string>> places = {{"standard output and error", printed}, {"log", logged}};
  for (auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file() || e.path() == authFile) continue;
    auto t = ReadFile(e.path());
    ASSERT_TRUE(t) << e.path();
    places.emplace_back(e.path().string(), *t);
  }
  for (auto& [where, text] : places)
    for (auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
}

}  // namespace
}  // namespace cw
