// The program in browser mode against a hostile or careless page and strangers on the
// loopback: what it must survive, and what it must answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "infrastructure/platform/secret.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "userconfig/config.h"

namespace cw {
namespace {

struct Running {
  std::unique_ptr<testing::ChildProcess> proc;
  int port = 0;
  std::string token;
};

Running StartProgram(const std::filesystem::path& home, std::map<std::string, std::string> env = {}) {
  Running r;
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
  r.proc =
      std::make_unique<testing::ChildProcess>(CUEWISE_BIN, env, std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
  std::string line = r.proc->WaitForLine("[BRIDGE] UI available at ");
  EXPECT_FALSE(line.empty()) << r.proc->output();
  auto p = line.find("127.0.0.1:");
  if (p == std::string::npos) return r;
  r.port = std::stoi(line.substr(p + 10));
  r.token = line.substr(line.find("token=") + 6);
  return r;
}

std::unique_ptr<testing::WsClient> Connect(const Running& r) {
  testing::WsClient::Options o;
  o.port = r.port;
  o.target = "/bridge?token=" + r.token;
  o.origin = "http://127.0.0.1:" + std::to_string(r.port);
  auto c = testing::WsClient::Connect(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Reads messages until the answer with this id (events and other answers are skipped).
Json AnswerTo(testing::WsClient& c, const Json& id) {
  for (int i = 0; i < 1000; ++i) {
    auto m = c.ReadJSON(20000);
    if (!m) return Json{{"read failed", m.error().Text()}};
    if (m->contains("id") && (*m)["id"] == id) return *m;
  }
  return Json();
}

TEST(BridgeAbuse, BadCallsAreAnsweredAndTheProgramStaysUp) {
  testing::TempHome home;
  auto r = StartProgram(home.path());
  ASSERT_GT(r.port, 0);
  auto c = Connect(r);
  ASSERT_TRUE(c);

  const std::string i32 = "invalid argument 1: expected integer from -2147483648 to 2147483647";
  struct Row {
    std::string name;
    std::string message;  // sent as is
    Json answer;          // expected exactly
  };
  auto call = [](int id, const std::string& method, const std::string& args) {
    return Sprintf(R"({"id":%d,"method":"%s","args":%s})", id, method, args);
  };
  const std::vector<Row> rows = {
      {"arguments nested 200000 deep", call(1, "GetVersion", "[" + Nested(200000) + "]"),
       Json::parse(R"({"id":null,"error":"invalid call message"})")},
      {"id nested 200000 deep", R"({"id":)" + Nested(200000) + R"(,"method":"GetVersion","args":[]})",
       Json::parse(R"({"id":null,"error":"invalid call message"})")},
      {"count far beyond any integer", call(3, "SetContextBunchCount", "[1e308]"), {{"id", 3}, {"error", i32}}},
      {"count wrapping to 1", call(4, "SetContextBunchCount", "[4294967297]"), {{"id", 4}, {"error", i32}}},
      {"negative display",
       call(5, "SetSelectedDisplay", "[-1]"),
       {{"id", 5}, {"error", "invalid argument 1: expected integer from 0 to 4294967295"}}},
      {"models that are numbers",
       call(6, "SetProviderCustomModels", R"(["groq-api",[1,2,3]])"),
       {{"id", 6}, {"error", "invalid argument 2: [0]: expected object"}}},
      {"transcription settings as text",
       call(7, "SetTranscriptionConfig", R"(["x"])"),
       {{"id", 7}, {"error", "invalid argument 1: expected object"}}},
      {"a megabyte of method name",
       call(8, std::string(1 << 20, 'M'), "[]"),
       {{"id", 8}, {"error", "unknown method \"" + std::string(100, 'M') + "\""}}},
      {"a count the operation clamps", call(9, "SetContextBunchCount", "[25]"), {{"id", 9}, {"result", nullptr}}},
      // Variable names given to SetEnvVar are checked by the settings operations themselves.
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(c->Send(row.message)) << row.name;
    Json want = row.answer;
    Json got = AnswerTo(*c, want["id"]);
    EXPECT_EQ(got, want) << row.name;
  }
  EXPECT_EQ((*c->Call(10, "GetContextBunchCount"))["result"], 10);
  EXPECT_EQ((*c->Call(11, "GetSelectedDisplay"))["result"], 0);
  EXPECT_EQ((*c->Call(12, "GetProviderCustomModels", {"groq-api"}))["result"], Json::array());
  EXPECT_EQ((*c->Call(13, "GetVersion"))["result"], "0.5.1");
  c.reset();
  EXPECT_EQ(r.proc->Stop(SIGTERM), 0) << r.proc->output();
}

// A write arriving while start-up still loads a large configuration must not replace it.
TEST(BridgeAbuse, WriteRacingStartUpKeepsEveryStoredKey) {
  testing::TempHome home;
#if defined(__SANITIZE_THREAD__)
  constexpr int kKeys = 20;  // 2 MB: start-up under this sanitizer is slow enough to race with
#else
  constexpr int kKeys = 200;  // 20 MB
#endif
  {
    Config big;
    for (int i = 0; i < kKeys; ++i)
      big.SetEnvVar("STORED_KEY_" + std::to_string(i), std::string(100000, static_cast<char>('a' + i % 26)));
    ASSERT_FALSE(SaveConfig(big, platform::UserSecretProtector()));
  }
  ASSERT_GT(std::filesystem::file_size(home.configFile()), kKeys * 100000u);

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = StartProgram(home.path());
    ASSERT_GT(r.port, 0);
    auto c = Connect(r);
    ASSERT_TRUE(c);
    const std::string name = "RACED_KEY_" + std::to_string(attempt);
    // Start-up reads and decrypts megabytes first: slow under the sanitizers.
    Json call{{"id", 1}, {"method", "SetEnvVar"}, {"args", {name, "v" + std::to_string(attempt)}}};
    ASSERT_FALSE(c->Send(call.dump()));
    EXPECT_EQ(AnswerTo(*c, 1), Json::parse(R"({"id":1,"result":null})")) << r.proc->output();
    c.reset();
    EXPECT_EQ(r.proc->Stop(SIGTERM), 0);

    auto loaded = LoadConfig(platform::UserSecretProtector());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    auto vars = (*loaded)->GetEnvVarsRaw();
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(vars["STORED_KEY_" + std::to_string(i)].size(), 100000u) << i;
    for (int k = 0; k <= attempt; ++k) EXPECT_EQ(vars["RACED_KEY_" + std::to_string(k)], "v" + std::to_string(k));
  }
}

int OpenIdleConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Processor time the process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Strangers holding many idle connections, with the program short of descriptors: the
// program neither spins nor shuts the page out.
TEST(BridgeAbuse, IdleStrangersCannotLockThePageOut) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan, built in with ASan here, checks an object's type through a pipe; with every
  // descriptor taken it cannot make one, reports valid objects as bad and ends the program.
  GTEST_SKIP() << "needs a build without UBSan's type checks (runs under TSan)";
#endif
  testing::TempHome home;
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, 1024u);
  rlimit low = mine, high = mine;
  low.rlim_cur = 48;  // the program's limit (inherited); ours must hold the strangers
  high.rlim_cur = std::max<rlim_t>(mine.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = StartProgram(home.path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);
  ASSERT_GT(r.port, 0);

  std::vector<int> strangers;
  for (int i = 0; i < 300; ++i) {
    int fd = OpenIdleConnection(r.port);
    if (fd >= 0) strangers.push_back(fd);
  }
  EXPECT_GE(strangers.size(), 100u);

  auto c = Connect(r);
  ASSERT_TRUE(c) << r.proc->output();
  EXPECT_EQ((*c->Call(1, "GetVersion"))["result"], "0.5.1");

  // Generous: a loop retrying a failed accept at once uses the whole core. The idle period is
  // the measurement itself (processor time spent while nothing happens), so it is a real wait.
  double before = CpuSeconds(r.proc->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(CpuSeconds(r.proc->pid()) - before, 1.0);
  EXPECT_EQ((*c->Call(2, "GetVersion"))["result"], "0.5.1");

  for (int fd : strangers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &mine);
}

}  // namespace
}  // namespace cw
