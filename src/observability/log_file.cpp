/*
 * Writes log records as JSON lines to a size-capped file and manages its backups. Write appends
 * under mu_; when the next record would pass maxBytes_, RotateLocked renames the live file to a
 * timestamped backup and opens a fresh one. Open and each rotation kick a mill task on the shared
 * pool that, under millMu_, gzips plain backups and prunes the oldest beyond maxBackups_. Close
 * stops the mill and waits for a running task before closing the descriptor. NewFileLogger wires
 * the file into a JSON handler and a close callback.
 */
#include "observability/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/pool.h"
#include "base/timefmt.h"

namespace cw::observability {
namespace {

// Reads errno at call time, so it must be called before anything else can change it.
Error ErrnoError(std::string_view what, const fs::path& p) {
  return Errorf("%s %s: %s", what, p.string(), std::strerror(errno));
}

// JSON string with the escapes of the format; invalid UTF-8 becomes U+FFFD so the line stays valid.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Sequence length from the lead byte; continuation bytes 0x80-0xBF and the overlong leads
    // 0xC0-0xC1 get 0 and are replaced.
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // A sequence cut off by the end of the input is invalid too.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // After an E0 lead the second byte must be at least A0, and after an ED lead it must be
      // below A0.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    }
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // After an F0 lead the second byte must be at least 90, and after an F4 lead below 90, which
      // keeps code points within U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is consumed, so each bad byte becomes one U+FFFD and scanning resumes at the
      // next byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

void AppendJSONValue(std::string& out, const FmtArg& a) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FmtNil>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so non-finite values are written as quoted strings
          // instead of bare numbers.
          if (std::isfinite(v)) out += GoFloat(v);
          else AppendJSONString(out, GoFloat(v));
        } else if constexpr (std::is_same_v<T, Error>) {
          if (v) AppendJSONString(out, v.Text());
          else out += "null";
        } else if constexpr (std::is_same_v<T, GoDuration>) {
          out += std::to_string(v.count());  // nanoseconds, as numbers stay comparable
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            AppendJSONString(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(v[i]);
          }
          out += ']';
        } else {
          // Any other argument kind falls back to its text form, written as a string.
          AppendJSONString(out, a.Text());
        }
      },
      a.value());
}

constexpr std::string_view kStampFormat = "YYYY-MM-DDTHH-MM-SS.mmm";

std::string Stamp(SysTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Floors toward negative infinity so that times before the epoch split correctly: ms = -1 gives
  // secs = -1 and milli = 999.
  std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  int milli = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

// Letters in kStampFormat stand for digits, and '-', 'T' and '.' must match literally; the
// template has Stamp's 23-character length.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampFormat.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char f = kStampFormat[i];
    bool digit = s[i] >= '0' && s[i] <= '9';
    if ((f == '-' || f == 'T' || f == '.') ? s[i] != f : !digit) return false;
  }
  return true;
}

SysTime AddMilli(SysTime t, int ms) { return t + std::chrono::milliseconds(ms); }

// Compresses src into dst (via a temporary file), readable by gunzip; removes src on success.
Error GzipFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", src);
  fs::path tmp = dst;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    Error e = ErrnoError("create", tmp);
    ::close(in);
    return e;
  }
  // gzclose closes the descriptor it was given, so compression gets a duplicate and out stays open
  // for the fsync below.
  int gzfd = ::dup(out);
  gzFile gz = gzfd >= 0 ? gzdopen(gzfd, "wb6") : nullptr;
  Error err;
  if (!gz) {
    if (gzfd >= 0) ::close(gzfd);
    err = Errorf("gzip %s: cannot start compression", tmp.string());
  } else {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = ErrnoError("read", src);
        break;
      }
      if (n == 0) break;
      // gzwrite returns the number of uncompressed bytes it took; anything less than n counts as
      // failure.
      if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
        err = Errorf("gzip %s: write failed", tmp.string());
        break;
      }
    }
    // gzclose writes the remaining compressed data, so its result matters; an earlier error takes
    // precedence over this one.
    if (gzclose(gz) != Z_OK && !err) err = Errorf("gzip %s: finish failed", tmp.string());
  }
  if (!err && ::fsync(out) != 0) err = ErrnoError("sync", tmp);
  ::close(out);
  ::close(in);
  // Renaming only after fsync leaves dst either absent or complete; on any failure the tmp file is
  // removed and src is kept.
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = ErrnoError("rename", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  ::unlink(src.c_str());
  return {};
}

}  // namespace

Expected<fs::path> LogDir() {
  fs::path cache;
  // XDG_CACHE_HOME counts only when it is set, non-empty and absolute; otherwise $HOME/.cache is
  // used.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute()) {
    cache = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    cache = fs::path(h) / ".cache";
  } else {
    return Fail(WrapError("resolve user cache dir", NewError("neither $XDG_CACHE_HOME nor $HOME are defined")));
  }
  return cache / "Cuewise" / "Logs";
}

std::string FormatLogJSON(const LogRecord& r) {
  std::string out = "{\"time\":";
  AppendJSONString(out, FormatRFC3339Nano(r.time));
  out += ",\"level\":";
  AppendJSONString(out, LogLevelName(r.level));
  out += ",\"msg\":";
  AppendJSONString(out, r.msg);
  // Logger-bound attributes are written before the record's own, each as a key:value pair in
  // stored order.
  for (auto* list : {&r.with, &r.attrs}) {
    for (auto& a : *list) {
      out += ',';
      AppendJSONString(out, a.key);
      out += ':';
      AppendJSONValue(out, a.value);
    }
  }
  out += '}';
  return out;
}

// ---- RotatingFile ----

RotatingFile::RotatingFile(fs::path dir, std::string base, int64_t maxBytes, int maxBackups, Clock& clock)
    : dir_(std::move(dir)), base_(std::move(base)), maxBytes_(maxBytes), maxBackups_(maxBackups), clock_(clock) {}

Expected<std::unique_ptr<RotatingFile>> RotatingFile::Open(fs::path dir, std::string base, int64_t maxBytes,
                                                           int maxBackups, Clock& clock) {
  std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(dir), std::move(base), maxBytes, maxBackups, clock));
  {
    std::lock_guard lk(f->mu_);
    if (Error e = f->OpenLocked()) return Fail(e);
  }
  // Leftovers of an earlier run (uncompressed or too many backups) are tidied up at once.
  {
    std::lock_guard lk(f->millMu_);
    f->KickMillLocked();
  }
  return f;
}

// Close errors are discarded here; after an explicit Close, this call only waits for the mill and
// returns.
RotatingFile::~RotatingFile() { (void)Close(); }

Error RotatingFile::OpenLocked() {
  fs::path p = path();
  fd_ = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return ErrnoError("open", p);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    Error e = ErrnoError("stat", p);
    ::close(fd_);
    fd_ = -1;
    return e;
  }
  // A file left by an older build may be readable by others; the log is the user's alone.
  if ((st.st_mode & 077) != 0) ::fchmod(fd_, 0600);
  // size_ starts from the existing length, so a reopened file keeps filling toward maxBytes_.
  size_ = st.st_size;
  return {};
}

Error RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Two rotations within one millisecond must not overwrite a backup.
  SysTime t = clock_.Now();
  // For example, with the last rotation at .500 and the clock also reading .500, t becomes .501.
  if (hasLast_ && t <= lastRotation_) t = AddMilli(lastRotation_, 1);
  std::string stamp = Stamp(t);
  // Steps forward 1 ms at a time until neither a plain nor a gzipped backup has the stamp;
  // lastRotation_ still records t, not the stepped stamp.
  for (int i = 1;
       fs::exists(dir_ / (base_ + "-" + stamp + ".log")) || fs::exists(dir_ / (base_ + "-" + stamp + ".log.gz")); ++i)
    stamp = Stamp(AddMilli(t, i));
  lastRotation_ = t;
  hasLast_ = true;
  fs::path backup = dir_ / (base_ + "-" + stamp + ".log");
  fs::path cur = path();
  // ENOENT means the live file is gone, and rotation then just opens a new one.
  if (::rename(cur.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    Error e = ErrnoError("rename", cur);
    (void)OpenLocked();  // keep writing to the old file rather than losing records
    return Errorf("can't rotate log file: %w", e);
  }
  if (Error e = OpenLocked()) return e;
  // millMu_ is taken while mu_ is held, so the lock order is mu_ then millMu_; the mill task takes
  // only millMu_.
  std::lock_guard lk(millMu_);
  KickMillLocked();
  return {};
}

Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (closed_) return NewError("write to closed log file");
  int64_t n = static_cast<int64_t>(data.size());
  // A single record larger than the cap is refused outright, since no rotation could make it fit.
  if (n > maxBytes_) return Errorf("write length %d exceeds maximum file size %d", n, maxBytes_);
  // fd_ is -1 after a failed reopen in RotateLocked, so the next write retries the open.
  if (fd_ < 0) {
    if (Error e = OpenLocked()) return e;
  }
  // Rotation happens before writing: with a 100 MiB cap and size_ 10 bytes short of it, a 20-byte
  // record goes into a fresh file.
  if (size_ + n > maxBytes_) {
    if (Error e = RotateLocked()) return e;
  }
  // Partial writes are continued and EINTR is retried; size_ counts the bytes actually written
  // even if a later write fails.
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("write", path());
    size_ += w;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

int64_t RotatingFile::size() {
  std::lock_guard lk(mu_);
  return size_;
}

Error RotatingFile::Close() {
  {
    // A tidy-up under way finishes first; none starts after this.
    std::unique_lock lk(millMu_);
    // With millStop_ set, KickMillLocked still marks a request pending but starts no task.
    millStop_ = true;
    millCv_.wait(lk, [&] { return !millBusy_; });
  }
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  if (fd_ >= 0 && ::close(fd_) != 0) {
    fd_ = -1;
    return ErrnoError("close", path());
  }
  fd_ = -1;
  return {};
}

void RotatingFile::WaitIdle() {
  std::unique_lock lk(millMu_);
  // Returns once no request is pending and no task is running, or once the mill is stopped and
  // idle.
  millCv_.wait(lk, [&] { return (!millPending_ || millStop_) && !millBusy_; });
}

// Compressing and pruning backups runs as a pool task when there is something to do, so no
// thread waits for rotations. millMu_ held.
void RotatingFile::KickMillLocked() {
  millPending_ = true;
  // A running task loops while millPending_ is set, so it runs MillOnce again for this request.
  if (millBusy_ || millStop_) return;  // the running task picks the request up
  millBusy_ = true;
  auto task = [this] {
    std::unique_lock lk(millMu_);
    while (millPending_) {
      millPending_ = false;
      // The lock is released during MillOnce so that rotations can post new requests meanwhile.
      lk.unlock();
      MillOnce();
      lk.lock();
    }
    millBusy_ = false;
    millCv_.notify_all();
  };
  // If the pool refuses the task, millBusy_ is cleared but millPending_ stays set, so the next
  // kick tries again.
  if (!SharedPool().Submit(std::function<void()>(task))) millBusy_ = false;
}

void RotatingFile::MillOnce() {
  struct Backup {
    bool plain = false, gz = false;
  };
  // Stamps sort lexicographically in time order, so std::greater puts the newest backup first.
  std::map<std::string, Backup, std::greater<>> backups;  // newest first
  std::string prefix = base_ + "-";
  std::error_code ec;
  for (auto& ent : fs::directory_iterator(dir_, ec)) {
    std::string name = ent.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    auto stampOf = [&](std::string_view ext) -> std::string {
      // Yields a stamp only for a name that ends in ext and has a valid stamp before it; otherwise
      // it yields "".
      if (rest.size() <= ext.size() || rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) return "";
      std::string s = rest.substr(0, rest.size() - ext.size());
      return IsStamp(s) ? s : "";
    };
    if (auto s = stampOf(".log.gz.tmp"); !s.empty()) fs::remove(ent.path(), ec);  // an interrupted compression
    else if (auto s2 = stampOf(".log.gz"); !s2.empty()) backups[s2].gz = true;
    else if (auto s3 = stampOf(".log"); !s3.empty()) backups[s3].plain = true;
  }
  int kept = 0;
  for (auto& [stamp, b] : backups) {
    fs::path plain = dir_ / (prefix + stamp + ".log");
    fs::path gz = dir_ / (prefix + stamp + ".log.gz");
    // With maxBackups_ at 0 or below, every backup is kept; with 3, the fourth-newest stamp and
    // older lose both their plain and gzipped files.
    if (maxBackups_ > 0 && kept >= maxBackups_) {
      fs::remove(plain, ec);
      fs::remove(gz, ec);
      continue;
    }
    ++kept;
    if (b.plain && b.gz) fs::remove(plain, ec);   // compressed earlier, removal interrupted
    else if (b.plain) (void)GzipFile(plain, gz);  // a failure leaves the plain backup in place
  }
}

// ---- handlers ----

Error JSONFileHandler::Handle(const LogRecord& r) { return file_->Write(FormatLogJSON(r) + "\n"); }

Expected<FileLogger> NewFileLogger(const fs::path& dir, LogLevel level, int maxSizeMB, int maxBackups) {
  if (Error e = MakeDirs(dir, 0700)) return Fail(Errorf("create log dir %q: %w", dir.string(), e));
  ::chmod(dir.c_str(), 0700);
  // A non-positive size means 100 MiB; 10 gives 10 * 1024 * 1024 = 10485760 bytes.
  int64_t maxBytes = static_cast<int64_t>(maxSizeMB > 0 ? maxSizeMB : 100) * 1024 * 1024;
  // Backups of this file are named overlay-<stamp>.log, then overlay-<stamp>.log.gz once
  // compressed.
  auto f = RotatingFile::Open(dir, "overlay", maxBytes, maxBackups);
  if (!f) return Fail(f.error());
  std::shared_ptr<RotatingFile> file = std::move(*f);
  FileLogger out;
  out.handler = std::make_shared<JSONFileHandler>(file, level);
  // The handler and the close callback share the file, which lives until both are gone.
  out.close = [file] { return file->Close(); };
  return out;
}

}  // namespace cw::observability
