// The live pipeline's rules driven step by step on the manual clock: levels, suppression,
// interruption, trailing silence, the silence fallback, transcript events, answers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/level.h"
#include "live/records.h"
#include "pipeline_fixture.h"

namespace cw {
namespace {

using testing::Block;

// BlockLevel turns a block of samples into a level from 0 to 1. A one-byte block holds no whole
// sample, so the test expects 0. The 300 and 400 amplitude blocks bracket kLoudLevel: 300/32768 is
// about 0.009 and 400/32768 about 0.012, so the threshold lies between them.
TEST(BlockLevelTest, Table) {
  uint8_t one[1] = {0x7f};
  EXPECT_EQ(BlockLevel(one, 1), 0.0);
  uint8_t full[4] = {0x00, 0x80, 0x00, 0x80};  // -32768 twice
  EXPECT_DOUBLE_EQ(BlockLevel(full, 4), 1.0);
  auto quiet = Block(640, 300);  // 300/32768 ≈ 0.009: quiet
  EXPECT_LE(BlockLevel(quiet.Data.data(), quiet.Data.size()), kLoudLevel);
  auto loud = Block(640, 400);
  EXPECT_GT(BlockLevel(loud.Data.data(), loud.Data.size()), kLoudLevel);
}

// Switching the mic off returns the whole map of source states and emits sources:changed. A loud
// mic chunk after that still emits volume:mic but makes no call to the transcriber.
TEST_F(PipelineTest, VolumeEventsFlowEvenForSwitchedOffSource) {
  EXPECT_EQ(*ops.Call("SetSourceActive", {"mic", false}), Json::parse(R"({"speaker":true,"mic":false})"));
  Chunk("mic", 640, true);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"sources:changed", "volume:mic"}));
  EXPECT_TRUE(stt->Calls().empty());
  shell.ClearEvents();
  // Repeating the same off request changes nothing and emits no event, yet it still answers with
  // the current map.
  EXPECT_EQ(*ops.Call("SetSourceActive", {"mic", false}), Json::parse(R"({"speaker":true,"mic":false})"));
  // An unknown source name is rejected with an error line in the log, and the unchanged map is
  // still returned rather than an error.
  EXPECT_EQ(*ops.Call("SetSourceActive", {"camera", true}), Json::parse(R"({"speaker":true,"mic":false})"));
  EXPECT_TRUE(shell.Events().empty());
  EXPECT_TRUE(printed.Contains("[ERROR] Invalid source: camera\n"));
}

// A loud speaker chunk followed by a final event ends the interviewer's turn, and the 500 ms hold
// on the mic counts from that moment.
TEST_F(PipelineTest, MicSuppressedUntil500msAfterInterviewerStopped) {
  Chunk("speaker", 640, true);
  peer->processSTTEvent(Event("speaker", "Tell me about yourself", true));
  shell.ClearEvents();
  // 0.499 s prints as 0.50s at two decimals, so the log line alone cannot tell 499 from 500 ms;
  // the missing speaking event is what proves the mic was held back.
  clock.Advance(499ms);
  Chunk("mic", 640, true);
  EXPECT_TRUE(
      printed.Contains("[DEBUG] Mic suppressed: activeSpeaker=, speakerSpeaking=false, timeSinceSpeakerStop=0.50s\n"));
  EXPECT_TRUE(Args("speaking").empty());
  // The limit is inclusive: at exactly 500 ms since the speaker stopped, a loud mic chunk makes
  // the candidate the active speaker.
  clock.Advance(1ms);
  Chunk("mic", 640, true);
  EXPECT_EQ(Args("speaking"), (std::vector<Json>{Json::array({"mic", true})}));
  EXPECT_TRUE(printed.Contains("[DEBUG] Me is now active speaker\n"));
}

// Switching the speaker source off while it speaks emits speaking(speaker,false) at once. The mic
// then takes the floor on its next loud chunk with no 500 ms wait.
TEST_F(PipelineTest, SpeakerOffLetsMicTakeTheFloorAnyTime) {
  Chunk("speaker", 640, true);
  ops.Call("SetSourceActive", {"speaker", false});
  EXPECT_EQ(Args("speaking").back(), Json::array({"speaker", false}));
  Chunk("mic", 640, true);
  EXPECT_EQ(Args("speaking").back(), Json::array({"mic", true}));
  EXPECT_TRUE(printed.Contains("[DEBUG] Me is now active speaker\n"));
}

// Timeline: the mic takes the floor at t=0 with a partial, and the interviewer's first loud chunk
// comes at t=100 ms. At t=599 the interviewer has spoken for 499 ms and nothing happens. At t=600
// the full 500 ms of interviewer speech interrupts the candidate.
TEST_F(PipelineTest, InterviewerInterruptsCandidateAfter500ms) {
  peer->setSessionRecordRunning(true);
  Chunk("mic", 640, true);  // Me takes the floor
  peer->processSTTEvent(Event("mic", " I think that ", false));
  clock.Advance(100ms);
  Chunk("speaker", 640, true);  // interviewer starts speaking
  clock.Advance(499ms);
  Chunk("speaker", 640, true);
  EXPECT_FALSE(printed.Contains("interrupted"));
  clock.Advance(1ms);
  shell.ClearEvents();
  Chunk("speaker", 640, true);
  EXPECT_TRUE(printed.Contains("[DEBUG] Me interrupted by Interviewer\n"));
  auto finals = Args("transcript:final");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0][0]["text"], "I think that");
  EXPECT_EQ(finals[0][0]["speaker"], "Me");
  EXPECT_EQ(finals[0][0]["confidence"], 0.8);
  EXPECT_EQ(peer->activeSpeaker(), "speaker");
  // On interruption the mic's stream is committed, not stopped; compare the "stop mic" call when
  // the mic is suppressed.
  auto calls = stt->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "commit mic"), calls.end());
  // The candidate, now quiet, cannot take the floor back while the interviewer speaks.
  Chunk("mic", 640, true);
  EXPECT_EQ(peer->activeSpeaker(), "speaker");
}

// Two 1280-byte chunks (2560 bytes) are held back because together they are shorter than the 100
// ms minimum. The third chunk brings the buffer to 3840 bytes, and the whole buffer goes out in
// one send.
TEST_F(PipelineTest, PortionsOfAtLeast100msAndTrailingSilenceWindow) {
  Chunk("speaker", 1280, true);
  Chunk("speaker", 1280, true);
  EXPECT_TRUE(stt->Calls().empty());
  Chunk("speaker", 1280, true);
  EXPECT_EQ(stt->Calls(), (std::vector<std::string>{"send speaker 3840"}));
  EXPECT_TRUE(printed.Contains("[STT-SEND] Interviewer: sending 3840 bytes to provider at "));
  stt->ClearCalls();

  // All three loud chunks arrived at t=0, so the gap is measured from there: quiet audio at 2.90 s
  // is still inside the trailing window and is sent.
  clock.Advance(2900ms);
  Chunk("speaker", 3200, false);
  EXPECT_EQ(stt->Calls(), (std::vector<std::string>{"send speaker 3200"}));
  EXPECT_TRUE(printed.Contains("(gap=2.90s, rms=0.0000, bytes=3200)\n"));
  stt->ClearCalls();
  // At 3.02 s the window has closed. The chunk is dropped and the end of the trailing silence is
  // logged once.
  clock.Advance(120ms);  // 3.02 s
  Chunk("speaker", 3200, false);
  EXPECT_TRUE(stt->Calls().empty());
  EXPECT_TRUE(printed.Contains("[TIMING] Interviewer: trailing silence ended at "));
  EXPECT_TRUE(printed.Contains(", gap=3.02s)\n"));
  printed.Clear();
  // Further quiet audio after the window is neither sent nor logged again, so the end message
  // appears only once per silence.
  clock.Advance(80ms);  // 3.1 s
  Chunk("speaker", 3200, false);
  EXPECT_TRUE(stt->Calls().empty());
  EXPECT_EQ(printed.Text(), "");
  // Quiet audio of a source that is not speaking is never sent.
  Chunk("mic", 3200, false);
  EXPECT_TRUE(stt->Calls().empty());
}

// A partial is promoted to a final once 5.0 s pass since the speaker's last loud chunk.
// checkSilenceAndInterruptions is called by hand here, so the test decides exactly when each check
// runs.
TEST_F(PipelineTest, SilenceFallbackFiresOnceAtFiveSeconds) {
  peer->setSessionRecordRunning(true);
  Chunk("speaker", 3200, true);
  peer->processSTTEvent(Event("speaker", "  What is RAII?  ", false));
  shell.ClearEvents();
  clock.Advance(4900ms);
  peer->checkSilenceAndInterruptions();
  EXPECT_TRUE(shell.Events().empty());
  // At 4.9 s nothing fires; at 5.0 s the utterance ends and the partial is trimmed to "What is
  // RAII?".
  clock.Advance(100ms);
  peer->checkSilenceAndInterruptions();
  EXPECT_TRUE(printed.Contains("[DEBUG] Utterance end detected for speaker (5.0s silence)\n"));
  EXPECT_TRUE(printed.Contains("[DEBUG] Using partial as fallback for speaker: What is RAII?\n"));
  auto finals = Args("transcript:final");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0][0]["text"], "What is RAII?");
  EXPECT_EQ(finals[0][0]["confidence"], 0.8);
  // A promoted partial carries no per-word data, unlike a real final.
  EXPECT_FALSE(finals[0][0].contains("words"));
  // speaking(false) comes before the final, so the page sees the turn end first. The decision
  // count of 1 shows that the promoted final also starts an answer check.
  EXPECT_EQ(EventNames({"speaking", "transcript:final"}), (std::vector<std::string>{"speaking", "transcript:final"}));
  app->waitForBackgroundTasks();  // the answer check ran
  EXPECT_EQ(ai->DecisionCount(), 1u);
  shell.ClearEvents();
  // A further check 100 ms later emits nothing, because the fallback fires only once per
  // utterance.
  clock.Advance(100ms);
  peer->checkSilenceAndInterruptions();
  EXPECT_TRUE(shell.Events().empty());
}

// Without a running session record the 5 s fallback only ends the speaking state. No final is
// emitted, and the transcriber gets neither a commit nor a stop call.
TEST_F(PipelineTest, FallbackWithoutSessionRecordOnlyEndsSpeaking) {
  Chunk("speaker", 3200, true);
  peer->processSTTEvent(Event("speaker", "hello", false));
  clock.Advance(5s);
  shell.ClearEvents();
  stt->ClearCalls();
  peer->checkSilenceAndInterruptions();
  EXPECT_EQ(Args("speaking"), (std::vector<Json>{Json::array({"speaker", false})}));
  EXPECT_TRUE(Args("transcript:final").empty());
  EXPECT_TRUE(stt->Calls().empty());
  app->waitForBackgroundTasks();
}

// A final on the mic emits speaking(mic,false) before the final and clears the active speaker. Its
// audioStartMs is the arrival of the first partial, 250 ms after the loud chunk.
TEST_F(PipelineTest, FinalEventClearsActiveSpeakerThenEmitsFinal) {
  ops.Call("SetSourceActive", {"speaker", false});
  Chunk("mic", 640, true);
  clock.Advance(250ms);
  peer->processSTTEvent(Event("mic", "partial words", false));
  int64_t partialAt = UnixMilli(clock.Now());
  clock.Advance(1s);
  shell.ClearEvents();
  std::string sixty(60, 'x');
  // The text is sixty characters long, so the log shows the first 50 of them followed by "...".
  peer->processSTTEvent(Event("mic", sixty, true));
  EXPECT_EQ(EventNames({"speaking", "transcript:final"}), (std::vector<std::string>{"speaking", "transcript:final"}));
  EXPECT_EQ(Args("speaking")[0], Json::array({"mic", false}));
  auto fin = Args("transcript:final")[0][0];
  EXPECT_EQ(fin["audioStartMs"], partialAt);  // the first partial's arrival, not the speech onset
  EXPECT_EQ(fin["confidence"], 0.93);
  EXPECT_EQ(peer->activeSpeaker(), "");
  EXPECT_TRUE(printed.Contains("[DEBUG] Cleared active speaker after API commit (was mic)\n"));
  EXPECT_TRUE(printed.Contains("text=\"" + std::string(50, 'x') + "...\"\n"));
  app->waitForBackgroundTasks();
  EXPECT_EQ(ai->DecisionCount(), 0u);  // the newest entry is the candidate's own

  // An error event adds nothing.
  auto err = Event("speaker", "ignored", true);
  err.error = "quota exceeded";
  peer->processSTTEvent(err);
  // The conversation holds only the mic's final: the earlier partial was never an entry, and the
  // error event adds nothing.
  EXPECT_EQ(peer->conversationSize(), 1u);
}

// The candidate has an unfinished partial when the interviewer starts speaking. The next mic chunk
// is suppressed, which turns that partial into a final with confidence 0.7, ends the mic's
// speaking state and stops the mic stream instead of committing it.
TEST_F(PipelineTest, MicSuppressionPromotesPartialAndResetsItsStream) {
  ops.Call("SetSourceActive", {"speaker", false});
  Chunk("mic", 640, true);
  peer->processSTTEvent(Event("mic", "so basically", false));
  ops.Call("SetSourceActive", {"speaker", true});
  Chunk("speaker", 640, true);
  shell.ClearEvents();
  stt->ClearCalls();
  Chunk("mic", 640, true);  // suppressed: the interviewer is speaking
  auto fin = Args("transcript:final");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0][0]["confidence"], 0.7);
  EXPECT_EQ(Args("speaking").back(), Json::array({"mic", false}));
  EXPECT_EQ(stt->Calls(), (std::vector<std::string>{"stop mic"}));
}

class AnswerTest : public PipelineTest {
 protected:
  // Sends a final transcript event straight to the pipeline. Unlike RecordTest::Final it does not
  // wait, so callers wait for background tasks themselves.
  void Final(const std::string& source, const std::string& text) { peer->processSTTEvent(Event(source, text, true)); }
};

// A yes decision streams an answer: the events include two stream chunks, and a trailing status
// follows history:count. The answer is stored as history entry id 1 at index 0, and out-of-range
// indices give null rather than an error.
TEST_F(AnswerTest, YesStreamsAnswerWithEventsAndHistory) {
  peer->setSessionRecordRunning(true);
  Final("speaker", "How do you handle deadlocks?");
  app->waitForBackgroundTasks();
  EXPECT_EQ(
      EventNames({"ai:decision-pending", "ai:decision-complete", "status", "response", "response:stream",
                  "response:done", "history:count"}),
      (std::vector<std::string>{"ai:decision-pending", "ai:decision-complete", "status", "response", "response:stream",
                                "response:stream", "response:done", "history:count", "status"}));
  EXPECT_EQ(Args("ai:decision-complete")[0], Json::array({true}));
  EXPECT_EQ(Args("status")[0], Json::array({"processing", "Asking Groq..."}));
  // The response event first carries an empty string, before any stream chunk.
  EXPECT_EQ(Args("response")[0], Json::array({""}));
  EXPECT_EQ(*ops.Call("GetHistoryCount"), 1);
  auto h = *ops.Call("GetHistoryEntry", {0});
  EXPECT_EQ(h["id"], 1);
  EXPECT_EQ(h["response"], "Hello there");
  EXPECT_EQ(h["type"], "interview");
  EXPECT_EQ(h["conversation"][0]["text"], "How do you handle deadlocks?");
  EXPECT_EQ(*ops.Call("GetHistoryEntry", {1}), nullptr);
  EXPECT_EQ(*ops.Call("GetHistoryEntry", {-1}), nullptr);
  // Two provider requests are made: the decision with a context depth of 0 and the answer with a
  // depth of 5. After answering, the batch is added to the provider's context.
  ASSERT_EQ(ai->options.size(), 2u);
  EXPECT_EQ(ai->options[0].ContextBunchCount, 0);
  EXPECT_EQ(ai->options[1].ContextBunchCount, 5);
  EXPECT_EQ(ai->context.Len(), 1);  // the batch joined the provider's context
}

// A reply counts as yes by substring, not by whole word: "eyes" is yes. "no" in any spacing and an
// empty reply are no.
TEST_F(AnswerTest, DecisionRepliesTable) {
  peer->setSessionRecordRunning(true);
  struct Case {
    std::string reply;
    bool yes;
  };
  for (const Case& c : {Case{"Yes, the interviewer asked", true}, Case{"yes", true}, Case{"no", false},
                        Case{"  NO  ", false}, Case{"eyes", true}, Case{"", false}}) {
    // Each pass replaces the scripted decision reply before its final is sent.
    ai->decision = {{c.reply, false, {}}, {"", true, {}}};
    shell.ClearEvents();
    // The text of each final differs, so every pass submits a new utterance.
    Final("speaker", "question " + c.reply);
    app->waitForBackgroundTasks();
    EXPECT_EQ(Args("ai:decision-complete").back(), Json::array({c.yes})) << c.reply;
  }
}

TEST_F(AnswerTest, TwoQuickFinalsGiveAtMostOneAnswerPerBatch) {
  peer->setSessionRecordRunning(true);
  // The gate holds each answer until one of the two sends below. The test allows at most two
  // answers, one per batch.
  ai->answerGate = MakeChan<bool>(2);
  Final("speaker", "First part of the question");
  Final("speaker", "and the second part?");
  // Each final starts its own answer check: the second either joins the first batch (one
  // batch of two) or arrives after the first check took its batch (a batch of one, then the
  // second waits for the answer in flight). Both are right; what must hold in either case is
  // checked below: every utterance is answered once.
  ASSERT_TRUE(printed.WaitFor("[DEBUG] Sending "));
  EXPECT_TRUE(printed.Contains("[DEBUG] Sending 2 entries to Groq\n") ||
              printed.Contains("[DEBUG] Sending 1 entries to Groq\n"));
  ai->answerGate->Send(true);
  ai->answerGate->Send(true);
  app->waitForBackgroundTasks();
  // Collects every answered text from the history as a multiset; a count above one for any text
  // means an utterance was answered twice.
  std::multiset<std::string> answered;
  for (int i = 0; i < *ops.Call("GetHistoryCount"); ++i) {
    Json entry = *ops.Call("GetHistoryEntry", {i});
    for (auto& m : entry["conversation"]) answered.insert(m["text"].get<std::string>());
  }
  EXPECT_GE(answered.size(), 1u);
  for (auto& t : answered) EXPECT_EQ(answered.count(t), 1u) << t << " answered twice";
  EXPECT_LE(ai->AnswerCount(), 2u);
}

// A manual send made while another manual send is still answering is queued, not refused. It runs
// after the first answer finishes, so the provider answers twice.
TEST_F(AnswerTest, ManualSendDuringManualAnswerRunsAgainAfterwards) {
  peer->setSessionRecordRunning(true);
  peer->addEntry("Interviewer", "Q1");
  ai->answerGate = MakeChan<bool>(4);
  TaskGroup g;
  // The first send runs on its own task because it waits at the gate. The second call below
  // returns before the gate opens, having only queued its request.
  g.Go("first-send", [this] { app->live().SendToAI(); });
  ASSERT_TRUE(printed.WaitFor("[DEBUG] Running Groq with model: "));
  peer->addEntry("Interviewer", "Q2");
  app->live().SendToAI();
  EXPECT_TRUE(printed.Contains("[DEBUG] AI is responding, queueing send request\n"));
  ai->answerGate->Send(true);
  ai->answerGate->Send(true);
  g.Wait();
  EXPECT_TRUE(printed.Contains("[DEBUG] Processing pending send request\n"));
  EXPECT_EQ(ai->AnswerCount(), 2u);
}

// A manual send made during an automatic answer is queued. The automatic answer does not run it
// when it finishes: only one answer is given, and no pending request is processed.
TEST_F(AnswerTest, ManualSendDuringAutomaticAnswerStaysPending) {
  peer->setSessionRecordRunning(true);
  ai->answerGate = MakeChan<bool>(4);
  Final("speaker", "Why C++?");
  ASSERT_TRUE(printed.WaitFor("[DEBUG] Running Groq with model: "));
  app->live().SendToAI();
  ai->answerGate->Send(true);
  app->waitForBackgroundTasks();
  EXPECT_FALSE(printed.Contains("[DEBUG] Processing pending send request\n"));
  EXPECT_EQ(ai->AnswerCount(), 1u);
  // The next manual send goes out and then sends again for the pending request.
  peer->addEntry("Interviewer", "Another one");
  // Both gates are opened before the call because SendToAI runs on the test's own thread here and
  // would otherwise wait at the gate forever.
  ai->answerGate->Send(true);
  ai->answerGate->Send(true);
  app->live().SendToAI();
  EXPECT_EQ(ai->AnswerCount(), 2u);
}

TEST_F(AnswerTest, FailuresAndRefusals) {
  // No session record: skipped silently, entries stay processed.
  peer->addEntry("Interviewer", "Q");
  // Without a session record the send logs and returns without asking the provider.
  app->live().SendToAI();
  EXPECT_TRUE(printed.Contains("[DEBUG] No active session, skipping AI request\n"));
  EXPECT_EQ(ai->AnswerCount(), 0u);

  peer->setSessionRecordRunning(true);
  // An unavailable provider emits ai-error and adds no history entry.
  ai->status = providers::kStatusUnavailable;
  peer->addEntry("Interviewer", "Q2");
  shell.ClearEvents();
  app->live().SendToAI();
  EXPECT_EQ(Args("ai-error"), (std::vector<Json>{Json::array({"AI provider unavailable"})}));
  EXPECT_EQ(*ops.Call("GetHistoryCount"), 0);

  ai->status = providers::kStatusAvailable;
  // A failed send reports its error twice, as ai-error and as the response, and the error text is
  // also stored as that entry's answer.
  ai->failSend = true;
  peer->addEntry("Interviewer", "Q3");
  shell.ClearEvents();
  app->live().SendToAI();
  EXPECT_EQ(Args("ai-error"), (std::vector<Json>{Json::array({"Error: connection refused"})}));
  EXPECT_EQ(Args("response"), (std::vector<Json>{Json::array({"Error: connection refused"})}));
  EXPECT_EQ((*ops.Call("GetHistoryEntry", {0}))["response"], "Error: connection refused");

  ai->failSend = false;
  // When the stream fails after a partial chunk, the error is emitted but the answer still ends
  // normally. The history keeps the partial text as the response.
  ai->answer = {{"partial ", false, {}}, {"", false, NewError("stream reset")}};
  peer->addEntry("Interviewer", "Q4");
  shell.ClearEvents();
  app->live().SendToAI();
  EXPECT_EQ(Args("ai-error"), (std::vector<Json>{Json::array({"Error: stream reset"})}));
  EXPECT_EQ(EventNames({"response:done"}).size(), 1u);  // the partial answer is finished normally
  EXPECT_EQ((*ops.Call("GetHistoryEntry", {1}))["response"], "partial ");
  EXPECT_EQ(EventNames({"status"}).size(), 2u);  // processing ... listening brackets each dispatch
}

// A second start only logs. Stopping resets the turn state, stops both captures and reports the
// ready status. A second stop only logs.
TEST_F(PipelineTest, StopResetsTurnStateAndStopsCapture) {
  ASSERT_TRUE(ops.Call("StartInterviewSession"));
  ASSERT_TRUE(ops.Call("StartInterviewSession"));  // second start: no effect
  EXPECT_TRUE(printed.Contains("[DEBUG] Interview session already active\n"));
  ASSERT_TRUE(printed.WaitFor("[DEBUG] Microphone capture started\n"));
  EXPECT_EQ(*ops.Call("IsSessionActive"), true);
  EXPECT_EQ(*ops.Call("IsInterviewActive"), true);
  ops.Call("StopInterviewSession");
  EXPECT_EQ(*ops.Call("IsSessionActive"), false);
  auto st = Args("status");
  EXPECT_NE(std::find(st.begin(), st.end(), Json::array({"ready", "Session stopped"})), st.end());
  // The stop time is set one second in the past, beyond the 500 ms mic hold, so the mic is not
  // held back at the start of the next session.
  EXPECT_EQ(peer->speakerStoppedAt(), clock.Now() - 1s);
  EXPECT_EQ(peer->activeSpeaker(), "");
  EXPECT_GE(speakerCap->stops, 1);
  EXPECT_GE(micCap->stops, 1);
  ASSERT_TRUE(printed.WaitFor("[DEBUG] Audio processor stopped\n"));
  ops.Call("StopInterviewSession");
  EXPECT_TRUE(printed.Contains("[DEBUG] No active interview session to stop\n"));
}

// When the mic fails to start, the error is logged and shown as a status. The speaker capture
// keeps running until the session is stopped.
TEST_F(PipelineTest, MicrophoneStartFailureReportsStatus) {
  micCap->failStart = true;
  ASSERT_TRUE(ops.Call("StartInterviewSession"));
  ASSERT_TRUE(printed.WaitFor("[ERROR] Failed to start microphone capture: device unavailable\n"));
  app->waitForBackgroundTasks();
  EXPECT_EQ(Args("status").back(), Json::array({"error", "Failed to start microphone capture"}));
  EXPECT_TRUE(speakerCap->IsCapturing());
  ops.Call("StopInterviewSession");
  EXPECT_FALSE(speakerCap->IsCapturing());
  EXPECT_EQ(Args("status").back(), Json::array({"ready", "Session stopped"}));
}

}  // namespace
}  // namespace cw
