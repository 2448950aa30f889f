// The release manifest: version rules, signature, validation and the decision.
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "updater/semver.h"

namespace cw::updater {
namespace {

using testing::KeyPair;

// Minor and patch may be omitted ("1", "1.2"), but a shortened version cannot carry a prerelease
// ("1.2-beta"). Leading zeros are refused in numeric parts and in numeric prerelease identifiers
// ("1.2.3-01"), but allowed in "0a" and in build metadata ("001"). Empty identifiers, "_", a "v"
// prefix, a leading space and a fourth part all fail.
TEST(Semver, Validity) {
  struct Case {
    const char* v;
    bool valid;
  } cases[] = {
      {"1.2.3", true},
      {"0.5.1", true},
      {"1", true},
      {"1.2", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0a.x-y", true},
      {"1.0.0+001.sha", true},
      {"1.0.0-rc.1+build.5", true},
      {"10.20.30", true},
      {"v1.2.3", false},
      {"", false},
      {"dev", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2-beta", false},
      {"1-beta", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3.4", false},
      {"1.2.3-a_b", false},
      {" 1.2.3", false},
      {"1.2.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidVersion(c.v), c.valid) << c.v;
}

TEST(Semver, PrecedenceFollowsTheStandardExamples) {
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "2.0.0",
                           "2.1.0",       "2.1.1",         "10.0.0"};
  // The list is ascending, so comparing every ordered pair expects the sign of i-j. This covers
  // numeric identifiers compared by value (beta.2 < beta.11), numeric before alphanumeric (alpha.1
  // < alpha.beta), fewer identifiers first, and a prerelease before its release.
  for (size_t i = 0; i < std::size(ordered); ++i)
    for (size_t j = 0; j < std::size(ordered); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareVersions(ordered[i], ordered[j]), want) << ordered[i] << " vs " << ordered[j];
    }
  // Build metadata is ignored, and missing minor or patch parts compare as zero.
  EXPECT_EQ(CompareVersions("1.0.0+build.1", "1.0.0+build.2"), 0);
  EXPECT_EQ(CompareVersions("1", "1.0.0"), 0);
  EXPECT_EQ(CompareVersions("1.2", "1.2.0"), 0);
  // Parts beyond the 64-bit range still order by their value.
  EXPECT_LT(CompareVersions("99999999999999999999.0.0", "100000000000000000000.0.0"), 0);
}

// Soft when latest is newer and current is at least min. Hard when current is below min (0.5.1 <
// 0.6.0, and 0.5.1-rc.1 < 0.5.1). Up-to-date when latest is not newer, or when any of the three
// versions is invalid ("dev", "v0.6.0", "garbage", empty min).
TEST(Decide, Table) {
  struct Case {
    const char *cur, *latest, *min;
    Decision want;
  } cases[] = {
      {"0.5.1", "0.6.0", "0.5.0", Decision::kSoft},        {"0.5.1", "0.6.0", "0.6.0", Decision::kHard},
      {"0.5.1", "0.5.1", "0.5.0", Decision::kUpToDate},    {"0.5.1", "0.5.0", "0.5.0", Decision::kUpToDate},
      {"0.5.1", "0.5.2-beta.1", "0.5.0", Decision::kSoft}, {"0.5.1-rc.1", "0.5.1", "0.5.1", Decision::kHard},
      {"dev", "9.0.0", "9.0.0", Decision::kUpToDate},      {"0.5.1", "v0.6.0", "0.5.0", Decision::kUpToDate},
      {"garbage", "0.6.0", "0.6.0", Decision::kUpToDate},  {"0.5.1", "0.6.0", "", Decision::kUpToDate},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Decide(c.cur, c.latest, c.min), c.want) << c.cur << " " << c.latest << " " << c.min;
  EXPECT_EQ(DecisionString(Decision::kUpToDate), "up-to-date");
  EXPECT_EQ(DecisionString(Decision::kSoft), "soft");
  EXPECT_EQ(DecisionString(Decision::kHard), "hard");
  // An out-of-range enum value maps to "unknown".
  EXPECT_EQ(DecisionString(static_cast<Decision>(7)), "unknown");
}

TEST(Verify, SignatureOverTheExactBytes) {
  KeyPair key, other;
  const std::string body = R"({"latestVersion": "0.6.0"})";
  std::string sig = key.Sign(body);

  // Verify returns an empty Error on success, so EXPECT_FALSE means the signature verified.
  EXPECT_FALSE(Verify(body, sig, {key.PublicPEM()}));
  EXPECT_FALSE(Verify(body, sig + "\n", {key.PublicPEM()})) << "a trailing line break is ignored";
  // Line breaks, including a CRLF inside the signature text, are tolerated.
  EXPECT_FALSE(Verify(body, sig.substr(0, 40) + "\r\n" + sig.substr(40) + "\n", {key.PublicPEM()}));
  EXPECT_FALSE(Verify(body, sig, {other.PublicPEM(), key.PublicPEM()})) << "any key of the list may verify";

  std::string changed = body;
  // One inserted space leaves the JSON meaning unchanged but changes the signed bytes, so
  // verification fails.
  changed.insert(1, " ");
  EXPECT_EQ(Verify(changed, sig, {key.PublicPEM()}).Text(), "manifest: signature verification failed");
  EXPECT_EQ(Verify(body, sig, {other.PublicPEM()}).Text(), "manifest: signature verification failed");
  // A well-formed base64 value that decodes too short counts as a verification failure, not an
  // encoding error.
  EXPECT_EQ(Verify(body, testing::Base64("short"), {key.PublicPEM()}).Text(),
            "manifest: signature verification failed");
  // An unusable key next to a usable one that does not verify: still a plain failure.
  EXPECT_EQ(Verify(body, sig, {"junk", other.PublicPEM()}).Text(), "manifest: signature verification failed");
}

TEST(Verify, KeyAndEncodingErrors) {
  KeyPair key, rsa(EVP_PKEY_RSA);
  const std::string body = "{}";
  std::string sig = key.Sign(body);
  EXPECT_EQ(Verify(body, sig, {}).Text(), "manifest: no public keys configured");
  EXPECT_EQ(Verify(body, "not base64!", {key.PublicPEM()}).Text(),
            "manifest: signature is not valid base64: illegal base64 data at input byte 3");
  // Dropping the final character breaks the base64 length, so only the message prefix is fixed.
  EXPECT_EQ(Verify(body, sig.substr(0, sig.size() - 1), {key.PublicPEM()})
                .Text()
                .rfind("manifest: signature is not valid base64: ", 0),
            0u);
  // When no key is usable, the reasons are listed by key index inside brackets.
  EXPECT_EQ(Verify(body, sig, {rsa.PublicPEM()}).Text(),
            "manifest: no usable public keys ([key 0: not an Ed25519 key])");
  std::string broken = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  Error e = Verify(body, sig, {"no pem here", broken});
  // With two unusable keys, both reasons appear in order: key 0 lacks a PEM block, and key 1's PEM
  // body fails PKIX parsing.
  EXPECT_EQ(e.Text().rfind("manifest: no usable public keys ([key 0: no PEM block key 1: parse PKIX: ", 0), 0u)
      << e.Text();
}

// The expected errors fix the check order: JSON shape and field types, then latestVersion present,
// minSupportedVersion present, latestVersion valid, minSupportedVersion valid, at least one
// platform, and per platform url, sha256 and a positive size. "0.5" is valid semver, so that case
// fails only at the platform check.
TEST(Parse, FailuresInOrder) {
  const std::string plat = R"("platforms": {"linux-amd64": {"url": "https://x/a.zip", "sha256": "ab", "size": 3}})";
  struct Case {
    std::string json;
    std::string want;  // "" for success
  } cases[] = {
      {"not json", "manifest: invalid JSON: "},
      {"[1]", "manifest: invalid JSON: manifest is not a JSON object"},
      {R"({"latestVersion": 5})", "manifest: invalid JSON: cannot read latestVersion: not a string"},
      {R"({"minSupportedVersion": "v1"})", "manifest: latestVersion is required"},
      {R"({"latestVersion": "v1.0.0"})", "manifest: minSupportedVersion is required"},
      {R"({"latestVersion": "v0.6.0", "minSupportedVersion": "bad"})",
       R"(manifest: latestVersion "v0.6.0" is not valid semver)"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5"})",
       "manifest: at least one platform entry is required"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0.1"})",
       R"(manifest: minSupportedVersion "0.5.0.1" is not valid semver)"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "platforms": {}})",
       "manifest: at least one platform entry is required"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "platforms": {"p": {"sha256": "ab", "size": 1}}})",
       "manifest: platforms.p.url is required"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "platforms": {"p": {"url": "u", "size": 1}}})",
       "manifest: platforms.p.sha256 is required"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "platforms": {"p": {"url": "u", "sha256": "ab"}}})",
       "manifest: platforms.p.size must be positive"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "platforms": {"p": {"url": "u", "sha256": "ab", "size": -4}}})",
       "manifest: platforms.p.size must be positive"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "platforms": {"p": {"url": "u", "sha256": "ab", "size": 1.5}}})",
       "manifest: invalid JSON: cannot read platforms.p.size: not an integer"},
      {R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "notes": "n", )" + plat + "}", ""},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.json << ": " << m.error().Text();
    } else {
      ASSERT_FALSE(m) << c.json;
      // Only the prefix is compared, so parser details after it (as for "not json") may vary.
      EXPECT_EQ(m.error().Text().substr(0, c.want.size()), c.want) << c.json;
    }
  }
  std::string deep(100, '[');
  // One hundred nested arrays must be rejected.
  EXPECT_FALSE(Parse(deep)) << "deep nesting is refused, not recursed into";
  // pubDate and notesUrl are read into PubDate and NotesURL, while the unknown "notes" field in
  // the success case is accepted.
  auto m = Parse(
      R"({"latestVersion": "0.6.0", "minSupportedVersion": "0.5.0", "pubDate": "2026-01-02", "notesUrl": "https://n", )" +
      plat + "}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Platforms.at("linux-amd64").Size, 3);
  EXPECT_EQ(m->NotesURL, "https://n");
  EXPECT_EQ(m->PubDate, "2026-01-02");
}

// This build's platform key starts with "linux-", matching the keys of the manifest's platforms
// map.
TEST(Platform, KeyOfThisBuild) { EXPECT_EQ(CurrentPlatform().rfind("linux-", 0), 0u); }

}  // namespace
}  // namespace cw::updater
