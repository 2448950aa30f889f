// Logging and error reporting against the ingest double on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/printer.h"
#include "base/task.h"
#include "ingest_double.h"
#include "observability/http_reporter.h"
#include "observability/log_file.h"
#include "observability/observability.h"
#include "sse_stub.h"
#include "support/temp_home.h"

namespace cw::observability {
namespace {

using cw::testing::IngestDouble;
using cw::testing::IngestedEvent;

// Parses each line of the file as JSON. A line that fails to parse is flagged as a test failure
// and skipped, so lookups see only valid lines. A missing file yields an empty vector.
std::vector<Json> LogLines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto j = ParseJson(line);
    EXPECT_TRUE(j) << line;
    if (j) out.push_back(*j);
  }
  return out;
}

// Returns the first line whose msg equals the given text, or null. Lines without msg compare as
// empty.
const Json* FindLine(const std::vector<Json>& lines, const std::string& msg) {
  for (auto& l : lines)
    if (l.value("msg", "") == msg) return &l;
  return nullptr;
}

// SetUp points XDG_CACHE_HOME at a temporary home so that Init writes its log file there. It also
// clears any default handler and hub, so state from earlier tests does not leak in.
class ObservabilityInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    SetDefaultLogHandler(nullptr);
    SetCurrentHub(nullptr);
  }
  void TearDown() override {
    // Start may not have run, or Stop may already have cleared shutdown, hence the check.
    if (shutdown) shutdown();
    SetDefaultLogHandler(nullptr);
    ::unsetenv("XDG_CACHE_HOME");
  }
  // Options use info level, a 10 MB size limit and 5 backups. The release and environment values
  // reappear in reported events, as the first test checks.
  void Start(bool enabled, std::string dsn) {
    InitOptions o;
    o.reportingEnabled = enabled;
    o.dsn = std::move(dsn);
    o.environment = "test";
    o.release = "cuewise-overlay@0.5.1";
    o.level = LogLevel::kInfo;
    o.maxSizeMB = 10;
    o.maxBackups = 5;
    auto r = Init(o);
    // An ASSERT inside a void helper only returns from Start, so a failing Init leaves shutdown
    // unset.
    ASSERT_FALSE(r.err) << r.err.Text();
    shutdown = r.shutdown;
  }
  void Stop() {
    // Shutdown flushes queued events before the tests read the ingest double. Clearing it
    // afterwards keeps TearDown from calling it a second time.
    shutdown();
    shutdown = nullptr;
  }
  // This is where Init should place the file, given the cache directory set in SetUp.
  fs::path LogFile() const { return home.path() / "cache" / "Cuewise" / "Logs" / "overlay.log"; }

  cw::testing::TempHome home;
  IngestDouble ingest;
  ShutdownFunc shutdown;
};

// Finds the event whose message.formatted equals msg. Events without a message field are skipped.
const IngestedEvent* ByMessage(const std::vector<IngestedEvent>& evs, const std::string& msg) {
  for (auto& e : evs)
    if (e.event.contains("message") && e.event["message"].value("formatted", "") == msg) return &e;
  return nullptr;
}

// An error with `err` and `component` arrives as an exception tagged with the component; a
// message holding a credential arrives redacted while the log file keeps it as written; a
// warning is logged but not reported.
TEST_F(ObservabilityInit, ErrorRecordsReachTheIngestScrubbed) {
  Start(true, ingest.DSN());
  LogError("capture failed", {{"err", NewError("device busy")}, {"component", "audio"}});
  LogError("token=abc");
  LogWarn("just a warning", {{"component", "audio"}});
  Stop();  // flushes the queue

  auto evs = ingest.Events();
  // Only the two error records are sent. The warning reaches the file but not the ingest.
  ASSERT_EQ(evs.size(), 2u);
  const IngestedEvent* exc = nullptr;
  for (auto& e : evs)
    if (e.event.contains("exception")) exc = &e;
  ASSERT_NE(exc, nullptr);
  auto& x = exc->event["exception"]["values"][0];
  EXPECT_EQ(x["value"], "device busy");
  EXPECT_FALSE(x["stacktrace"]["frames"].empty());
  EXPECT_EQ(exc->event["tags"]["component"], "audio");
  EXPECT_EQ(exc->event["tags"]["platform"], PlatformTagValue());
  EXPECT_EQ(exc->event["level"], "error");
  EXPECT_EQ(exc->event["release"], "cuewise-overlay@0.5.1");
  EXPECT_EQ(exc->event["environment"], "test");
  // The envelope path and the auth header's key both derive from the DSN the double hands out.
  EXPECT_EQ(exc->path, "/api/42/envelope/");
  EXPECT_NE(exc->auth.find("sentry_key=publickey0123"), std::string::npos);
  EXPECT_EQ(exc->contentType, "application/x-sentry-envelope");
  EXPECT_EQ(exc->envelopeHeader["event_id"], exc->event["event_id"]);
  // The event id has 32 characters and is the same in the envelope header and in the body.
  EXPECT_EQ(exc->event["event_id"].get<std::string>().size(), 32u);

  // The credential-bearing message is replaced as a whole. A plain message event carries neither
  // an exception nor breadcrumbs.
  auto* msg = ByMessage(evs, "[REDACTED]");
  ASSERT_NE(msg, nullptr);
  EXPECT_FALSE(msg->event.contains("exception"));
  EXPECT_FALSE(msg->event.contains("breadcrumbs"));

  auto lines = LogLines(LogFile());
  // The file keeps the unredacted text, and the err attribute appears there as its error text.
  ASSERT_NE(FindLine(lines, "token=abc"), nullptr);
  ASSERT_NE(FindLine(lines, "just a warning"), nullptr);
  EXPECT_EQ((*FindLine(lines, "just a warning"))["level"], "WARN");
  EXPECT_EQ((*FindLine(lines, "capture failed"))["err"], "device busy");
}

// Attributes become redacted tags; those of a derived logger do not; the last error wins.
TEST_F(ObservabilityInit, TagsComeFromTheRecordsOwnAttributes) {
  Start(true, ingest.DSN());
  // Both err and error hold errors, and the exception takes the later one, "second". The err key
  // itself is not a tag, and neither are empty values or the derived logger's session.
  Logger()
      .With({{"session", "s-1"}})
      .Log(LogLevel::kError, "upload failed",
           {{"err", NewError("first")}, {"detail", "password=hunter2"}, {"error", NewError("second")}, {"empty", ""}});
  Stop();
  auto evs = ingest.Events();
  ASSERT_EQ(evs.size(), 1u);
  auto& ev = evs[0].event;
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "second");
  EXPECT_EQ(ev["tags"]["detail"], "[REDACTED]");
  EXPECT_FALSE(ev["tags"].contains("session"));
  EXPECT_FALSE(ev["tags"].contains("empty"));
  EXPECT_FALSE(ev["tags"].contains("err"));
}

TEST_F(ObservabilityInit, BackendFailuresByClass) {
  Start(true, ingest.DSN());
  std::string base = "https://api.example.test";
  // The return value says whether a report was made. 404 and 200 are not reported, while 409, 503,
  // 401 and a transport failure with status 0 are, which gives four events.
  EXPECT_FALSE(ReportHTTPResult("GET", base + "/v1/me", 404, {}));
  EXPECT_FALSE(ReportHTTPResult("GET", base + "/v1/me", 200, {}));
  EXPECT_TRUE(ReportHTTPResult("POST", base + "/v1/sessions?token=abc", 409, {}));
  EXPECT_TRUE(ReportHTTPResult("GET", base + "/v1/context", 503, {}));
  EXPECT_TRUE(ReportHTTPResult("GET", base + "/v1/me", 401, {}));
  // With status 0 and an error, the redacted error text becomes the message, the class is network
  // and there is no status tag.
  EXPECT_TRUE(ReportHTTPResult("GET", base + "/v1/me", 0, NewError("dial tcp: refused; token=abc")));
  Stop();

  auto evs = ingest.Events();
  ASSERT_EQ(evs.size(), 4u);
  struct Want {
    const char* message;
    const char* cls;
    const char* endpoint;
    const char* method;
    const char* status;
  } want[] = {{"HTTP 409 POST /v1/sessions", "client", "/v1/sessions", "POST", "409"},
              {"HTTP 503 GET /v1/context", "server", "/v1/context", "GET", "503"},
              {"HTTP 401 GET /v1/me", "auth", "/v1/me", "GET", "401"},
              {"dial tcp: refused; [REDACTED]", "network", "/v1/me", "GET", nullptr}};
  // Each message and endpoint tag drops the query string, so "/v1/sessions?token=abc" becomes
  // "/v1/sessions".
  for (auto& w : want) {
    auto* e = ByMessage(evs, w.message);
    ASSERT_NE(e, nullptr) << w.message;
    auto& tags = e->event["tags"];
    EXPECT_EQ(tags["component"], "api");
    EXPECT_EQ(tags["error_class"], w.cls);
    EXPECT_EQ(tags["endpoint"], w.endpoint);
    EXPECT_EQ(tags["method"], w.method);
    if (w.status) EXPECT_EQ(tags["status"], w.status);
    else EXPECT_FALSE(tags.contains("status"));
    EXPECT_EQ(e->event["level"], "error");
  }
}

// A crash contained by a task group is reported with the task's name and still printed.
TEST_F(ObservabilityInit, ContainedCrashIsReportedAndPrinted) {
  Start(true, ingest.DSN());
  PrintCapture printed;
  {
    TaskGroup g;
    // The task group catches the throw instead of letting it end the test binary. The event value
    // keeps the exception text unredacted.
    g.Go("auto-save", [] { throw std::runtime_error("kaboom at /home/anna/x"); });
    g.Wait();
  }
  Stop();
  // PrintCapture collects printed output, so the recovery and stack-trace lines can be checked.
  EXPECT_TRUE(printed.Contains("[PANIC] \"auto-save\" recovered from panic: kaboom"));
  EXPECT_TRUE(printed.Contains("[PANIC] Stack trace:\n"));
  auto evs = ingest.Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event["tags"]["component"], "safego");
  EXPECT_EQ(evs[0].event["tags"]["task"], "auto-save");
  EXPECT_EQ(evs[0].event["exception"]["values"][0]["value"], "kaboom at /home/anna/x");
}

// Reporting off (or no DSN): the file still gets everything, nothing is sent.
TEST_F(ObservabilityInit, NothingIsSentWhenReportingIsOff) {
  // The two configurations are reporting off with a valid DSN, and reporting on with an empty DSN.
  // Neither installs a hub, and both write the record to the file, so the message appears twice.
  for (auto [enabled, dsn] : {std::pair{false, ingest.DSN()}, std::pair{true, std::string()}}) {
    Start(enabled, dsn);
    EXPECT_EQ(CurrentHub(), nullptr);
    LogError("offline failure", {{"err", NewError("x")}});
    Stop();
  }
  auto lines = LogLines(LogFile());
  int n = 0;
  for (auto& l : lines) n += l.value("msg", "") == "offline failure";
  EXPECT_EQ(n, 2);
  // No request body reached the ingest in either run.
  EXPECT_TRUE(ingest.Bodies().empty());
}

TEST_F(ObservabilityInit, LibraryLinesGoToTheFile) {
  Start(false, "");
  // PlainLog's prefixed line takes its level from the prefix and is written to the file with a
  // source attribute.
  PlainLog("[WARN] low disk space\n");
  Stop();
  auto lines = LogLines(LogFile());
  auto* l = FindLine(lines, "low disk space");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ((*l)["level"], "WARN");
  EXPECT_EQ((*l)["source"], "stdlib_log");
}

// An exception that ends the program is reported and sent before it aborts; here it escapes a
// thread that no task group guards. The dying process's own ingest double echoes what it got.
TEST_F(ObservabilityInit, UncaughtExceptionIsReportedBeforeTheProgramEnds) {
  // The threadsafe style re-runs the test binary for the death statement, so the child builds its
  // own fixture and ingest double. With echo on, the child prints what it ingested, and
  // EXPECT_DEATH matches that output.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ingest.SetEcho(true);
        Start(true, ingest.DSN());
        std::thread([] { throw std::runtime_error("unhandled at startup"); }).join();
      },
      "ingest event: level=fatal component=main value=unhandled at startup");
}

TEST_F(ObservabilityInit, FailureInstallsNothing) {
  // A regular file where the cache directory belongs makes creating the log directory fail.
  ASSERT_FALSE(WriteFileAtomic(home.path() / "cache", "not a directory"));
  auto r = Init(InitOptions{true, ingest.DSN(), "test", "r", LogLevel::kInfo, 1, 1});
  ASSERT_TRUE(r.err);
  // A failed Init returns the log-file step's error, installs neither a handler nor a hub, and
  // still hands back a callable shutdown.
  EXPECT_TRUE(r.err.Text().starts_with("open file log: create log dir ")) << r.err.Text();
  EXPECT_EQ(DefaultLogHandler(), nullptr);
  EXPECT_EQ(CurrentHub(), nullptr);
  r.shutdown();  // does nothing, but is callable

  ::unsetenv("XDG_CACHE_HOME");
  // With XDG_CACHE_HOME unset, the log directory resolves under the temporary home, so the file
  // step passes and the bad DSN fails next.
  r = Init(InitOptions{true, "not a dsn", "test", "r", LogLevel::kInfo, 1, 1});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("init sentry: invalid dsn")) << r.err.Text();
  EXPECT_EQ(DefaultLogHandler(), nullptr);
}

// A hung ingest never holds up the program: the flush gives up at its bound and closing the
// client interrupts the transfer in flight.
TEST(Client, HungIngestDoesNotBlockShutdown) {
  // The stub never answers, so the send blocks.
  cw::testing::SseStubServer hung([](const cw::testing::StubRequest&, cw::testing::StubResponder& r) { r.Hang(); });
  ClientOptions o;
  o.dsn = "http://k@127.0.0.1:" + std::to_string(hung.port()) + "/1";
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  (*c)->CaptureMessage("stuck", Scope{});
  ASSERT_TRUE(hung.WaitForRequests(1));
  // Flush returns false because the queue does not drain within 50 ms.
  EXPECT_FALSE((*c)->Flush(std::chrono::milliseconds(50)));
  // Destroying the client has to end the hung transfer; otherwise the test would hang here.
  c->reset();  // returns once the transfer is interrupted
}

}  // namespace
}  // namespace cw::observability
