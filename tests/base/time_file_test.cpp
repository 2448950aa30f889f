/*
 * Tests RFC 3339 parsing and formatting with offsets and nanosecond fractions, atomic file
 * replacement with exact permission modes, typed not-exist errors, and HomeDir. The file tests run
 * in a fresh temporary directory created and removed by the TempDir fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/fileutil.h"
#include "base/timefmt.h"

namespace cw {
namespace {

TEST(RFC3339, FormatsAndParses) {
  auto t = ParseRFC3339("2026-12-15T04:23:32.123456789+02:00");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // The +02:00 offset means 04:23:32 local time is 02:23:32 UTC.
  EXPECT_EQ(FormatRFC3339At(*t, 0, true), "2026-12-15T02:23:32.123456789Z");
  EXPECT_EQ(FormatRFC3339At(*t, 0, false), "2026-12-15T02:23:32Z");
  // An offset of -19800 seconds is -5:30, so 02:23:32 UTC becomes 20:53:32 on the previous day.
  EXPECT_EQ(FormatRFC3339At(*t, -5 * 3600 - 1800, true), "2026-12-14T20:53:32.123456789-05:30");
  auto whole = ParseRFC3339("2026-12-15T02:23:32.5Z");
  ASSERT_TRUE(whole);
  EXPECT_EQ(FormatRFC3339At(*whole, 0, true), "2026-12-15T02:23:32.5Z");  // trailing zeros dropped
  auto exact = ParseRFC3339("2024-02-29T00:00:00Z");
  ASSERT_TRUE(exact);
  EXPECT_EQ(FormatRFC3339At(*exact, 0, true), "2024-02-29T00:00:00Z");  // no dot when zero
  EXPECT_EQ(UnixMilli(*ParseRFC3339("1970-01-01T00:00:01.5Z")), 1500);
  // One millisecond before the epoch lands on the last millisecond of the previous day.
  EXPECT_EQ(FormatRFC3339At(FromUnixMilli(-1), 0, true), "1969-12-31T23:59:59.999Z");
  // Rejected forms: empty text, a date alone, no offset, month 13, an offset without a colon, a
  // dot without digits, and trailing text after Z.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T04:23:32", "2026-13-01T00:00:00Z", "2026-12-15T04:23:32+0200",
                          "2026-12-15T04:23:32.Z", "2026-12-15T04:23:32Zjunk"})
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
}

TEST(RFC3339, LocalOffsetRoundTrips) {
  auto now = std::chrono::system_clock::now();
  auto s = FormatRFC3339Nano(now);
  auto back = ParseRFC3339(s);
  ASSERT_TRUE(back) << s;
  // The round trip through the local offset must be exact to the nanosecond.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(*back - now).count(), 0);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cwtest-XXXXXX";
    // mkdtemp rewrites the X characters in place, which is why the template is a writable array.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TempDir, AtomicWriteReplacesWithExactModeAndLeavesNoTemp) {
  auto p = dir_ / "config.json";
  ::umask(0077);
  // WriteFileAtomic returns an Error, and a null one means success. Under umask 0077, a mode of
  // 0644 surviving shows that the mode is applied explicitly.
  ASSERT_FALSE(WriteFileAtomic(p, "first", 0644));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // not narrowed by the umask
  ::umask(0022);
  ASSERT_FALSE(WriteFileAtomic(p, "second", 0600));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(p), "second");
  // A single directory entry shows that no temporary file was left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, ErrorsAreTyped) {
  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // Writing into a missing directory fails with an error IsNotExist recognizes.
  Error e = WriteFileAtomic(dir_ / "no-such-dir" / "f", "x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNotExist(e));
  ASSERT_FALSE(MakeDirs(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
}

TEST(HomeDir, FollowsHomeVariable) {
  // HOME is saved first and restored at the end so later tests see the original value.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/somewhere", 1);
  EXPECT_EQ(HomeDir()->string(), "/tmp/somewhere");
  ::unsetenv("HOME");
  EXPECT_TRUE(HomeDir().has_value());  // falls back to the password database
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace cw
