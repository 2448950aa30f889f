// What the page sees of updates: check results as "update:status", a mandatory update
// deferred (and fetched) during an interview, download progress and readiness, and installing
// refused while an interview runs.
#include "updater/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/printer.h"
#include "base/task.h"
#include "fakes.h"
#include "filestub.h"

namespace cw::updater {
namespace {

using namespace testing_fakes;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served file is 100 KiB of 'z', and the check result below carries the same URL, SHA-256
    // and byte count, so a download of it passes verification unless a test changes what the
    // server holds.
    server.Put("/r/Cuewise-0.6.0.zip", data);
    checker.result = Result{Decision::kSoft,
                            "0.5.1",
                            "0.6.0",
                            "0.5.0",
                            "Notes",
                            "https://example.test/n",
                            server.URL() + "/r/Cuewise-0.6.0.zip",
                            testing::Sha256Hex(data),
                            static_cast<int64_t>(data.size())};
    Service::Hooks h;
    // Emits can arrive from task threads, so each event is appended and cv is woken under mu;
    // CheckNowRunsTheLoopAtOnce waits on cv for the first event.
    h.emit = [this](const std::string& name, const Json& payload) {
      std::lock_guard lk(mu);
      events.push_back(Json{{"event", name}, {"payload", payload}});
      cv.notify_all();
    };
    h.interviewActive = [this] { return interview.load(); };
    // Background work goes to the TaskGroup, so a test can call tasks.Wait() and know a started
    // download has finished before it reads events.
    h.go = [this](const std::string& name, std::function<void(const ContextPtr&)> fn) {
      tasks.Go(name, std::move(fn));
    };
    // Counts the swap exit instead of ending the process, so a test can check it happened exactly
    // once.
    h.exitForSwap = [this] { ++exits; };
    service = std::make_unique<Service>(checker, installer, dir.path.string(), clock, std::move(h));
  }
  // Stops queued tasks before the fixture's members go away, because that work reaches back into
  // the fixture through the hooks that capture this.
  void TearDown() override { tasks.Shutdown(); }
  // Events so far, with the download progress left out.
  std::vector<Json> Events() {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    // Payloads without a state field, such as install-ready or install-deferred, are kept; only
    // state "downloading" is dropped.
    for (auto& e : events)
      if (e["payload"].value("state", "") != "downloading") out.push_back(e);
    return out;
  }
  // progressPct of each downloading event in emit order; the download test expects the last value
  // to be 100.
  std::vector<double> Progress() {
    std::lock_guard lk(mu);
    std::vector<double> out;
    for (auto& e : events)
      if (e["payload"].value("state", "") == "downloading") out.push_back(e["payload"]["progressPct"].get<double>());
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu);
    events.clear();
  }
  static Json Ev(const std::string& name, Json payload) { return Json{{"event", name}, {"payload", payload}}; }
  // Only the version and notes fields of the fixture's result appear in the status payload; URL,
  // hash and size never do.
  static Json Status(const std::string& state) {
    return Ev("update:status", {{"state", state},
                                {"currentVersion", "0.5.1"},
                                {"latestVersion", "0.6.0"},
                                {"minSupportedVersion", "0.5.0"},
                                {"notes", "Notes"},
                                {"notesUrl", "https://example.test/n"}});
  }

  testing::FileServer server;
  TempDir dir;
  std::string data = std::string(100 * 1024, 'z');
  FakeChecker checker;
  FakeInstaller installer;
  ManualClock clock;
  // Atomic because the interviewActive hook may read it from a task thread while the test thread
  // flips it.
  std::atomic<bool> interview{false};
  std::atomic<int> exits{0};
  std::mutex mu;  // guards events
  std::condition_variable cv;
  std::vector<Json> events;
  std::unique_ptr<Service> service;
  TaskGroup tasks;
};

// Each case reuses the fixture's result with another decision; only a hard update during an
// interview becomes "hard-deferred", is downloaded at once, and ends with install-ready. kHard
// without an interview gives plain "hard" and stages nothing.
TEST_F(ServiceTest, CheckResultsBecomeStatusEvents) {
  struct Case {
    Decision decision;
    bool interview;
    const char* state;
    bool downloads;
  } cases[] = {
      {Decision::kSoft, false, "soft", false},    {Decision::kSoft, true, "soft", false},
      {Decision::kHard, false, "hard", false},    {Decision::kHard, true, "hard-deferred", true},
      {Decision::kUpToDate, true, "idle", false},
  };
  for (const auto& c : cases) {
    // Events and staged downloads from the previous case are cleared so the counts below refer to
    // this case alone.
    Clear();
    installer.staged.clear();
    interview = c.interview;
    Result r = checker.result;
    r.decision = c.decision;
    service->OnCheck(r, Error());
    // Lets a deferred-case download finish before events and installer.staged are read.
    tasks.Wait();
    auto ev = Events();
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0], Status(c.state)) << c.state;
    EXPECT_EQ(installer.staged.size(), c.downloads ? 1u : 0u) << c.state;
    if (c.downloads) {
      // Progress events are filtered out, so the deferred case yields exactly the status event
      // followed by install-ready.
      ASSERT_EQ(ev.size(), 2u);
      EXPECT_EQ(ev[1], Ev("update:install-ready", {{"version", "0.6.0"}}));
    }
  }
}

// A successful check logs its decision and the three versions; a failed one logs only the error
// text and emits nothing, so two calls give a single event.
TEST_F(ServiceTest, CheckOutcomesAreLogged) {
  PrintCapture out;
  service->OnCheck(checker.result, Error());
  service->OnCheck(Result{}, NewError("updater: fetch manifest: HTTP 503"));
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"[DEBUG] update check: soft (current=0.5.1 latest=0.6.0 min=0.5.0)",
                                                   "[DEBUG] update check failed: updater: fetch manifest: HTTP 503"}));
  EXPECT_EQ(Events().size(), 1u) << "a failed check sends nothing";
}

TEST_F(ServiceTest, DownloadThenInstallOnceTheInterviewIsOver) {
  // With nothing prepared, installing reports the orchestrator's message as an error status rather
  // than swapping.
  service->InstallAndRestart();
  EXPECT_EQ(Events(), std::vector<Json>{Ev("update:status",
                                           {{"state", "error"}, {"errorCode", "orchestrator: no prepared update"}})});
  Clear();

  service->StartDownload();
  tasks.Wait();
  EXPECT_EQ(Events(), std::vector<Json>{Ev("update:install-ready", {{"version", "0.6.0"}})});
  ASSERT_FALSE(Progress().empty());
  EXPECT_EQ(Progress().back(), 100.0);
  Clear();

  // With an update ready, an active interview turns the install into install-deferred, with no
  // swap and no exit.
  interview = true;
  service->InstallAndRestart();
  EXPECT_EQ(Events(), std::vector<Json>{Ev("update:install-deferred", {{"reason", "interview-active"}})});
  EXPECT_TRUE(installer.swapped.empty());
  EXPECT_EQ(exits, 0);

  interview = false;
  service->InstallAndRestart();
  // Once the interview is over the staged path is swapped in and the exit hook fires once.
  EXPECT_EQ(installer.swapped, std::vector<std::string>{"/staged/0.6.0/cuewise"});
  EXPECT_EQ(exits, 1);
}

// The first attempt fails at the checker, the second at download because the server now holds one
// byte less than the result's size; both failures reach the page as error status with the error
// text as errorCode.
TEST_F(ServiceTest, PreparationErrorsReachThePage) {
  checker.err = NewError("updater: verify manifest: manifest: signature verification failed");
  service->StartDownload();
  tasks.Wait();
  checker.err = {};
  server.Put("/r/Cuewise-0.6.0.zip", data.substr(1));
  service->StartDownload();
  tasks.Wait();
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0],
            Ev("update:status", {{"state", "error"},
                                 {"errorCode", "updater: verify manifest: manifest: signature verification failed"}}));
  // rfind with position 0 is a prefix test; the byte counts that follow the prefix are not
  // checked.
  EXPECT_EQ(ev[1]["payload"]["errorCode"].get<std::string>().rfind(
                "orchestrator: download: download: size mismatch: got ", 0),
            0u);
  // After failed preparation the orchestrator reports nothing ready, so a later install would get
  // the "no prepared update" error.
  EXPECT_FALSE(service->orchestrator().Ready().second);
}

// WaitForTimers(1) returns once the loop is parked on its clock timer; CheckNow must then wake it
// without the clock advancing, and the first event is the soft status from the fake checker.
TEST_F(ServiceTest, CheckNowRunsTheLoopAtOnce) {
  tasks.Go("update-loop", [this](const ContextPtr& ctx) { service->Run(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  service->CheckNow();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !events.empty(); }));
  EXPECT_EQ(events[0], Status("soft"));
}

}  // namespace
}  // namespace cw::updater
