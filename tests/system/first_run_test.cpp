// The program started twice at once on a fresh home (browser mode, no display): one runs,
// the other says so and ends; a later start asks the running one for its window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/process.h"
#include "support/temp_home.h"

namespace cw {
namespace {

std::unique_ptr<testing::ChildProcess> Start(const testing::TempHome& home) {
  return std::make_unique<testing::ChildProcess>(
      CUEWISE_BIN,
      std::map<std::string, std::string>{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home.path() / "data").string()}},
      std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(FirstRun, TwoStartsAtOnceLeaveOneRunning) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testing::TempHome home;
    auto a = Start(home);
    auto b = Start(home);
    ASSERT_TRUE(a->ok() && b->ok());
    // Each either serves the page or says that another one runs.
    auto outcome = [](testing::ChildProcess& p) {
      std::string line = p.WaitForLine("", 60000);
      while (!line.empty() && line.find("[BRIDGE] UI available at ") == std::string::npos &&
             line.find("Cuewise is already running") == std::string::npos)
        line = p.WaitForLine("", 60000);
      return line;
    };
    std::string la = outcome(*a), lb = outcome(*b);
    bool a_runs = la.find("[BRIDGE]") != std::string::npos;
    bool b_runs = lb.find("[BRIDGE]") != std::string::npos;
    ASSERT_NE(a_runs, b_runs) << a->output() << "\n---\n" << b->output();
    auto& running = a_runs ? *a : *b;
    auto& refused = a_runs ? *b : *a;
    EXPECT_EQ(a_runs ? lb : la, "Cuewise is already running");
    EXPECT_TRUE(ExitedWith(refused.Wait(), 1));

    auto later = Start(home);
    EXPECT_EQ(later->WaitForLine("Cuewise is already running", 60000), "Cuewise is already running");
    EXPECT_TRUE(ExitedWith(later->Wait(), 1));
    EXPECT_FALSE(running.WaitForLine("[DEBUG] Another start asked for the window", 30000).empty()) << running.output();
    int status = running.Stop(SIGTERM);
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
  }
}

}  // namespace
}  // namespace cw
