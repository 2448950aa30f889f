/*
 * Exercises the session uploader and its retry scheduler against a scripted send function, a
 * ManualClock and a sessions directory in a temporary home. Register records a session in
 * index.json beside the session files; Upload reads the file, builds a payload, and on success
 * deletes file and index entry, otherwise records status, attempt count, last error and time. A
 * Listener collects each status change the uploader reports. The scheduler tests tell that a pass
 * has finished by waiting for the loop to register its next clock timer.
 */
#include "upload/uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "api/errors.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/printer.h"
#include "support/temp_home.h"

namespace cw::upload {
namespace {

namespace fs = std::filesystem;

// Records every payload sent and answers with the next scripted error (none: success).
struct FakeSend {
  std::mutex mu;
  std::vector<api::SessionUploadPayload> sent;
  std::deque<Error> results;
  // The function captures this, so the FakeSend must outlive any uploader built from it; send is
  // declared before up, so up is destroyed first.
  UploadFunc Func() {
    return [this](const api::SessionUploadPayload& p) {
      std::lock_guard lk(mu);
      sent.push_back(p);
      if (results.empty()) return Error();
      auto e = results.front();
      results.pop_front();
      return e;
    };
  }
  // Locked because sends may come from the scheduler or a background retry while the test thread
  // counts.
  size_t Count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
};

// Records every status change in order under a lock, since changes may be reported from background
// threads.
struct Listener : UploadEventListener {
  std::mutex mu;
  std::vector<PendingSessionInfo> seen;
  void OnUploadStatusChanged(const std::string&, const PendingSessionInfo& i) override {
    std::lock_guard lk(mu);
    seen.push_back(i);
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& i : seen) out.push_back(i.status);
    return out;
  }
};

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    NewUploader();
  }
  // Drops the old uploader before building one over the same directory, so the new one starts from
  // whatever index.json was left; persistence and damaged-index tests rely on this.
  void NewUploader() {
    up.reset();
    up = std::make_unique<Uploader>(send.Func(), dir, clock);
    up->SetListener(&listener);
  }
  // A session file as the local store writes it, registered for upload.
  void Session(const std::string& id, std::vector<std::pair<std::string, std::string>> entries,
               bool registered = true) {
    Json e = Json::array();
    int i = 0;
    for (auto& [speaker, text] : entries) {
      // Timestamps get a .5 fraction and elapsedSecs follows the entry's position, so payloads can
      // be compared field by field.
      Json entry{{"id", "e" + std::to_string(i)},
                 {"timestamp", "2026-01-01T00:00:0" + std::to_string(i) + ".5+01:00"},
                 {"elapsedSecs", i},
                 {"speaker", speaker},
                 {"text", text}};
      // Only the first entry gets aiResponse, which shows the payload includes it only where
      // present.
      if (i == 0) entry["aiResponse"] = "an answer";
      e.push_back(entry);
      ++i;
    }
    Json s{{"id", id},
           {"name", "Interview #1"},
           {"vacancyId", "v-9"},
           {"startTime", "2026-01-01T00:00:00.25+01:00"},
           {"endTime", "2026-01-01T00:10:00+01:00"},
           {"duration", 600},
           {"entries", e},
           {"wasPremium", true}};
    ASSERT_FALSE(WriteFileAtomic(dir / (id + ".json"), s.dump(2), 0600));
    if (registered) {
      // i now equals the number of entries, so the registered entry count matches the file.
      ASSERT_FALSE(up->Register(id, "Interview #1", "2026-01-01T00:00:00+01:00", 600, i));
    }
  }
  // A missing index fails the test but returns null JSON, so the comparison that follows fails
  // instead of crashing.
  Json IndexFile() {
    auto t = ReadFile(dir / "index.json");
    EXPECT_TRUE(t);
    return t ? *ParseJson(*t) : Json();
  }

  testing::TempHome home;
  fs::path dir = home.path() / ".cuewise" / "sessions";
  ManualClock clock;
  FakeSend send;
  Listener listener;
  std::unique_ptr<Uploader> up;
};

// A fresh entry starts pending with 0 attempts and carries no lastError or lastAttempt key; the
// file must be readable only by its owner.
TEST_F(UploaderTest, RegisterWritesAnOwnerOnlyIndex) {
  Session("s1", {{"Interviewer", "hi"}});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(IndexFile(), (Json{{"sessions",
                                {{"s1",
                                  {{"name", "Interview #1"},
                                   {"startTime", "2026-01-01T00:00:00+01:00"},
                                   {"duration", 600},
                                   {"entryCount", 1},
                                   {"status", "pending"},
                                   {"attempts", 0}}}}}}));
  // A later uploader finds it again.
  NewUploader();
  ASSERT_EQ(up->GetPendingSessions().size(), 1u);
  EXPECT_EQ(up->GetPendingSessions()[0].sessionId, "s1");
}

// Speakers map Interviewer to interviewer, Me to user and Narrator to narrator; entry ids and
// wasPremium are left out while vacancyId and the fractional times are kept.
TEST_F(UploaderTest, SuccessSendsTheSessionWithMappedSpeakersAndRemovesItLocally) {
  Session("s1", {{"Interviewer", "question"}, {"Me", "reply"}, {"Narrator", "aside"}});
  EXPECT_FALSE(up->Upload("s1"));
  ASSERT_EQ(send.Count(), 1u);
  const auto& p = send.sent[0];
  EXPECT_EQ(
      api::EncodeSessionUpload(p).dump(),
      R"({"localId":"s1","vacancyId":"v-9","name":"Interview #1","startTime":"2026-01-01T00:00:00.25+01:00",)"
      R"("endTime":"2026-01-01T00:10:00+01:00","duration":600,"entries":[)"
      R"({"timestamp":"2026-01-01T00:00:00.5+01:00","elapsedSecs":0,"speaker":"interviewer","text":"question","aiResponse":"an answer"},)"
      R"({"timestamp":"2026-01-01T00:00:01.5+01:00","elapsedSecs":1,"speaker":"user","text":"reply"},)"
      R"({"timestamp":"2026-01-01T00:00:02.5+01:00","elapsedSecs":2,"speaker":"narrator","text":"aside"}]})");
  EXPECT_FALSE(fs::exists(dir / "s1.json"));
  EXPECT_EQ(IndexFile(), (Json{{"sessions", Json::object()}}));
  // The listener sees uploading, then uploaded, and nothing for the deleted file.
  EXPECT_EQ(listener.Statuses(), (std::vector<std::string>{"uploading", "uploaded"}));
}

// The start-up retry, a scheduler pass and a manual retry can meet on one session.
TEST_F(UploaderTest, ASessionBeingSentIsNotSentASecondTime) {
  // entered signals that the first send has begun; release holds it inside the send until the
  // second Upload has been refused.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> sends{0};
  up = std::make_unique<Uploader>(
      [&](const api::SessionUploadPayload&) {
        if (sends++ == 0) {
          entered.set_value();
          released.wait();
        }
        return Error();
      },
      dir, clock);
  Session("s1", {{"Interviewer", "question"}});
  std::thread first([&] { EXPECT_FALSE(up->Upload("s1")); });
  entered.get_future().wait();
  // Runs while the first Upload is blocked inside send, so the session is still marked as in
  // flight.
  auto second = up->Upload("s1");
  EXPECT_EQ(second.Text(), "session s1 is already being uploaded");
  release.set_value();
  first.join();
  EXPECT_EQ(sends.load(), 1);
  EXPECT_FALSE(up->index().Get("s1"));
  // After the first upload succeeded the entry is gone, so this returns an error and sends
  // nothing.
  EXPECT_TRUE(up->Upload("s1"));  // gone: nothing left to send
  EXPECT_EQ(sends.load(), 1);
}

// With no entries nothing is sent; file and entry are removed and one uploaded event is reported,
// whose name, start time and duration are empty instead of the registered values.
TEST_F(UploaderTest, SessionWithoutEntriesIsRemovedWithoutABackendCall) {
  Session("s1", {});
  EXPECT_FALSE(up->Upload("s1"));
  EXPECT_EQ(send.Count(), 0u);
  EXPECT_FALSE(fs::exists(dir / "s1.json"));
  EXPECT_FALSE(up->index().Get("s1"));
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(ToJson(listener.seen[0]), (Json{{"sessionId", "s1"},
                                            {"name", ""},
                                            {"startTime", ""},
                                            {"duration", 0},
                                            {"entryCount", 0},
                                            {"status", "uploaded"},
                                            {"attempts", 0}}));
}

// Network and signed-out errors keep the session pending after 1 attempt and return the error as
// "CODE: message"; validation errors, wrapped or not, mark it failed with 2 attempts, store only
// the message, and return no error.
TEST_F(UploaderTest, FailuresLeaveTheSessionPendingOrFailed) {
  struct Case {
    const char* name;
    Error err;
    bool wantReturned;
    const char* wantStatus;
    int64_t wantAttempts;
    const char* wantLastError;
  };
  const Case cases[] = {
      {"network", api::NewAPIError("NETWORK_ERROR", "Failed to connect to server"), true, "pending", 1,
       "NETWORK_ERROR: Failed to connect to server"},
      {"rejected", api::NewAPIError("VALIDATION_ERROR", "entries: too many"), false, "failed", 2, "entries: too many"},
      {"rejected, wrapped", WrapError("upload", api::NewAPIError("VALIDATION_ERROR", "bad name")), false, "failed", 2,
       "bad name"},
      {"signed out", api::NewAPIError("UNAUTHORIZED", "Authentication required"), true, "pending", 1,
       "UNAUTHORIZED: Authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-registering s1 resets the entry; the attempt counts, back to 1 in the last case, show it
    // starts over each time.
    Session("s1", {{"Me", "x"}});
    send.results.push_back(c.err);
    auto e = up->Upload("s1");
    EXPECT_EQ(static_cast<bool>(e), c.wantReturned);
    auto entry = up->index().Get("s1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, c.wantStatus);
    EXPECT_EQ(entry->attempts, c.wantAttempts);
    EXPECT_EQ(entry->lastError, c.wantLastError);
    // The clock never moves here, so the recorded attempt time must equal the current fake time.
    EXPECT_EQ(entry->lastAttempt, clock.Now());
    EXPECT_TRUE(fs::exists(dir / "s1.json"));
    auto file = IndexFile()["sessions"]["s1"];
    EXPECT_EQ(file["status"], c.wantStatus);
    EXPECT_EQ(file["lastError"], c.wantLastError);
  }
}

// Each check below must fail before send is ever called, which the count at the end proves.
TEST_F(UploaderTest, MissingFilesUnknownIdsAndForeignPathsNeverReachTheBackend) {
  // Registered but the file is gone: the error, and the index untouched.
  ASSERT_FALSE(up->Register("gone", "n", "t", 1, 1));
  auto e = up->Upload("gone");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("failed to read session file"), std::string::npos) << e.Text();
  // A read failure happens before the attempt is counted, so attempts stay 0 and status stays
  // pending.
  EXPECT_EQ(up->index().Get("gone")->attempts, 0);
  EXPECT_EQ(up->index().Get("gone")->status, "pending");

  // A session file that was never handed over for upload stays local.
  Session("local-only", {{"Me", "x"}}, /*registered=*/false);
  EXPECT_EQ(up->Upload("local-only").Text(), "session local-only not in index");
  EXPECT_TRUE(fs::exists(dir / "local-only.json"));

  // Ids from the page are file names in this directory, nothing else.
  std::ofstream(home.path() / "victim.json") << "{}";
  // Path separators, parent references, a leading dot and the empty id are each refused by Upload,
  // DeleteSession and Register alike.
  for (const char* bad : {"../../victim", "a/b", "", ".hidden", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(up->Upload(bad));
    EXPECT_TRUE(up->DeleteSession(bad));
    EXPECT_TRUE(up->Register(bad, "n", "t", 1, 1));
  }
  EXPECT_TRUE(fs::exists(home.path() / "victim.json"));
  EXPECT_EQ(send.Count(), 0u);
}

// Deleting succeeds whether or not a session file exists, clears the index, and reports no status
// change to the listener.
TEST_F(UploaderTest, DeleteRemovesTheEntryWithOrWithoutALocalFile) {
  Session("s1", {{"Me", "x"}});
  ASSERT_FALSE(up->Register("nofile", "n", "t", 1, 1));
  EXPECT_FALSE(up->DeleteSession("s1"));
  EXPECT_FALSE(up->DeleteSession("nofile"));
  EXPECT_FALSE(fs::exists(dir / "s1.json"));
  EXPECT_TRUE(up->GetPendingSessions().empty());
  EXPECT_EQ(IndexFile(), (Json{{"sessions", Json::object()}}));
  EXPECT_TRUE(listener.seen.empty());
}

// Unparsable text, a wrongly typed attempts field and a top-level array each log one warning and
// load as an empty index; the next Register then writes a valid index with one session.
TEST_F(UploaderTest, DamagedIndexStartsEmptyAndIsReplacedByTheNextSave) {
  up.reset();
  for (const char* text : {"{not json", R"({"sessions": {"s1": {"attempts": "two"}}})", "[1,2]"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(WriteFileAtomic(dir / "index.json", text, 0600));
    LogCapture logs;
    NewUploader();
    EXPECT_EQ(logs.Find("failed to load session index, starting fresh").size(), 1u);
    EXPECT_TRUE(up->GetPendingSessions().empty());
  }
  Session("s2", {{"Me", "x"}});
  EXPECT_EQ(IndexFile()["sessions"].size(), 1u);
}

// Pending and failed sessions are sent, two in all; one left as uploading is skipped and stays
// listed. Wait blocks until the background retry is over.
TEST_F(UploaderTest, RetryPendingUploadsPendingAndFailedButNotInterruptedOnes) {
  Session("p", {{"Me", "x"}});
  Session("f", {{"Me", "x"}});
  Session("u", {{"Me", "x"}});
  ASSERT_FALSE(up->index().SetStatus("f", kStatusFailed, "earlier"));
  ASSERT_FALSE(up->index().SetStatus("u", kStatusUploading, ""));  // a program that stopped mid-upload
  up->RetryPendingInBackground();
  up->Wait();
  EXPECT_EQ(send.Count(), 2u);
  auto left = up->GetPendingSessions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].sessionId, "u");
}

class SchedulerTest : public UploaderTest {
 protected:
  // The loop registers one timer on the clock after finishing a pass, so waiting for that timer
  // means the pass is done.
  void PassDone() { ASSERT_TRUE(clock.WaitForTimers(1)); }  // the loop waits for its next pass
};

TEST_F(SchedulerTest, PassesRunAtStartThenEveryFiveMinutes) {
  Session("s1", {{"Me", "x"}});
  // Only the first send fails; later ones succeed because the script is empty.
  send.results = {api::NewAPIError("NETWORK_ERROR", "Failed to connect to server")};
  RetryScheduler sched(*up, clock);
  PrintCapture out;
  sched.Start();
  EXPECT_TRUE(sched.Running());
  PassDone();
  EXPECT_EQ(send.Count(), 1u);
  EXPECT_TRUE(out.Contains("[DEBUG] Retry scheduler: 1 pending sessions\n"));
  EXPECT_TRUE(out.Contains("[DEBUG] Retry failed for session s1: NETWORK_ERROR: Failed to connect to server\n"));

  // One second short of the interval, no pass runs; the last second makes the clock fire the
  // loop's timer.
  clock.Advance(kRetryInterval - std::chrono::seconds(1));
  EXPECT_EQ(send.Count(), 1u);
  clock.Advance(std::chrono::seconds(1));
  PassDone();
  EXPECT_EQ(send.Count(), 2u);
  EXPECT_FALSE(up->index().Get("s1"));  // uploaded on the second pass

  sched.Stop();
  EXPECT_FALSE(sched.Running());
}

TEST_F(SchedulerTest, SessionsOutOfAttemptsAreMarkedFailedOnEveryPassAndNotSent) {
  Session("s1", {{"Me", "x"}});
  // Each switch to uploading adds one attempt, so kMaxRetryAttempts switches reach the 10 attempts
  // asserted below.
  for (int i = 0; i < kMaxRetryAttempts; ++i) ASSERT_FALSE(up->index().SetStatus("s1", kStatusUploading, ""));
  ASSERT_FALSE(up->index().SetStatus("s1", kStatusPending, "NETWORK_ERROR: Failed to connect to server"));
  ASSERT_EQ(up->index().Get("s1")->attempts, 10);

  RetryScheduler sched(*up, clock);
  PrintCapture out;
  // Every pass marks the session failed, adds one attempt and reports one status change, but sends
  // nothing; pass 2 is triggered by advancing the clock one interval.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 1) sched.Start();
    else clock.Advance(kRetryInterval);
    PassDone();
    auto e = up->index().Get("s1");
    EXPECT_EQ(e->status, "failed");
    EXPECT_EQ(e->lastError, "exceeded max retry attempts");
    EXPECT_EQ(e->attempts, 10 + pass);
    EXPECT_EQ(listener.Statuses().size(), static_cast<size_t>(pass));
  }
  EXPECT_EQ(send.Count(), 0u);
  EXPECT_TRUE(out.Contains("[DEBUG] Session s1 exceeded max retries (10), marking as failed\n"));

  // A manual retry does not look at the count.
  EXPECT_FALSE(up->Upload("s1"));
  EXPECT_EQ(send.Count(), 1u);
}

}  // namespace
}  // namespace cw::upload
