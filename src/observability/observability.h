#pragma once
// The program's log (JSON-lines file + standard error) and error reporting, set up once at
// start by Init and torn down by the function it returns.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "observability/client.h"

namespace cw::observability {

// A record goes to every member that enables its level, in order; the first member error
// stops it and is returned.
// A level is enabled when any member enables it.
class FanoutHandler : public LogHandler {
 public:
  explicit FanoutHandler(std::vector<LogHandlerPtr> members) : members_(std::move(members)) {}
  bool Enabled(LogLevel l) const override;
  Error Handle(const LogRecord& r) override;

 private:
  std::vector<LogHandlerPtr> members_;
};

// Passes every record to the inner handler, then reports records at error level or above
// while a reporting hub exists: an "err"/"error" attribute holding an error becomes the
// exception (the last one wins), every other non-empty attribute of the record a redacted tag.
// Attributes of a derived logger are not turned into tags.
class ForwardHandler : public LogHandler {
 public:
  explicit ForwardHandler(LogHandlerPtr inner) : inner_(std::move(inner)) {}
  bool Enabled(LogLevel l) const override { return inner_->Enabled(l); }
  Error Handle(const LogRecord& r) override;

 private:
  LogHandlerPtr inner_;
};

// Library output into the structured log: trailing line feeds are dropped, every non-blank
// line is trimmed, its "[ERROR]", "[WARN]", "[DEBUG]" or "[PANIC]" prefix picks the level
// (info otherwise) and is removed, and the rest is logged with source = "stdlib_log".
// Always returns text's full length.
size_t WriteLibraryLines(std::string_view text);

// Reports a crash (tags "component" and "task"): a contained crash of a background task
// with component "safego", a crash that ends the program with component "main".
void ReportCrash(const std::string& task, const std::string& what, const std::string& stack,
                 const std::string& component = "safego");

using ShutdownFunc = std::function<void()>;

struct InitOptions {
  bool reportingEnabled = false;
  std::string dsn;
  std::string environment;
  std::string release;
  LogLevel level = LogLevel::kInfo;
  int maxSizeMB = 0;
  int maxBackups = 0;
};

struct InitResult {
  ShutdownFunc shutdown;  // never empty; does nothing after a failure
  Error err;
};

// Sets up the log file in LogDir(), the standard-error sink, error reporting (nothing when it
// is disabled or the DSN is empty) and makes them the process-wide default; routes library
// lines and contained crashes into them. An exception that ends the program (std::terminate)
// is reported and flushed before the program aborts. The shut-down function flushes reports
// (at most 2 s) and closes the file. On failure nothing is installed.
InitResult Init(const InitOptions& opts);

// Calls the shut-down function when the program entry is left by any return.
class ShutdownOnExit {
 public:
  explicit ShutdownOnExit(ShutdownFunc f) : f_(std::move(f)) {}
  ~ShutdownOnExit() {
    if (f_) f_();
  }
  ShutdownOnExit(const ShutdownOnExit&) = delete;
  ShutdownOnExit& operator=(const ShutdownOnExit&) = delete;

 private:
  ShutdownFunc f_;
};

}  // namespace cw::observability
