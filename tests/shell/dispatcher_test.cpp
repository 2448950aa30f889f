// The call dispatcher on its own: start-up gate, lanes, bounds and the nesting limit.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "shell/bind.h"

namespace cw::shell {
namespace {

// Collects answers from the dispatcher's threads.
class Answers {
 public:
  // Each reply is appended under mu_ and wakes every WaitFor. The Answers object must therefore
  // outlive any call the dispatcher may still answer on its threads.
  CallDispatcher::Reply Sink() {
    return [this](Json a) {
      std::lock_guard lk(mu_);
      got_.push_back(std::move(a));
      cv_.notify_all();
    };
  }
  // Waits (bounded) for n answers in all.
  std::vector<Json> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    // On timeout the copy holds fewer than n answers, so tests check its size and a hang becomes a
    // failure after 10 s. Answers are kept in arrival order.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  // Reads the count without waiting, to check that nothing, or exactly one answer, has arrived at
  // a given moment.
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> got_;
};

// A gate the slow operations wait at, so a test decides when they finish.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // waiting is never decremented, so it counts threads that have entered Wait at any time, not
  // those still blocked.
  int waiting = 0;
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    // One condition variable serves both Wait and WaitForWaiters, so notify_all is needed to wake
    // a thread waiting for arrivals.
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lk(mu);
    // Returns false if fewer than n threads arrived within 10 s, so tests can ASSERT instead of
    // hanging.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    // Opening is one-way: every later Wait returns at once.
    open = true;
    cv.notify_all();
  }
};

// Builds the wire form of a call, an object with id, method and args, with args an empty array
// unless given.
std::string CallText(int id, const std::string& method, const Json& args = Json::array()) {
  return Json{{"id", id}, {"method", method}, {"args", args}}.dump();
}

// Nested(3) gives "[[[]]]", an array nested depth levels deep.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Twenty calls are submitted from another thread while this one writes configured and opens the
// dispatcher. Every answer must read 42, which holds only if calls submitted before Open are held
// until it.
TEST(Dispatcher, CallsWaitForStartUpAndSeeWhatItDid) {
  OperationTable ops;
  int configured = 0;  // written by start-up, read by the call: the gate orders them
  Bind(ops, "Read", [&] { return configured; });
  ManualClock clock;
  // A manual clock never advances by itself, so no call here can time out while waiting for
  // start-up.
  CallDispatcher d(ops, {.clock = &clock});
  Answers answers;
  std::thread caller([&] {
    for (int i = 0; i < 20; ++i) d.Submit(CallText(i, "Read"), answers.Sink());
  });
  configured = 42;
  d.Open();
  caller.join();
  auto got = answers.WaitFor(20);
  ASSERT_EQ(got.size(), 20u);
  for (auto& a : got) EXPECT_EQ(a["result"], 42) << a.dump();
}

// The wait limit is 30 s. Call 1 is submitted at time 0 and call 2 at 20 s, and at 30 s only call
// 1 has waited the full limit. It alone is refused, with its own id.
TEST(Dispatcher, CallsWaitingTooLongForStartUpAreToldNotReady) {
  OperationTable ops;
  Bind(ops, "GetVersion", [] { return "0.5.1"; });
  ManualClock clock;
  CallDispatcher d(ops, {.startWait = std::chrono::seconds(30), .clock = &clock});
  Answers answers;
  d.Submit(CallText(1, "GetVersion"), answers.Sink());
  clock.Advance(std::chrono::seconds(20));
  d.Submit(CallText(2, "GetVersion"), answers.Sink());
  clock.Advance(std::chrono::seconds(10));
  auto got = answers.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json::parse(R"({"id":1,"error":"not ready: the program is still starting"})"));
  d.Open();  // the second one has waited 10 s only: it runs
  got = answers.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Json::parse(R"({"id":2,"result":"0.5.1"})"));
}

// Each HealthCheck blocks on the gate on the slow lane. With two slow workers, two of the six run
// and four queue, yet the fifty quick calls must all be answered by the fast workers.
TEST(Dispatcher, QuickCallsDoNotWaitBehindSlowOnes) {
  OperationTable ops;
  Gate gate;
  Bind(ops, "HealthCheck", [&] { gate.Wait(); });
  Bind(ops, "GetVersion", [] { return "0.5.1"; });
  ops.SetLane("HealthCheck", Lane::kSlow);
  CallDispatcher d(ops, {.fastWorkers = 2, .slowWorkers = 2});
  d.Open();
  Answers slow, fast;
  for (int i = 0; i < 6; ++i) d.Submit(CallText(i, "HealthCheck"), slow.Sink());
  // Both slow workers are known to be blocked before the quick calls go in, so the test shows the
  // lanes are separate instead of racing them.
  ASSERT_TRUE(gate.WaitForWaiters(2));
  for (int i = 0; i < 50; ++i) d.Submit(CallText(100 + i, "GetVersion"), fast.Sink());
  EXPECT_EQ(fast.WaitFor(50).size(), 50u);  // while every slow worker is still busy
  EXPECT_EQ(slow.Count(), 0u);
  gate.Open();
  EXPECT_EQ(slow.WaitFor(6).size(), 6u);
}

TEST(Dispatcher, FullQueuesRefuseAtOnceWithTheCallsId) {
  OperationTable ops;
  Gate gate;
  Bind(ops, "Slow", [&] { gate.Wait(); });
  Bind(ops, "Quick", [] { return 1; });
  ops.SetLane("Slow", Lane::kSlow);

  struct Case {
    std::string name;
    CallDispatcher::Options opts;
    std::function<void(CallDispatcher&, Answers&)> fill;
    std::string refused;  // the message that must be refused
    size_t total;         // answers in all: the queued ones and the refused one
  };
  // Each call carrying this string is a little over 600 bytes, so two fit within 1500 bytes and a
  // third would exceed it.
  const std::string big(600, 'x');
  std::vector<Case> cases = {
      {"count before start-up",
       {.maxQueued = 3},
       [&](CallDispatcher& d, Answers& a) {
         // Three calls fill maxQueued exactly, so the fourth is refused.
         for (int i = 0; i < 3; ++i) d.Submit(CallText(i, "Quick"), a.Sink());
       },
       CallText(9, "Quick"),
       4},
      {"bytes before start-up",
       {.maxQueuedBytes = 1500},
       [&](CallDispatcher& d, Answers& a) {
         for (int i = 0; i < 2; ++i) d.Submit(CallText(i, "Quick", {big}), a.Sink());
       },
       CallText(9, "Quick", {big}),
       3},
  };
  // Each case gets its own clock and dispatcher. Nothing opens until after the refusal, so the
  // fill calls stay queued behind the start-up gate.
  for (auto& c : cases) {
    ManualClock clock;
    c.opts.clock = &clock;
    CallDispatcher d(ops, c.opts);
    Answers a;
    c.fill(d, a);
    EXPECT_EQ(a.Count(), 0u) << c.name;
    d.Submit(c.refused, a.Sink());
    ASSERT_EQ(a.Count(), 1u) << c.name;  // answered before Submit returned
    EXPECT_EQ(a.WaitFor(1)[0], Json::parse(R"({"id":9,"error":"too many calls waiting; try again later"})")) << c.name;
    d.Open();
    EXPECT_EQ(a.WaitFor(c.total).size(), c.total) << c.name;  // the queued ones still run
  }

  // The slow lane has its own bound: beyond it slow calls are refused, quick ones run.
  CallDispatcher d(ops, {.fastWorkers = 1, .slowWorkers = 1, .maxSlowQueued = 2});
  d.Open();
  Answers a;
  // Call 1 occupies the single slow worker. Of calls 2 to 5, two fit the slow queue bound of 2 and
  // two are refused at once.
  d.Submit(CallText(1, "Slow"), a.Sink());
  ASSERT_TRUE(gate.WaitForWaiters(1));
  for (int i = 2; i <= 5; ++i) d.Submit(CallText(i, "Slow"), a.Sink());
  // Only the two refusals can have arrived, since the other slow calls are blocked or queued
  // behind the gate.
  auto got = a.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  for (auto& m : got) EXPECT_EQ(m["error"], "too many calls waiting; try again later");
  // The fast lane still answers while the slow lane is full, so this is the third answer.
  d.Submit(CallText(6, "Quick"), a.Sink());
  EXPECT_EQ(a.WaitFor(3)[2], Json::parse(R"({"id":6,"result":1})"));
  gate.Open();
  // Six in all: two refusals, the quick call and the three slow calls released by the gate.
  EXPECT_EQ(a.WaitFor(6).size(), 6u);
}

// Five messages are invalid: text that is not JSON, a non-object, args or id nested 200000 deep,
// and args nested 66 levels. Each is answered with a null id, even where an id field is present.
TEST(Dispatcher, MalformedAndOverDeepMessagesAreInvalid) {
  OperationTable ops;
  std::atomic<int> ran{0};
  // ran counts handler runs, so only the one valid call below may reach it.
  Bind(ops, "Take", [&](Json) { ++ran; });
  CallDispatcher d(ops, {});
  d.Open();
  Answers a;
  const std::vector<std::string> bad = {
      "not json",
      "[1,2]",
      R"({"id":1,"method":"Take","args":)" + Nested(200000) + "}",
      R"({"id":)" + Nested(200000) + R"(,"method":"Take","args":[]})",
      R"({"id":1,"method":"Take","args":[)" + Nested(65) + "]}",
  };
  for (auto& m : bad) d.Submit(m, a.Sink());
  auto got = a.WaitFor(bad.size());
  ASSERT_EQ(got.size(), bad.size());
  for (auto& g : got) EXPECT_EQ(g, Json::parse(R"({"id":null,"error":"invalid call message"})"));
  // Nesting well inside the limit is an ordinary call.
  d.Submit(R"({"id":2,"method":"Take","args":[)" + Nested(60) + "]}", a.Sink());
  // 61 levels of args are accepted while 66 are not, so the depth limit lies between. Take returns
  // nothing, so the result is null.
  EXPECT_EQ(a.WaitFor(bad.size() + 1).back(), Json::parse(R"({"id":2,"result":null})"));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace cw::shell
