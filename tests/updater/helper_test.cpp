// The swap helper run for real: it waits for the program to end, swaps the executable,
// starts the new one, and on failure restores the old one and says why in last-error.log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "base/fileutil.h"
#include "support/wait.h"
#include "updater/installer.h"

extern char** environ;

namespace cw::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the running program: the helper waits until it has ended.
class Sleeper {
 public:
  Sleeper() {
    char sleep[] = "/bin/sleep", secs[] = "60";
    char* argv[] = {sleep, secs, nullptr};
    posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ);
  }
  ~Sleeper() { End(); }
  pid_t pid() const { return pid_; }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Bounded wait for what the detached helper does to the files under dirs.
bool Eventually(const std::vector<fs::path>& dirs, const std::function<bool()>& f) {
  return testing::WaitForFiles(dirs, f, 10s);
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/cw-helper-XXXXXX";
    root = ::mkdtemp(t);
    // Names a shell would misread unless quoted.
    install = root / "it's $(touch pwned) `x` dir";
    fs::create_directories(install);
    fs::create_directories(root / "support" / "0.6.0");
    fs::create_directories(root / "tmp");
    current = install / "cuewise";
    staged = root / "support" / "0.6.0" / "cuewise";
    Program(current, "old");
    Program(staged, "new");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A program that records its name in the marker file when started.
  void Program(const fs::path& p, const std::string& name) {
    WriteFileAtomic(p, "#!/bin/sh\necho " + name + " > '" + (root / "ran").string() + "'\n", 0755);
  }
  LinuxInstaller Installer(pid_t pid) {
    return LinuxInstaller({current.string(), (root / "support").string(), (root / "tmp").string(), pid});
  }
  std::string Ran() { return ReadFile(root / "ran").value_or(""); }

  fs::path root, install, current, staged;
};

TEST_F(HelperTest, SwapsAndRelaunchesOnceTheProgramHasEnded) {
  Sleeper program;
  ASSERT_FALSE(Installer(program.pid()).Swap(staged.string()));

  // While the program runs the helper waits; its script sits in a private directory.
  std::vector<fs::path> dirs;
  for (auto& e : fs::directory_iterator(root / "tmp")) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(dirs[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::path script = dirs[0] / ("cuewise-update-" + std::to_string(program.pid()) + ".sh");
  ASSERT_EQ(::lstat(script.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(current), "#!/bin/sh\necho old > '" + (root / "ran").string() + "'\n");

  program.End();
  ASSERT_TRUE(Eventually({root}, [&] { return Ran() == "new\n"; })) << Ran();
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(Eventually({root / "tmp"}, [&] { return fs::is_empty(root / "tmp"); }))
      << "the helper removes its script";
  EXPECT_FALSE(fs::exists(root / "support" / "backup-cuewise"));
  EXPECT_FALSE(fs::exists(root / "support" / "last-error.log"));
  EXPECT_FALSE(fs::exists(install / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(HelperTest, AFailedMoveRestoresTheOldProgram) {
  Sleeper program;
  fs::remove(staged);
  ASSERT_FALSE(Installer(program.pid()).Swap(staged.string()));
  program.End();
  ASSERT_TRUE(Eventually({root}, [&] { return Ran() == "old\n"; })) << Ran();
  auto log = ReadFile(root / "support" / "last-error.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->rfind("update failed: move staged exe: ", 0), 0u) << *log;
  EXPECT_NE(log->find(staged.string()), std::string::npos) << *log;
  EXPECT_TRUE(fs::exists(current));
  EXPECT_FALSE(fs::exists(root / "support" / "backup-cuewise"));
}

TEST_F(HelperTest, NothingToSwapWithoutAnExecutable) {
  auto inst = LinuxInstaller({"", (root / "support").string(), (root / "tmp").string(), 1});
  EXPECT_EQ(inst.Swap(staged.string()).Text(), "installer: no current exe to swap");
  auto bad = LinuxInstaller({current.string(), (root / "support").string(), (root / "missing").string(), 1});
  EXPECT_EQ(bad.Swap(staged.string()).Text().rfind("installer: write helper: ", 0), 0u);
}

}  // namespace
}  // namespace cw::updater
