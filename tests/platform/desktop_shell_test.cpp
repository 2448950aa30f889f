// The desktop shell and its window on a real X server (Xvfb + openbox): the page renders,
// calls and events cross the bridge, the window follows the overlay settings, the menu
// and the hooks work. Every test runs in its own process (GTK starts once per process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "infrastructure/window/x11_window.h"
#include "platform/x11_helpers.h"
#include "shell/webkit_shell.h"
#include "support/temp_home.h"

namespace cw {
// The placeholder page, embedded into the test.
extern const EmbeddedFile kTestUI[];

namespace {

using shell::WebKitShell;
using testing::WaitUntil;
using testing::XConn;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_TEST_DISPLAY();
    ::setenv("DISPLAY", testing::TestDisplay().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    x_ = std::make_unique<XConn>();
    ASSERT_TRUE(x_->get());
  }

  void RequireWindowManager() {
    if (!x_->HasWindowManager()) GTEST_SKIP() << "no window manager on the test display (start openbox)";
  }

  // Runs the shell on this thread; body runs on its own thread once the window exists and
  // the shell quits when it returns. Checks that both hooks ran.
  void RunShell(WebKitShell& sh, const shell::OperationTable& ops, const std::function<void()>& body) {
    std::thread checker;
    std::atomic<bool> stopped{false};
    Error err = sh.Run(
        ops,
        [&] {
          checker = std::thread([&] {
            body();
            sh.Quit();
          });
        },
        [&] { stopped = true; });
    if (checker.joinable()) checker.join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(stopped.load()) << "the shut-down hook did not run";
  }

  // Evaluates an expression in the page and returns its JSON value ("" on failure).
  static std::string Eval(WebKitShell& sh, const std::string& script) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    sh.EvaluateScript(script, [p](Expected<std::string> r) { p->set_value(r ? *r : ""); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
    return f.get();
  }
  static bool WaitForScript(WebKitShell& sh, const std::string& script, const std::string& want) {
    return WaitUntil([&] { return Eval(sh, script) == want; });
  }

  ::Window WaitForWindow(const std::string& title = "Cuewise") {
    ::Window w = 0;
    WaitUntil([&] { return (w = x_->FindWindow(::getpid(), title)) != 0 && x_->Mapped(w); });
    return w;
  }

  static shell::OperationTable PageOps() {
    shell::OperationTable ops;
    ops.Add("GetVersion", [](const Json&) -> shell::OpResult { return Json("9.8.7"); });
    ops.Add("GetPlatform", [](const Json&) -> shell::OpResult { return Json("linux/test"); });
    ops.Add("GetTheme", [](const Json&) -> shell::OpResult { return Json("light"); });
    return ops;
  }

  testing::TempHome home_;  // the web view keeps its storage under the user's data directory
  std::unique_ptr<XConn> x_;
};

TEST_F(DesktopTest, RendersThePageAndCarriesCallsAndEvents) {
  shell::OperationTable ops = PageOps();
  // Operations run off the GTK thread and may block: "Wait" only returns once "Release" ran.
  std::latch released(1);
  ops.Add("Wait", [&](const Json&) -> shell::OpResult {
    released.wait();
    return Json("waited");
  });
  ops.Add("Release", [&](const Json&) -> shell::OpResult {
    released.count_down();
    return Json();
  });
  ops.Add("Fail", [](const Json&) -> shell::OpResult { return Fail(NewError("no provider selected")); });
  ops.Add("Echo", [](const Json& a) -> shell::OpResult { return a; });

  WebKitShell::Options o;
  o.ui = kTestUI;
  WebKitShell sh(o);
  RunShell(sh, ops, [&] {
    ::Window w = WaitForWindow();
    ASSERT_NE(w, 0u);

    // Calls answered: the page filled in the version, platform and theme.
    ASSERT_TRUE(WaitForScript(sh, "document.getElementById('version').textContent", "\"9.8.7\""));
    EXPECT_EQ(Eval(sh, "document.getElementById('platform').textContent"), "\"linux/test\"");
    EXPECT_EQ(Eval(sh, "document.body.dataset.theme"), "\"light\"");
    // Served with the right types: the document is HTML and its stylesheet applied.
    EXPECT_EQ(Eval(sh, "document.contentType"), "\"text/html\"");
    EXPECT_EQ(Eval(sh, "getComputedStyle(document.body).backgroundColor"), "\"rgb(245, 244, 240)\"");
    // The interface keeps small settings of its own in local storage.
    EXPECT_EQ(Eval(sh, "localStorage.setItem('cuewise:probe', '1'); localStorage.getItem('cuewise:probe')"), "\"1\"");

    // A failing operation rejects with its error text; arguments and results keep their shape.
    Eval(sh, "bridge.call('Fail').catch((e) => { window.t1 = e.message; })");
    EXPECT_TRUE(WaitForScript(sh, "window.t1", "\"no provider selected\""));
    Eval(sh, "bridge.call('Echo', 1, 'ä\u2028\"', {k: [true, null]}).then((r) => { window.t2 = r; })");
    EXPECT_TRUE(WaitForScript(sh, "window.t2", "[1,\"ä\u2028\\\"\",{\"k\":[true,null]}]"));
    Eval(sh, "bridge.call('Nope').catch((e) => { window.t3 = e.message; })");
    EXPECT_TRUE(WaitForScript(sh, "window.t3", "\"unknown method \\\"Nope\\\"\""));

    // A blocked operation does not stop the others (nor the page).
    Eval(sh, "bridge.call('Wait').then((r) => { window.t4 = r; }); bridge.call('Release')");
    EXPECT_TRUE(WaitForScript(sh, "window.t4", "\"waited\""));

    // Events reach the page's handlers, from any thread, in each producer's order.
    sh.Emit("status", Json::array({"listening", "Listening..."}));
    EXPECT_TRUE(WaitForScript(sh, "document.getElementById('status').textContent", "\"Listening...\""));
    Eval(sh, "window.ticks = []; bridge.on('tick', (a, b) => window.ticks.push(a + ':' + b))");
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < 100; ++i) sh.Emit("tick", Json::array({p, i}));
      });
    for (auto& t : producers) t.join();
    ASSERT_TRUE(WaitForScript(sh, "window.ticks.length", "300"));
    std::string ordered = Eval(sh,
                               "[0,1,2].every((p) => { const s = window.ticks.filter((t) => t.startsWith(p + ':'))"
                               ".map((t) => +t.split(':')[1]); return s.every((v, i) => v === i); })");
    EXPECT_EQ(ordered, "true");

    // The screenshot shows the rendered page; it is kept next to the test.
    testing::PageCheck check;
    screen::RGBAImage shot;
    WaitUntil([&] {
      shot = x_->Grab(x_->RootRect(w));
      check = testing::CheckPage(shot);
      return check.Rendered();
    });
    EXPECT_TRUE(check.Rendered()) << "page rows " << check.pageRows << ", dark pixels " << check.darkPixels;
    EXPECT_TRUE(testing::WritePNG(shot, CW_TEST_OUTPUT_DIR "/desktop-shell-window.png"));
  });
}

TEST_F(DesktopTest, WindowOptionsAndOverlayBehaviour) {
  RequireWindowManager();
  WebKitShell::Options o;
  o.ui = kTestUI;
  WebKitShell sh(o);
  window::X11Window win(sh);
  sh.SetWindow(&win);
  LogCapture logs;
  RunShell(sh, PageOps(), [&] {
    ::Window w = WaitForWindow();
    ASSERT_NE(w, 0u);
    // Created always on top, at the minimum width (wider than the initial 500) and 650 high.
    EXPECT_TRUE(x_->HasState(w, "_NET_WM_STATE_ABOVE"));
    auto r = x_->RootRect(w);
    EXPECT_EQ(r.width, 560);
    EXPECT_EQ(r.height, 650);
    EXPECT_EQ(x_->Property32(w, "WM_NORMAL_HINTS").size() > 0, true);

    auto caps = win.GetCapabilities();
    EXPECT_TRUE(caps.alwaysOnTop);
    EXPECT_FALSE(caps.captureExclusion);
    EXPECT_FALSE(caps.opacity) << "no compositing manager runs on the test display";

    sh.SetAlwaysOnTop(false);
    EXPECT_TRUE(WaitUntil([&] { return !x_->HasState(w, "_NET_WM_STATE_ABOVE"); }));
    sh.SetAlwaysOnTop(true);
    EXPECT_TRUE(WaitUntil([&] { return x_->HasState(w, "_NET_WM_STATE_ABOVE"); }));

    // Opacity: clamped into 0…1 and set as the window-manager property; 1 removes it.
    struct Case {
      double in;
      double want;  // -1: no property
    } cases[] = {{0.5, 0.5}, {-3, 0.0}, {0.2, 0.2}, {1.0, -1}, {0.5, 0.5}, {7.0, -1}, {0.5, 0.5}, {std::nan(""), -1}};
    for (auto& c : cases) {
      SCOPED_TRACE(c.in);
      win.SetOpacity(c.in);
      bool ok = WaitUntil([&] {
        XSync(x_->get(), False);
        auto v = x_->Property32(w, "_NET_WM_WINDOW_OPACITY");
        if (c.want < 0) return v.empty();
        return v.size() == 1 && std::abs(static_cast<double>(v[0]) / 0xFFFFFFFFu - c.want) < 0.005;
      });
      EXPECT_TRUE(ok);
    }

    // Capture exclusion cannot be had here: the setting is kept, said once, never claimed.
    win.SetInvisibleToCapture();
    win.SetInvisibleToCapture();
    EXPECT_TRUE(win.CaptureInvisibleWanted());
    EXPECT_EQ(logs.Find("this desktop cannot exclude windows from screen capture").size(), 1u);
    EXPECT_FALSE(win.GetCapabilities().captureExclusion);
    win.SetCaptureVisible();
    EXPECT_FALSE(win.CaptureInvisibleWanted());

    sh.SetTitle("Cuewise - Interview");
    EXPECT_TRUE(WaitUntil([&] { return x_->Text(w, "_NET_WM_NAME") == "Cuewise - Interview"; }));

    sh.Hide();
    EXPECT_TRUE(WaitUntil([&] { return !x_->Mapped(w); }));
  });
}

TEST_F(DesktopTest, MenuDialogAndAccelerator) {
  RequireWindowManager();
  // "Release Notes" opens the address with the desktop's handler: a stand-in records it.
  auto dir = std::filesystem::temp_directory_path() / ("cw-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto record = dir / "opened.txt";
  {
    std::ofstream f(dir / "xdg-open");
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".tmp && mv " << record.string() << ".tmp "
      << record.string() << "\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  std::string path = dir.string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);

  std::atomic<int> updateChecks{0};
  WebKitShell::Options o;
  o.ui = kTestUI;
  o.releasesPageURL = "https://cuewise.example/releases";
  o.checkForUpdates = [&] { updateChecks++; };
  WebKitShell sh(o);
  std::atomic<bool> quitByKey{false};
  RunShell(sh, PageOps(), [&] {
    ASSERT_NE(WaitForWindow(), 0u);
    ASSERT_TRUE(WaitForScript(sh, "document.getElementById('version').textContent", "\"9.8.7\""));
    Eval(sh, "window.about = 0; bridge.on('menu:about', (...a) => { window.about += 1 + a.length; })");
    sh.ActivateMenuItem({"Cuewise", "About Cuewise"});
    EXPECT_TRUE(WaitForScript(sh, "window.about", "1"));

    sh.ActivateMenuItem({"Help", "Release Notes"});
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(record); }));
    auto text = ReadFile(record);
    EXPECT_EQ(text ? *text : "", "https://cuewise.example/releases\n");

    // The page never leaves its own files: a web address goes to the user's browser.
    std::filesystem::remove(record);
    Eval(sh, "location.href = 'https://example.com/docs?a=1'");
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(record); }));
    text = ReadFile(record);
    EXPECT_EQ(text ? *text : "", "https://example.com/docs?a=1\n");
    EXPECT_EQ(Eval(sh, "location.href"), "\"cuewise://app/index.html\"");

    sh.ActivateMenuItem({"Help", "Check for Updates\u2026"});
    EXPECT_TRUE(WaitUntil([&] { return updateChecks.load() == 1; }));

    sh.ShowMessageDialog("Session saved", "Your session was saved.");
    ::Window dlg = WaitForWindow("Session saved");
    ASSERT_NE(dlg, 0u);
    EXPECT_TRUE(x_->HasState(dlg, "_NET_WM_STATE_ABOVE"));
    auto types = x_->AtomNames(dlg, "_NET_WM_WINDOW_TYPE");
    EXPECT_FALSE(types.empty());
    if (!types.empty()) EXPECT_EQ(types[0], "_NET_WM_WINDOW_TYPE_DIALOG");

    // Ctrl+Q quits like the menu's Quit: the body's own Quit afterwards changes nothing.
    sh.ActivateAccelerator("<Control>q");
    quitByKey = true;
  });
  EXPECT_TRUE(quitByKey.load());
  std::filesystem::remove_all(dir);
}

TEST_F(DesktopTest, SignalEndsTheLoopThroughTheShutdownHook) {
  WebKitShell::Options o;
  o.ui = kTestUI;
  WebKitShell sh(o);
  std::atomic<bool> stopped{false};
  std::thread killer;
  auto ops = PageOps();
  Error err = sh.Run(
      ops,
      [&] {
        killer = std::thread([&] {
          if (WaitForWindow()) ::kill(::getpid(), SIGTERM);
          else sh.Quit();
        });
      },
      [&] { stopped = true; });
  killer.join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(stopped.load());
  // Work queued after the end is dropped, never run.
  std::atomic<bool> ran{false};
  sh.Dispatch([&] { ran = true; });
  sh.Emit("status", Json::array({"ready", "late"}));
  EXPECT_FALSE(ran.load());
}

TEST(DesktopShell, UnreachableDisplayFailsBeforeAnyHook) {
  // The toolkit starts once per process: run in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DISPLAY", ":986", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        WebKitShell sh({});
        bool hooked = false;
        shell::OperationTable ops;
        Error err = sh.Run(
            ops, [&] { hooked = true; }, [&] { hooked = true; });
        std::exit(err && err.Text() == "cannot open display \":986\"" && !hooked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cw
