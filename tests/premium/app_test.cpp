// Managed sessions, interview context and upload through the application's operations, with
// the backend double on a fixed local port compiled into this test's built-in configuration.
#include <gtest/gtest.h>

#include "app/app.h"
#include "auth/manager.h"
#include "backend_double.h"
#include "base/fileutil.h"
#include "base/json_parse.h"
#include "infrastructure/platform/secret.h"
#include "premium/managed_routes.h"
#include "providers/api_provider.h"
#include "support/signed_in.h"
#include "support/temp_home.h"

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
    app = std::make_unique<App>(std::move(o));
    app->Bind(ops);
    app->startup(Context::Background(), &shell);
    // The sign-in refresher has tests of its own; its timer would sit among the ones counted here.
    if (auto* m = app->authManager()) m->StopRefreshSchedule();
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(500ms);  // window set-up
    app->waitForBackgroundTasks();
  }
  virtual void BeforeStart() {}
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
  shell::FakeShell shell;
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
    Json session{{"id", "old-1"}, {"name", "Interview #3"}, {"startTime", "2026-01-01T09:00:00Z"},
                 {"endTime", "2026-01-01T09:30:00Z"}, {"duration", 1800}, {"wasPremium", true},
                 {"entries", Json::parse(R"([{"id":"e","timestamp":"2026-01-01T09:00:05Z","elapsedSecs":5,
                                             "speaker":"Me","text":"hello"}])")}};
    ASSERT_FALSE(WriteFileAtomic(SessionsDir() / "old-1.json", session.dump(2), 0600));
    ASSERT_FALSE(WriteFileAtomic(SessionsDir() / "index.json", R"({"sessions":{"old-1":{"name":"Interview #3",
      "startTime":"2026-01-01T09:00:00Z","duration":1800,"entryCount":1,"status":"pending","attempts":0}}})", 0600));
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

}  // namespace
}  // namespace cw
