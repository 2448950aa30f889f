#pragma once
// Structured log records: level, message, attribute pairs ("component", "err", ...).
// Records go to every registered sink; by default one sink writes key=value lines to
// standard error. The rotating file and error reporting register their own sinks.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
// The standard-error sink's minimum level (info by default); off silences it.
void SetStderrLogLevel(LogLevel l);
void SetStderrLogEnabled(bool on);

void Log(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs = {});
inline void LogDebug(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kDebug, m, std::move(a)); }
inline void LogInfo(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kInfo, m, std::move(a)); }
inline void LogWarn(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kWarn, m, std::move(a)); }
inline void LogError(std::string_view m, std::vector<LogAttr> a = {}) { Log(LogLevel::kError, m, std::move(a)); }

// key=value rendering of one record (the standard-error format).
std::string FormatLogText(const LogRecord& r);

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
