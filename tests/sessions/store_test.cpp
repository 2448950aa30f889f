/*
 * Pins down the on-disk session store: where files go and with which permissions, and how the name
 * counter is created, migrated from a legacy index and kept unique under concurrent creation. It
 * also fixes the exact JSON layout and time format of a session file and the loading rules for
 * missing or mistyped fields. The in-memory helpers are covered too: adding entries, attaching AI
 * answers, converting for the UI, cutting text and making UUIDs. Each fixture test gets its own
 * temporary home, so the sessions directory starts empty. A ManualClock supplies fixed times, and
 * FixedZone pins the zone wherever local-time output is compared.
 */
#include "sessions/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/printer.h"
#include "support/temp_home.h"

namespace cw::sessions {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fixes the local zone at UTC+01:00 for one test.
class FixedZone {
 public:
  // The previous TZ is remembered only if it was set, so the destructor can restore it or remove
  // it.
  explicit FixedZone(const char* tz) {
    if (const char* v = std::getenv("TZ")) saved_ = v;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Makes a directory immutable, so that even root cannot create files in it.
class Immutable {
 public:
  // The current attribute flags are read first so the destructor can put back exactly those. ok_
  // turns true only if setting the immutable flag succeeds.
  explicit Immutable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &old_) != 0) return;
    int flags = old_ | FS_IMMUTABLE_FL;
    ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    // The flags are restored only when they were changed, which lets the fixture remove the
    // directory afterwards.
    if (ok_) ::ioctl(fd_, FS_IOC_SETFLAGS, &old_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  int old_ = 0;
  bool ok_ = false;
};

class SessionStore : public ::testing::Test {
 protected:
  fs::path Dir() const { return home_.path() / ".cuewise" / "sessions"; }
  // A failed read returns the error text in angle brackets, so comparisons fail with a readable
  // message instead of aborting.
  std::string Read(const fs::path& p) {
    auto d = ReadFile(p);
    return d ? *d : "<" + d.error().Text() + ">";
  }
  // Fixture files are written through the store's own atomic writer, creating the directory first
  // if needed.
  void Write(const fs::path& p, const std::string& data) {
    ASSERT_FALSE(MakeDirs(p.parent_path()));
    ASSERT_FALSE(WriteFileAtomic(p, data, 0644));
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    if (fs::exists(Dir()))
      for (const auto& de : fs::directory_iterator(Dir())) out.insert(de.path().filename().string());
    return out;
  }
  // Only the permission and special bits are kept. A failed stat leaves the zeroed struct, so the
  // result is 0.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  cw::testing::TempHome home_;
  ManualClock clock_;
};

// The umask 022 would still allow group and world read, so the modes checked below show the store
// sets them explicitly.
TEST_F(SessionStore, FirstRunCreatesDirectoryCounterAndFile) {
  ::umask(022);
  ASSERT_FALSE(fs::exists(home_.path() / ".cuewise"));
  auto s = CreateSession("", clock_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->name, "Interview #1");
  EXPECT_EQ(Mode(Dir()), 0700u);  // private, whatever the umask
  // Creating session 1 stores the next number, 2, as indented JSON.
  EXPECT_EQ(Read(Dir() / "session-counter.json"), "{\n  \"nextIndex\": 2\n}");
  EXPECT_EQ(Mode(Dir() / "session-counter.json"), 0600u);
  fs::path file = Dir() / (s->id + ".json");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Files(), (std::set<std::string>{"session-counter.json", s->id + ".json"}));

  // The next default name is read without being taken.
  auto next = GetNextSessionName();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "Interview #2");
  EXPECT_EQ(*GetNextSessionName(), "Interview #2");
  // An explicit name still takes a number.
  auto named = CreateSession("Google onsite", clock_);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Google onsite");
  EXPECT_EQ(*GetNextSessionName(), "Interview #3");
  EXPECT_EQ(CreateSession("", clock_)->name, "Interview #3");
}

// A legacy index with nextIndex 7 seeds the counter: the session becomes #7 and the counter file
// holds 8. The migration writes no log line.
TEST_F(SessionStore, CounterMigratesFromLegacyIndexOnce) {
  Write(Dir() / "sessions-index.json", R"({"nextIndex": 7, "sessions": []})");
  PrintCapture out;
  auto s = CreateSession("", clock_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->name, "Interview #7");
  EXPECT_EQ(Read(Dir() / "session-counter.json"), "{\n  \"nextIndex\": 8\n}");
  EXPECT_EQ(Mode(Dir()), 0700u);  // an older version's open directory is closed
  // Once a counter exists the legacy file is no longer consulted.
  Write(Dir() / "sessions-index.json", R"({"nextIndex": 50})");
  EXPECT_EQ(*GetNextSessionName(), "Interview #8");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(SessionStore, UnusableLegacyIndexStartsAtOneWithoutWriting) {
  // A missing, unparsable, keyless or wrongly typed legacy index each start numbering at 1, and
  // nothing is written until a session is created.
  for (std::string legacy : {std::string(), std::string("{not json"), std::string(R"({"sessions": []})"),
                             std::string(R"({"nextIndex": "7"})")}) {
    SCOPED_TRACE(legacy);
    fs::remove_all(Dir());
    if (!legacy.empty()) Write(Dir() / "sessions-index.json", legacy);
    auto c = loadCounter();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->next_index, 1);
    EXPECT_FALSE(fs::exists(Dir() / "session-counter.json"));
  }
}

// A migrated number that cannot be saved is still returned, with a warning. Creating a session
// does need the save to succeed, so creation fails before writing any session file.
TEST_F(SessionStore, MigratedCounterThatCannotBeSavedIsStillUsed) {
  Write(Dir() / "sessions-index.json", R"({"nextIndex": 7})");
  Immutable lock(Dir());
  if (!lock.ok()) GTEST_SKIP() << "cannot make a directory immutable here";
  PrintCapture out;
  auto c = loadCounter();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next_index, 7);
  EXPECT_EQ(out.Text().rfind("[WARN] Failed to save migrated counter: failed to write counter: open ", 0), 0u)
      << out.Text();
  // Creating a session needs the counter saved: it fails and writes nothing.
  auto s = CreateSession("", clock_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("failed to write counter: ", 0), 0u) << s.error().Text();
  EXPECT_EQ(Files(), (std::set<std::string>{"sessions-index.json"}));
}

// A counter that cannot be read or parsed is an error and never restarts numbering. Creation and
// naming fail with the same text, and no session file appears.
TEST_F(SessionStore, BadCounterFileFailsCreationAndNaming) {
  struct Case {
    const char* name;
    // An empty content here means the counter path is made a directory, so reading it fails.
    std::string content;  // empty = make the counter path a directory (unreadable)
    const char* prefix;
  } cases[] = {
      {"garbage", "{\"nextIndex\": ", "failed to parse counter: "},
      {"not an object", "[2]", "failed to parse counter: expected an object"},
      {"wrong type", R"({"nextIndex": "2"})", "failed to parse counter: field \"nextIndex\": expected an integer"},
      {"fraction", R"({"nextIndex": 2.5})", "failed to parse counter: field \"nextIndex\": expected an integer"},
      {"unreadable", "", "failed to read counter: read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    if (c.content.empty()) ASSERT_TRUE(fs::create_directories(Dir() / "session-counter.json"));
    else Write(Dir() / "session-counter.json", c.content);
    auto s = CreateSession("", clock_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind(c.prefix, 0), 0u) << s.error().Text();
    auto n = GetNextSessionName();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), s.error().Text());
    EXPECT_EQ(Files(), (std::set<std::string>{"session-counter.json"}));
  }
}

// Eight threads creating at once must get the names #1 to #8 exactly once each, and the counter
// ends at 9. Each thread records an error text in place of a name if it fails.
TEST_F(SessionStore, ConcurrentCreationsNeverShareANumber) {
  std::vector<std::string> names(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto s = CreateSession("", SystemClock());
      names[i] = s ? s->name : s.error().Text();
    });
  for (auto& t : ts) t.join();
  std::set<std::string> got(names.begin(), names.end());
  std::set<std::string> want;
  for (int i = 1; i <= 8; ++i) want.insert("Interview #" + std::to_string(i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(*GetNextSessionName(), "Interview #9");
}

// Keys are written in a fixed order. Optional ones are left out when empty: vacancyId, aiSessionId
// and an entry's aiResponse. A missing end time is written as the zero time, and times are local
// with their offset.
TEST_F(SessionStore, FileFormatKeyOrderAndOmissions) {
  FixedZone zone("CET-1");
  SysTime t0 = clock_.Now();  // 2026-01-01T00:00:00Z
  clock_.Advance(nanoseconds(123456789));
  auto s = CreateSession("", clock_);
  ASSERT_TRUE(s);
  fs::path file = Dir() / (s->id + ".json");
  EXPECT_EQ(Read(file), "{\n  \"id\": \"" + s->id +
                            "\",\n  \"name\": \"Interview #1\",\n"
                            "  \"startTime\": \"2026-01-01T01:00:00.123456789+01:00\",\n"
                            "  \"endTime\": \"0001-01-01T00:00:00Z\",\n  \"duration\": 0,\n"
                            "  \"entries\": [],\n  \"wasPremium\": false\n}");

  Session full;
  full.id = "3f1c2d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
  full.name = "Mock";
  full.vacancy_id = "vac-1";
  // Trailing zeros of the fraction are trimmed, so 500 ms prints as .5 and 90250 ms as :30.25, and
  // whole seconds print with no fraction at all.
  full.start_time = t0 + milliseconds(500);
  full.end_time = t0 + milliseconds(90250);
  full.duration = 89;
  full.entries = {{"e1", t0 + seconds(3), 2, "Interviewer", "Why \"C++\"?\n", "Because."},
                  {"e2", t0 + seconds(5), 4, "Me", "ok", ""}};
  full.ai_session_id = "ai-1";
  full.was_premium = true;
  ASSERT_FALSE(SaveSession(full));
  EXPECT_EQ(Read(Dir() / (full.id + ".json")), R"({
  "id": "3f1c2d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5",
  "name": "Mock",
  "vacancyId": "vac-1",
  "startTime": "2026-01-01T01:00:00.5+01:00",
  "endTime": "2026-01-01T01:01:30.25+01:00",
  "duration": 89,
  "entries": [
    {
      "id": "e1",
      "timestamp": "2026-01-01T01:00:03+01:00",
      "elapsedSecs": 2,
      "speaker": "Interviewer",
      "text": "Why \"C++\"?\n",
      "aiResponse": "Because."
    },
    {
      "id": "e2",
      "timestamp": "2026-01-01T01:00:05+01:00",
      "elapsedSecs": 4,
      "speaker": "Me",
      "text": "ok"
    }
  ],
  "aiSessionId": "ai-1",
  "wasPremium": true
})");
  // Read back to the nanosecond.
  auto back = LoadSession(Dir() / (full.id + ".json"));
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the re-serialized JSON covers every field, and the explicit start-time check
  // confirms full nanosecond precision survives.
  EXPECT_EQ(SessionToJson(*back), SessionToJson(full));
  EXPECT_EQ(back->start_time, full.start_time);
  auto running = LoadSession(file);
  ASSERT_TRUE(running);
  // A zero-time endTime reads back as no end time.
  EXPECT_FALSE(running->end_time);
  EXPECT_EQ(running->start_time, t0 + nanoseconds(123456789));
  EXPECT_TRUE(running->entries.empty());
}

TEST_F(SessionStore, UtcTimesEndInZ) {
  FixedZone zone("UTC0");
  Session s;
  s.id = "utc";
  s.start_time = clock_.Now() + milliseconds(10);
  auto j = SessionToJson(s);
  // With a zero offset the suffix is Z instead of +00:00, and 10 ms prints as .01.
  EXPECT_EQ(j["startTime"], "2026-01-01T00:00:00.01Z");
}

TEST_F(SessionStore, EntriesAndEndOfSession) {
  auto s = CreateSession("", clock_);
  ASSERT_TRUE(s);
  clock_.Advance(milliseconds(2999));
  Entry e = AddEntryToSession(*s, "Interviewer", "Tell me about yourself", "", clock_);
  // Elapsed seconds are truncated: 2999 ms gives 2.
  EXPECT_EQ(e.elapsed_secs, 2);  // truncated
  EXPECT_EQ(e.timestamp, clock_.Now());
  EXPECT_TRUE(IsCanonicalUUIDv4(e.id));
  ASSERT_EQ(s->entries.size(), 1u);
  EXPECT_EQ(s->entries[0].id, e.id);
  AddEntryToSession(*s, "Me", "[Screenshot shared]", "It is a linked list.", clock_);
  // Entries stay in memory until the next save.
  EXPECT_TRUE(LoadSession(Dir() / (s->id + ".json"))->entries.empty());

  clock_.Advance(milliseconds(88900));
  ASSERT_FALSE(EndSession(*s, clock_));
  // EndSession sets the end time and saves. The duration covers 2999 + 88900 = 91899 ms and
  // truncates to 91.
  EXPECT_EQ(s->duration, 91);
  ASSERT_TRUE(s->end_time);
  EXPECT_EQ(*s->end_time, clock_.Now());
  auto back = LoadSession(Dir() / (s->id + ".json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->duration, 91);
  EXPECT_EQ(back->end_time, s->end_time);
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->entries[1].text, "[Screenshot shared]");
  EXPECT_EQ(back->entries[1].ai_response, "It is a linked list.");
}

TEST_F(SessionStore, SessionToJS) {
  Session s;
  s.id = "id-1";
  s.name = "Interview #4";
  s.vacancy_id = "vac";
  s.ai_session_id = "ai";
  s.was_premium = true;
  s.start_time = FromUnixMilli(1767225600123);
  s.duration = 7;
  s.entries = {{"e1", FromUnixMilli(1767225601500) + nanoseconds(999), 1, "Me", "hi", ""},
               {"e2", FromUnixMilli(1767225602000), 2, "Interviewer", "q", "a"}};
  // The UI form uses Unix milliseconds, dropping the 999 extra nanoseconds, and uses 0 as the end
  // time while the session runs. It has no vacancyId, aiSessionId or wasPremium keys, and
  // aiResponse appears only when set.
  SessionJS js = sessionToJS(s);
  EXPECT_EQ(js.end_time, 0);  // still running
  EXPECT_EQ(ToJson(js).dump(),
            R"({"id":"id-1","name":"Interview #4","startTime":1767225600123,"endTime":0,"duration":7,)"
            R"("entries":[{"id":"e1","timestamp":1767225601500,"elapsedSecs":1,"speaker":"Me","text":"hi"},)"
            R"({"id":"e2","timestamp":1767225602000,"elapsedSecs":2,"speaker":"Interviewer","text":"q",)"
            R"("aiResponse":"a"}]})");
  s.end_time = FromUnixMilli(1767225700000);
  s.entries.clear();
  js = sessionToJS(s);
  EXPECT_EQ(js.end_time, 1767225700000);
  EXPECT_EQ(ToJson(js)["entries"].dump(), "[]");
}

// The answer goes to the newest matching entry that has no AI response yet. A match needs the same
// speaker and a byte-equal text, and the search covers only the newest 2*batch entries.
TEST_F(SessionStore, AttachAIResponse) {
  auto make = [](std::vector<std::pair<std::string, std::string>> entries) {
    Session s;
    for (auto& [speaker, text] : entries) {
      Entry e;
      e.speaker = speaker;
      e.text = text;
      s.entries.push_back(e);
    }
    return s;
  };
  const std::string q = "What is RAII?";
  struct Case {
    const char* name;
    Session session;
    std::vector<std::string> answered_before;  // ai_response per entry before the call
    size_t batch;
    std::string speaker;
    int want;  // index that receives the answer, -1 = none
  } cases[] = {
      {"newer of two equal", make({{"Interviewer", q}, {"Me", "um"}, {"Interviewer", q}}), {}, 1, "Interviewer", 2},
      {"newer already answered",
       make({{"Interviewer", q}, {"Me", "um"}, {"Interviewer", q}}),
       {"", "", "old"},
       2,
       "Interviewer",
       0},
      // n = 5, k = 2: only the newest four entries are scanned.
      {"outside window",
       make({{"Interviewer", q}, {"Me", "a"}, {"Me", "b"}, {"Me", "c"}, {"Me", "d"}}),
       {},
       2,
       "Interviewer",
       -1},
      {"inside window",
       make({{"Interviewer", q}, {"Me", "a"}, {"Me", "b"}, {"Me", "c"}, {"Me", "d"}}),
       {},
       3,
       "Interviewer",
       0},
      // n smaller than 2k: all entries are scanned.
      {"window larger than session", make({{"Interviewer", q}}), {}, 4, "Interviewer", 0},
      {"speaker differs", make({{"Me", q}}), {}, 1, "Interviewer", -1},
      {"text differs by a byte", make({{"Interviewer", q + " "}}), {}, 1, "Interviewer", -1},
      {"empty batch", make({{"Interviewer", q}}), {}, 0, "Interviewer", -1},
      {"no entries", make({}), {}, 1, "Interviewer", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries listed in answered_before get that response before the call, so already answered
    // ones are skipped.
    for (size_t i = 0; i < c.answered_before.size(); ++i) c.session.entries[i].ai_response = c.answered_before[i];
    Session before = c.session;
    PrintCapture out;
    // Every entry other than the expected one must keep its response, and the log line appears
    // only when an answer was attached.
    bool attached = AttachAIResponse(c.session, c.speaker, q, c.batch, "RAII ties resources to scope.");
    EXPECT_EQ(attached, c.want >= 0);
    for (size_t i = 0; i < c.session.entries.size(); ++i) {
      std::string want =
          static_cast<int>(i) == c.want ? "RAII ties resources to scope." : before.entries[i].ai_response;
      EXPECT_EQ(c.session.entries[i].ai_response, want) << "entry " << i;
    }
    EXPECT_EQ(out.Text(), attached ? "[DEBUG] Attached AI response to batch (last entry): [What is RAII?]\n" : "");
  }

  // Long texts are cut to 30 bytes in the line.
  std::string long_text = "Could you walk me through the design of your last project?";
  // The logged text is cut after 30 bytes and marked with an ellipsis.
  Session s = make({{"Interviewer", long_text}});
  PrintCapture out;
  ASSERT_TRUE(AttachAIResponse(s, "Interviewer", long_text, 1, "Sure."));
  EXPECT_EQ(out.Text(), "[DEBUG] Attached AI response to batch (last entry): [Could you walk me through the ...]\n");
}

TEST_F(SessionStore, CutText) {
  // Text at the limit is returned unchanged, and text longer than the limit is cut and gets "..."
  // appended.
  EXPECT_EQ(CutText("abc", 3), "abc");
  EXPECT_EQ(CutText("abcd", 3), "abc...");
  EXPECT_EQ(CutText("", 30), "");
}

// 2000 generated ids must all be distinct and canonical.
TEST_F(SessionStore, UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string u = NewUUID();
    ASSERT_TRUE(IsCanonicalUUIDv4(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Rejected forms include: too short, uppercase, version nibble 1, variant nibble 7, a misplaced
  // dash, and braces.
  for (const char* bad : {"", "3f1c2d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f", "3F1C2D4E-5A6B-4C7D-8E9F-A0B1C2D3E4F5",
                          "3f1c2d4e-5a6b-1c7d-8e9f-a0b1c2d3e4f5", "3f1c2d4e-5a6b-4c7d-7e9f-a0b1c2d3e4f5",
                          "3f1c2d4e5a6b-4c7d-8e9f-a0b1c2d3e4f5-", "{3f1c2d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f}"})
    EXPECT_FALSE(IsCanonicalUUIDv4(bad)) << bad;
  auto s = CreateSession("", clock_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(IsCanonicalUUIDv4(s->id));
}

// Saving refuses ids that are empty, contain a path separator, start with a dot, or match the
// names of the store's own files. Nothing is created, either inside the directory or beside it.
TEST_F(SessionStore, IdsThatWouldEscapeOrClashAreRefused) {
  ASSERT_FALSE(MakeDirs(Dir()));
  for (const char* id : {"", "../escape", "a/b", ".hidden", "session-counter", "index", "sessions-index"}) {
    SCOPED_TRACE(id);
    Session s;
    s.id = id;
    Error err = SaveSession(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("invalid session id ", 0), 0u) << err.Text();
  }
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(fs::exists(home_.path() / ".cuewise" / "escape.json"));
}

// Missing optional keys and a null entries list load as defaults. Present keys of the wrong type
// fail with the field named. id and a non-zero startTime are required, and years outside the
// supported range are refused.
TEST_F(SessionStore, LoadingToleratesMissingKeysAndRejectsWrongTypes) {
  ASSERT_FALSE(MakeDirs(Dir()));
  Write(Dir() / "a.json", R"({"id":"a","startTime":"2026-01-01T00:00:00Z","entries":null})");
  auto a = LoadSession(Dir() / "a.json");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->entries.empty());
  EXPECT_FALSE(a->end_time);
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"id":"a","startTime":"2026-01-01T00:00:00Z","duration":"5"})",
       "failed to parse session: field \"duration\": expected an integer"},
      {R"({"id":"a"})", "failed to parse session: field \"startTime\" is missing"},
      {R"({"startTime":"2026-01-01T00:00:00Z"})", "failed to parse session: field \"id\" is missing"},
      {R"({"id":"a","startTime":"0001-01-01T00:00:00Z"})",
       "failed to parse session: field \"startTime\": the zero time is not allowed here"},
      {R"({"id":"a","startTime":"2026-01-01T00:00:00Z","endTime":"0002-01-01T00:00:00Z"})",
       "failed to parse session: field \"endTime\": time \"0002-01-01T00:00:00Z\" is out of the supported "
       "range"},
      {R"({"id":"a","startTime":"2026-01-01T00:00:00Z","entries":[{"id":"e"}]})",
       "failed to parse session: entry: field \"timestamp\" is missing"},
      {R"({"id":"a","startTime":"2026-01-01T00:00:00Z","wasPremium":1})",
       "failed to parse session: field \"wasPremium\": expected a boolean"},
      {R"({"id":"a","startTime":"yesterday"})",
       "failed to parse session: field \"startTime\": parsing time \"yesterday\" as RFC 3339: invalid "
       "format"},
  };
  for (const auto& c : cases) {
    Write(Dir() / "b.json", c.body);
    auto b = LoadSession(Dir() / "b.json");
    ASSERT_FALSE(b) << c.body;
    EXPECT_EQ(b.error().Text(), c.want);
  }
  // A truncated file fails with the JSON parser's position instead of loading partially.
  Write(Dir() / "c.json", R"({"id":"a",)");
  auto torn = LoadSession(Dir() / "c.json");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().Text().rfind("failed to parse session: parse error at line 1", 0), 0u) << torn.error().Text();
}

// An incomplete UTF-8 sequence in entry text is replaced when saved, so the save does not fail,
// and the replacement bytes come back on load.
TEST_F(SessionStore, InvalidUtf8IsReplacedNotFatal) {
  auto s = CreateSession("", clock_);
  ASSERT_TRUE(s);
  AddEntryToSession(*s, "Me", std::string("caf\xc3", 4), "", clock_);
  ASSERT_FALSE(SaveSession(*s));
  auto back = LoadSession(Dir() / (s->id + ".json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries[0].text, "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace cw::sessions
