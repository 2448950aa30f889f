// Child processes against real programs (/bin/sh and friends).
#include "infrastructure/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_home.h"
#include "support/wait.h"

namespace cw::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(Process& p, bool err = false) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = err ? p.ReadStderr(buf, sizeof buf) : p.ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Gone, or a zombie nobody has reaped yet (its parent is not us).
bool Running(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Process, PipesEnvironmentDirectoryAndExit) {
  testing::TempHome dir;
  int fds = OpenFds();
  {
    auto p = Spawn({.path = "/bin/sh",
                    .args = {"-c", "cat; echo \"$ONLY|$HOME|$(pwd)\"; echo oops >&2; exit 3"},
                    .env = std::vector<std::string>{"ONLY=1"},
                    .dir = dir.path().string(),
                    .in = Stdio::kPipe});
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_FALSE((*p)->WriteStdin("from stdin\n"));
    (*p)->CloseStdin();
    EXPECT_EQ(ReadAll(**p), "from stdin\n1||" + fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(ReadAll(**p, true), "oops\n");
    EXPECT_EQ((*p)->Wait().Text(), "exit status 3");
    EXPECT_EQ((*p)->Wait().Text(), "exit status 3");  // the result is kept
  }
  EXPECT_EQ(OpenFds(), fds);  // every pipe end closed

  // Standard input on /dev/null by default; success is no error.
  auto p = Spawn({.path = "/bin/cat"});
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(**p), "");
  EXPECT_FALSE((*p)->Wait());
}

TEST(Process, KillEndsTheWholeGroupAndDestroyingReaps) {
  auto p = Spawn({.path = "/bin/sh", .args = {"-c", "sleep 60 & echo $!; sleep 60"}});
  ASSERT_TRUE(p);
  char buf[64];
  auto n = (*p)->ReadStdout(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  int grandchild = std::stoi(std::string(buf, *n));
  testing::PidFd grandchild_fd(grandchild);  // taken while it runs, so its id cannot be reused yet
  ASSERT_TRUE(grandchild_fd.ok());
  ASSERT_TRUE(Running(grandchild));
  (*p)->Kill();
  EXPECT_EQ((*p)->Wait().Text(), "signal: killed");
  EXPECT_TRUE(grandchild_fd.WaitEnded(std::chrono::seconds(5)));
  EXPECT_FALSE(Running(grandchild));
  (*p)->Kill();  // after reaping: never signals a reused id

  auto q = Spawn({.path = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(q);
  int pid = (*q)->Pid();
  q->reset();  // destroying a running child kills and reaps it
  EXPECT_FALSE(Running(pid));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, StartFailures) {
  auto p = Spawn({.path = "/nonexistent/agent"});
  ASSERT_FALSE(p);
  const auto* se = p.error().As<SpawnError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->stage, SpawnError::kStart);
  EXPECT_EQ(p.error().Text(), "fork/exec /nonexistent/agent: No such file or directory");

  EXPECT_EQ(SpawnDetached({"cw-no-such-program"}).Text(),
            "exec: \"cw-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(SpawnDetached({}).Text(), "no program to start");
}

TEST(Process, DetachedProgramRunsOnItsOwn) {
  testing::TempHome dir;
  fs::path out = dir.path() / "ran";
  // Arguments reach the program as they are, with no shell in between.
  ASSERT_FALSE(SpawnDetached({"/bin/sh", "-c", "echo \"$1\" > \"$2\"", "sh", "a b; $(x)", out.string()}));
  std::string got;
  // The detached program is not our child: watch its file appear and fill.
  EXPECT_TRUE(testing::WaitForFiles(
      {dir.path()},
      [&] {
        std::ifstream f(out);
        std::getline(f, got);
        return !got.empty();
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(got, "a b; $(x)");
}

TEST(Process, LookPathSkipsRelativeDirectories) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ".:bin:/bin", 1);
  auto sh = LookPath("sh");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(sh);
  EXPECT_EQ(*sh, "/bin/sh");
  EXPECT_EQ(LookPath("cw-no-such-program").error().Text(),
            "exec: \"cw-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace cw::platform
