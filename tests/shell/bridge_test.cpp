/*
 * Runs a BrowserShell on its own TaskGroup thread with a small operation table and reads the bound
 * port from the banner that PrintCapture records. Each test then talks to it over WsClient
 * sockets. The tests check the answer format for results, errors, unknown methods and unparseable
 * text, that events reach every session in order, and that a blocked call does not stall other
 * sessions. They also check that a bad token, origin or host is refused with 403 before any
 * operation runs. ManualShell starts the shell by hand so a test can hold start-up or lower the
 * cap on unauthenticated connections.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/printer.h"
#include "base/task.h"
#include "shell/bind.h"
#include "shell/browser_shell.h"
#include "support/ws_client.h"

namespace cw::shell {
namespace {

using cw::testing::WsClient;

// A browser shell running on its own thread with a small operation table.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bind(ops, "Echo", [](std::string s, int n) { return s + ":" + std::to_string(n); });
    Bind(ops, "Fail", []() -> Error { return NewError("unsupported language: xx"); });
    // calls counts every Count that has run, so a later Count returning 1 shows that no earlier
    // refused connection reached the table.
    Bind(ops, "Count", [this] { return ++calls; });
    Bind(ops, "Emit", [this](int n) {
      // Emit returns nothing, so its answer carries a null result.
      for (int i = 0; i < n; ++i) sh->Emit("tick", Json::array({i}));
    });
    // Blocks until released is set, either by the test or by TearDown.
    Bind(ops, "Wait", [this] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return released; });
      return "released";
    });
    BrowserShell::Options o;
    o.ui = nullptr;
    o.token = "0123456789abcdef0123456789abcdef";
    sh = std::make_unique<BrowserShell>(o);
    // Run blocks until Quit, so it needs its own thread; its first callback is the start-up step.
    runner.Go("shell", [this] {
      sh->Run(
          ops, [] {}, [] {});
    });
    ASSERT_TRUE(printed.WaitFor("[BRIDGE] UI available at http://127.0.0.1:"));
    auto text = printed.Text();
    auto p = text.find("127.0.0.1:") + 10;
    port = std::stoi(text.substr(p));
    EXPECT_NE(text.find("/?token=0123456789abcdef0123456789abcdef\n"), std::string::npos);
  }
  // Releasing Wait before Quit lets any handler still blocked return, so joining the runner can
  // finish.
  void TearDown() override {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    sh->Quit();
    runner.Wait();
  }
  std::unique_ptr<WsClient> Connect(std::string token = "0123456789abcdef0123456789abcdef") {
    WsClient::Options o;
    o.port = port;
    o.target = "/bridge?token=" + token;
    auto c = WsClient::Connect(o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  PrintCapture printed;
  OperationTable ops;
  std::unique_ptr<BrowserShell> sh;
  TaskGroup runner;
  int port = 0;
  // Count can run on a shell thread while the test reads the counter.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

TEST_F(BridgeTest, CallsAnswerWithResultOrErrorText) {
  auto c = Connect();
  auto r = c->Call(7, "Echo", {"hi", 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::parse(R"({"id":7,"result":"hi:3"})"));
  auto f = c->Call(8, "Fail");
  EXPECT_EQ(*f, Json::parse(R"({"id":8,"error":"unsupported language: xx"})"));
  auto none = c->Call(9, "Emit", {0});
  EXPECT_EQ(*none, Json::parse(R"({"id":9,"result":null})"));
  auto unknown = c->Call(10, "Nope");
  EXPECT_EQ((*unknown)["error"], "unknown method \"Nope\"");
  // Send returns an Error, and a falsy one means the message went out.
  ASSERT_FALSE(c->Send("not json"));
  auto bad = c->ReadJSON();
  EXPECT_EQ((*bad)["error"], "invalid call message");
}

TEST_F(BridgeTest, EventsReachEveryClientInOrder) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a->Call(1, "Count"));  // both sessions are registered once they have answered
  ASSERT_TRUE(b->Call(1, "Count"));
  // The Emit call is sent without waiting for its answer; each client then reads until it has seen
  // all 200 ticks.
  ASSERT_TRUE(a->Send(Json{{"id", 2}, {"method", "Emit"}, {"args", {200}}}.dump()) == Error());
  for (auto* c : {a.get(), b.get()}) {
    int next = 0;
    while (next < 200) {
      auto m = c->ReadJSON();
      ASSERT_TRUE(m) << m.error().Text();
      // Answers such as the one for id 2 can arrive among the events and are skipped.
      if (!m->contains("event")) continue;
      ASSERT_EQ((*m)["event"], "tick");
      ASSERT_EQ((*m)["args"][0], next) << "out of order";
      ++next;
    }
  }
}

TEST_F(BridgeTest, ConcurrentCallsGetTheirOwnAnswers) {
  auto blocked = Connect();
  // A call that blocks must not hold up anybody else's.
  ASSERT_FALSE(blocked->Send(R"({"id":1,"method":"Wait","args":[]})"));
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      auto c = Connect();
      for (int i = 0; i < 25; ++i) {
        auto r = c->Call(i, "Echo", {"c" + std::to_string(t), i});
        if (r && (*r)["result"] == "c" + std::to_string(t) + ":" + std::to_string(i)) ++good;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(good.load(), 100);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  // Once released, the blocked session's next message is the answer it was waiting for.
  auto r = blocked->ReadJSON();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"], "released");
}

TEST_F(BridgeTest, RefusesWrongTokenOriginOrHostBeforeAnyOperation) {
  struct Case {
    std::string name, token, origin, host;
  };
  const std::string good = "0123456789abcdef0123456789abcdef";
  const std::string self = "127.0.0.1:" + std::to_string(port);
  // The wrong token differs only in its last character, and the other origin differs only in its
  // port; each case must still get 403.
  for (const Case& c : {Case{"no token", "", "", ""}, Case{"wrong token", "0123456789abcdef0123456789abcdee", "", ""},
                        Case{"foreign origin", good, "http://evil.example", ""},
                        Case{"origin on another port", good, "http://127.0.0.1:1", ""},
                        Case{"wrong host", good, "", "evil.example:" + std::to_string(port)},
                        Case{"host without port", good, "", "127.0.0.1"}}) {
    auto status =
        cw::testing::UpgradeStatus(port, "/bridge?token=" + c.token, c.host.empty() ? self : c.host, c.origin);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(*status, 403) << c.name;
  }
  // A request without any Origin header is still upgraded.
  EXPECT_EQ(*cw::testing::UpgradeStatus(port, "/bridge?token=" + good, self, ""), 101);
  // The page's own origin and localhost are accepted.
  cw::testing::WsClient::Options ok;
  ok.port = port;
  ok.target = "/bridge?token=" + good;
  ok.origin = "http://localhost:" + std::to_string(port);
  ok.hostHeader = "localhost:" + std::to_string(port);
  auto c = cw::testing::WsClient::Connect(ok);
  ASSERT_TRUE(c);
  EXPECT_EQ((*(*c)->Call(1, "Count"))["result"], 1);  // no refused connection ran anything
  // A plain page request with a foreign Host is refused too, not only the bridge upgrade.
  auto page = cw::testing::HttpGet(port, "/", "evil.example:" + std::to_string(port));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first, 403);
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

// A shell started by hand, so a test can hold start-up and choose the connection cap.
struct ManualShell {
  explicit ManualShell(size_t maxUnauthenticated = 32) {
    BrowserShell::Options o;
    o.token = "0123456789abcdef0123456789abcdef";
    o.maxUnauthenticated = maxUnauthenticated;
    sh = std::make_unique<BrowserShell>(o);
  }
  // Start returns once the banner is printed; the start-up test relies on this happening while
  // onStart is still blocked.
  void Start(std::function<void()> onStart) {
    runner.Go("shell", [this, onStart] { sh->Run(ops, onStart, [] {}); });
    EXPECT_TRUE(printed.WaitFor("[BRIDGE] UI available at http://127.0.0.1:"));
    auto text = printed.Text();
    port = std::stoi(text.substr(text.find("127.0.0.1:") + 10));
  }
  ~ManualShell() {
    sh->Quit();
    runner.Wait();
  }
  std::unique_ptr<WsClient> Connect() {
    WsClient::Options o;
    o.port = port;
    o.target = "/bridge?token=0123456789abcdef0123456789abcdef";
    auto c = WsClient::Connect(o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  PrintCapture printed;
  OperationTable ops;
  std::unique_ptr<BrowserShell> sh;
  TaskGroup runner;
  int port = 0;
};

TEST(BrowserShellStart, ACallArrivingDuringStartUpRunsAfterIt) {
  ManualShell m;
  // A result of 42 rather than 0 shows that the call ran only after start-up had finished.
  int loaded = 0;  // written by start-up only
  Bind(m.ops, "Loaded", [&] { return loaded; });
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  m.Start([&] {
    std::unique_lock lk(mu);
    // Start-up cannot finish until the test has sent its call, so the call always arrives during
    // start-up.
    cv.wait(lk, [&] { return sent; });  // start-up is still busy when the call comes
    loaded = 42;
  });
  auto c = m.Connect();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(R"({"id":1,"method":"Loaded","args":[]})"));
  {
    std::lock_guard lk(mu);
    sent = true;
  }
  cv.notify_all();
  auto r = c->ReadJSON(20000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::parse(R"({"id":1,"result":42})"));
}

TEST(BrowserShellStart, IdleStrangersCannotLockThePageOut) {
  // A cap of 8 is far below the 100 idle strangers opened next.
  ManualShell m(8);
  Bind(m.ops, "Ping", [] { return "pong"; });
  m.Start([] {});
  std::vector<int> strangers;
  for (int i = 0; i < 100; ++i)
    if (int fd = OpenIdleConnection(m.port); fd >= 0) strangers.push_back(fd);
  auto c = m.Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c->Call(1, "Ping"))["result"], "pong");
  // More strangers after the page has connected do not cut it off.
  for (int i = 0; i < 50; ++i)
    if (int fd = OpenIdleConnection(m.port); fd >= 0) strangers.push_back(fd);
  // A plain HTTP request is still served after 50 more strangers arrive, and the page's session
  // keeps answering.
  auto page = cw::testing::HttpGet(m.port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ((*c->Call(2, "Ping"))["result"], "pong");
  for (int fd : strangers) ::close(fd);
}

}  // namespace
}  // namespace cw::shell
