// The application's session record, screenshots and chat, driven through the operation table
// on the manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "live/records.h"
#include "pipeline_fixture.h"
#include "sessions/store.h"

namespace cw {
namespace {

namespace fs = std::filesystem;

// Adds helpers that wait for the pipeline's tasks, script the decision reply and read a session's
// file from disk.
class RecordTest : public PipelineTest {
 protected:
  // Unlike AnswerTest::Final it waits until no task is left, so the record and the answer are
  // final when the test checks them.
  void Final(const std::string& source, const std::string& text) {
    peer->processSTTEvent(Event(source, text, true));
    Settle();
  }
  // Lets the answer and session-entry tasks finish (the autosave is a clock timer, no task).
  void Settle() { ASSERT_TRUE(peer->waitForTasksAtMost(0)); }
  // Takes ai->mu, as other tests do when they change the fake provider while tasks may be running.
  void Decide(const char* reply) {
    std::lock_guard lk(ai->mu);
    ai->decision = {{reply, false, {}}, {"", true, {}}};
  }
  // On a read failure it records a test failure and returns a null Json, so the caller's lookups
  // fail without crashing.
  Json SessionFile(const std::string& id) {
    auto text = ReadFile(home.path() / ".cuewise" / "sessions" / (id + ".json"));
    EXPECT_TRUE(text) << text.error().Text();
    return text ? Json::parse(*text) : Json();
  }
};

TEST_F(RecordTest, SessionLifecycleAutosaveAndAnswers) {
  EXPECT_EQ(*ops.Call("GetNextSessionName"), "Interview #1");
  Json s = *ops.Call("StartSession", {"Tech round"});
  ASSERT_TRUE(s.is_object());
  std::string id = s["id"];
  EXPECT_EQ(s["name"], "Tech round");
  // The call returns an endTime of 0 for an open session, while the file on disk stores
  // sessions::kZeroTime.
  EXPECT_EQ(s["endTime"], 0);
  EXPECT_EQ(EventNames({"history:count", "session:started"}),
            (std::vector<std::string>{"history:count", "session:started"}));
  EXPECT_EQ(Args("session:started")[0], Json::array({id}));
  EXPECT_EQ(*ops.Call("GetNextSessionName"), "Interview #2");  // an explicit name still uses a number
  Json file = SessionFile(id);
  EXPECT_EQ(file["entries"], Json::array());
  EXPECT_EQ(file["endTime"], sessions::kZeroTime);

  // Utterances reach the record as they are finalised, and disk at the next autosave.
  Decide("NO");
  // With a NO decision nothing is answered. The entry is in memory but not yet in the file.
  Final("speaker", "Tell me about yourself.");
  EXPECT_EQ(SessionFile(id)["entries"].size(), 0u);
  // Waiting for the timers to be armed before advancing makes sure the 10 s advance fires the
  // autosave.
  ASSERT_TRUE(clock.WaitForTimers(2));  // the autosave's, besides the signed-in upload schedule
  clock.Advance(10s);
  ASSERT_TRUE(printed.WaitFor("[DEBUG] Session auto-saved: 1 entries"));
  file = SessionFile(id);
  ASSERT_EQ(file["entries"].size(), 1u);
  EXPECT_EQ(file["entries"][0]["text"], "Tell me about yourself.");
  EXPECT_FALSE(file["entries"][0].contains("aiResponse"));
  EXPECT_EQ(file["duration"], 10);
  clock.Advance(5s);
  EXPECT_EQ((*ops.Call("GetCurrentSession"))["duration"], 15);  // grows between autosaves too

  // The same words twice: the answer belongs to the newer utterance.
  Final("speaker", "Go on.");
  Decide("YES");
  Final("speaker", "Go on.");
  Json cur = *ops.Call("GetCurrentSession");
  ASSERT_EQ(cur["entries"].size(), 3u);
  EXPECT_EQ(cur["entries"][1].value("aiResponse", ""), "");
  EXPECT_EQ(cur["entries"][2].value("aiResponse", ""), "Hello there");

  // Starting another session ends this one first.
  shell.ClearEvents();
  // An empty name takes the next numbered default. The session still open is ended and saved
  // before the new one starts, so session:ended comes first.
  Json next = *ops.Call("StartSession", {""});
  EXPECT_EQ(next["name"], "Interview #2");
  EXPECT_EQ(EventNames({"session:ended", "session:started"}),
            (std::vector<std::string>{"session:ended", "session:started"}));
  file = SessionFile(id);
  EXPECT_NE(file["endTime"], sessions::kZeroTime);
  EXPECT_EQ(file["entries"].size(), 3u);
  EXPECT_EQ(file["entries"][2]["aiResponse"], "Hello there");

  Json ended = *ops.Call("EndSession");
  EXPECT_EQ(ended["id"], next["id"]);
  EXPECT_EQ(*ops.Call("GetCurrentSession"), nullptr);
  shell.ClearEvents();
  // Ending with no open session returns null and emits no event.
  EXPECT_EQ(*ops.Call("EndSession"), nullptr);
  EXPECT_TRUE(shell.Events().empty());
  // Without a record nothing is added.
  Final("speaker", "Anything else?");
  EXPECT_EQ(SessionFile(next["id"])["entries"].size(), 0u);
}

// A plain file named sessions blocks the directory. Starting fails, is logged and returns null,
// and no session becomes current.
TEST_F(RecordTest, UnusableHomeFailsSessionStart) {
  fs::create_directories(home.path() / ".cuewise");
  std::ofstream(home.path() / ".cuewise" / "sessions") << "a file in the way";
  EXPECT_EQ(*ops.Call("StartSession", {"x"}), nullptr);
  EXPECT_TRUE(printed.Contains("[ERROR] Failed to create session: "));
  EXPECT_EQ(*ops.Call("GetCurrentSession"), nullptr);
  EXPECT_TRUE(shell.Events("session:started").empty());
}

// Points TMPDIR at a directory of the test for the lifetime of the object.
class ScopedTempDir {
 public:
  // Remembers whether TMPDIR was set, so the destructor can unset it rather than leave it set to
  // an empty value.
  explicit ScopedTempDir(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    if (const char* t = std::getenv("TMPDIR")) old_ = t;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTempDir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

// Selection 0 resolves to the main display on capture, and the resolved id (2) is stored. The
// debug copy replaces a planted symlink instead of writing through it, and the target keeps
// "keep".
TEST_F(RecordTest, CaptureChoosesMainDisplayAndWritesPrivateDebugCopy) {
  ScopedTempDir tmp(home.path() / "tmp");
  // Another user's link planted where the copy goes must be replaced, never followed.
  fs::path victim = home.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::path copy = tmp.path() / "cuewise-screenshot-debug.png";
  fs::create_symlink(victim, copy);

  EXPECT_EQ(*ops.Call("GetSelectedDisplay"), 0);
  EXPECT_EQ(*ops.Call("CaptureScreen"), true);
  EXPECT_EQ(*ops.Call("GetSelectedDisplay"), 2);  // the primary display
  EXPECT_EQ(*ops.Call("HasPendingScreenshot"), true);
  // A capture emits its byte size and a "[Screenshot captured]" final for the candidate, stamped
  // with the clock's current time.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"screenshot:captured", "transcript:final"}));
  auto marker = Args("transcript:final")[0][0];
  EXPECT_EQ(marker["speaker"], "Me");
  EXPECT_EQ(marker["text"], "[Screenshot captured]");
  EXPECT_EQ(marker["isFinal"], true);
  EXPECT_EQ(marker["audioStartMs"], UnixMilli(clock.Now()));

  EXPECT_FALSE(fs::is_symlink(copy));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy is readable and writable by the owner only, and it starts with the PNG signature.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto png = *ReadFile(copy);
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");
  EXPECT_EQ(Args("screenshot:captured")[0], Json::array({png.size()}));
  EXPECT_EQ(*ReadFile(victim), "keep");

  auto conv = peer->conversation();
  ASSERT_EQ(conv.size(), 1u);
  // The marker joins the conversation as an unprocessed entry of type screenshot.
  EXPECT_EQ(conv[0].Type, "screenshot");
  EXPECT_FALSE(conv[0].Processed);

  EXPECT_EQ(*ops.Call("GetDisplays"), Json::parse(R"([
    {"displayId":1,"width":64,"height":48,"name":"HDMI-1","isMain":false},
    {"displayId":2,"width":32,"height":24,"name":"eDP-1","isMain":true}])"));

  // Clearing the pending picture emits screenshot:cleared but leaves the marker in the
  // conversation.
  shell.ClearEvents();
  ops.Call("ClearPendingScreenshot");
  EXPECT_EQ(*ops.Call("HasPendingScreenshot"), false);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"screenshot:cleared"}));
  EXPECT_EQ(peer->conversation().size(), 1u);  // the marker stays
}

// An invalid display id makes the capture fail with an error line. CaptureAndSend then sends
// nothing and emits nothing. With no displays at all the failure is shown as a status, and the
// display list is empty.
TEST_F(RecordTest, CaptureFailuresLeaveNothingPending) {
  ScopedTempDir tmp(home.path() / "tmp");
  ops.Call("SetSelectedDisplay", {7});
  EXPECT_EQ(*ops.Call("CaptureScreen"), false);
  EXPECT_TRUE(printed.Contains("[ERROR] Failed to capture screenshot: invalid displayID 7 (have 2 displays)"));
  ops.Call("CaptureAndSend");
  EXPECT_EQ(*ops.Call("HasPendingScreenshot"), false);
  EXPECT_EQ(ai->AnswerCount(), 0u);
  EXPECT_TRUE(shell.Events().empty());

  ops.Call("SetSelectedDisplay", {0});
  screen->SetDisplays({});
  EXPECT_EQ(*ops.Call("CaptureScreen"), false);
  EXPECT_EQ(Args("status"), (std::vector<Json>{Json::array({"error", "No display available for screenshot"})}));
  EXPECT_EQ(*ops.Call("GetDisplays"), Json::array());
}

TEST_F(RecordTest, ScreenshotRequestsAndTheirRecord) {
  ScopedTempDir tmp(home.path() / "tmp");
  Json s = *ops.Call("StartSession", {"Shots"});

  // A picture with nothing unanswered: "screenshot" request, no decision asked.
  peer->setPendingScreenshot("\x89PNG picture");
  ops.Call("SendToAI");
  ASSERT_EQ(ai->AnswerCount(), 1u);
  EXPECT_NE(ai->answerPrompts[0].find("Look at the attached screenshot"), std::string::npos);
  ASSERT_EQ(ai->shots.size(), 1u);
  EXPECT_EQ(ai->shots[0], "\x89PNG picture");
  EXPECT_EQ(*ops.Call("HasPendingScreenshot"), false);
  EXPECT_EQ(shell.Events("screenshot:cleared").size(), 1u);
  EXPECT_EQ((*ops.Call("GetHistoryEntry", {0}))["hasScreenshot"], true);

  // Capture and send: the marker travels with the picture, never to the decision.
  ops.Call("CaptureAndSend");
  Settle();
  ASSERT_EQ(ai->AnswerCount(), 2u);
  EXPECT_NE(ai->answerPrompts[1].find("Use both the interview conversation and the attached screenshot"),
            std::string::npos);
  EXPECT_NE(ai->answerPrompts[1].find("[Screenshot captured]"), std::string::npos);
  EXPECT_EQ(ai->shots[1].substr(0, 4), "\x89PNG");
  EXPECT_EQ(ai->DecisionCount(), 0u);

  // A question left unanswered, then two captures: one request carries both, and only the
  // second picture.
  Decide("NO");
  Final("speaker", "Can you fix this bug?");
  ops.Call("SetSelectedDisplay", {1});
  ASSERT_EQ(*ops.Call("CaptureScreen"), true);
  std::string first = *ReadFile(tmp.path() / "cuewise-screenshot-debug.png");
  ops.Call("SetSelectedDisplay", {2});
  ASSERT_EQ(*ops.Call("CaptureScreen"), true);
  std::string second = *ReadFile(tmp.path() / "cuewise-screenshot-debug.png");
  ASSERT_NE(first, second);
  ops.Call("SendToAI");
  ASSERT_EQ(ai->AnswerCount(), 3u);
  const std::string& prompt = ai->answerPrompts[2];
  EXPECT_NE(prompt.find("Use both the interview conversation and the attached screenshot"), std::string::npos);
  EXPECT_NE(prompt.find("Can you fix this bug?"), std::string::npos);
  ASSERT_EQ(ai->shots.size(), 3u);
  EXPECT_EQ(ai->shots[2], second);
  EXPECT_EQ((*ops.Call("GetHistoryEntry", {2}))["conversation"].size(), 3u);  // the question and both markers

  // Every answered picture is in the record; an answer goes to the words it answered, and
  // a batch of markers alone keeps its answer on the shared picture.
  Json rec = (*ops.Call("EndSession"))["entries"];
  ASSERT_EQ(rec.size(), 4u) << rec.dump();
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : rec) got.emplace_back(e["text"], e.value("aiResponse", ""));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"[Screenshot shared]", "Hello there"},
                                                                   {"[Screenshot shared]", "Hello there"},
                                                                   {"Can you fix this bug?", "Hello there"},
                                                                   {"[Screenshot shared]", ""}}));
}

// A chat answer streams between chat:start and chat:done, then history:count follows. It is stored
// as a "chat" entry whose speaker is "You".
TEST_F(RecordTest, ChatAnswersJoinTheHistoryAndWaitForInterviewAnswers) {
  ops.Call("SendChatMessage", {"What is RAII?"});
  app->waitForBackgroundTasks();
  auto names = EventNames({"chat:start", "chat:stream", "chat:done", "chat:error", "history:count"});
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "chat:start");
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"chat:done", "history:count"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "chat:error"), 0);
  EXPECT_EQ(Args("chat:done")[0], Json::array({"Hello there"}));
  auto h = *ops.Call("GetHistoryEntry", {0});
  EXPECT_EQ(h["type"], "chat");
  EXPECT_EQ(h["conversation"], Json::parse(R"([{"speaker":"You","text":"What is RAII?"}])"));
  EXPECT_EQ((*ops.Call("GetChatHistory")).size(), 1u);

  // While an interview answer streams, a chat question is turned away at once.
  auto gate = MakeChan<bool>(1);
  {
    std::lock_guard lk(ai->mu);
    ai->answerGate = gate;
  }
  peer->setSessionRecordRunning(true);
  // The interview answer starts and waits at the gate. The existing count of 1 becomes 2 once it
  // has started, though it has not finished.
  peer->processSTTEvent(Event("speaker", "Explain move semantics.", true));
  ai->WaitAnswers(2, 10s);
  ASSERT_EQ(ai->AnswerCount(), 2u);  // the chat's and the interview's, held at the gate
  shell.ClearEvents();
  ops.Call("SendChatMessage", {"And copy elision?"});
  // While that answer is held, a chat question is refused with chat:error and no chat:start.
  EXPECT_EQ(EventNames({"chat:start", "chat:error"}), (std::vector<std::string>{"chat:error"}));
  EXPECT_EQ(Args("chat:error")[0], Json::array({"AI is currently responding"}));
  gate->Send(true);
  app->waitForBackgroundTasks();
  // Two history entries remain, the first chat and the interview answer; the refused chat adds
  // none.
  EXPECT_EQ(*ops.Call("GetHistoryCount"), 2);
}

// With a depth of 2, the chat prompt holds Second and Third but not First. It also leaves out the
// unprocessed entry and the screenshot marker, and it ends with the chat question.
TEST_F(RecordTest, ChatSeesOnlyAnsweredTranscriptUpToTheDepth) {
  ops.Call("SetContextBunchCount", {2});
  for (const char* t : {"First question.", "Second question.", "Third question."}) peer->addEntry("Interviewer", t);
  ScopedTempDir tmp(home.path() / "tmp");
  ASSERT_EQ(*ops.Call("CaptureScreen"), true);
  peer->markAllProcessed();
  peer->addEntry("Interviewer", "Not answered yet.");
  ops.Call("SendChatMessage", {"Summarise, please."});
  app->waitForBackgroundTasks();
  ASSERT_EQ(ai->AnswerCount(), 1u);
  const std::string& prompt = ai->answerPrompts[0];
  EXPECT_EQ(prompt.find("First question."), std::string::npos);
  EXPECT_NE(prompt.find("Second question."), std::string::npos);
  EXPECT_NE(prompt.find("Third question."), std::string::npos);
  EXPECT_EQ(prompt.find("Not answered yet."), std::string::npos);
  EXPECT_EQ(prompt.find("[Screenshot captured]"), std::string::npos);
  EXPECT_NE(prompt.find("Summarise, please."), std::string::npos);
}

TEST_F(RecordTest, FullHealthCheckTranscribesTheMicrophoneThenAsksTheAI) {
  // Runs the check on its own thread and plays the microphone and the service meanwhile.
  auto run = [&](const std::vector<stt::TranscriptionEvent>& heard) {
    Json result;
    std::thread t([&] { result = *ops.Call("FullHealthCheck"); });
    // The whole check's deadline, the collector's and the recording's end, besides the upload
    // retry schedule of the signed-in user.
    EXPECT_TRUE(clock.WaitForTimers(4));
    // Ten loud 640-byte blocks make 6400 bytes, and the test waits until all of them are sent on
    // the health-check stream.
    for (int i = 0; i < 10; ++i) micCap->Push(testing::Block(640, 8000));
    stt->WaitSent("health-check", 6400, 10s);
    for (auto& e : heard) {
      stt->Publish(e);
      EXPECT_TRUE(printed.WaitFor("[HealthCheck] Streaming transcript (" +
                                  std::string(e.is_final ? "final" : "partial") + "): " + e.text));
    }
    // The two advances add up to 8 s of manual clock, which matches the sttDurationMs of 8000
    // checked below.
    clock.Advance(5s);
    EXPECT_TRUE(clock.WaitForTimers(4));  // the two deadlines, the wait for late transcripts, uploads
    clock.Advance(3s);
    t.join();
    return result;
  };
  // Builds a transcript event on the health-check source.
  auto heard = [&](const std::string& text, bool final) { return Event("health-check", text, final); };

  // A partial then a final: the final text is reported and quoted in the AI prompt. The stream is
  // started and stopped, and the mic is no longer capturing.
  Json r = run({heard("Testing", false), heard("Testing one two.", true)});
  EXPECT_EQ(r["sttSuccess"], true);
  EXPECT_EQ(r["transcribedText"], "Testing one two.");
  EXPECT_EQ(r["sttDurationMs"], 8000);
  EXPECT_EQ(r["sttProviderId"], "elevenlabs");
  EXPECT_EQ(r["aiSuccess"], true);
  EXPECT_EQ(r["aiResponse"], "Hello there");
  EXPECT_EQ(r["aiProviderId"], "groq-api");
  EXPECT_EQ(r["success"], true);
  ASSERT_EQ(ai->AnswerCount(), 1u);
  EXPECT_NE(ai->answerPrompts[0].find("The user said: \"Testing one two.\""), std::string::npos);
  EXPECT_EQ(stt->Calls().front(), "start health-check");
  EXPECT_EQ(stt->Calls().back(), "stop health-check");
  EXPECT_FALSE(micCap->IsCapturing());

  // Nothing heard: the check says so and only asks whether the AI is there.
  r = run({});
  EXPECT_EQ(r["sttSuccess"], false);
  EXPECT_EQ(r["sttError"], "No speech detected. Please speak clearly into your microphone.");
  EXPECT_EQ(r["aiSuccess"], true);
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(ai->answerPrompts[1].find("You are being tested for availability."), std::string::npos);
}

// A session-mode source that the test flips between "free" and "paid". It is atomic because the
// flag is changed while the app may read it.
class SwitchableMode : public SessionModeSource {
 public:
  std::string EffectiveMode() override { return paid ? "paid" : "free"; }
  std::atomic<bool> paid{false};
};

// Records every registration and upload under its mutex; Register always returns an empty Error.
class RecordingUploader : public SessionUploader {
 public:
  Error Register(const SessionUploadInfo& s) override {
    std::lock_guard lk(mu);
    registered.push_back(s);
    return {};
  }
  void Upload(const std::string& id) override {
    std::lock_guard lk(mu);
    uploaded.push_back(id);
  }
  std::mutex mu;
  std::vector<SessionUploadInfo> registered;
  std::vector<std::string> uploaded;
};

class ManagedRecordTest : public RecordTest {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the fixture's sessionMode and
  // uploader already hold these fakes when SetUp runs.
  ManagedRecordTest() {
    sessionMode = mode;
    uploader = up;
  }
  std::shared_ptr<SwitchableMode> mode = std::make_shared<SwitchableMode>();
  std::shared_ptr<RecordingUploader> up = std::make_shared<RecordingUploader>();
};

// An own-key session keeps the selected provider and registers nothing. A paid session switches to
// the managed provider and restores the free-tier one when it ends. It is then registered and
// uploaded once.
TEST_F(ManagedRecordTest, ManagedSessionsUseThePremiumProviderAndGoToTheUploader) {
  // An own-key session changes nothing and is not uploaded.
  ops.Call("StartSession", {"Own keys"});
  EXPECT_EQ(peer->providerRegistry().GetSelectedID(), "groq-api");
  ops.Call("EndSession");
  ASSERT_TRUE(peer->waitForTasksAtMost(0));
  EXPECT_TRUE(up->registered.empty());

  mode->paid = true;
  Json s = *ops.Call("StartSession", {"Managed"});
  EXPECT_TRUE(printed.Contains("[SESSION] Premium mode: switched provider to managed-openrouter\n"));
  EXPECT_EQ(peer->providerRegistry().GetSelectedID(), "managed-openrouter");
  Final("speaker", "Walk me through your last project.");
  clock.Advance(42s);
  Json ended = *ops.Call("EndSession");
  EXPECT_TRUE(printed.Contains("[SESSION] Restored free-tier provider: groq-api\n"));
  EXPECT_EQ(peer->providerRegistry().GetSelectedID(), "groq-api");
  ASSERT_TRUE(peer->waitForTasksAtMost(0));
  // Holds the recorder's mutex while its vectors are read.
  std::lock_guard lk(up->mu);
  ASSERT_EQ(up->registered.size(), 1u);
  const auto& r = up->registered[0];
  EXPECT_EQ(r.id, s["id"]);
  EXPECT_EQ(r.name, "Managed");
  EXPECT_EQ(r.startTime, FormatRFC3339(FromUnixMilli(s["startTime"].get<int64_t>())));
  // The start time is the session's start in RFC 3339 with no fractional seconds. The 42 s clock
  // advance becomes a duration of 42.
  EXPECT_EQ(r.startTime.find('.'), std::string::npos);
  EXPECT_EQ(r.duration, 42);
  EXPECT_EQ(r.entryCount, 1);
  EXPECT_EQ(up->uploaded, std::vector<std::string>{r.id});
  EXPECT_EQ(SessionFile(r.id)["wasPremium"], true);
}

}  // namespace
}  // namespace cw
