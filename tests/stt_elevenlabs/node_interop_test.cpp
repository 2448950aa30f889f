// The realtime client against an independent WebSocket implementation (Node's `ws` over TLS).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/printer.h"
#include "helpers.h"
#include "stt/elevenlabs/provider.h"
#include "support/wait.h"

extern char** environ;

namespace cw::stt::elevenlabs {
namespace {

// The Node peer as a child process; its output lines are collected by a reader thread.
class NodePeer {
 public:
  // The child reads its stdin from one pipe and writes its stdout into another. Each pipe end the
  // child does not use is closed in the child. That way, closing stdin_ here later gives the peer
  // end-of-file, and the reader sees end-of-file once the peer exits.
  bool Start(const std::string& script, const std::string& cert, const std::string& key) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {"node", script, cert, key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks up "node" through PATH and passes this process's environment to the
    // child. A non-zero rc means the peer never ran.
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its copies of the child's pipe ends. If it kept them open, neither side
    // would ever see end-of-file.
    close(in[0]);
    close(out[1]);
    // stdin_ is kept even when spawning fails, so the destructor still closes it.
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      pid_ = 0;
      return false;
    }
    // The reader splits the byte stream at '\n' and stores each line without its newline. Bytes
    // after the last newline wait in buf until more arrive.
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[512];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          // Each line is appended under mu_ and then announced, so a WaitLine blocked on cv_
          // rescans with the new line present.
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
    });
    return true;
  }

  // The first line starting with prefix, waiting a bounded time.
  std::string WaitLine(const std::string& prefix, std::chrono::seconds bound = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    std::string found;
    // The predicate scans every stored line on each wake-up. Lines are never removed, so asking
    // twice for the same prefix returns the same earliest line. An empty result means the bound
    // passed with no match.
    cv_.wait_for(lk, bound, [&] {
      for (auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }

  // The order is required. Closing stdin first lets the peer exit on its own, and the join comes
  // last because the reader only stops once the peer's stdout closes.
  ~NodePeer() {
    if (stdin_ >= 0) close(stdin_);
    // The peer ends at the end of its input; one that does not within the bound is killed.
    if (pid_ > 0 && cw::testing::WaitChildExit(pid_, std::chrono::seconds(2)) == -1) {
      // SIGKILL followed by waitpid reaps the child, so the reader's read returns and the join
      // below cannot hang.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(NodeInteropTest, StreamsTranscribesPingsAndClosesAgainstNodeWs) {
  const std::string dir = std::string(CW_SOURCE_DIR) + "/tools/node";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/ws/package.json"))
      << "the Node test peers are not installed; run scripts/setup";
  auto& cert = testing::LocalCert();
  NodePeer peer;
  ASSERT_TRUE(peer.Start(dir + "/stt-ws-peer.mjs", cert.cert_file, cert.key_file));
  // The peer announces its port as "PORT <n>". For "PORT 40123", substr(5) below gives "40123".
  auto port_line = peer.WaitLine("PORT ");
  ASSERT_FALSE(port_line.empty()) << "node peer did not start";

  // With a manual clock, the ping ticker fires only when the test advances time. That is why the
  // first summary shows pings=0.
  ManualClock clock;
  LogCapture logs;
  PrintCapture out;
  Options o;
  o.ws_base = "wss://127.0.0.1:" + port_line.substr(5);
  o.tls.extra_ca_file = cert.cert_file;
  o.clock = &clock;
  auto p = Provider::New(o);
  p->SetAPIKey("sk_node_interop_key");
  ASSERT_FALSE(p->SetLanguage("ukr"));
  auto sub = p->Subscribe();

  // Twenty portions of 3200 bytes make the 64000 bytes the final summary must report. The first
  // two expected events are the peer's partials at 10 and 20 chunks.
  std::string pcm(3200, '\x07');
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(p->SendAudio(Context::Background(), "speaker", pcm, 16000));
  ASSERT_FALSE(p->Commit("speaker"));
  auto evs = testing::Drain(sub, 3);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].text, "heard 10");
  EXPECT_EQ(evs[1].text, "heard 20");
  EXPECT_TRUE(evs[2].is_final);
  EXPECT_EQ(evs[2].text, "chunks=20 bytes=64000 rate=16000 lang=ukr auth=key pings=0");

  // The ping goes out from its own task: ask again until the peer has counted it.
  ASSERT_TRUE(clock.WaitForTimers(2));
  // Thirty seconds fires the ping ticker. Each commit makes the peer reply with its current
  // counters, so the loop commits until one reply counts the ping, for at most 100 tries.
  clock.Advance(std::chrono::seconds(30));
  std::string answer;
  for (int i = 0; i < 100 && answer.find("pings=1") == std::string::npos; ++i) {
    ASSERT_FALSE(p->Commit("speaker"));
    auto ev = testing::Drain(sub, 1);
    ASSERT_EQ(ev.size(), 1u);
    answer = ev[0].text;
  }
  EXPECT_EQ(answer, "chunks=20 bytes=64000 rate=16000 lang=ukr auth=key pings=1");
  EXPECT_EQ(p->SessionID("speaker"), "node-session");

  // Stopping closes with code 1000, which the peer echoes as a "CLOSED" line, and no read error
  // may be logged.
  ASSERT_FALSE(p->StopStreaming("speaker"));
  EXPECT_EQ(peer.WaitLine("CLOSED "), "CLOSED 1000");
  EXPECT_TRUE(logs.Find("ElevenLabs WebSocket read error").empty());
}

}  // namespace
}  // namespace cw::stt::elevenlabs
