/*
 * Exercises the Go-style concurrency helpers: bounded channels with blocking and non-blocking send
 * and receive, Select over channels and contexts, cancel and deadline contexts, a manual clock
 * with timers and tickers, and task groups that join, cancel and contain thrown exceptions.
 * Background work is started with TaskGroup::Go and joined with Wait or Shutdown before any
 * captured variable is checked, so each read of shared test state follows the join. ManualClock
 * makes the timer tests deterministic: time moves only when Advance is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/printer.h"
#include "base/task.h"

namespace cw {
namespace {

// With capacity 3, the first three TrySend calls fill the buffer and the sends of 3 and 4 are
// dropped instead of blocking. After Close, Recv still drains the buffered values in send order,
// then yields an empty optional, which ends the loop.
TEST(Channel, TrySendDropsWhenFullAndKeepsOrder) {
  auto ch = MakeChan<int>(3);
  for (int i = 0; i < 5; ++i) ch->TrySend(i);
  EXPECT_EQ(ch->Size(), 3u);
  ch->Close();
  EXPECT_FALSE(ch->TrySend(9));
  std::vector<int> got;
  while (auto v = ch->Recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Channel, CloseWakesBlockedReceiverAndSender) {
  auto ch = MakeChan<int>(1);
  // Starts at 5 so that an empty result proves Recv really returned because of the close, not that
  // the task never wrote the variable.
  std::optional<int> recv_result = 5;
  TaskGroup g;
  g.Go("recv", [&] { recv_result = ch->Recv(); });
  auto full = MakeChan<int>(1);
  // The single slot is filled first so the task's Send(2) must block until Close releases it with
  // a false result.
  full->TrySend(1);
  // -1 means the task has not stored a result yet; it stores 1 for a successful send and 0 for a
  // failed one.
  std::atomic<int> send_result{-1};
  g.Go("send", [&] { send_result = full->Send(2) ? 1 : 0; });
  // The closes may land before or after the tasks start blocking; either order must give an empty
  // receive and a failed send.
  ch->Close();
  full->Close();
  g.Wait();
  EXPECT_FALSE(recv_result.has_value());
  EXPECT_EQ(send_result.load(), 0);
}

TEST(Channel, RecvWithContextEndsOnCancel) {
  auto ch = MakeChan<int>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<int> got = 1;
  TaskGroup g;
  // The context is captured through an init-capture, since a structured binding cannot be named in
  // a lambda capture before C++20.
  g.Go("recv", [&, c = ctx] { got = ch->Recv(c); });
  cancel();
  g.Wait();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(ch->TrySend(3));  // the channel itself stays usable
}

TEST(Channel, ManyProducersDeliverEverythingOnce) {
  // Four producers send the distinct values p * 2000 + i, covering 0 to 7999 once each. The
  // capacity of 8 keeps producers blocking on a full channel while the main thread receives.
  auto ch = MakeChan<int>(8);
  constexpr int kPer = 2000;
  TaskGroup g;
  for (int p = 0; p < 4; ++p)
    g.Go("producer", [&, p] {
      for (int i = 0; i < kPer; ++i) ch->Send(p * kPer + i);
    });
  std::vector<int> seen(4 * kPer, 0);
  // Exactly 8000 receives match the total sent, so every producer can finish before Wait. The
  // optional is dereferenced unchecked because this channel is never closed.
  for (int i = 0; i < 4 * kPer; ++i) seen[*ch->Recv()]++;
  g.Wait();
  for (int c : seen) ASSERT_EQ(c, 1);
}

TEST(Select, PicksReadyChannelContextOrDefault) {
  auto a = MakeChan<int>(1);
  auto b = MakeChan<std::string>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string what;
  // Clears `what` so each check sees only the handler picked by that call. Wait returns the index
  // of the chosen case in registration order (a = 0, b = 1, Done = 2), or -1 when Default ran.
  auto run = [&] {
    what.clear();
    return Select()
        .Recv(a, [&](std::optional<int> v) { what = "a" + std::to_string(v.value_or(-1)); })
        .Recv(b, [&](std::optional<std::string> v) { what = "b" + v.value_or("closed"); })
        .Done(ctx, [&] { what = "done"; })
        .Default([&] { what = "default"; })
        .Wait();
  };
  EXPECT_EQ(run(), -1);
  EXPECT_EQ(what, "default");
  b->TrySend("x");
  run();
  EXPECT_EQ(what, "bx");
  // A closed channel counts as ready, and its handler gets an empty optional, hence "bclosed".
  b->Close();
  run();
  EXPECT_EQ(what, "bclosed");
  cancel();
  auto c2 = MakeChan<int>(1);
  // c2 is empty and ctx is already canceled, so the Done case at index 1 is the only ready one.
  int idx = Select().Recv(c2, [](std::optional<int>) {}).Done(ctx, [&] { what = "done"; }).Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(what, "done");
}

TEST(Select, BlocksUntilAnotherThreadSends) {
  auto a = MakeChan<int>(1);
  TaskGroup g;
  int got = 0;
  // With no Default case, Wait blocks until the main thread's Send makes `a` ready.
  g.Go("waiter", [&] { Select().Recv(a, [&](std::optional<int> v) { got = *v; }).Wait(); });
  a->Send(42);
  g.Wait();
  EXPECT_EQ(got, 42);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  // Canceling the middle context reaches its descendants but leaves its parent alone.
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(grandchild->Err().Text(), "context canceled");
  // A context derived from a still-live parent after other cancels is still canceled when that
  // parent is.
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other->Err().Is(ErrCanceled()));
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  // The deadline is exactly 10s after the clock's current time: 9999ms is not enough, and one more
  // millisecond reaches it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, clock);
  auto [child, cc] = WithCancel(ctx);
  clock.Advance(9999ms);
  EXPECT_FALSE(ctx->Done());
  clock.Advance(1ms);
  EXPECT_TRUE(child->Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx->Err().Text(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto [p2, c2] = WithTimeout(Context::Background(), 1s, clock);
  // A one-hour timeout under a one-second parent is capped to the parent's earlier deadline.
  auto [ch2, cc2] = WithTimeout(p2, 1h, clock);
  EXPECT_EQ(*ch2->Deadline(), *p2->Deadline());
}

TEST(ManualClock, TimersFireInTimeOrderDuringAdvance) {
  ManualClock clock;
  auto t0 = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // Timers are registered out of order at 3s, 1s and 2s. The 2s timer is stopped before it fires,
  // so Stop returns true.
  auto a = clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now() - t0}); });
  auto b = clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now() - t0}); });
  auto c = clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now() - t0}); });
  EXPECT_TRUE(c->Stop());
  // Advancing 2500ms fires only the 1s timer. Its callback sees Now at 1s, so Advance moves the
  // clock to each due time while firing.
  clock.Advance(2500ms);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].first, 1);
  EXPECT_EQ(fired[0].second, 1s);
  clock.Advance(500ms);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1].second, 3s);
  // Stop on a timer that already fired returns false.
  EXPECT_FALSE(a->Stop());
}

TEST(ManualClock, TickerTicksPerPeriodAndDropsWhenUnread) {
  ManualClock clock;
  // The tick channel holds one tick. The 300ms advance produces three more ticks, which are
  // dropped because the first one was never read.
  Ticker t(clock, 100ms);
  clock.Advance(100ms);
  EXPECT_EQ(t.C()->Size(), 1u);
  clock.Advance(300ms);  // unread ticks are dropped, like a Go ticker
  EXPECT_EQ(t.C()->Size(), 1u);
  SysTime tick;
  ASSERT_EQ(t.C()->TryRecv(&tick), RecvStatus::kOk);
  t.Stop();
  clock.Advance(1s);
  EXPECT_EQ(t.C()->Size(), 0u);
}

TEST(ManualClock, BackgroundTaskWaitsOnTimerChannel) {
  ManualClock clock;
  TaskGroup g;
  std::atomic<bool> woke{false};
  // This Go overload hands the task its own context, so the Done case lets the task end if the
  // group is canceled.
  g.Go("sleeper", [&](const ContextPtr& ctx) {
    ChanTimer t(clock, 5s);
    Select().Recv(t.C(), [&](std::optional<SysTime>) { woke = true; }).Done(ctx, [] {}).Wait();
  });
  // Waits until the task has registered its timer. Without this, the Advance calls could run
  // before ChanTimer exists and would not move it toward firing.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_FALSE(woke.load());
  // Reaching the full 5s fires the timer; its channel becomes ready and the Select handler sets
  // woke.
  clock.Advance(1s);
  g.Wait();
  EXPECT_TRUE(woke.load());
}

TEST(TaskGroup, ShutdownCancelsAndJoins) {
  std::atomic<int> exited{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i)
      g.Go("worker", [&](const ContextPtr& ctx) {
        ctx->Wait();
        ++exited;
      });
    // Shutdown cancels every task's context and joins them, so all three workers return from
    // ctx->Wait before the count is read.
    g.Shutdown();
    EXPECT_EQ(exited.load(), 3);
    EXPECT_EQ(g.Running(), 0u);
  }
}

TEST(TaskGroup, CrashIsContainedAndReported) {
  PrintCapture cap;
  TaskGroup g;
  // The thrown exception is caught by the group. It is printed as a PANIC line naming the task and
  // message, followed by a stack trace header, and the other task still runs.
  g.Go("exploder", [] { throw std::runtime_error("index out of range"); });
  std::atomic<bool> after{false};
  g.Go("survivor", [&] { after = true; });
  g.Wait();
  EXPECT_TRUE(after.load());
  auto lines = cap.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[PANIC] \"exploder\" recovered from panic: index out of range");
  EXPECT_EQ(lines[1], "[PANIC] Stack trace:");
}

}  // namespace
}  // namespace cw
