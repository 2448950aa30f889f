/*
 * Tests the context Manager over an in-process fetch function instead of HTTP: the fixture's
 * lambda records every requested vacancy id and either fails with a network error or returns a
 * configurable response. A successful fetch is expected to update the in-memory context and write
 * context.json under the home directory, with ordered keys and mode 0600. A failed fetch falls
 * back to that file without rewriting it, and if the file is unusable too, the previous context
 * stays. Display info built from the cached context and prompt toggles, and decoding of the
 * response JSON, are checked as well.
 */
#include "context/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api/errors.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/printer.h"
#include "base/timefmt.h"
#include "support/temp_home.h"

namespace cw::context {
namespace {

namespace fs = std::filesystem;

// A response with every part filled; the empty strings are left out of the cache file, as the
// profile and vacancy checks below show.
api::ContextResponse Full() {
  api::ContextResponse r;
  r.vacancy = api::ContextVacancy{"v1", "Engineer", "Acme", "Build things", "", "remote"};
  r.cv = api::ContextCV{"cv1", "My CV", "ten years of C++"};
  r.prompts = {{"p1", "Be brief", "Answer in two sentences"}, {"p2", "STAR", "Use STAR"}};
  r.projects = {{"pr1", "Engine", "", "Lead", "", {"C++", "CMake"}}};
  r.profile = api::ContextProfile{"Ada", "", {"C++"}, "", "", 7};
  return r;
}

class ContextManagerTest : public ::testing::Test {
 protected:
  // The lambda reads fail and response only when called, so tests change them after the manager
  // holds this function.
  FetchFunc Fetch() {
    return [this](const std::string& id) -> Expected<api::ContextResponse> {
      requested.push_back(id);
      if (fail) return Fail(api::NewAPIError("NETWORK_ERROR", "Failed to connect to server"));
      return response;
    };
  }
  fs::path CacheFile() { return home.path() / ".cuewise" / "context.json"; }

  testing::TempHome home;
  ManualClock clock;
  api::ContextResponse response = Full();
  bool fail = false;
  std::vector<std::string> requested;
  // Declared last so the clock and the state the lambda uses are constructed before the manager.
  Manager mgr{Fetch(), clock};
};

TEST_F(ContextManagerTest, FetchKeepsTheContextAndMirrorsItInTheCacheFile) {
  EXPECT_EQ(mgr.GetCached(), nullptr);
  PrintCapture out;
  ASSERT_FALSE(mgr.Fetch("42"));
  EXPECT_EQ(requested, std::vector<std::string>{"42"});
  EXPECT_EQ(out.Text(),
            "[DEBUG] Fetching context (vacancyID=\"42\")\n[DEBUG] Context fetched and cached successfully\n");
  auto c = mgr.GetCached();
  ASSERT_NE(c, nullptr);
  // FetchedAt is the manual clock's time at the fetch, so it can be compared exactly.
  EXPECT_EQ(c->FetchedAt, clock.Now());
  EXPECT_EQ(c->Vacancy->title, "Engineer");

  auto text = ReadFile(CacheFile());
  ASSERT_TRUE(text);
  // Documented keys in order, absent parts omitted, two-space indentation.
  auto j = ParseOrderedJson(*text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "cv", "projects", "vacancy", "prompts", "fetchedAt"}));
  EXPECT_EQ((*j)["fetchedAt"], FormatRFC3339Nano(clock.Now()));
  EXPECT_EQ((*j)["profile"].dump(), R"({"fullName":"Ada","skills":["C++"],"yearsExperience":7})");
  EXPECT_EQ((*j)["vacancy"].dump(),
            R"({"id":"v1","title":"Engineer","company":"Acme","description":"Build things","notes":"remote"})");
  EXPECT_NE(text->find("\n  \"profile\": {"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty context leaves only the time.
  response = {};
  // With every part empty, only fetchedAt remains, so the object has one key.
  ASSERT_FALSE(mgr.Fetch(""));
  EXPECT_EQ(ParseJson(*ReadFile(CacheFile()))->size(), 1u);
}

// The file written for vacancy 1 serves a fetch of vacancy 2 three hours later; the restored
// FetchedAt is the time it was saved, not the current time.
TEST_F(ContextManagerTest, BackendFailureFallsBackToTheCacheFileWhateverItsVacancy) {
  ASSERT_FALSE(mgr.Fetch("1"));
  auto savedAt = clock.Now();
  clock.Advance(std::chrono::hours(3));

  // A fresh manager starts with no context in memory, so the result can only come from the file.
  Manager later(Fetch(), clock);
  fail = true;
  PrintCapture out;
  ASSERT_FALSE(later.Fetch("2"));
  EXPECT_TRUE(
      out.Contains("[WARN] Failed to fetch context from API: NETWORK_ERROR: Failed to connect to server, "
                   "trying disk cache\n"));
  EXPECT_TRUE(out.Contains("[DEBUG] Context loaded from disk cache\n"));
  auto c = later.GetCached();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->FetchedAt, savedAt);
  EXPECT_EQ(c->Prompts.size(), 2u);
  EXPECT_EQ(c->Profile->yearsExperience, 7);
  EXPECT_TRUE(BuildDisplayInfo(c.get(), {}).hasData);
  // The cache file was not rewritten by the fallback.
  EXPECT_EQ((*ParseJson(*ReadFile(CacheFile())))["fetchedAt"], FormatRFC3339Nano(savedAt));
}

TEST_F(ContextManagerTest, BackendAndCacheBothUnavailableFailsAndKeepsTheOldContext) {
  ASSERT_FALSE(mgr.Fetch(""));
  // Kept to check that a failing fetch leaves the very same cached object in place, compared by
  // pointer.
  auto before = mgr.GetCached();
  fail = true;
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* want;
  };
  // Missing, unparsable and wrongly typed files each add their own reason after the API error.
  const Case cases[] = {
      {"missing", [&] { fs::remove(CacheFile()); },
       "API fetch failed: NETWORK_ERROR: Failed to connect to server; disk cache also unavailable: "
       "failed to read context cache: "},
      {"garbage", [&] { std::ofstream(CacheFile()) << "{oops"; },
       "API fetch failed: NETWORK_ERROR: Failed to connect to server; disk cache also unavailable: "
       "failed to parse context cache: "},
      {"mistyped", [&] { std::ofstream(CacheFile()) << R"({"prompts": "none"})"; },
       "API fetch failed: NETWORK_ERROR: Failed to connect to server; disk cache also unavailable: "
       "failed to parse context cache: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto e = mgr.Fetch("");
    ASSERT_TRUE(e);
    // A prefix check through rfind at position 0, since the rest of the message carries system or
    // parser detail.
    EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << e.Text();
    EXPECT_EQ(mgr.GetCached(), before);
  }
}

TEST_F(ContextManagerTest, FailedCacheWriteDoesNotFailTheFetch) {
  // A directory at the cache path makes the write fail; the fetch still succeeds, only warns, and
  // keeps the context in memory.
  fs::create_directories(CacheFile());  // a directory where the file should be
  PrintCapture out;
  EXPECT_FALSE(mgr.Fetch(""));
  EXPECT_TRUE(out.Contains("[WARN] Failed to save context to disk cache: failed to write context cache: "));
  EXPECT_NE(mgr.GetCached(), nullptr);
}

TEST_F(ContextManagerTest, ClearDropsTheMemoryButKeepsTheFile) {
  ASSERT_FALSE(mgr.Fetch(""));
  mgr.Clear();
  EXPECT_EQ(mgr.GetCached(), nullptr);
  EXPECT_TRUE(fs::exists(CacheFile()));
  // With no context, the vacancy list is an empty JSON array.
  EXPECT_EQ(VacanciesOf(nullptr), Json::array());
}

TEST_F(ContextManagerTest, DisplayItemsFollowTheTogglesAndNameStaleOnes) {
  // With no context, every display field is empty or false.
  EXPECT_EQ(ToJson(BuildDisplayInfo(nullptr, {})), (Json{{"cvName", ""},
                                                         {"projectNames", Json::array()},
                                                         {"prompts", Json::array()},
                                                         {"hasCV", false},
                                                         {"hasData", false}}));
  ASSERT_FALSE(mgr.Fetch(""));
  auto c = mgr.GetCached();
  // An id mapped to true shows that prompt as disabled, prompts missing from the map stay enabled,
  // and the unknown id gone adds no item.
  auto info = BuildDisplayInfo(c.get(), {{"p2", true}, {"gone", true}});
  EXPECT_EQ(ToJson(info), (Json{{"cvName", "My CV"},
                                {"projectNames", {"Engine"}},
                                {"prompts",
                                 {{{"id", "p1"}, {"name", "Be brief"}, {"enabled", true}},
                                  {{"id", "p2"}, {"name", "STAR"}, {"enabled", false}}}},
                                {"hasCV", true},
                                {"hasData", true}}));
  EXPECT_EQ(PromptIDs(c.get()), (std::set<std::string>{"p1", "p2"}));
  EXPECT_EQ(VacanciesOf(c.get()),
            Json::parse(
                R"([{"id":"v1","title":"Engineer","company":"Acme","description":"Build things","notes":"remote"}])"));

  // The prompt context carries the prompts, CV content, profile experience and vacancy notes over
  // from the cached context.
  auto pc = ToPromptContext(*c);
  EXPECT_EQ(pc.Prompts.size(), 2u);
  EXPECT_EQ(pc.cv->Content, "ten years of C++");
  EXPECT_EQ(pc.profile->YearsExperience, 7);
  EXPECT_EQ(pc.vacancy->Notes, "remote");
}

// Null and absent parts decode as empty, while a part of the wrong type, or a top-level array,
// fails with a message starting with invalid.
TEST(ContextDecodeTest, AbsentAndNullPartsReadAsEmptyMistypedOnesAreErrors) {
  auto empty = api::DecodeContextResponse(Json::parse(R"({"vacancy":null,"prompts":null})"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->vacancy);
  EXPECT_TRUE(empty->prompts.empty());
  for (const char* bad :
       {R"({"cv":"x"})", R"({"projects":[{"techStack":[1]}]})", R"({"profile":{"yearsExperience":"7"}})", R"([])"}) {
    SCOPED_TRACE(bad);
    auto r = api::DecodeContextResponse(Json::parse(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind("invalid ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace cw::context
