/*
 * Tests for the log handler plumbing. A fake handler records every record it accepts and can
 * return a fixed error on each write. It is used to check how the fanout handler picks its
 * members, how the default handler receives calls from the logging functions and from derived
 * loggers, how library output lines are split and leveled, and how the forward handler behaves
 * when no hub is set. Each test that installs a default handler resets it to null at the end, so
 * later tests start with none.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "observability/observability.h"

namespace cw::observability {
namespace {

// Records what reaches it; optionally fails every write.
class FakeHandler : public LogHandler {
 public:
  // An empty Error tests false, as the assertions below rely on. A handler built without fail
  // therefore reports success, and one built with an error returns that same error on every call
  // after recording the record.
  FakeHandler(LogLevel level, Error fail = {}) : level_(level), fail_(std::move(fail)) {}
  // Accepts the threshold level and anything above it. The tests below expect the fanout and
  // forward handlers to consult this before they call Handle.
  bool Enabled(LogLevel l) const override { return l >= level_; }
  Error Handle(const LogRecord& r) override {
    // The mutex lets several logging threads append to got together. The tests read got only after
    // all logging has finished.
    std::lock_guard lk(mu_);
    got.push_back(r);
    return fail_;
  }
  std::vector<LogRecord> got;

 private:
  LogLevel level_;
  Error fail_;
  std::mutex mu_;
};

TEST(FanoutHandler, EveryEnabledMemberInOrderUntilTheFirstError) {
  auto warn = std::make_shared<FakeHandler>(LogLevel::kWarn);
  auto failing = std::make_shared<FakeHandler>(LogLevel::kDebug, NewError("disk full"));
  auto last = std::make_shared<FakeHandler>(LogLevel::kDebug);
  FanoutHandler f({warn, failing, last});
  // The fanout counts as enabled when any member is. Debug is enabled through the failing and last
  // members, even though the warn member rejects it.
  EXPECT_TRUE(f.Enabled(LogLevel::kDebug));
  LogRecord info{std::chrono::system_clock::now(), LogLevel::kInfo, "hello", {}};
  // The warn member skips info. The failing member records it, and its error ends the walk, so the
  // last member never sees the record.
  Error e = f.Handle(info);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "disk full");
  EXPECT_TRUE(warn->got.empty());  // below its level
  EXPECT_EQ(failing->got.size(), 1u);
  EXPECT_TRUE(last->got.empty());  // stopped by the error before it

  FanoutHandler quiet({warn});
  // With only the warn-level member, no member enables info.
  EXPECT_FALSE(quiet.Enabled(LogLevel::kInfo));
}

// The default handler receives records from Log and from derived loggers (with their own
// attributes first); a failing sink's error comes back to the logging call.
TEST(DefaultHandler, RoutesLogCallsAndDerivedLoggers) {
  auto h = std::make_shared<FakeHandler>(LogLevel::kInfo);
  // h now receives Log, LogInfo and derived-logger calls until it is replaced. The debug call
  // below is dropped because h's threshold is info.
  SetDefaultLogHandler(h);
  LogDebug("dropped");
  LogInfo("plain", {{"k", "v"}});
  Logger l = Logger().With({{"component", "audio"}});
  // A successful write returns an empty Error, so EXPECT_FALSE confirms the handler accepted the
  // record.
  EXPECT_FALSE(l.Log(LogLevel::kWarn, "derived", {{"n", 1}}));
  // Swapping in a failing sink shows that the logging call returns the handler's error. From here
  // on, h receives nothing.
  SetDefaultLogHandler(std::make_shared<FakeHandler>(LogLevel::kInfo, NewError("sink broken")));
  EXPECT_EQ(Log(LogLevel::kInfo, "x").Text(), "sink broken");
  SetDefaultLogHandler(nullptr);

  ASSERT_EQ(h->got.size(), 2u);
  EXPECT_EQ(h->got[0].msg, "plain");
  // The derived logger's attribute is kept apart in with rather than merged into the call's
  // attributes. The text form lists it before n.
  EXPECT_EQ(h->got[1].with.size(), 1u);
  EXPECT_EQ(h->got[1].with[0].key, "component");
  EXPECT_EQ(h->got[1].Attr("n"), "1");
  EXPECT_EQ(FormatLogText(h->got[1]).find("component=audio n=1") != std::string::npos, true);
}

TEST(LibraryLines, SplitTrimAndLevelByPrefix) {
  auto h = std::make_shared<FakeHandler>(LogLevel::kDebug);
  SetDefaultLogHandler(h);
  std::string text = "[WARN]  disk low  \n\n   plain line\t\n[PANIC] boom\n[DEBUG]x\n[ERROR] bad\n\n\n";
  // The return value is the number of bytes consumed, which is the whole input. Blank lines are
  // counted even though they produce no record, and surrounding spaces and tabs are trimmed from
  // each message.
  EXPECT_EQ(WriteLibraryLines(text), text.size());
  // Input made only of newlines yields no records but still reports 2 bytes.
  EXPECT_EQ(WriteLibraryLines("\n\n"), 2u);
  SetDefaultLogHandler(nullptr);

  struct Want {
    LogLevel level;
    const char* msg;
  } want[] = {{LogLevel::kWarn, "disk low"},
              {LogLevel::kInfo, "plain line"},
              {LogLevel::kError, "boom"},
              {LogLevel::kDebug, "x"},
              {LogLevel::kError, "bad"}};
  ASSERT_EQ(h->got.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(h->got[i].level, want[i].level) << i;
    EXPECT_EQ(h->got[i].msg, want[i].msg) << i;
    // Every record split from library output carries this source attribute.
    EXPECT_EQ(h->got[i].Attr("source"), "stdlib_log") << i;
  }
}

// Without a reporting hub an error record only goes to the inner handler; a failing inner
// handler's error is returned.
TEST(ForwardHandler, PassesThroughWithoutAHub) {
  // With the hub cleared, the forward handler has nothing to report to.
  SetCurrentHub(nullptr);
  auto inner = std::make_shared<FakeHandler>(LogLevel::kInfo, NewError("write failed"));
  ForwardHandler f(inner);
  // Enabled follows the inner handler's info threshold.
  EXPECT_FALSE(f.Enabled(LogLevel::kDebug));
  LogRecord r{std::chrono::system_clock::now(), LogLevel::kError, "boom", {}};
  // Even an error-level record simply passes through, and the inner handler's error comes back
  // unchanged.
  EXPECT_EQ(f.Handle(r).Text(), "write failed");
  EXPECT_EQ(inner->got.size(), 1u);
}

}  // namespace
}  // namespace cw::observability
