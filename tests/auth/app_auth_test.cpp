// Sign-in through the application's bound operations, against the backend double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "auth/manager.h"
#include "backend_double.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/platform/secret.h"
#include "shell/shell.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "support/waitable_shell.h"

namespace cw {
namespace {

using namespace std::chrono_literals;

// Runs the whole App against the backend double. The double's time comes from the manual clock,
// and secrets are stored through a file-based key protector in the temporary home.
class AppAuthTest : public ::testing::Test {
 protected:
  // The double's now lambda reads clock, which is declared, and so constructed, before dbl.
  AppAuthTest()
      : dbl(backend::BackendDouble::Options{.port = CW_AUTH_BACKEND_PORT, .now = [this] { return clock.Now(); }}) {}
  // The key file lives under the temporary home, so each test starts with a new key.
  void SetUp() override { secrets = platform::NewFileKeyProtector((home.path() / "k" / "secret.key").string()); }
  void TearDown() override { Stop(); }
  // A fresh operation table is bound on each Start, so after a restart the calls reach the new
  // App. The ASSERT ends only this helper, not the test.
  void Start() {
    AppOptions o;
    o.clock = &clock;
    o.secrets = secrets.get();
    app = std::make_unique<App>(std::move(o));
    ops = shell::OperationTable();
    app->Bind(ops);
    app->startup(ctx, &shell);
    ASSERT_TRUE(app->started());
  }
  // Safe to call twice; TearDown calls it even when a test has already stopped the app.
  void Stop() {
    if (!app) return;
    app->shutdown(ctx);
    app.reset();
  }
  // Every operation is called with an empty JSON argument array.
  shell::OpResult Call(const std::string& name) { return ops.Call(name, Json::array()); }
  std::filesystem::path AuthFile() { return home.path() / ".cuewise" / "auth.json"; }

  ManualClock clock;
  testing::TempHome home;
  backend::BackendDouble dbl;
  PrintCapture printed;
  std::unique_ptr<platform::SecretProtector> secrets;
  testing::WaitableShell shell;
  shell::OperationTable ops;
  ContextPtr ctx = Context::Background();
  std::unique_ptr<App> app;
};

// Goes through the device sign-in from pending to approved, restarts signed in, then logs out,
// checking events, the auth file and the backend calls.
TEST_F(AppAuthTest, DeviceSignInRestartAndLogout) {
  Start();
  EXPECT_TRUE(printed.Contains("[DEBUG] User not authenticated\n"));
  EXPECT_EQ(*Call("GetAuthState"), (Json{{"isAuthenticated", false}}));
  // Checking before any StartDeviceAuth fails with this fixed text.
  EXPECT_EQ(Call("CheckDeviceAuth").error().Text(), "no device code - call Start first");

  auto info = Call("StartDeviceAuth");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ((*info)["verificationUrl"], dbl.URL() + "/device");
  EXPECT_FALSE((*info)["userCode"].get<std::string>().empty());

  LogCapture logs;
  auto pending = Call("CheckDeviceAuth");
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(pending.error().Text().starts_with("AUTHORIZATION_PENDING: "));
  // AUTHORIZATION_PENDING comes back as an error to the caller but is not logged as a failed
  // check.
  EXPECT_TRUE(logs.Find("device auth check failed").empty()) << "pending is not an error";

  dbl.ApproveDevice();
  auto ok = Call("CheckDeviceAuth");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)["isAuthenticated"], true);
  EXPECT_EQ((*ok)["user"]["email"], "candidate@example.com");
  auto success = shell.Events("auth:success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0].args[0]["user"]["email"], "candidate@example.com");
  // A successful sign-in emits both auth:success and auth:restored, one of each.
  EXPECT_EQ(shell.Events("auth:restored").size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(AuthFile().c_str(), &st), 0);
  // Only the owner may read or write the auth file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(app->authManager()->RefreshScheduleRunning());

  // A restart stays signed in.
  Stop();
  // Clearing the capture first ensures the line checked next comes from the second startup.
  printed.Clear();
  Start();
  EXPECT_TRUE(printed.Contains("[DEBUG] User authenticated: candidate@example.com\n"));
  EXPECT_EQ((*Call("GetAuthState"))["isAuthenticated"], true);
  EXPECT_EQ((*Call("GetCurrentUser"))["email"], "candidate@example.com");

  shell.ClearEvents();
  // Logout deletes auth.json, emits auth:logout with no arguments, calls the backend once and
  // stops the refresh schedule.
  ASSERT_TRUE(Call("Logout").has_value());
  EXPECT_FALSE(std::filesystem::exists(AuthFile()));
  ASSERT_EQ(shell.Events("auth:logout").size(), 1u);
  EXPECT_EQ(shell.Events("auth:logout")[0].args, Json::array());
  EXPECT_EQ(dbl.Count("POST", "/auth/logout"), 1u);
  EXPECT_EQ(*Call("GetCurrentUser"), nullptr);
  EXPECT_FALSE(app->authManager()->RefreshScheduleRunning());
}

// Signed out, the interview is refused outright. Signed in with a refresh token that lasts 23 h,
// it is refused as expiring soon and the page gets one auth:expiring event.
TEST_F(AppAuthTest, InterviewNeedsASessionLastingADay) {
  Start();
  auto e = Call("StartInterviewSession");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "not authenticated");
  EXPECT_TRUE(shell.Events("auth:expiring").empty());
  Stop();

  // 23 hours is just under the one-day minimum an interview needs.
  dbl.SetRefreshTTL(std::chrono::hours(23));
  testing::SignInThroughDouble(dbl);
  Start();
  e = Call("StartInterviewSession");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "session expiring soon");
  auto ev = shell.Events("auth:expiring");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args, Json::array({Json{{"message", "Your session expires soon. Please sign in again."}}}));
  EXPECT_FALSE(app->live().IsSessionActive());
}

TEST_F(AppAuthTest, LostSignInTellsThePage) {
  // A 100 s access token puts the refresher's timer at 80 s, 80 % of the time left.
  dbl.SetAccessTTL(std::chrono::seconds(100));
  testing::SignInThroughDouble(dbl);
  Start();
  dbl.RevokeRefreshTokens();
  ASSERT_TRUE(clock.WaitForTimers(3));  // window set-up, the refresher (80 s) and the upload retry schedule
  clock.Advance(500ms);
  clock.Advance(80s);
  // The wait's result is not checked here; the ASSERT on the events below decides the test.
  shell.WaitForEvent("auth:reauth-needed", 1, 15s);
  auto ev = shell.Events("auth:reauth-needed");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].args[0]["reason"], "refresh_failed");
  EXPECT_EQ(ev[0].args[0]["message"], "Your session has expired. Please sign in again.");
  // A failed refresh removes the stored sign-in as well as telling the page.
  EXPECT_FALSE(std::filesystem::exists(AuthFile()));
}

// No token reaches printed lines, the log or any file other than auth.json.
TEST_F(AppAuthTest, TokensStayOutOfOutputAndOtherFiles) {
  // The log capture begins before the app starts, so startup messages are searched too.
  LogCapture logs;
  testing::SignInThroughDouble(dbl);
  Start();
  auto st = app->authManager()->State();
  ASSERT_TRUE(st.has_value());
  // The tokens from the first sign-in are kept before the device flow replaces them.
  std::vector<std::string> secretsSeen = {st->AccessToken, st->RefreshToken};
  ASSERT_TRUE(Call("StartDeviceAuth").has_value());
  dbl.ApproveDevice();
  ASSERT_TRUE(Call("CheckDeviceAuth").has_value());
  // The access token issued by the second, device, sign-in.
  secretsSeen.push_back(app->authManager()->GetAccessToken());
  Stop();

  std::string all = printed.Text();
  for (auto& r : logs.Records()) all += FormatLogText(r) + "\n";
  // Every regular file under the temporary home except auth.json is searched, the key file
  // included.
  for (auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file() || e.path() == AuthFile()) continue;
    auto text = ReadFile(e.path());
    if (text) all += *text;
  }
  // Each token must be non-empty, or find would trivially match at position 0.
  for (auto& s : secretsSeen) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(all.find(s), std::string::npos);
    // Not even the signature part on its own.
    EXPECT_EQ(all.find(s.substr(s.rfind('.'))), std::string::npos);
  }
}

}  // namespace
}  // namespace cw
