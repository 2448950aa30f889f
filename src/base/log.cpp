/*
 * Sends each record from Log or Logger to the default handler. When none is installed, it goes to
 * a built-in standard-error writer instead. Either way, every registered sink also gets a copy.
 * The handler, the sinks and the stderr settings share g_mu. The plain-text channel has its own
 * mutex and callback. FormatLogText renders key=value lines. LogCapture registers itself as a sink
 * for its lifetime, so tests can read or wait for records.
 */
#include "base/log.h"

#include <algorithm>
#include <cstdio>

#include "base/timefmt.h"

namespace cw {
namespace {

std::mutex g_mu;
std::vector<LogSink*> g_sinks;
LogLevel g_stderr_level = LogLevel::kInfo;
bool g_stderr_on = true;
LogHandlerPtr g_handler;  // guarded by g_mu

std::mutex g_plain_mu;
std::function<void(std::string_view)> g_plain_out;  // guarded by g_plain_mu

// Quotes a value that is empty or holds a space, a control byte, '=', '"' or DEL. For example, "a
// b" is quoted, so the line still splits on spaces and '='.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  return false;
}

void AppendValue(std::string& out, const std::string& v) {
  if (NeedsQuote(v)) out += GoQuote(v);
  else out += v;
}

}  // namespace

const char* LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four named levels, which prints as INFO.
  return "INFO";
}

std::string LogRecord::Attr(std::string_view key) const {
  // Searches only the record's own attrs, not the inherited with list; the first match wins.
  for (auto& a : attrs)
    if (a.key == key) return a.value.Text();
  return "";
}

bool LogRecord::Has(std::string_view key) const {
  return std::any_of(attrs.begin(), attrs.end(), [&](const LogAttr& a) { return a.key == key; });
}

std::string FormatLogText(const LogRecord& r) {
  std::string out = "time=" + FormatRFC3339Nano(r.time) + " level=" + LogLevelName(r.level) + " msg=";
  AppendValue(out, r.msg);
  // Logger attributes come before the call's own, so a key present in both appears twice, in that
  // order.
  for (auto* list : {&r.with, &r.attrs}) {
    for (auto& a : *list) {
      out += ' ';
      out += a.key;
      out += '=';
      AppendValue(out, a.value.Text());
    }
  }
  return out;
}

Error TextLogHandler::Handle(const LogRecord& r) {
  std::string line = FormatLogText(r) + "\n";
  std::lock_guard lk(mu_);
  // The lock keeps lines from different threads from interleaving on the stream.
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return NewError("write log line to stream failed");
  return {};
}

void SetDefaultLogHandler(LogHandlerPtr h) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(h);
}

LogHandlerPtr DefaultLogHandler() {
  std::lock_guard lk(g_mu);
  return g_handler;
}

void AddLogSink(LogSink* s) {
  std::lock_guard lk(g_mu);
  g_sinks.push_back(s);
}

void RemoveLogSink(LogSink* s) {
  std::lock_guard lk(g_mu);
  std::erase(g_sinks, s);
}

void SetStderrLogLevel(LogLevel l) {
  std::lock_guard lk(g_mu);
  g_stderr_level = l;
}

void SetStderrLogEnabled(bool on) {
  std::lock_guard lk(g_mu);
  g_stderr_on = on;
}

namespace {

Error Emit(const LogRecord& r) {
  LogHandlerPtr h;
  {
    std::lock_guard lk(g_mu);
    h = g_handler;
    // The stderr line and every sink's Write run while g_mu is held. A sink that logs from Write
    // would therefore block on this lock.
    if (!h && g_stderr_on && r.level >= g_stderr_level) {
      std::string line = FormatLogText(r) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    for (auto* s : g_sinks) s->Write(r);
  }
  // Outside the lock: a handler may block on its file or report, and must not stall the others.
  if (h && h->Enabled(r.level)) return h->Handle(r);
  return {};
}

}  // namespace

Error Log(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) {
  return Emit(LogRecord{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)});
}

Logger Logger::With(std::vector<LogAttr> attrs) const {
  // Works on a copy, so the parent logger keeps only its own attributes.
  Logger l = *this;
  for (auto& a : attrs) l.with_.push_back(std::move(a));
  return l;
}

Error Logger::Log(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) const {
  return Emit(LogRecord{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs), with_});
}

size_t PlainLog(std::string_view text) {
  std::function<void(std::string_view)> out;
  {
    std::lock_guard lk(g_plain_mu);
    out = g_plain_out;
  }
  if (out) {
    out(text);
  } else {
    std::string line(text);
    // Adds a newline only when it is missing, so "x" and "x\n" both print one line. An installed
    // callback receives the text unchanged.
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return text.size();
}

void SetPlainLogOutput(std::function<void(std::string_view)> out) {
  std::lock_guard lk(g_plain_mu);
  g_plain_out = std::move(out);
}

LogCapture::LogCapture() { AddLogSink(this); }
LogCapture::~LogCapture() { RemoveLogSink(this); }

void LogCapture::Write(const LogRecord& r) {
  {
    std::lock_guard lk(mu_);
    records_.push_back(r);
  }
  // Notifies after unlocking, so a woken WaitFor can take the lock at once.
  cv_.notify_all();
}

std::vector<LogRecord> LogCapture::Records() {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<LogRecord> LogCapture::Find(std::string_view msg) {
  std::lock_guard lk(mu_);
  std::vector<LogRecord> out;
  for (auto& r : records_)
    if (r.msg == msg) out.push_back(r);
  return out;
}

bool LogCapture::WaitFor(std::string_view msg, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) { return r.msg == msg; });
  });
}

}  // namespace cw
