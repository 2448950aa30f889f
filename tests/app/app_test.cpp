/*
 * Exercises the application object through its bound operation table, the way the shell calls it.
 * The fixture builds an App with a manual clock, a file-backed secret protector and a window that
 * logs each call, binds its operations into `ops`, and shuts it down after each test. `Start` runs
 * startup against the fake shell, waits for the single timer that window setup schedules, advances
 * the clock 500ms and waits for background tasks, so setup's effects are visible before any check.
 * Tests then compare printed debug lines, shell events, window calls and the config file written
 * under the temporary home.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/platform/open_url.h"
#include "infrastructure/platform/secret.h"
#include "shell/fake_shell.h"
#include "support/temp_home.h"

namespace cw {
namespace {

// Collects window calls from whatever thread makes them; `Get` returns a copy under the lock so a
// comparison never reads the vector while another thread appends.
struct WindowLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class RecordingWindow : public window::Window {
 public:
  RecordingWindow(WindowLog* log, bool canExclude) : log_(log), canExclude_(canExclude) {}
  void SetInvisibleToCapture() override { log_->Add("invisible"); }
  void SetCaptureVisible() override { log_->Add("visible"); }
  void SetOpacity(double o) override { log_->Add(Sprintf("opacity %v", o)); }
  void Hide() override { log_->Add("hide"); }
  window::Capabilities GetCapabilities() const override { return {.captureExclusion = canExclude_}; }

 private:
  WindowLog* log_;
  bool canExclude_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(true); }
  // Can run again after the previous App was shut down and reset; a test that does so first
  // replaces `ops` with an empty table so `Bind` fills a fresh one.
  void Make(bool canExclude) {
    secrets = platform::NewFileKeyProtector((home.path() / "k" / "secret.key").string());
    AppOptions o;
    o.clock = &clock;
    o.secrets = secrets.get();
    o.window = std::make_unique<RecordingWindow>(&windowLog, canExclude);
    app = std::make_unique<App>(std::move(o));
    app->Bind(ops);
  }
  void TearDown() override {
    if (app) app->shutdown(ctx);
  }
  void Start() {
    app->startup(ctx, &shell);
    // The timer must exist before the clock moves, or the advance would pass before setup starts
    // waiting and the setup would never fire. A failed ASSERT here only returns from `Start`.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // 500ms is exactly the setup delay: the test below shows 499ms applies nothing and one more
    // millisecond applies it.
    clock.Advance(500ms);
    app->waitForBackgroundTasks();
  }
  shell::OpResult Call(const std::string& name, Json args = Json::array()) { return ops.Call(name, args); }
  // Writes the file with mode 0600 before startup reads it; both helpers return an error value, so
  // false means success.
  void WriteConfig(const std::string& text) {
    ASSERT_FALSE(MakeDirs(home.configFile().parent_path()));
    ASSERT_FALSE(WriteFileAtomic(home.configFile(), text, 0600));
  }

  testing::TempHome home;
  ManualClock clock;
  PrintCapture printed;
  std::unique_ptr<platform::SecretProtector> secrets;
  WindowLog windowLog;
  shell::FakeShell shell;
  shell::OperationTable ops;
  ContextPtr ctx = Context::Background();
  std::unique_ptr<App> app;
};

TEST_F(AppTest, StartupWithoutConfigurationFile) {
  Start();
  auto lines = printed.Lines();
  // The AI provider registration block depends on the agents installed; its own tests cover it.
  auto first = std::find(lines.begin(), lines.end(), "[DEBUG] Initializing AI providers...");
  auto last = std::find(lines.begin(), lines.end(), "[DEBUG] Provider registered: Premium AI (managed-openrouter)");
  ASSERT_TRUE(first != lines.end() && last != lines.end() && first < last);
  // Removes the provider block from its first line through its last, inclusive, leaving only the
  // fixed start-up lines to compare.
  lines.erase(first, last + 1);
  const std::vector<std::string> want = {
      "[DEBUG] App starting...",
      "[DEBUG] App config loaded, environment: production",
      "[DEBUG] User not authenticated",
      "[DEBUG] Prompt templates loaded successfully",
      "[DEBUG] Premium session manager initialized",
      "[CHAT] Chat service initialized",
      "[DEBUG] Eye contact initialized, available: false",
      "[DEBUG] App ready - waiting for session start",
      "[DEBUG] Window set to invisible for screen capture",
      "[DEBUG] Window opacity set to default 100%",
  };
  EXPECT_EQ(lines, want);
  auto status = shell.Events("status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].args, Json::array({"ready", "Ready to start session"}));
  EXPECT_EQ(windowLog.Get(), (std::vector<std::string>{"invisible", "opacity 1"}));
  EXPECT_EQ(shell.alwaysOnTop(), std::optional<bool>(true));
  EXPECT_EQ(*Call("GetOpacity"), 1.0);
}

// Rebuilds the app with a window that reports no capture exclusion. The window still receives the
// invisible call, but the debug line claiming invisibility is not printed.
TEST_F(AppTest, WindowClaimsCaptureExclusionOnlyWhereTheDesktopHasIt) {
  app->shutdown(ctx);
  app.reset();
  ops = shell::OperationTable();
  Make(false);
  Start();
  EXPECT_FALSE(printed.Contains("[DEBUG] Window set to invisible for screen capture"));
  EXPECT_EQ(windowLog.Get(), (std::vector<std::string>{"invisible", "opacity 1"}));
}

// Both stored preferences are false, so after 500ms the window only gets its opacity, with no
// invisible call, and the shell keeps always-on-top off.
TEST_F(AppTest, StoredWindowPreferencesApplyHalfASecondAfterStart) {
  WriteConfig(R"({"alwaysOnTop": false, "captureInvisible": false})");
  app->startup(ctx, &shell);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(499ms);
  EXPECT_TRUE(windowLog.Get().empty());
  clock.Advance(1ms);
  app->waitForBackgroundTasks();
  EXPECT_TRUE(printed.Contains("[DEBUG] Window left visible to screen capture (user preference)\n"));
  EXPECT_EQ(windowLog.Get(), (std::vector<std::string>{"opacity 1"}));
  EXPECT_EQ(shell.alwaysOnTop(), std::optional<bool>(false));
}

// A file that fails to parse is reported as a warning and the app runs on defaults (theme "dark");
// the next save replaces it with valid JSON.
TEST_F(AppTest, CorruptConfigurationStartsWithDefaults) {
  WriteConfig("{not json");
  Start();
  EXPECT_TRUE(printed.Contains("[WARN] Failed to load config: failed to parse config file: "));
  EXPECT_EQ(*Call("GetTheme"), "dark");
  ASSERT_TRUE(Call("SetTheme", {"light"}));
  EXPECT_EQ(Json::parse(*ReadFile(home.configFile()))["theme"], "light");
}

// Before startup, setters fail with "app not initialized" while GetOpacity still answers with its
// default of 1.0.
TEST_F(AppTest, WindowAndAppearanceOperations) {
  auto before = Call("SetAlwaysOnTop", {false});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "app not initialized");
  EXPECT_EQ(*Call("GetOpacity"), 1.0);
  Start();
  printed.Clear();

  struct Case {
    double in, stored;
    std::string line;
  };
  // Opacity is clamped to [0.2, 1.0]: 0.05 is stored as 0.2 and 1.5 as 1.0. An in-range 0.555 is
  // stored unchanged and printed rounded, as 56%.
  for (const Case& c : {Case{0.05, 0.2, "[DEBUG] Window opacity set to: 20%\n"},
                        Case{1.5, 1.0, "[DEBUG] Window opacity set to: 100%\n"},
                        Case{0.555, 0.555, "[DEBUG] Window opacity set to: 56%\n"}}) {
    ASSERT_TRUE(Call("SetOpacity", {c.in}));
    EXPECT_DOUBLE_EQ(Call("GetOpacity")->get<double>(), c.stored);
    EXPECT_TRUE(printed.Contains(c.line)) << c.line;
  }

  EXPECT_EQ(*Call("ToggleTheme"), "light");
  // An unknown theme name does not fail the call; it is saved as "dark".
  ASSERT_TRUE(Call("SetTheme", {"blue"}));
  EXPECT_EQ(*Call("GetTheme"), "dark");
  EXPECT_TRUE(printed.Contains("[DEBUG] Theme saved: dark\n"));

  // An empty title is passed through to the shell as is.
  Call("SetWindowTitle", {""});
  EXPECT_EQ(shell.title(), "");
  Call("SetWindowTitle", {"Interview"});
  EXPECT_EQ(shell.title(), "Interview");

  ASSERT_TRUE(Call("SetAlwaysOnTop", {false}));
  EXPECT_EQ(shell.alwaysOnTop(), std::optional<bool>(false));
  ASSERT_TRUE(Call("SetCaptureInvisible", {false}));
  EXPECT_EQ(windowLog.Get().back(), "visible");
  ASSERT_TRUE(Call("SetOnboardingCompleted", {true}));
  auto file = Json::parse(*ReadFile(home.configFile()));
  EXPECT_EQ(file["alwaysOnTop"], false);
  EXPECT_EQ(file["captureInvisible"], false);
  EXPECT_EQ(file["onboardingCompleted"], true);

  Call("HideWindow");
  EXPECT_TRUE(printed.Contains("[DEBUG] Hiding window\n"));
  EXPECT_EQ(windowLog.Get().back(), "hide");
}

TEST_F(AppTest, SaveFailureKeepsInMemoryChangeAndWrapsError) {
  Start();
  // A directory where the file should be makes every save fail (start-up may have saved it).
  std::filesystem::remove(home.configFile());
  std::filesystem::create_directories(home.configFile());
  auto r = Call("SetAlwaysOnTop", {false});
  ASSERT_FALSE(r);
  // `rfind(prefix, 0) == 0` is a starts-with check; the rest of the message is the OS error text.
  EXPECT_EQ(r.error().Text().rfind("failed to save config: failed to write config file: ", 0), 0u) << r.error().Text();
  // The failed save does not roll back: the in-memory value is already false.
  EXPECT_EQ(*Call("GetAlwaysOnTop"), false);
  // A theme save failure is both returned and printed at ERROR level.
  auto t = Call("SetTheme", {"light"});
  ASSERT_FALSE(t);
  EXPECT_TRUE(printed.Contains("[ERROR] Failed to save theme: failed to write config file: "));
}

TEST_F(AppTest, CoreAndEyeContactOperations) {
  Start();
  EXPECT_EQ(*Call("GetVersion"), "0.5.1");
  EXPECT_EQ(*Call("GetPlatform"), platform::PlatformString());
  EXPECT_EQ(Call("GetPlatform")->get<std::string>().rfind("linux/", 0), 0u);
  // Microphone and screen-recording report "granted" here; an unknown kind answers
  // "not-determined" and logs one warning carrying the kind and the component.
  EXPECT_EQ(*Call("GetPermissionStatus", {"microphone"}), "granted");
  EXPECT_EQ(*Call("GetPermissionStatus", {"screen-recording"}), "granted");
  {
    LogCapture logs;
    EXPECT_EQ(*Call("GetPermissionStatus", {"camera"}), "not-determined");
    auto w = logs.Find("unknown permission kind requested");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, LogLevel::kWarn);
    EXPECT_EQ(w[0].Attr("kind"), "camera");
    EXPECT_EQ(w[0].Attr("component"), "permissions");
  }

  // With the feature unavailable, stats report idle, a preview fails with an error, and starting
  // still returns success.
  EXPECT_EQ(*Call("IsEyeContactAvailable"), false);
  EXPECT_EQ(*Call("GetEyeContactStats"), Json::parse(R"({"fps":0.0,"latency_ms":0.0,"status":"idle",
      "message":"Eye contact feature not available","is_frozen":false})"));
  auto preview = Call("GetEyeContactPreview");
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().Text(), "eye contact feature not available");
  EXPECT_TRUE(Call("StartEyeContact", {0, "720p"}));
  EXPECT_EQ(*Call("ToggleEyeContactFreeze"), false);
  // Noise level is clamped to [0, 10]: 12 becomes 10 and -1 becomes 0; reset restores 0.5.
  ASSERT_TRUE(Call("SetEyeContactNoiseLevel", {12}));
  EXPECT_EQ(*Call("GetEyeContactNoiseLevel"), 10.0);
  ASSERT_TRUE(Call("SetEyeContactNoiseLevel", {-1}));
  EXPECT_EQ(*Call("GetEyeContactNoiseLevel"), 0.0);
  EXPECT_EQ(
      *Call("GetEyeContactAutoFreezeConfig"),
      Json::parse(R"({"enabled":false,"minDuration":0.1,"maxDuration":1.0,"minInterval":30.0,"maxInterval":180.0})"));
  // The argument is one partial object; the check covers only the minDuration it sets, read back
  // as a double.
  ASSERT_TRUE(Call("SetEyeContactAutoFreezeConfig", Json::array({Json{{"enabled", true}, {"minDuration", 2}}})));
  EXPECT_EQ((*Call("GetEyeContactAutoFreezeConfig"))["minDuration"], 2.0);
  ASSERT_TRUE(Call("ResetEyeContactDefaults"));
  EXPECT_EQ(*Call("GetEyeContactNoiseLevel"), 0.5);

  auto unknown = Call("NoSuchOperation");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown method \"NoSuchOperation\"");
  // An argument of the wrong type makes the call fail.
  auto bad = Call("SetOpacity", {"not a number"});
  ASSERT_FALSE(bad);
}

TEST_F(AppTest, EnvironmentVariablesThroughOperations) {
  Start();
  ASSERT_TRUE(Call("SetEnvVar", {"GROQ_API_KEY", "gsk_abcdefghijklmnop"}));
  EXPECT_TRUE(printed.Contains("[DEBUG] Environment variable set: GROQ_API_KEY\n"));
  auto list = *Call("GetEnvVars");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "GROQ_API_KEY");
  // The value has 20 characters; the masked form is exactly 28 long and its last four characters
  // are the value's last four, "mnop".
  EXPECT_EQ(list[0]["maskedValue"].get<std::string>().substr(24), "mnop");
  std::string text = *ReadFile(home.configFile());
  // The secret never reaches the config file in plain text, and the file is readable by its owner
  // only.
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(home.configFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Call("DeleteEnvVar", {"GROQ_API_KEY"}));
  // Deleting a name that was never set still succeeds.
  ASSERT_TRUE(Call("DeleteEnvVar", {"NOT_THERE"}));
  EXPECT_TRUE(Call("GetEnvVars")->empty());
  ASSERT_TRUE(Call("SetContextBunchCount", {25}));
  // The setter prints 25 as saved, yet the getter answers 10.
  EXPECT_EQ(*Call("GetContextBunchCount"), 10);
  EXPECT_TRUE(printed.Contains("[DEBUG] Context bunch count saved: 25\n"));
}

// A task that throws is caught: two PANIC lines are printed first and the app keeps answering
// operations.
TEST_F(AppTest, SafeGoContainsCrashes) {
  Start();
  printed.Clear();
  app->safeGo("exploding-task", [](const ContextPtr&) { throw std::runtime_error("nil map write"); });
  app->waitForBackgroundTasks();
  auto lines = printed.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[PANIC] \"exploding-task\" recovered from panic: nil map write");
  EXPECT_EQ(lines[1], "[PANIC] Stack trace:");
  EXPECT_EQ(*Call("GetVersion"), "0.5.1");  // still running
}

TEST_F(AppTest, TempDirIsCreatedInHomeForTheOwnerOnly) {
  // An older version made it readable by everyone; it holds screenshots.
  ASSERT_FALSE(MakeDirs(home.path() / ".cuewise-session", 0755));
  auto dir = live::TempDir();
  EXPECT_EQ(dir, (home.path() / ".cuewise-session").string());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace cw

namespace cw {
namespace {

// With no config file and one transcription provider, it is auto-selected and logged. Unknown
// providers and languages are rejected with readable errors, and the transcription config reports
// its defaults.
TEST_F(AppTest, TranscriptionDefaultsWithoutConfigurationFile) {
  LogCapture logs;
  Start();
  auto picked = logs.Find("STT provider auto-selected");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].Attr("provider"), "elevenlabs");
  EXPECT_EQ(*Call("GetSelectedSTTProviderID"), "elevenlabs");
  auto list = *Call("GetSTTProviders");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "elevenlabs");
  auto bad = Call("SetSelectedSTTProvider", {"whisper"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "provider whisper not found");
  auto lang = Call("SetTranscriptionLanguage", {"xx"});
  ASSERT_FALSE(lang);
  EXPECT_EQ(lang.error().Text(), "unsupported language: xx");
  EXPECT_EQ(*Call("GetTranscriptionConfig"),
            Json::parse(R"({"primaryLanguage":"auto","fallbackEnabled":true,"confidenceThreshold":0.4})"));
}

}  // namespace
}  // namespace cw
