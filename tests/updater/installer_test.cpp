// Installing: preflight checks, unpacking into the staging directory (nothing may land
// outside it), choosing the executable, and the helper scripts' text.
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fileutil.h"
#include "helpers.h"

namespace cw::updater {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

// Each test gets a fresh temporary root holding an installed program "app/cuewise" with the
// content "old". The installer's options point its support directory and its temp directory into
// that root, so the tests can inspect everything the installer writes there.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/cw-inst-XXXXXX";
    // mkdtemp fills in the XXXXXX suffix of the buffer in place, so each test gets its own
    // directory.
    root = ::mkdtemp(t);
    fs::create_directories(root / "app");
    // The existing program's content "old" lets the tests show that a refused archive leaves the
    // installed executable untouched.
    WriteFileAtomic(root / "app" / "cuewise", "old", 0755);
    opts.currentExe = (root / "app" / "cuewise").string();
    // The support directory is named but not created here; the Preflight test relies on that to
    // check that it is created when missing.
    opts.supportDir = (root / "support").string();
    opts.tempDir = root.string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Every call writes the same root/u.zip, and MakeZip truncates it, so tests that stage several
  // archives reuse one path, which Created filters out.
  std::string Zip(const std::vector<ZipEntry>& entries) {
    std::string p = (root / "u.zip").string();
    EXPECT_TRUE(testing::MakeZip(p, entries));
    return p;
  }
  // Every path under root except the fixtures made in SetUp.
  std::vector<std::string> Created() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      auto rel = fs::relative(e.path(), root).string();
      // Only the SetUp fixtures and the archive are skipped, so a staging directory such as
      // "support/0.6.0" and anything written inside it still show up.
      if (rel != "app" && rel != "app/cuewise" && rel != "u.zip" && rel != "support") out.push_back(rel);
    }
    // Sorting makes the comparison independent of directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
  LinuxInstaller::Options opts;
};

TEST_F(InstallerTest, StagesTheArchiveAndPicksTheProgram) {
  fs::create_directories(root / "support" / "0.6.0");
  WriteFileAtomic(root / "support" / "0.6.0" / "stale", "x");
  LinuxInstaller inst(opts);
  // The helper is executable and sorts first, yet the expected pick is the file named cuewise even
  // though it is stored as 0644. The last name uses backslashes, which must become folder
  // separators.
  auto exe = inst.Stage(Zip({{"Cuewise-0.6.0/", "", S_IFDIR | 0755},
                             {"Cuewise-0.6.0/aaa-helper", "#!/bin/sh\n", 0100755},
                             {"Cuewise-0.6.0/cuewise", "new program", 0100644},
                             {"Cuewise-0.6.0\\docs\\notes.txt", "notes", 0100644}}),
                        "0.6.0");
  ASSERT_TRUE(exe) << exe.error().Text();
  fs::path staging = root / "support" / "0.6.0";
  EXPECT_EQ(*exe, (staging / "Cuewise-0.6.0" / "cuewise").string());
  EXPECT_EQ(*ReadFile(*exe), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(exe->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the program is made runnable";
  EXPECT_EQ(*ReadFile(staging / "Cuewise-0.6.0" / "docs" / "notes.txt"), "notes") << "\\ separates folders too";
  // A file left over from an earlier staging of the same version must be gone, so staging starts
  // from an emptied directory.
  EXPECT_FALSE(fs::exists(staging / "stale")) << "a new preparation replaces the staging directory";
}

TEST_F(InstallerTest, IllegalEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    unsigned mode;
    std::string want;
  } cases[] = {
      {"../evil", 0100755, "installer: illegal path in archive: ../evil"},
      {"..\\evil", 0100755, "installer: illegal path in archive: ..\\evil"},
      {"bin/../../evil", 0100755, "installer: illegal path in archive: bin/../../evil"},
      {"bin\\..\\..\\..\\evil", 0100755, "installer: illegal path in archive: bin\\..\\..\\..\\evil"},
      {"/tmp/evil", 0100755, "installer: illegal path in archive: /tmp/evil"},
      {"\\evil", 0100755, "installer: illegal path in archive: \\evil"},
      {"C:\\evil", 0100755, "installer: illegal path in archive: C:\\evil"},
      {"link", 0120777, "installer: symbolic link in archive: link"},
  };
  LinuxInstaller inst(opts);
  for (const auto& c : cases) {
    // The harmless entry comes first: it must not be written either.
    auto exe = inst.Stage(Zip({{"cuewise", "new", 0100755}, {c.name, "/etc/passwd", c.mode}}), "0.6.0");
    ASSERT_FALSE(exe) << c.name;
    EXPECT_EQ(exe.error().Text(), c.want);
    EXPECT_EQ(Created(), std::vector<std::string>{"support/0.6.0"}) << c.name;
  }
  // The installed program is still "old" after all refused archives.
  EXPECT_EQ(*ReadFile(root / "app" / "cuewise"), "old");
}

TEST_F(InstallerTest, UnusableArchives) {
  LinuxInstaller inst(opts);
  // The file starts like a zip but is not one, so the failure comes from the unzip step and only
  // the message prefix is fixed.
  WriteFileAtomic(root / "u.zip", "PK\x03\x04 this is not a zip archive");
  auto exe = inst.Stage((root / "u.zip").string(), "0.6.0");
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error().Text().rfind("installer: unzip: ", 0), 0u) << exe.error().Text();

  // A plain file without the executable bit plus a directory leaves no candidate, which is a
  // distinct error.
  exe = inst.Stage(Zip({{"README", "text", 0100644}, {"lib/", "", S_IFDIR | 0755}}), "0.6.0");
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error().Text(), "installer: no executable found in archive");
}

// On Windows only ".exe" names count, in any letter case. One named cuewise wins (CUEWISE.EXE over
// a-setup.exe), otherwise tool.Exe ahead of z.exe, and without any .exe the result is "" even for
// "s/cuewise". Elsewhere a file named cuewise wins without its executable flag; otherwise the
// first flagged file ("s/b") is picked, and "" is returned when nothing qualifies.
TEST(SelectExecutable, Rules) {
  struct Case {
    std::vector<StagedFile> files;
    bool windows;
    std::string want;
  } cases[] = {
      {{{"s/a-setup.exe"}, {"s/CUEWISE.EXE"}, {"s/z.exe"}}, true, "s/CUEWISE.EXE"},
      {{{"s/README"}, {"s/tool.Exe"}, {"s/z.exe"}}, true, "s/tool.Exe"},
      {{{"s/cuewise"}, {"s/readme.txt"}}, true, ""},
      {{{"s/a", true}, {"s/cuewise", false}}, false, "s/cuewise"},
      {{{"s/README", false}, {"s/b", true}, {"s/c", true}}, false, "s/b"},
      {{{"s/Cuewise", true}}, false, "s/Cuewise"},
      {{{"s/README", false}}, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectExecutable(c.files, c.windows), c.want);
}

TEST_F(InstallerTest, Preflight) {
  EXPECT_FALSE(LinuxInstaller(opts).Preflight(1024));
  // The write probe in the executable's directory must be removed again after a successful check.
  EXPECT_FALSE(fs::exists(root / "app" / ".cuewise-write-test"));
  EXPECT_TRUE(fs::is_directory(root / "support")) << "created when missing";

  auto o = opts;
  o.currentExe = "";
  EXPECT_EQ(LinuxInstaller(o).Preflight(1).Text(), "installer: could not determine current executable path");
  // When the executable's directory does not exist, the error names that directory, followed by
  // the system's reason.
  o.currentExe = (root / "gone" / "cuewise").string();
  EXPECT_EQ(
      LinuxInstaller(o).Preflight(1).Text().rfind("installer: cannot write to " + (root / "gone").string() + ": ", 0),
      0u);

  // 1<<60 bytes is more than any disk offers here, so the message states the needed count; the
  // free-space figure after "have " varies and is left unchecked.
  Error e = LinuxInstaller(opts).Preflight(int64_t{1} << 60);
  EXPECT_EQ(e.Text().rfind("installer: staging disk check failed: need 2305843009213693952 bytes, have ", 0), 0u)
      << e.Text();
  // INT64_MAX is refused as too large with a fixed message, without a "need/have" comparison.
  e = LinuxInstaller(opts).Preflight(INT64_MAX);
  EXPECT_EQ(e.Text(), "installer: staging disk check failed: archive size 9223372036854775807 is too large");
}

TEST(HelperScripts, QuotingAndPowerShellText) {
  EXPECT_EQ(ShQuote("plain"), "'plain'");
  // Only the embedded single quote is rewritten (as '\'' ); $( ), backticks, double quotes and
  // newlines stay literal inside the single quotes.
  EXPECT_EQ(ShQuote("it's $(rm -rf ~) `x` \"y\"\nz"), "'it'\\''s $(rm -rf ~) `x` \"y\"\nz'");
  EXPECT_EQ(ShQuote(""), "''");

  // The Windows paths contain an apostrophe and spaces, so the rendered PowerShell text is
  // compared byte for byte with the golden file to pin its quoting.
  HelperPaths p{4242, "C:\\Program Files\\Cuewise\\Cuewise.exe",
                "C:\\Users\\O'Brien\\AppData\\Roaming\\Cuewise\\updates\\0.6.0\\Cuewise.exe",
                "C:\\Users\\O'Brien\\AppData\\Roaming\\Cuewise\\updates\\backup-Cuewise.exe",
                "C:\\Users\\O'Brien\\AppData\\Roaming\\Cuewise\\updates\\last-error.log"};
  auto golden = ReadFile(fs::path(CW_GOLDEN_DIR) / "helper.ps1");
  ASSERT_TRUE(golden);
  EXPECT_EQ(RenderPowerShellHelper(p), *golden);
}

}  // namespace
}  // namespace cw::updater
