// The updater against a local file server: the checker, downloading to a file and the
// orchestrator that ties check, download and staging together.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fileutil.h"
#include "fakes.h"
#include "filestub.h"
#include "helpers.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "updater/orchestrator.h"

namespace cw::updater {
namespace {

namespace fs = std::filesystem;
using testing::KeyPair;
using namespace testing_fakes;

// Fixture pairing a local file server with a fresh key pair. Cfg trusts only that key's public
// PEM, so anything signed by another key fails verification.
class CheckerTest : public ::testing::Test {
 protected:
  // The signature lives at the manifest path plus ".sig". Both paths are replaced on each call, so
  // a test can republish between checks.
  void Publish(const std::string& body, const std::string& sig) {
    server.Put("/m/manifest.json", body);
    server.Put("/m/manifest.json.sig", sig);
  }
  // Config fields are positional: running version, manifest URL, accepted public keys, platform
  // key. The manifest URL always points at this fixture's server.
  Config Cfg(std::string current = "0.5.1") {
    return Config{current, server.URL() + "/m/manifest.json", {key.PublicPEM()}, "linux-amd64"};
  }
  // Builds manifest JSON text with exactly one platform entry. The archive URL, sha256 "abc" and
  // size 1234 are fixed, so tests can compare them field by field.
  static std::string Manifest(const std::string& latest, const std::string& min, const std::string& platform) {
    return R"({"latestVersion": ")" + latest + R"(", "minSupportedVersion": ")" + min +
           R"(", "notes": "Faster answers", "notesUrl": "https://example.test/notes", "platforms": {")" + platform +
           R"(": {"url": "https://example.test/c-0.6.0.zip", "sha256": "abc", "size": 1234}}})";
  }
  testing::FileServer server;
  KeyPair key;
};

// With current 0.5.1, latest 0.6.0 and minimum 0.5.0, the current version is behind but still
// supported, and the checker answers kSoft with every manifest field copied into the result.
TEST_F(CheckerTest, SoftUpdateFillsTheResult) {
  std::string body = Manifest("0.6.0", "0.5.0", "linux-amd64");
  // The trailing newline after the signature must not break verification.
  Publish(body, key.Sign(body) + "\n");
  Checker c(Cfg());
  auto r = c.Check(Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->decision, Decision::kSoft);
  EXPECT_EQ(r->CurrentVersion, "0.5.1");
  EXPECT_EQ(r->LatestVersion, "0.6.0");
  EXPECT_EQ(r->MinSupportedVersion, "0.5.0");
  EXPECT_EQ(r->Notes, "Faster answers");
  EXPECT_EQ(r->NotesURL, "https://example.test/notes");
  EXPECT_EQ(r->ArchiveURL, "https://example.test/c-0.6.0.zip");
  EXPECT_EQ(r->ArchiveSHA256, "abc");
  EXPECT_EQ(r->ArchiveSize, 1234);
  // The manifest is fetched before its signature, and both requests carry the updater's
  // User-Agent.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/m/manifest.json");
  EXPECT_EQ(reqs[1].path, "/m/manifest.json.sig");
  for (auto& q : reqs) EXPECT_EQ(q.userAgent, "Cuewise-Updater");
}

// No entry for linux-amd64 gives kUpToDate even though the minimum 0.6.0 is above 0.5.1.
// LatestVersion is still filled, but the archive fields stay empty and zero.
TEST_F(CheckerTest, OtherPlatformOnlyMeansUpToDate) {
  std::string body = Manifest("0.6.0", "0.6.0", "windows-amd64");
  Publish(body, key.Sign(body));
  auto r = Checker(Cfg()).Check(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision, Decision::kUpToDate);
  EXPECT_EQ(r->LatestVersion, "0.6.0");
  EXPECT_EQ(r->ArchiveURL, "");
  EXPECT_EQ(r->ArchiveSHA256, "");
  EXPECT_EQ(r->ArchiveSize, 0);
}

// Each case breaks one step and expects the error text to name it. A trailing space on a body
// whose signature covers the exact original bytes fails verification. A correctly signed "v0.6.0"
// is rejected at parsing instead.
TEST_F(CheckerTest, FailuresCarryTheirStep) {
  std::string good = Manifest("0.6.0", "0.5.0", "linux-amd64");
  std::string unsignedBad = Manifest("v0.6.0", "0.5.0", "linux-amd64");
  struct Case {
    std::string body, sig;
    int bodyStatus, sigStatus;
    std::string want;
  } cases[] = {
      {good, key.Sign(good), 500, 200, "updater: fetch manifest: HTTP 500"},
      {good, key.Sign(good), 200, 404, "updater: fetch sig: HTTP 404"},
      {good + " ", key.Sign(good), 200, 200, "updater: verify manifest: manifest: signature verification failed"},
      {unsignedBad, key.Sign(unsignedBad), 200, 200,
       R"(updater: parse manifest: manifest: latestVersion "v0.6.0" is not valid semver)"},
  };
  for (const auto& c : cases) {
    // File carries a chosen HTTP status, so the body is served with that status rather than 200.
    server.Put("/m/manifest.json", testing::FileServer::File{c.body, c.bodyStatus});
    server.Put("/m/manifest.json.sig", testing::FileServer::File{c.sig, c.sigStatus});
    auto r = Checker(Cfg()).Check(Context::Background());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // With the server stopped the request cannot connect. rfind(prefix, 0) == 0 is a starts-with
  // test, so only the text up to the quoted URL is checked.
  server.Stop();
  auto r = Checker(Cfg()).Check(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("updater: fetch manifest: Get \"" + Cfg().ManifestURL + "\": ", 0), 0u)
      << r.error().Text();
}

// An empty manifest URL short-circuits: no request reaches the server and the result reports
// kUpToDate with the current version.
TEST_F(CheckerTest, NoManifestURLChecksNothing) {
  Config cfg = Cfg();
  cfg.ManifestURL = "";
  auto r = Checker(cfg).Check(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision, Decision::kUpToDate);
  EXPECT_EQ(r->CurrentVersion, "0.5.1");
  EXPECT_TRUE(server.Requests().empty());
}

// The payload is 200 KiB of 'x' plus "end", 204803 bytes. That is large enough that the test
// expects at least two progress reports.
class DownloadTest : public ::testing::Test {
 protected:
  std::string Dest() const { return (dir.path / "0.6.0.zip").string(); }
  testing::FileServer server;
  TempDir dir;
  std::string data = std::string(200 * 1024, 'x') + "end";
};

TEST_F(DownloadTest, WritesTheFileAndReportsProgress) {
  // The same file is served once with a Content-Length and once chunked.
  for (bool chunked : {false, true}) {
    server.Put("/a.zip", testing::FileServer::File{data, 200, chunked});
    std::vector<double> progress;
    Error e = ToFile(Context::Background(), server.URL() + "/a.zip", Dest(), testing::Sha256Hex(data),
                     static_cast<int64_t>(data.size()), [&](double p) { progress.push_back(p); });
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(*ReadFile(Dest()), data);
    // With or without a Content-Length the total is known (the expected size stands in).
    ASSERT_GE(progress.size(), 2u) << chunked;
    // Progress values are percentages: non-decreasing, starting above 0 and ending at exactly 100.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
  }
  EXPECT_EQ(server.Requests().back().userAgent, "Cuewise-Updater");
}

// Every failure must leave no file at the destination. A 5-byte body against the full size fails
// the size check. A 10-byte limit is checked only up to "got ". With size 0 the size check is not
// reached, so the all-zero hash reports a sha256 mismatch. An upper-case expected hash is
// rejected, so the lower-case hex digest is compared case-sensitively.
TEST_F(DownloadTest, FailuresLeaveNoFile) {
  std::string lower = testing::Sha256Hex(data), upper = lower;
  // Casting through unsigned char keeps std::toupper in its defined input range.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int64_t size = static_cast<int64_t>(data.size());
  struct Case {
    std::string body;
    int status;
    std::string sha;
    int64_t size;
    std::string want;
  } cases[] = {
      {data.substr(0, 5), 200, lower, size, "download: size mismatch: got 5, want " + std::to_string(size)},
      {data, 200, lower, 10, "download: size mismatch: got "},
      {data, 200, upper, size, "download: sha256 mismatch: got " + lower + ", want " + upper},
      {data, 200, std::string(64, '0'), 0, "download: sha256 mismatch: got " + lower},
      {data, 404, lower, size, "download: status 404"},
  };
  for (const auto& c : cases) {
    server.Put("/a.zip", testing::FileServer::File{c.body, c.status});
    Error e = ToFile(Context::Background(), server.URL() + "/a.zip", Dest(), c.sha, c.size, nullptr);
    EXPECT_EQ(e.Text().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(fs::exists(Dest())) << c.want;
  }
  // The destination's parent directory does not exist, so the failure is reported at file
  // creation.
  server.Put("/a.zip", data);
  Error e = ToFile(Context::Background(), server.URL() + "/a.zip", (dir.path / "missing" / "x.zip").string(), lower,
                   size, nullptr);
  EXPECT_EQ(e.Text().rfind("download: create: ", 0), 0u) << e.Text();
  server.Stop();
  e = ToFile(Context::Background(), server.URL() + "/a.zip", Dest(), lower, size, nullptr);
  EXPECT_EQ(e.Text().rfind("download: get: Get \"" + server.URL() + "/a.zip\": ", 0), 0u) << e.Text();
  EXPECT_FALSE(fs::exists(Dest()));
}

// The server stalls the transfer. The first progress report opens the latch, so cancellation lands
// mid-download. ToFile must return the canceled error and remove the partial file.
TEST_F(DownloadTest, CancellationStopsAStalledTransfer) {
  testing::FileServer::File f{data};
  f.stall = true;
  server.Put("/a.zip", f);
  auto [ctx, cancel] = WithCancel(Context::Background());
  testing::Latch started;
  std::thread canceller([&, cancel = cancel] {
    started.Wait();
    cancel();
  });
  Error e = ToFile(ctx, server.URL() + "/a.zip", Dest(), testing::Sha256Hex(data), static_cast<int64_t>(data.size()),
                   [&](double) { started.Open(); });
  canceller.join();
  EXPECT_EQ(e.Text(), "context canceled");
  EXPECT_TRUE(e.Is(ErrCanceled()));
  EXPECT_FALSE(fs::exists(Dest()));
}

// The extension comes from the last path segment only, ignoring query and fragment. ".tar.gz"
// yields just ".gz". A segment without a dot, even under "rel.d", or an empty URL falls back to
// ".dmg".
TEST(ArchiveExt, FromTheURLPath) {
  struct Case {
    const char *url, *want;
  } cases[] = {
      {"https://example.test/releases/Cuewise-0.6.0.zip", ".zip"},
      {"https://example.test/releases/cuewise", ".dmg"},
      {"https://example.test/rel.d/cuewise", ".dmg"},
      {"https://example.test/a/c.tar.gz?token=x.y", ".gz"},
      {"https://example.test/a/c.zip#part.2", ".zip"},
      {"https://example.test", ".dmg"},
      {"", ".dmg"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveExt(c.url), c.want) << c.url;
}

// Reuses the download fixture's server, temp dir and payload. SetUp serves the archive and makes
// the fake checker return a soft result whose URL, sha256 and size match it exactly.
class OrchestratorTest : public DownloadTest {
 protected:
  void SetUp() override {
    server.Put("/r/Cuewise-0.6.0.zip", data);
    checker.result = Result{Decision::kSoft,
                            "0.5.1",
                            "0.6.0",
                            "0.5.0",
                            "",
                            "",
                            server.URL() + "/r/Cuewise-0.6.0.zip",
                            testing::Sha256Hex(data),
                            static_cast<int64_t>(data.size())};
  }
  // The orchestrator downloads into the fixture's temp dir and reports progress into the progress
  // vector.
  Orchestrator Make() {
    return Orchestrator(
        OrchestratorConfig{&checker, &installer, dir.path.string(), [this](double p) { progress.push_back(p); }});
  }
  FakeChecker checker;
  FakeInstaller installer;
  std::vector<double> progress;
};

// Install fails before any Prepare. Prepare then runs preflight with the archive size, downloads
// to "<dir>/0.6.0.zip" and stages it as "path@version". After that, Ready reports the version and
// Install swaps in the staged executable.
TEST_F(OrchestratorTest, PreparesThenInstalls) {
  auto o = Make();
  EXPECT_EQ(o.Install().Text(), "orchestrator: no prepared update");
  EXPECT_FALSE(o.Ready().second);
  auto [r, err] = o.Prepare(Context::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.LatestVersion, "0.6.0");
  EXPECT_EQ(installer.preflights, std::vector<int64_t>{static_cast<int64_t>(data.size())});
  ASSERT_EQ(installer.staged.size(), 1u);
  EXPECT_EQ(installer.staged[0], (dir.path / "0.6.0.zip").string() + "@0.6.0");
  EXPECT_EQ(installer.stagedBytes, data);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(o.Ready(), std::make_pair(std::string("0.6.0"), true));
  EXPECT_FALSE(o.Install());
  EXPECT_EQ(installer.swapped, std::vector<std::string>{"/staged/0.6.0/cuewise"});
}

TEST_F(OrchestratorTest, NothingToDoWhenUpToDate) {
  // kUpToDate with a URL and kHard without one both end Prepare after the check. No preflight
  // runs, no download happens and nothing is marked ready.
  for (auto [decision, url] : {std::pair{Decision::kUpToDate, std::string("x")}, {Decision::kHard, std::string()}}) {
    checker.result.decision = decision;
    checker.result.ArchiveURL = url;
    auto o = Make();
    auto [r, err] = o.Prepare(Context::Background());
    EXPECT_FALSE(err);
    EXPECT_EQ(r.decision, decision);
    EXPECT_FALSE(o.Ready().second);
  }
  EXPECT_TRUE(installer.preflights.empty());
  EXPECT_TRUE(server.Requests().empty());
}

// After one successful preparation, each step fails in turn. Checker errors pass through
// unchanged, while preflight, download and stage errors gain an "orchestrator: <step>:" prefix.
// Through all of them Ready keeps reporting the earlier 0.6.0.
TEST_F(OrchestratorTest, FailuresNameTheirStepAndKeepAnEarlierPreparation) {
  auto o = Make();
  ASSERT_FALSE(o.Prepare(Context::Background()).second);

  checker.err = NewError("updater: fetch manifest: HTTP 500");
  EXPECT_EQ(o.Prepare(Context::Background()).second.Text(), "updater: fetch manifest: HTTP 500");
  checker.err = {};

  installer.preflightErr = NewError("installer: target disk check failed: need 10 bytes, have 2");
  auto [r, err] = o.Prepare(Context::Background());
  EXPECT_EQ(err.Text(), "orchestrator: preflight: installer: target disk check failed: need 10 bytes, have 2");
  // A preflight failure still returns the check result along with the error.
  EXPECT_EQ(r.LatestVersion, "0.6.0") << "the result comes back with the error";
  installer.preflightErr = {};

  checker.result.ArchiveSHA256 = std::string(64, 'f');
  EXPECT_EQ(
      o.Prepare(Context::Background()).second.Text().rfind("orchestrator: download: download: sha256 mismatch: ", 0),
      0u);
  EXPECT_FALSE(fs::exists(dir.path / "0.6.0.zip"));
  checker.result.ArchiveSHA256 = testing::Sha256Hex(data);

  installer.stageErr = NewError("installer: illegal path in archive: ../x");
  EXPECT_EQ(o.Prepare(Context::Background()).second.Text(),
            "orchestrator: stage: installer: illegal path in archive: ../x");

  EXPECT_EQ(o.Ready(), std::make_pair(std::string("0.6.0"), true));

  // A null checker is refused at Prepare with its own message.
  Orchestrator none(OrchestratorConfig{nullptr, &installer, dir.path.string(), nullptr});
  EXPECT_EQ(none.Prepare(Context::Background()).second.Text(), "orchestrator: no checker");
}

// The fake checker blocks on gate, and entered signals that the first Prepare is inside Check. A
// concurrent Prepare must fail at once instead of waiting. Once the first finishes, the
// in-progress mark is cleared.
TEST_F(OrchestratorTest, ASecondPreparationIsRefusedNotQueued) {
  testing::Latch gate;
  checker.gate = &gate;
  auto o = Make();
  Error first;
  std::thread t([&] { first = o.Prepare(Context::Background()).second; });
  EXPECT_TRUE(checker.entered.Wait());
  EXPECT_EQ(o.Prepare(Context::Background()).second.Text(), "orchestrator: prepare already in progress");
  gate.Open();
  t.join();
  EXPECT_FALSE(first) << first.Text();
  checker.gate = nullptr;
  EXPECT_FALSE(o.Prepare(Context::Background()).second) << "the mark is cleared afterwards";
}

// The release tool signs with a private key file; the program accepts what it signed.
TEST(SignTool, ItsSignaturesVerify) {
  // std::system returns non-zero when node is not on PATH, so the test is skipped rather than
  // failed.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  KeyPair key;
  WriteFileAtomic(dir.path / "release.pem", key.PrivatePEM());
  std::string body =
      "{\"latestVersion\": \"0.6.0\", \"minSupportedVersion\": \"0.5.0\",\n \"platforms\": "
      "{\"linux-amd64\": {\"url\": \"https://x/c.zip\", \"sha256\": \"ab\", \"size\": 3}}}\n";
  WriteFileAtomic(dir.path / "manifest.json", body);
  // CW_SIGN_TOOL is a string literal joined at compile time. The single quotes keep the shell from
  // splitting paths. The tool writes manifest.json.sig beside the manifest.
  std::string cmd = "node '" CW_SIGN_TOOL "' --key '" + (dir.path / "release.pem").string() + "' '" +
                    (dir.path / "manifest.json").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto sig = ReadFile(dir.path / "manifest.json.sig");
  ASSERT_TRUE(sig);
  // Verify returns a falsy Error on success. The same signature over the body plus one space
  // fails, so it covers the exact bytes.
  EXPECT_FALSE(Verify(body, *sig, {key.PublicPEM()}));
  EXPECT_TRUE(Verify(body + " ", *sig, {key.PublicPEM()}));
}

}  // namespace
}  // namespace cw::updater
