/*
 * Builds the process-wide log and error reporting. Init creates the JSON file handler and a
 * standard-error text handler, fans each record out to both through FanoutHandler, and wraps that
 * in ForwardHandler, which also sends error-level records to the reporting hub. Library text
 * output is split into leveled records by WriteLibraryLines, and contained crashes go through
 * ReportCrash. A terminate handler reports fatal exceptions before aborting. The returned
 * shut-down function undoes all of this in a set order and closes the file last.
 */
#include "observability/observability.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/printer.h"
#include "base/task.h"
#include "observability/log_file.h"
#include "observability/redact.h"

namespace cw::observability {
namespace {

// Upper bound on waiting for reports to be sent, both in the terminate handler and at shut-down.
constexpr auto kFlushBound = std::chrono::seconds(2);

// Returns a view into s, so the caller's text must outlive it; for example " \t[WARN] x\n" becomes
// "[WARN] x".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

void PrintPanic(const std::string& task, const std::string& what, const std::string& stack) {
  Printf("[PANIC] %q recovered from panic: %v\n", task, what);
  Printf("[PANIC] Stack trace:\n%s\n", stack);
}

}  // namespace

// With no members this is false, so nothing is logged.
bool FanoutHandler::Enabled(LogLevel l) const {
  for (auto& m : members_)
    if (m->Enabled(l)) return true;
  return false;
}

Error FanoutHandler::Handle(const LogRecord& r) {
  for (auto& m : members_) {
    // Checked again per member, because the fanout's Enabled only says that some member wants the
    // level. A failing member hides the record from every member after it.
    if (!m->Enabled(r.level)) continue;
    if (Error e = m->Handle(r)) return e;
  }
  return {};
}

Error ForwardHandler::Handle(const LogRecord& r) {
  // The record is reported only after the inner handler accepted it.
  if (Error e = inner_->Handle(r)) return e;
  if (r.level < LogLevel::kError) return {};
  auto hub = CurrentHub();
  if (!hub) return {};
  Scope scope;
  scope.level = "error";
  Error exception;
  for (auto& a : r.attrs) {
    if (a.key == "err" || a.key == "error") {
      // An "err" attribute holding an empty Error, or a non-error value, falls through and becomes
      // an ordinary tag instead.
      if (auto* e = std::get_if<Error>(&a.value.value()); e && *e) {
        exception = *e;
        continue;
      }
    }
    std::string text = a.value.Text();
    if (!text.empty()) scope.tags[a.key] = Redact(text);
  }
  // When an exception was found, the record's message itself is not sent.
  if (exception) hub->CaptureError(exception, scope);
  else hub->CaptureMessage(Redact(r.msg), scope);
  return {};
}

size_t WriteLibraryLines(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  for (;;) {
    // When nl is npos, substr takes the rest of the text, and the loop ends after this line. For
    // example, "[WARN]  disk low\n\n" logs one warn record "disk low".
    auto nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    if (!line.empty()) {
      LogLevel level = LogLevel::kInfo;
      static constexpr std::pair<std::string_view, LogLevel> kPrefixes[] = {{"[ERROR]", LogLevel::kError},
                                                                            {"[WARN]", LogLevel::kWarn},
                                                                            {"[DEBUG]", LogLevel::kDebug},
                                                                            {"[PANIC]", LogLevel::kError}};
      for (auto& [prefix, lvl] : kPrefixes) {
        // The match is case-sensitive and must start the trimmed line; only the first matching
        // prefix is removed.
        if (line.starts_with(prefix)) {
          level = lvl;
          line = Trim(line.substr(prefix.size()));
          break;
        }
      }
      (void)Log(level, line, {{"source", "stdlib_log"}});
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return text.size();
}

void ReportCrash(const std::string& task, const std::string& what, const std::string& stack,
                 const std::string& component) {
  // With no hub (reporting disabled), a crash is only printed by the caller.
  auto hub = CurrentHub();
  if (!hub) return;
  Scope scope;
  scope.level = "fatal";
  scope.tags = {{"component", component}, {"task", task}};
  hub->CaptureCrash(what, stack, scope);
}

namespace {

std::terminate_handler g_prev_terminate = nullptr;  // set while Init's set-up is installed

// Runs where the exception was thrown (nothing is unwound when no handler exists), so the
// stack names the failing code.
[[noreturn]] void OnTerminate() {
  // Used when terminate runs without an exception in flight.
  std::string what = "terminate called without an active exception";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  std::string stack = CurrentStackTrace();
  PrintPanic("main", what, stack);
  ReportCrash("main", what, stack, "main");
  if (auto hub = CurrentHub()) (void)hub->Flush(kFlushBound);
  // The previous handler is chained after reporting; if it returns, abort still ends the program.
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

}  // namespace

InitResult Init(const InitOptions& opts) {
  InitResult out;
  // Set first so that every early return hands back a callable function.
  out.shutdown = [] {};
  auto dir = LogDir();
  if (!dir) {
    out.err = WrapError("resolve log dir", dir.error());
    return out;
  }
  auto file = NewFileLogger(*dir, opts.level, opts.maxSizeMB, opts.maxBackups);
  if (!file) {
    out.err = WrapError("open file log", file.error());
    return out;
  }
  auto text = std::make_shared<TextLogHandler>(opts.level, stderr);

  std::shared_ptr<Client> client;
  if (opts.reportingEnabled && !opts.dsn.empty()) {
    ClientOptions co;
    co.dsn = opts.dsn;
    co.environment = opts.environment;
    co.release = opts.release;
    co.sampleRate = 1.0;
    co.attachStacktrace = true;
    auto c = Client::New(std::move(co));
    if (!c) {
      (void)file->close();
      out.err = WrapError("init sentry", c.error());
      return out;
    }
    client = std::move(*c);
  }
  // A null client clears the hub, which turns off reporting in ForwardHandler and ReportCrash.
  SetCurrentHub(client);

  // The file comes first, so an error from the file handler keeps the record from reaching
  // standard error.
  auto fanout = std::make_shared<FanoutHandler>(std::vector<LogHandlerPtr>{file->handler, text});
  SetDefaultLogHandler(std::make_shared<ForwardHandler>(fanout));
  SetPlainLogOutput([](std::string_view t) { (void)WriteLibraryLines(t); });
  SetCrashHandler([](const std::string& task, const std::string& what, const std::string& stack) {
    ReportCrash(task, what, stack);
    PrintPanic(task, what, stack);
  });
  // If Init runs again, OnTerminate is not stored as its own predecessor, which would make it call
  // itself.
  if (auto prev = std::set_terminate(&OnTerminate); prev != &OnTerminate) g_prev_terminate = prev;

  // The order matters: reports are flushed while the hub is still set, the routes are removed, and
  // the file is closed last, after the default handler no longer writes to it.
  out.shutdown = [client, close = file->close, level = opts.level] {
    if (client) (void)client->Flush(kFlushBound);
    std::set_terminate(g_prev_terminate);
    SetCrashHandler(nullptr);
    SetPlainLogOutput(nullptr);
    // Records logged after this point still reach standard error.
    SetDefaultLogHandler(std::make_shared<TextLogHandler>(level, stderr));
    SetCurrentHub(nullptr);
    (void)close();
  };
  return out;
}

}  // namespace cw::observability
