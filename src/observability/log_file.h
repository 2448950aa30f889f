#pragma once
// The rotating log file and the JSON-lines records written to it.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace cw::observability {

namespace fs = std::filesystem;

// The log directory: $XDG_CACHE_HOME (or ~/.cache) + /Cuewise/Logs.
// Fails with "resolve user cache dir: ..." when neither can be determined.
Expected<fs::path> LogDir();

// One record as a JSON line (without the line feed): "time", "level", "msg", then the logger's
// and the record's attributes in order (errors as their text).
std::string FormatLogJSON(const LogRecord& r);

// A file that is moved aside before a write would make it exceed maxBytes. Rotated files are
// named "<base>-YYYY-MM-DDTHH-MM-SS.mmm.log" (UTC) and compressed to ".gz" in the background;
// at most maxBackups of them are kept (0 keeps all). Files are owner-only.
// Thread-safe: writes and rotation happen under one lock.
class RotatingFile {
 public:
  // Opens (or appends to) dir/<base>.log.
  static Expected<std::unique_ptr<RotatingFile>> Open(fs::path dir, std::string base, int64_t maxBytes, int maxBackups,
                                                      Clock& clock = SystemClock());
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data whole. Data larger than maxBytes is refused.
  Error Write(std::string_view data);
  // Closes the file after the background compression has finished. Idempotent.
  Error Close();
  // Waits until the background compression has caught up (for tests and shut-down).
  void WaitIdle();

  fs::path path() const { return dir_ / (base_ + ".log"); }
  int64_t size();

 private:
  RotatingFile(fs::path dir, std::string base, int64_t maxBytes, int maxBackups, Clock& clock);
  Error OpenLocked();
  Error RotateLocked();
  void KickMillLocked();
  void MillOnce();

  const fs::path dir_;
  const std::string base_;
  const int64_t maxBytes_;
  const int maxBackups_;
  Clock& clock_;

  std::mutex mu_;  // guards fd_, size_, closed_, lastRotation_, hasLast_
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;
  SysTime lastRotation_{};
  bool hasLast_ = false;

  std::mutex millMu_;  // guards the mill flags
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool millStop_ = false;
};

// Writes JSON-lines records at or above a level to a rotating file.
class JSONFileHandler : public LogHandler {
 public:
  JSONFileHandler(std::shared_ptr<RotatingFile> file, LogLevel level) : file_(std::move(file)), level_(level) {}
  bool Enabled(LogLevel l) const override { return l >= level_; }
  Error Handle(const LogRecord& r) override;

 private:
  std::shared_ptr<RotatingFile> file_;
  LogLevel level_;
};

// The file sink and the function that closes its file.
struct FileLogger {
  std::shared_ptr<LogHandler> handler;
  std::function<Error()> close;
};

// Creates dir (owner-only; failure "create log dir %q: ...") and the rotating "overlay.log"
// in it. maxSizeMB 0 means 100.
Expected<FileLogger> NewFileLogger(const fs::path& dir, LogLevel level, int maxSizeMB, int maxBackups);

}  // namespace cw::observability
