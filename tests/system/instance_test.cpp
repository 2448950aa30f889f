// The single-instance lock with its raise requests, the sweep of interrupted writes, and the
// per-user key created by several starts at once.
#include "infrastructure/platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/fileutil.h"
#include "infrastructure/platform/process.h"
#include "infrastructure/platform/secret.h"
#include "support/temp_home.h"

namespace cw::platform {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(InstanceLock, OneHolderAtATimeAndLaterStartsRaiseTheFirst) {
  testing::TempHome home;
  fs::path dir = InstanceDir();
  EXPECT_EQ(dir, home.path() / ".local" / "share" / "Cuewise" / "run");
  EXPECT_TRUE(AskToRaise(dir));  // nobody listens yet

  auto first = InstanceLock::Acquire(dir);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Mode(dir), 0700u);
  auto second = InstanceLock::Acquire(dir);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().As<AlreadyRunningError>(), nullptr);
  EXPECT_EQ(second.error().Text(), "Cuewise is already running");

  std::mutex mu;
  std::condition_variable cv;
  int raised = 0;
  ASSERT_FALSE((*first)->ListenForRaise([&] {
    std::lock_guard lk(mu);
    ++raised;
    cv.notify_all();
  }));
  EXPECT_EQ(Mode(dir / "instance.sock"), 0600u);
  // A peer that connects and says nothing does not stop the next request.
  UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_FALSE(AskToRaise(dir));
  ASSERT_FALSE(AskToRaise(dir));
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return raised == 2; }));
  }

  first->reset();  // released: the next start gets it, and a stale socket is replaced
  auto third = InstanceLock::Acquire(dir);
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->ListenForRaise([] {}));
}

TEST(InstanceLock, TheLockEndsWithTheProcess) {
  testing::TempHome home;
  fs::path dir = InstanceDir();
  // A holder killed without a chance to clean up leaves nothing that blocks the next start.
  ASSERT_TRUE(MakeDirs(dir, 0700).ok());
  auto holder = Spawn({.path = "/usr/bin/flock",
                       .args = {"-x", "-n", "-o", (dir / "instance.lock").string(), "-c", "echo locked; sleep 60"}});
  ASSERT_TRUE(holder) << holder.error().Text();
  char buf[16];
  auto n = (*holder)->ReadStdout(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  EXPECT_FALSE(InstanceLock::Acquire(dir));
  (*holder)->Kill();
  (*holder)->Wait();
  EXPECT_TRUE(InstanceLock::Acquire(dir));
}

TEST(SweepTempFiles, RemovesOnlyOrphansOfTheAtomicWriter) {
  testing::TempHome home;
  fs::path dir = home.path() / "d";
  fs::create_directories(dir);
  // A process id that is certainly gone.
  auto gone = Spawn({.path = "/bin/true"});
  ASSERT_TRUE(gone);
  int dead = (*gone)->Pid();
  (*gone)->Wait();
  std::string me = std::to_string(::getpid());
  auto touch = [&](const std::string& name, bool old = false) {
    std::ofstream(dir / name) << "x";
    if (old) fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  touch(".config.json.tmp-" + std::to_string(dead) + "-123");               // writer gone
  touch(".x.json.tmp-1-55", /*old=*/true);                                  // writer alive, but long ago
  touch(".y.json.tmp-1-56");                                                // writer alive, fresh: kept
  touch(".z.json.tmp-" + me + "-7", /*old=*/true);                          // this process's own: kept
  touch("config.json", /*old=*/true);                                       // not a temporary file
  touch("notes.tmp-" + std::to_string(dead) + "-1", /*old=*/true);          // not the writer's pattern
  touch(".a.tmp-" + std::to_string(dead) + "-1x", /*old=*/true);            // not the writer's pattern
  fs::create_directory(dir / (".dir.tmp-" + std::to_string(dead) + "-1"));  // not a file
  fs::create_symlink("/etc/passwd", dir / (".l.tmp-" + std::to_string(dead) + "-1"));

  EXPECT_EQ(SweepTempFiles({dir, home.path() / "missing"}, std::chrono::minutes(10)), 2);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{
                      ".y.json.tmp-1-56", ".z.json.tmp-" + me + "-7", "config.json",
                      "notes.tmp-" + std::to_string(dead) + "-1", ".a.tmp-" + std::to_string(dead) + "-1x",
                      ".dir.tmp-" + std::to_string(dead) + "-1", ".l.tmp-" + std::to_string(dead) + "-1"}));
}

// Several first starts create the key at once: all end up with the one key on disk, so a
// value protected by any of them is readable by every later start.
TEST(SecretKey, ConcurrentFirstUsesAgreeOnOneKey) {
  testing::TempHome home;
  for (int round = 0; round < 20; ++round) {
    std::string path = (home.path() / ("keys" + std::to_string(round)) / "secret.key").string();
    constexpr int kStarts = 4;
    std::vector<std::unique_ptr<SecretProtector>> ps;
    for (int i = 0; i < kStarts; ++i) ps.push_back(NewFileKeyProtector(path));
    std::vector<std::string> sealed(kStarts);
    std::vector<std::thread> ts;
    for (int i = 0; i < kStarts; ++i)
      ts.emplace_back([&, i] {
        auto s = ps[i]->Protect("value " + std::to_string(i));
        if (s) sealed[i] = *s;
      });
    for (auto& t : ts) t.join();
    auto later = NewFileKeyProtector(path);
    for (int i = 0; i < kStarts; ++i) {
      auto plain = later->Unprotect(sealed[i]);
      ASSERT_TRUE(plain) << "round " << round << " start " << i << ": " << plain.error().Text();
      EXPECT_EQ(*plain, "value " + std::to_string(i));
    }
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode(fs::path(path).parent_path()), 0700u);
    int files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(fs::path(path).parent_path())) ++files;
    EXPECT_EQ(files, 1) << "no temporary file left behind";
  }
}

}  // namespace
}  // namespace cw::platform
