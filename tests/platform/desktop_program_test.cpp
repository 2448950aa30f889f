// The program itself with a display: started like a user would, with an empty home; the
// overlay window opens on top with the interface inside and SIGTERM ends it cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/fileutil.h"
#include "platform/x11_helpers.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace cw {
namespace {

using testing::WaitUntil;
using testing::XConn;

// The fixture skips without a test display or a window manager, because the window-state checks
// need one, and fails if the X connection cannot open.
class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    CW_REQUIRE_TEST_DISPLAY();
    x_ = std::make_unique<XConn>();
    ASSERT_TRUE(x_->get());
    if (!x_->HasWindowManager()) GTEST_SKIP() << "no window manager on the test display (start openbox)";
  }

  std::unique_ptr<testing::ChildProcess> Start(const testing::TempHome& home) {
    return std::make_unique<testing::ChildProcess>(
        CUEWISE_BIN,
        std::map<std::string, std::string>{{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home.path() / "data").string()},
                                           {"DISPLAY", testing::TestDisplay()}},
        std::vector<std::string>{"WAYLAND_DISPLAY"});
  }

  // The page retitles the window once it knows where the user is ("Cuewise · Sign in").
  ::Window WaitForWindow(pid_t pid) {
    ::Window w = 0;
    // Polls for up to 30 s for a mapped window of this pid with a title matching "Cuewise"; w
    // keeps the last window found, or 0.
    WaitUntil([&] { return (w = x_->FindWindow(pid, "Cuewise", true)) != 0 && x_->Mapped(w); },
              std::chrono::seconds(30));
    return w;
  }

  std::unique_ptr<XConn> x_;
};

TEST_F(DesktopProgram, OpensTheOverlayWithTheInterfaceAndEndsCleanly) {
  testing::TempHome home;
  auto proc = Start(home);
  ASSERT_TRUE(proc->ok());
  // An empty result means the ready line did not appear within 30000 ms; the child's output is
  // printed to show why.
  ASSERT_FALSE(proc->WaitForLine("[DEBUG] App ready - waiting for session start", 30000).empty()) << proc->output();
  // A "[BRIDGE]" line would mean the program started without its desktop window.
  EXPECT_EQ(proc->output().find("[BRIDGE]"), std::string::npos) << "a display means the desktop window";
  ::Window w = WaitForWindow(proc->pid());
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(x_->HasState(w, "_NET_WM_STATE_ABOVE"));

  testing::PageCheck check;
  screen::RGBAImage shot;
  // Repeatedly grabs the window's screen rectangle until the page check sees rendered content.
  WaitUntil([&] {
    shot = x_->Grab(x_->RootRect(w));
    check = testing::CheckPage(shot);
    return check.Rendered();
  });
  EXPECT_TRUE(check.Rendered()) << "page rows " << check.pageRows << ", dark pixels " << check.darkPixels;
  EXPECT_TRUE(testing::WritePNG(shot, CW_TEST_OUTPUT_DIR "/cuewise-window.png"));

  // Stop returns a wait status, so a normal exit with code 0 is required, and then the window must
  // disappear.
  int status = proc->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << proc->output();
  EXPECT_TRUE(WaitUntil([&] { return x_->FindWindow(proc->pid(), "Cuewise", true) == 0; }));
}

// The settings file is written before launch; WriteFileAtomic returns an error value, so
// ASSERT_FALSE means the write succeeded.
TEST_F(DesktopProgram, StoredAlwaysOnTopFalseReleasesTheWindowAfterStart) {
  testing::TempHome home;
  std::filesystem::create_directories(home.configFile().parent_path());
  ASSERT_FALSE(WriteFileAtomic(home.configFile(), R"({"alwaysOnTop": false, "captureInvisible": false})", 0600));
  auto proc = Start(home);
  ASSERT_TRUE(proc->ok());
  ASSERT_FALSE(proc->WaitForLine("[DEBUG] Window left visible to screen capture (user preference)", 30000).empty())
      << proc->output();
  ::Window w = WaitForWindow(proc->pid());
  ASSERT_NE(w, 0u);
  // Waits for the above-others state to be cleared on the window.
  EXPECT_TRUE(WaitUntil([&] { return !x_->HasState(w, "_NET_WM_STATE_ABOVE"); }));
  int status = proc->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << proc->output();
}

}  // namespace
}  // namespace cw
