// The program updates itself: a copy of it in a temporary install directory checks a signed
// manifest on a local file server, downloads and stages the archive, starts the swap helper
// and exits; the helper puts the new executable in place and starts it. Bad releases (wrong
// signature, corrupted archive, an archive that writes outside its folder) are refused first,
// each leaving the installed program untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "filestub.h"
#include "helpers.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "updater/manifest.h"

extern char** environ;

namespace cw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program under test, with its standard output collected by a reader thread (so it never
// blocks on a full pipe) and its exit observable.
class Program {
 public:
  Program(const std::string& path, const std::map<std::string, std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e, k = kv.substr(0, kv.find('='));
      if (!set.count(k) && k != "DISPLAY" && k != "WAYLAND_DISPLAY") env.push_back(kv);
    }
    for (auto& [k, v] : set) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::string p = path;
    char* argv[] = {p.data(), nullptr};
    if (posix_spawn(&pid_, p.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char b[4096];
      ssize_t n;
      while ((n = ::read(fd, b, sizeof b)) > 0) {
        std::lock_guard lk(mu_);
        out_.append(b, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The relaunched program may hold the pipe a little longer; the reader ends with it.
    if (reader_.joinable()) reader_.join();
  }
  // The first output line containing needle, or "" after the bound.
  std::string WaitForLine(const std::string& needle, std::chrono::milliseconds bound = 30s) {
    std::unique_lock lk(mu_);
    std::string line;
    cv_.wait_for(lk, bound, [&] {
      auto at = out_.find(needle);
      if (at == std::string::npos) return false;
      auto start = out_.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      line = out_.substr(start, out_.find('\n', at) - start);
      return true;
    });
    return line;
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // Waits (bounded) for the process to end by itself; its wait status, or -1.
  int WaitExit(std::chrono::milliseconds bound) {
    int status = testing::WaitChildExit(pid_, bound);
    if (status != -1) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// Reads bridge messages until pred accepts one; every event read is kept.
class Bridge {
 public:
  explicit Bridge(std::unique_ptr<testing::WsClient> c) : c_(std::move(c)) {}
  void Call(const std::string& method) {
    ASSERT_FALSE(c_->Send(Json{{"id", ++id_}, {"method", method}, {"args", Json::array()}}.dump()));
    auto answer = Until([&](const Json& m) { return m.contains("id") && m["id"] == id_; });
    EXPECT_EQ(answer["result"], nullptr) << method;
  }
  // The next event called name whose payload satisfies pred, also among those read while
  // waiting for an answer (an operation may emit before it answers); null after the bound.
  Json Event(const std::string& name, const std::function<bool(const Json&)>& pred = nullptr) {
    auto match = [&](const Json& m) { return m.value("event", "") == name && (!pred || pred(m["args"][0])); };
    for (; next_ < events_.size(); ++next_)
      if (match(events_[next_])) return events_[next_++]["args"][0];
    auto m = Until(match);
    next_ = events_.size();
    return m.is_null() ? m : m["args"][0];
  }
  const std::vector<Json>& events() const { return events_; }

 private:
  Json Until(const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c_->ReadJSON(2000);
      if (!m) continue;
      if (m->contains("event")) events_.push_back(*m);
      if (pred(*m)) return *m;
    }
    return nullptr;
  }
  std::unique_ptr<testing::WsClient> c_;
  int id_ = 0;
  std::vector<Json> events_;
  size_t next_ = 0;  // events before this one were looked at by Event()
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/cw-selfupdate-XXXXXX";
    root = ::mkdtemp(t);
    install = root / "Cuewise app";
    fs::create_directories(install);
    exe = install / "cuewise";
    fs::copy_file(CW_PROGRAM_BIN, exe);
    installed = *ReadFile(exe);
    replacement = *ReadFile(CW_REPLACEMENT_BIN);
    support = root / "home" / "data" / "Cuewise" / "updates";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Publishes a 0.6.0 manifest for this platform, signed by signer, describing `described`
  // while the server hands out `served`.
  void Publish(const testing::KeyPair& signer, const std::string& described, const std::string& served) {
    Json m = {{"latestVersion", "0.6.0"},
              {"minSupportedVersion", "0.5.0"},
              {"pubDate", "2026-12-15T10:00:00Z"},
              {"notes", "Steadier transcripts."},
              {"notesUrl", "https://example.test/releases#v0.6.0"},
              {"platforms",
               {{updater::CurrentPlatform(),
                 {{"url", server.URL() + "/overlay/Cuewise-0.6.0.zip"},
                  {"sha256", testing::Sha256Hex(described)},
                  {"size", described.size()}}}}}};
    std::string body = m.dump(2) + "\n";
    server.Put("/overlay/manifest.json", body);
    server.Put("/overlay/manifest.json.sig", signer.Sign(body) + "\n");
    server.Put("/overlay/Cuewise-0.6.0.zip", served);
  }
  std::string Zip(const std::vector<testing::ZipEntry>& entries) {
    std::string p = (root / "release.zip").string();
    EXPECT_TRUE(testing::MakeZip(p, entries));
    return *ReadFile(p);
  }
  std::string ErrorCodeAfterDownload(Bridge& b) {
    b.Call("UpdateStartDownload");
    auto ev = b.Event("update:status", [](const Json& s) { return s["state"] == "error"; });
    return ev.is_null() ? "" : ev["errorCode"].get<std::string>();
  }

  testing::FileServer server{CW_UPDATE_PORT};
  fs::path root, install, exe, support;
  std::string installed, replacement;
};

TEST_F(SelfUpdateTest, RefusesBadReleasesThenReplacesItself) {
  ASSERT_TRUE(server.ok()) << "port " << CW_UPDATE_PORT << " is taken";
  testing::KeyPair release(*ReadFile(CW_RELEASE_KEY)), stranger;
  std::string good = Zip({{"Cuewise-0.6.0/", "", S_IFDIR | 0755},
                          {"Cuewise-0.6.0/README.txt", "Cuewise 0.6.0\n", 0100644},
                          {"Cuewise-0.6.0/cuewise", replacement, 0100755}});
  std::string slip = Zip({{"Cuewise-0.6.0/cuewise", replacement, 0100755}, {"../../../evil", "#!/bin/sh\n", 0100755}});
  std::string corrupted = good;
  corrupted[corrupted.size() / 2] ^= 0x5a;
  Publish(stranger, good, good);

  fs::path marker = root / "relaunched";
  Program prog(exe.string(), {{"HOME", (root / "home").string()},
                              {"XDG_DATA_HOME", (root / "home" / "data").string()},
                              {"XDG_CACHE_HOME", (root / "home" / "cache").string()},
                              {"CW_UPDATE_MARKER", marker.string()}});
  std::string line = prog.WaitForLine("[BRIDGE] UI available at ");
  ASSERT_FALSE(line.empty()) << prog.Output();
  testing::WsClient::Options o;
  o.port = std::stoi(line.substr(line.find("127.0.0.1:") + 10));
  o.target = "/bridge?token=" + line.substr(line.find("token=") + 6);
  o.origin = "http://127.0.0.1:" + std::to_string(o.port);
  auto client = testing::WsClient::Connect(o);
  ASSERT_TRUE(client) << client.error().Text();
  Bridge b(std::move(*client));

  // The first check runs by itself shortly after start; a foreign signature is only logged.
  EXPECT_FALSE(prog.WaitForLine("[DEBUG] update check failed: updater: verify manifest: manifest: signature "
                                "verification failed")
                   .empty())
      << prog.Output();
  EXPECT_EQ(ErrorCodeAfterDownload(b), "updater: verify manifest: manifest: signature verification failed");

  Publish(release, good, corrupted);
  std::string want = "orchestrator: download: download: sha256 mismatch: got " + testing::Sha256Hex(corrupted) +
                     ", want " + testing::Sha256Hex(good);
  EXPECT_EQ(ErrorCodeAfterDownload(b), want);
  EXPECT_FALSE(fs::exists(support / "0.6.0.zip")) << "a failed download leaves nothing behind";

  Publish(release, slip, slip);
  EXPECT_EQ(ErrorCodeAfterDownload(b), "orchestrator: stage: installer: illegal path in archive: ../../../evil");
  EXPECT_FALSE(fs::exists(root / "home" / "data" / "evil"));
  EXPECT_FALSE(fs::exists(root / "home" / "evil"));

  b.Call("UpdateInstallAndRestart");
  auto err = b.Event("update:status", [](const Json& s) { return s["state"] == "error"; });
  EXPECT_EQ(err.value("errorCode", ""), "orchestrator: no prepared update");
  EXPECT_EQ(*ReadFile(exe), installed) << "refused releases leave the program as it was";

  // A good release: found, downloaded with progress, staged, installed.
  Publish(release, good, good);
  b.Call("UpdateCheckNow");
  auto status = b.Event("update:status", [](const Json& s) { return s["state"] == "soft"; });
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["currentVersion"], "0.5.1");
  EXPECT_EQ(status["latestVersion"], "0.6.0");
  EXPECT_EQ(status["minSupportedVersion"], "0.5.0");
  EXPECT_EQ(status["notes"], "Steadier transcripts.");
  EXPECT_EQ(status["notesUrl"], "https://example.test/releases#v0.6.0");

  b.Call("UpdateStartDownload");
  auto ready = b.Event("update:install-ready");
  ASSERT_FALSE(ready.is_null()) << prog.Output();
  EXPECT_EQ(ready, (Json{{"version", "0.6.0"}}));
  std::vector<double> progress;
  for (const auto& ev : b.events())
    if (ev["event"] == "update:status" && ev["args"][0]["state"] == "downloading")
      progress.push_back(ev["args"][0]["progressPct"].get<double>());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100.0);

  b.Call("UpdateInstallAndRestart");
  int status_code = prog.WaitExit(10s);
  ASSERT_NE(status_code, -1) << "the program exits for the swap";
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << status_code;

  // The helper swaps once the program is gone and starts the new executable.
  std::string ran;
  testing::WaitForFiles(
      {root},
      [&] {
        ran = ReadFile(marker).value_or("");
        return !ran.empty();
      },
      15s);
  EXPECT_EQ(ran, "replacement 0.6.0 at " + exe.string() + "\n");
  EXPECT_EQ(*ReadFile(exe), replacement);
  EXPECT_FALSE(fs::exists(support / "backup-cuewise"));
  EXPECT_FALSE(fs::exists(support / "last-error.log"));
}

}  // namespace
}  // namespace cw
