// The worker pool behind task groups, thread names, and the printer that never waits on
// its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/channel.h"
#include "base/pool.h"
#include "base/printer.h"
#include "base/task.h"

namespace cw {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, ShortTasksRunOnNamedPoolWorkersLoopsOnNamedThreads) {
  TaskGroup g;
  std::string pooled, dedicated, defaulted;
  g.Go("answer-check", [&] { pooled = CurrentThreadName(); });
  g.GoDedicated(
      "receive loop", [&](const ContextPtr&) { dedicated = CurrentThreadName(); }, "stt-rx-speaker");
  g.GoDedicated("a-rather-long-task-name", [&](const ContextPtr&) { defaulted = CurrentThreadName(); });
  g.Wait();
  EXPECT_EQ(pooled.rfind("cw-pool-", 0), 0u) << pooled;
  EXPECT_EQ(dedicated, "stt-rx-speaker");
  EXPECT_EQ(defaulted, "a-rather-long-t");  // the kernel keeps 15 characters
}

TEST(TaskGroup, WaitCoversTasksStartedByTasksOfEitherKind) {
  TaskGroup g;
  std::atomic<int> done{0};
  auto gate = MakeChan<int>(1);
  g.GoDedicated("loop", [&](const ContextPtr&) {
    g.Go("child", [&] {
      gate->Recv();
      g.Go("grandchild", [&] { ++done; });
      ++done;
    });
    ++done;
  });
  gate->TrySend(1);
  g.Wait();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(g.Running(), 0u);
}

// Each task waits for the one submitted after it: a fixed pool of two would deadlock.
TEST(WorkerPool, TasksWaitingOnLaterTasksDoNotStarveThePool) {
  WorkerPool pool({.core = 2, .max = 32, .idle_retire = 50ms, .name_prefix = "test-pool"});
  constexpr int kChain = 12;
  std::vector<ChanPtr<int>> links;
  for (int i = 0; i <= kChain; ++i) links.push_back(MakeChan<int>(1));
  auto finished = MakeChan<int>(kChain + 1);
  for (int i = 0; i < kChain; ++i)
    ASSERT_TRUE(pool.Submit([&, i] {
      links[i + 1]->Recv();
      links[i]->TrySend(i);
      finished->TrySend(i);
    }));
  ASSERT_TRUE(pool.Submit([&] { links[kChain]->TrySend(kChain); }));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  for (int i = 0; i < kChain; ++i) ASSERT_TRUE(finished->Recv(ctx)) << "chain stalled after " << i << " tasks";
  cancel();
  EXPECT_LE(pool.Threads(), 32u);
  EXPECT_GE(pool.Threads(), 2u);
}

TEST(WorkerPool, IdleWorkersAreReusedNotMultiplied) {
  WorkerPool pool({.core = 2, .max = 32, .idle_retire = std::chrono::minutes(1), .name_prefix = "test-pool"});
  // One task at a time, each waited for: the workers there are take them. A worker still
  // finishing its previous task when the next arrives (preempted, on a loaded machine) may
  // add a few, but never one a task.
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
    ran.get_future().wait();
  }
  EXPECT_LT(pool.Threads(), 16u);
}

// A pipe whose reader never reads, filled to the brim before the printer starts.
struct StalledPipe {
  StalledPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    rd = fds[0];
    wr = fds[1];
    int fl = ::fcntl(wr, F_GETFL);
    ::fcntl(wr, F_SETFL, fl | O_NONBLOCK);
    std::string filler(4096, 'x');
    while (::write(wr, filler.data(), filler.size()) > 0) filled += filler.size();
    ::fcntl(wr, F_SETFL, fl);
  }
  ~StalledPipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  Printer::Sink Sink() {
    int fd = wr;
    return [fd](std::string_view t) {
      while (!t.empty()) {
        ssize_t n = ::write(fd, t.data(), t.size());
        if (n <= 0) return;
        t.remove_prefix(static_cast<size_t>(n));
      }
    };
  }
  int rd = -1, wr = -1;
  size_t filled = 0;
};

TEST(Printer, AStalledOutputNeverBlocksTheCallerLinesAreDroppedAndCounted) {
  StalledPipe pipe;
  ASSERT_GT(pipe.filled, 0u);
  std::string out;
  std::thread reader;
  constexpr int kLines = 5000;
  {
    Printer printer(pipe.Sink(), {.max_entries = 64, .max_bytes = 1 << 20});
    auto printing = std::async(std::launch::async, [&] {
      int accepted = 0;
      for (int i = 0; i < kLines; ++i) accepted += printer.Print(Sprintf("[TRAILING] block %d\n", i)) ? 1 : 0;
      return accepted;
    });
    ASSERT_EQ(printing.wait_for(10s), std::future_status::ready) << "printing blocked on the stalled output";
    const int accepted = printing.get();
    EXPECT_LT(accepted, kLines);
    EXPECT_EQ(printer.Dropped(), static_cast<uint64_t>(kLines - accepted));
    EXPECT_FALSE(printer.Flush(0ms));

    // Someone starts reading: everything accepted comes out, then the count of the rest.
    reader = std::thread([&] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(pipe.rd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    ASSERT_TRUE(printer.Flush(10s));
  }
  ::close(pipe.wr);
  pipe.wr = -1;
  reader.join();

  ASSERT_GE(out.size(), pipe.filled);
  std::istringstream lines(out.substr(pipe.filled));
  std::string line;
  int last = -1, kept = 0, reported = 0, warnings = 0;
  while (std::getline(lines, line)) {
    int n = 0;
    if (std::sscanf(line.c_str(), "[WARN] %d printed lines dropped", &n) == 1) {
      EXPECT_EQ(line, Sprintf("[WARN] %d printed lines dropped", n));
      reported += n;
      ++warnings;
      continue;
    }
    int i = std::stoi(line.substr(std::string("[TRAILING] block ").size()));
    EXPECT_GT(i, last) << "out of order";
    last = i;
    ++kept;
  }
  // Every line either came out or was counted (once per stretch of drops).
  EXPECT_GE(warnings, 1);
  EXPECT_EQ(kept + reported, kLines);
}

TEST(Printer, FlushWaitsUntilEverythingIsWrittenInOrder) {
  std::mutex mu;
  std::string written;
  Printer printer([&](std::string_view t) {
    std::lock_guard lk(mu);
    written.append(t);
  });
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    auto l = Sprintf("[STT] line %d\n", i);
    expected += l;
    ASSERT_TRUE(printer.Print(l));
  }
  ASSERT_TRUE(printer.Flush(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(written, expected);
}

TEST(Printer, CaptureSeesLinesFromEveryThreadAtOnce) {
  PrintCapture cap;
  TaskGroup g;
  for (int t = 0; t < 4; ++t)
    g.Go("printer", [t] {
      for (int i = 0; i < 100; ++i) Printf("[T%d] %d\n", t, i);
    });
  g.Wait();
  // No flush needed: what a task printed is in the capture once the task is done.
  std::vector<int> next(4, 0);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 400u);
  for (auto& l : lines) {
    int t = l[2] - '0';
    EXPECT_EQ(l, Sprintf("[T%d] %d", t, next[t]++));
  }
}

}  // namespace
}  // namespace cw
