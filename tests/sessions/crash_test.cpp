// A process killed at any moment while it saves must leave every session and counter
// file complete: the old version or the new one, never a torn one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <random>
#include <set>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "sessions/store.h"
#include "support/temp_home.h"
#include "support/wait.h"

extern char** environ;

namespace cw::sessions {
namespace {

// Checks every file of the directory and counts the left-over temporary files.
void CheckDirectory(const fs::path& dir, int run, int* temps) {
  *temps = 0;
  for (const auto& de : fs::directory_iterator(dir)) {
    std::string name = de.path().filename().string();
    if (de.path().extension() != ".json") {
      // A write cut short leaves its hidden temporary file; it must never look like a session.
      EXPECT_EQ(name.front(), '.') << "run " << run << ": unexpected file " << name;
      ++*temps;
      continue;
    }
    auto data = ReadFile(de.path());
    ASSERT_TRUE(data) << data.error().Text();
    Json j = Json::parse(*data, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "run " << run << ": torn file " << name << ":\n" << *data;
    if (name == kCounterFileName) {
      ASSERT_TRUE(j.contains("nextIndex") && j["nextIndex"].is_number_integer()) << *data;
      EXPECT_GE(j["nextIndex"].get<int64_t>(), 2);
      continue;
    }
    for (const char* key : {"id", "name", "startTime", "endTime", "duration", "entries", "wasPremium"})
      EXPECT_TRUE(j.contains(key)) << "run " << run << ": " << name << " lacks " << key;
    auto s = LoadSession(de.path());
    ASSERT_TRUE(s) << "run " << run << ": " << s.error().Text();
    EXPECT_EQ(s->id + ".json", name);
    EXPECT_TRUE(IsCanonicalUUIDv4(s->id));
  }
}

// The crash helper with a pipe each way; it lives for the whole test.
class Helper {
 public:
  explicit Helper(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string path = CW_SESSIONS_CRASH_HELPER;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Helper() {
    if (to_ >= 0) ::close(to_);  // end of input: the helper exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_ >= 0) ::close(from_);
  }
  bool ok() const { return pid_ > 0; }
  void Send(const std::string& cmd) {
    std::string l = cmd + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Takes the first unread line starting with prefix, waiting for it; "" when none comes.
  // The helper and its worker write independently, so other lines may come first.
  std::string Expect(const std::string& prefix, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (size_t pos; (pos = buf_.find('\n')) != std::string::npos;) {
        lines_.push_back(buf_.substr(0, pos));
        transcript_ += lines_.back() + "\n";
        buf_.erase(0, pos + 1);
      }
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->rfind(prefix, 0) != 0) continue;
        std::string rest = it->substr(prefix.size());
        lines_.erase(it);
        return rest;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[4096];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  const std::string& transcript() const { return transcript_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_, transcript_;
  std::list<std::string> lines_;
};

TEST(SessionCrash, KilledMidSaveNeverLeavesATornFile) {
  cw::testing::TempHome home;
  fs::path dir = home.path() / ".cuewise" / "sessions";
  Helper helper(home.path());
  ASSERT_TRUE(helper.ok());
  // The helper creates its session before it reads the first command.
  helper.Send("reap");
  ASSERT_EQ(helper.Expect("error "), "no worker") << helper.transcript();
  // The kill moments are random; the seed is printed so a failing run can be replayed with
  // CW_CRASH_SEED=<seed>.
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("CW_CRASH_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("kill delays seeded with CW_CRASH_SEED=%u\n", seed);
  SCOPED_TRACE("CW_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(2, 50);
  int temps = 0;
  std::string shared_id;
  for (int run = 0; run < 200; ++run) {
    // Every tenth worker creates a fresh session and is killed anywhere from its start, which
    // may land inside the creation and its counter write. The others rewrite the helper's
    // session and are killed inside the save loop.
    bool fresh = run % 10 == 5;
    helper.Send(fresh ? "start new" : "start");
    std::string pid = helper.Expect("worker ");
    ASSERT_FALSE(pid.empty()) << helper.transcript();
    if (!fresh) {
      shared_id = helper.Expect("ready ");
      ASSERT_FALSE(shared_id.empty()) << "run " << run << ":\n" << helper.transcript();
    }
    // The delay is the point: it picks the moment of the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    helper.Send("reap");
    std::string status = helper.Expect("status ");
    ASSERT_FALSE(status.empty()) << helper.transcript();
    int st = std::stoi(status);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
        << "run " << run << ": worker ended on its own (status " << st << "):\n"
        << helper.transcript();
    CheckDirectory(dir, run, &temps);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(fs::exists(dir / kCounterFileName)) << "run " << run;
  }
  // The store still works after all that: one more worker, left running until it has saved
  // the shared session twice over (slow sanitizer builds may kill every earlier worker first).
  helper.Send("start");
  std::string pid = helper.Expect("worker ");
  ASSERT_FALSE(pid.empty()) << helper.transcript();
  ASSERT_EQ(helper.Expect("ready "), shared_id) << helper.transcript();
  auto entries = [&]() -> size_t {
    auto s = LoadSession(dir / (shared_id + ".json"));
    return s ? s->entries.size() : 0;
  };
  cw::testing::WaitForFiles(
      {dir}, [&] { return entries() >= 2; }, std::chrono::seconds(60));
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  helper.Send("reap");
  ASSERT_FALSE(helper.Expect("status ").empty()) << helper.transcript();
  CheckDirectory(dir, 200, &temps);
  EXPECT_GE(entries(), 2u);
  std::printf("left-over temporary files after 200 kills: %d\n", temps);
}

}  // namespace
}  // namespace cw::sessions
