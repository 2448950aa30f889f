/*
 * Tests the rotating log file and the JSON line format written to it. RotatingFile is opened on a
 * directory with a base name, a size limit, a backup count and an injectable clock. A write that
 * would push overlay.log past the limit first moves the file aside as a timestamped backup, which
 * is compressed in the background, so tests call WaitIdle or Close before inspecting the
 * directory. Helpers read permission bits, decompress backups through an external gunzip and list
 * backups. Further tests cover the file logger built on top, record formatting and how the log
 * directory follows the cache directory.
 */
#include "observability/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/timefmt.h"
#include "support/temp_home.h"

namespace cw::observability {
namespace {

// Returns only the permission bits, for example 0600 for owner read and write.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Pipes the file through the system gunzip. A nonzero exit, such as for a corrupt or missing file,
// fails the test and returns whatever was read.
std::string Gunzip(const fs::path& p) {
  std::string cmd = "gunzip -c '" + p.string() + "' 2>/dev/null";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << "gunzip rejected " << p;
  return out;
}

// Every entry other than the live file counts as a backup, whether compressed or not.
std::set<std::string> Backups(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "overlay.log") names.insert(e.path().filename().string());
  return names;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir = home.path() / "logs";
  ManualClock clock{SysTime(std::chrono::milliseconds(1767225600123))};  // 2026-01-01T00:00:00.123Z
  // Each test starts with an owner-only log directory.
  void SetUp() override { ASSERT_FALSE(MakeDirs(dir, 0700)); }
};

// A file exactly at the limit is left alone; the next write moves it aside first. Five
// compressed backups remain, each readable by gunzip with the bytes written to it.
TEST_F(RotatingFileTest, RotatesAtTheLimitAndKeepsFiveCompressedBackups) {
  auto f = RotatingFile::Open(dir, "overlay", 100, 5, clock);
  ASSERT_TRUE(f) << f.error().Text();
  auto& file = **f;
  // Exactly 100 bytes fits the limit, so no rotation happens yet.
  ASSERT_FALSE(file.Write(std::string(100, '0')));
  EXPECT_EQ(file.size(), 100);
  file.WaitIdle();
  EXPECT_TRUE(Backups(dir).empty());

  // Each of the seven writes rotates first, making backups at seconds 1 through 7. Pruning keeps
  // only the last five, seconds 3 to 7. The one-second steps give every backup a distinct name.
  for (int i = 1; i <= 7; ++i) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_FALSE(file.Write(std::string(100, static_cast<char>('0' + i))));
  }
  file.WaitIdle();
  std::set<std::string> want;
  // A backup name is the clock time with dashes for colons, then milliseconds and .log.gz.
  for (int s = 3; s <= 7; ++s) want.insert("overlay-2026-01-01T00-00-0" + std::to_string(s) + ".123.log.gz");
  EXPECT_EQ(Backups(dir), want);
  // The backup made at second s holds what was written before it: the block of s-1.
  EXPECT_EQ(Gunzip(dir / "overlay-2026-01-01T00-00-07.123.log.gz"), std::string(100, '6'));
  EXPECT_EQ(Gunzip(dir / "overlay-2026-01-01T00-00-03.123.log.gz"), std::string(100, '2'));
  EXPECT_EQ(*ReadFile(dir / "overlay.log"), std::string(100, '7'));
  // Both the live file and its backups are owner-only.
  EXPECT_EQ(Mode(dir / "overlay.log"), 0600u);
  EXPECT_EQ(Mode(dir / "overlay-2026-01-01T00-00-07.123.log.gz"), 0600u);
  EXPECT_FALSE(file.Close());
}

TEST_F(RotatingFileTest, RefusesAWriteLargerThanTheLimit) {
  auto f = RotatingFile::Open(dir, "overlay", 100, 5, clock);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Write("kept\n"));
  // A single write over the limit is refused outright rather than triggering a rotation, and the
  // earlier content stays.
  Error e = (*f)->Write(std::string(101, 'x'));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(*ReadFile(dir / "overlay.log"), "kept\n");
}

// Rotations within one millisecond (a burst at a small limit) never overwrite a backup.
TEST_F(RotatingFileTest, RotationsInTheSameMillisecondKeepEveryBackup) {
  // Limit 10 with a backup count of 0. The four writes cause three rotations at the same clock
  // time, and all three backups remain under distinct names.
  auto f = RotatingFile::Open(dir, "overlay", 10, 0, clock);
  ASSERT_TRUE(f);
  for (char c : std::string("abcd")) ASSERT_FALSE((*f)->Write(std::string(10, c)));
  (*f)->WaitIdle();
  auto names = Backups(dir);
  ASSERT_EQ(names.size(), 3u);
  std::string all;
  // The set iterates names in sorted order, which here matches the write order a, b, c.
  for (auto& n : names) all += Gunzip(dir / n);
  EXPECT_EQ(all, std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
}

// Writers on several threads while the file rotates: every line lands whole in exactly one file.
TEST_F(RotatingFileTest, ConcurrentWritersLoseNothingAcrossRotations) {
  // A 1024-byte limit with 4 threads writing 200 short lines each forces several rotations.
  auto f = RotatingFile::Open(dir, "overlay", 1024, 0, clock);
  ASSERT_TRUE(f);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) EXPECT_FALSE((*f)->Write("w" + std::to_string(t) + "-" + std::to_string(i) + "\n"));
    });
  for (auto& w : writers) w.join();
  // Backups are read right after Close with no WaitIdle, so Close is relied on to finish pending
  // compression.
  ASSERT_FALSE((*f)->Close());
  std::string all = *ReadFile(dir / "overlay.log");
  for (auto& n : Backups(dir)) all += Gunzip(dir / n);
  std::set<std::string> lines;
  size_t count = 0;
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1, ++count)
    lines.insert(all.substr(pos, nl - pos));
  // 800 lines that are all distinct means no line was lost, split or duplicated.
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(lines.size(), 800u);
  EXPECT_GT(Backups(dir).size(), 1u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCompressesLeftovers) {
  // The existing 0644 file is appended to and tightened to 0600 on open. The uncompressed leftover
  // backup gets compressed.
  ASSERT_FALSE(WriteFileAtomic(dir / "overlay.log", "old\n", 0644));
  ASSERT_FALSE(WriteFileAtomic(dir / "overlay-2025-12-31T10-00-00.000.log", "left over\n"));
  auto f = RotatingFile::Open(dir, "overlay", 100, 5, clock);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Write("new\n"));
  (*f)->WaitIdle();
  EXPECT_EQ(*ReadFile(dir / "overlay.log"), "old\nnew\n");
  EXPECT_EQ(Mode(dir / "overlay.log"), 0600u);
  EXPECT_EQ(Backups(dir), std::set<std::string>{"overlay-2025-12-31T10-00-00.000.log.gz"});
  EXPECT_EQ(Gunzip(dir / "overlay-2025-12-31T10-00-00.000.log.gz"), "left over\n");
}

TEST(FileLogger, CreatesAnOwnerOnlyDirectoryAndWritesJSONLines) {
  testing::TempHome home;
  fs::path dir = home.path() / "cache" / "Cuewise" / "Logs";
  // Even with a size-limit argument of 0, the single record lands in overlay.log.
  auto fl = NewFileLogger(dir, LogLevel::kInfo, 0, 5);
  ASSERT_TRUE(fl) << fl.error().Text();
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_FALSE(fl->handler->Enabled(LogLevel::kDebug));
  LogRecord r{std::chrono::system_clock::now(), LogLevel::kWarn, "disk low", {{"component", "audio"}}};
  ASSERT_FALSE(fl->handler->Handle(r));
  ASSERT_FALSE(fl->close());
  auto text = *ReadFile(dir / "overlay.log");
  // Only the first line is parsed. The record's attribute appears as a top-level key.
  auto j = ParseJson(text.substr(0, text.find('\n')));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["level"], "WARN");
  EXPECT_EQ((*j)["component"], "audio");

  // The directory cannot be created under a regular file.
  ASSERT_FALSE(WriteFileAtomic(home.path() / "plain", "x"));
  // The directory cannot be created under a regular file, and the error quotes the directory's
  // path.
  auto bad = NewFileLogger(home.path() / "plain" / "Logs", LogLevel::kInfo, 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("create log dir \"" + (home.path() / "plain" / "Logs").string() + "\": "))
      << bad.error().Text();
}

TEST(FormatLogJSON, FieldsThenAttributesInOrder) {
  SysTime t = *ParseRFC3339("2026-03-04T05:06:07.250+00:00");
  // The trailing list holds the derived-logger attributes, which come out before the record's own.
  LogRecord r{t,
              LogLevel::kError,
              "capture \"failed\"",
              {{"component", "audio"},
               {"err", NewError("device busy")},
               {"n", 3},
               {"ok", true},
               {"bad", std::string("a\xff"
                                   "b\n")}},
              {{"session", "s1"}}};
  std::string line = FormatLogJSON(r);
  auto j = ParseOrderedJson(line);
  ASSERT_TRUE(j) << line;
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  // The order is fixed fields, then the with attributes, then the record's attributes as given.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "session", "component", "err", "n", "ok", "bad"}));
  EXPECT_EQ((*j)["level"], "ERROR");
  EXPECT_EQ((*j)["msg"], "capture \"failed\"");
  EXPECT_EQ((*j)["err"], "device busy");
  EXPECT_EQ((*j)["n"], 3);
  EXPECT_EQ((*j)["ok"], true);
  EXPECT_EQ((*j)["bad"],
            "a\xEF\xBF\xBD"
            "b\n");
  auto back = ParseRFC3339((*j)["time"].get<std::string>());
  ASSERT_TRUE(back);
  // The time round-trips to the same instant and keeps its fractional second.
  EXPECT_EQ(*back, t);
  EXPECT_NE((*j)["time"].get<std::string>().find(".25"), std::string::npos);
}

TEST(LogDir, FollowsTheCacheDirectory) {
  testing::TempHome home;
  const char* old = std::getenv("XDG_CACHE_HOME");
  // The previous value is saved so it can be restored at the end.
  std::string saved = old ? old : "";
  ::setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
  EXPECT_EQ(*LogDir(), fs::path("/tmp/xdg-cache/Cuewise/Logs"));
  ::unsetenv("XDG_CACHE_HOME");
  // When the variable is unset, the path falls back to .cache under the temporary home.
  EXPECT_EQ(*LogDir(), home.path() / ".cache" / "Cuewise" / "Logs");
  if (old) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace cw::observability
