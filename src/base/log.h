#pragma once
// Structured log records: level, message, attribute pairs ("component", "err", ...).
// Records go to the process-wide default handler (key=value lines on standard error until
// the program installs its own: the rotating file plus error reporting) and to every
// registered sink (test captures).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"

namespace cw {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
const char* LogLevelName(LogLevel l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct LogAttr {
  std::string key;
  FmtArg value;
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string msg;
  std::vector<LogAttr> attrs;
  // Attributes of a derived logger (Logger::With), rendered before the record's own.
  std::vector<LogAttr> with = {};
  // The value of an attribute as text, or "" when absent.
  std::string Attr(std::string_view key) const;
  bool Has(std::string_view key) const;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& r) = 0;
};

// Sinks are not owned; remove a sink before destroying it.
void AddLogSink(LogSink* s);
void RemoveLogSink(LogSink* s);
// The built-in standard-error output's minimum level (info by default); off silences it.
// Both apply only while no default handler is installed.
void SetStderrLogLevel(LogLevel l);
void SetStderrLogEnabled(bool on);

// Where records go. Handlers are shared between threads; each serialises its own writes.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(LogLevel l) const = 0;
  // A failing write returns its error to the logging call.
  virtual Error Handle(const LogRecord& r) = 0;
};
using LogHandlerPtr = std::shared_ptr<LogHandler>;

// Replaces the process-wide default handler; null restores the built-in standard-error output.
void SetDefaultLogHandler(LogHandlerPtr h);
LogHandlerPtr DefaultLogHandler();

// key=value lines on a stream (standard error by default), one write per record.
class TextLogHandler : public LogHandler {
 public:
  explicit TextLogHandler(LogLevel level, std::FILE* out = stderr) : level_(level), out_(out) {}
  bool Enabled(LogLevel l) const override { return l >= level_; }
  Error Handle(const LogRecord& r) override;

 private:
  LogLevel level_;
  std::FILE* out_;
  std::mutex mu_;
};

// Logs through the default handler (and the registered sinks). Callers may ignore the error.
Error Log(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs = {});
inline void LogDebug(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kDebug, m, std::move(a)); }
inline void LogInfo(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kInfo, m, std::move(a)); }
inline void LogWarn(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kWarn, m, std::move(a)); }
inline void LogError(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kError, m, std::move(a)); }

// A logger carrying attributes added to every record it writes; records go where Log's go.
class Logger {
 public:
  Logger() = default;
  Logger With(std::vector<LogAttr> attrs) const;
  Error Log(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs = {}) const;

 private:
  std::vector<LogAttr> with_;
};

// key=value rendering of one record (the standard-error format).
std::string FormatLogText(const LogRecord& r);

// The process-wide plain logger: unstructured lines written by library code. By default they
// go to standard error; the program routes them into the structured log. Returns the length
// of text, which is always taken whole.
size_t PlainLog(std::string_view text);
void SetPlainLogOutput(std::function<void(std::string_view)> out);

// Test helper: records every log record while alive.
class LogCapture : public LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  void Write(const LogRecord& r) override;
  std::vector<LogRecord> Records();
  // Records whose message equals msg.
  std::vector<LogRecord> Find(std::string_view msg);
  bool WaitFor(std::string_view msg, std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogRecord> records_;
};

}  // namespace cw
