// Utterance timing, the silence fallback and finalisation when the pipeline ends an
// utterance itself. Everything here runs with stateMu_ held.
#include "base/json.h"
#include "base/level.h"
#include "base/log.h"
#include "base/printer.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"

namespace cw::live {

AudioState& Pipeline::stateOf(const std::string& source) {
  // Any source other than the speaker maps to the mic's state.
  return source == kSourceSpeaker ? speakerState_ : micState_;
}

// The first call in an utterance stamps now. Later calls return the same stamp until
// resetUtteranceTimestamp closes the utterance.
SysTime Pipeline::getOrSetUtteranceStart(const std::string& source) {
  AudioState& st = stateOf(source);
  if (!st.hasCurrentUtterance) {
    st.currentUtteranceStart = clock_->Now();
    st.hasCurrentUtterance = true;
    Printf("[TIMESTAMP] Source=%s: New utterance started at %d\n", source, UnixMilli(st.currentUtteranceStart));
  }
  return st.currentUtteranceStart;
}

int64_t Pipeline::getUtteranceStartMs(const std::string& source) {
  AudioState& st = stateOf(source);
  // This never opens an utterance; without an open one it simply returns now.
  return UnixMilli(st.hasCurrentUtterance ? st.currentUtteranceStart : clock_->Now());
}

// Nothing changes when no utterance is open. Otherwise the end is recorded as lastFinalTime, and
// the utterance is closed so the next call to getOrSetUtteranceStart starts a fresh one.
void Pipeline::resetUtteranceTimestamp(const std::string& source) {
  AudioState& st = stateOf(source);
  if (!st.hasCurrentUtterance) return;
  SysTime now = clock_->Now();
  Printf("[TIMESTAMP] Source=%s: Utterance finalized (started at %d, ended at %d)\n", source,
         UnixMilli(st.currentUtteranceStart), UnixMilli(now));
  st.lastFinalTime = now;
  st.hasCurrentUtterance = false;
  st.currentUtteranceStart = {};
}

// This is the fallback for a source that is still speaking with pending audio but has been silent
// for at least 5 s. For example, with the last sound at 10.0 s, a check at 14.9 s skips it and a
// check at 15.0 s finalises it. Each source is handled on its own, and auto-respond is scheduled
// once for each finalised source.
void Pipeline::checkSilenceAndInterruptions() {
  std::lock_guard lk(stateMu_);
  SysTime now = clock_->Now();
  for (const char* source : {kSourceSpeaker, kSourceMic}) {
    AudioState& st = stateOf(source);
    if (!st.isSpeaking || !st.hasPendingAudio || now - st.lastSoundTime < 5s) continue;
    Printf("[DEBUG] Utterance end detected for %s (%.1fs silence)\n", source,
           std::chrono::duration<double>(now - st.lastSoundTime).count());
    Printf("[TIMING] %s: 5s fallback fired at %s (lastSound=%s)\n", SpeakerLabel(source), TimeOfDay(now),
           TimeOfDay(st.lastSoundTime));
    finalizeUtterance(source, st);
    if (activeSpeaker_ == source) {
      activeSpeaker_.clear();
      Printf("[DEBUG] Cleared active speaker (was %s)\n", source);
    }
    safeGo("auto-respond", [this](const ContextPtr&) { tryAutoRespond(); });
  }
}

// When no record runs, or there is neither pending audio nor a partial, only the speaking state is
// cleared. Otherwise the provider is committed, and a non-blank partial becomes a final entry with
// confidence 0.8.
void Pipeline::finalizeUtterance(const std::string& source, AudioState& st) {
  // The session lock comes before stateMu_, so whether a record runs is read without it.
  bool recording = sessionRecordRunning_.load();
  SysTime now = clock_->Now();
  // Both branches clear the same speaking fields and emit "speaking" false; only the second
  // commits and may add an entry.
  if (!(recording && (st.hasPendingAudio || !st.lastPartialText.empty()))) {
    st.isSpeaking = false;
    st.hasPendingAudio = false;
    st.stoppedAt = now;
    emit("speaking", source, false);
    return;
  }
  Printf("[DEBUG] Finalizing API STT for %s: lastPartialText=%q\n", source, st.lastPartialText);
  st.isSpeaking = false;
  st.hasPendingAudio = false;
  st.stoppedAt = now;
  emit("speaking", source, false);
  commitSTT(source);
  if (!st.lastPartialText.empty()) {
    std::string text = TrimSpace(st.lastPartialText);
    if (!text.empty()) {
      const std::string label = SpeakerLabel(source);
      Printf("[DEBUG] Using partial as fallback for %s: %s\n", source, text);
      SysTime start = getOrSetUtteranceStart(source);
      int64_t startMs = UnixMilli(start);
      conversation_.push_back(ConversationEntry{label, text, start, st.startTime, false, "transcript"});
      resetUtteranceTimestamp(source);
      // The session entry is added on a task because addSessionEntry takes sessionMu_, which must
      // not be taken while stateMu_ is held.
      safeGo("session-entry", [this, label, text](const ContextPtr&) { addSessionEntry(label, text, ""); });
      Printf("[CONV] Final added (fallback): speaker=%s, audioStartMs=%d, text=\"%s\"\n", label, startMs,
             CutText(text, 50));
      emitJSON("transcript:final", Json::array({TranscriptPayload(label, text, {}, 0.8, true, startMs)}));
    }
  }
  // The partial is cleared even when it was blank, so it cannot be finalised twice.
  st.lastPartialText.clear();
  st.lastPartialTime = {};
}

// A remembered partial becomes a final entry with confidence 0.7, ending now. A partial that is
// only whitespace is cleared without an entry. After an entry is added, the provider's stream for
// that source is stopped.
void Pipeline::finalizeInterruptedPartial(const std::string& source) {
  AudioState& st = stateOf(source);
  if (st.lastPartialText.empty()) return;
  std::string text = TrimSpace(st.lastPartialText);
  if (text.empty()) {
    st.lastPartialText.clear();
    st.lastPartialTime = {};
    return;
  }
  const std::string label = SpeakerLabel(source);
  Printf("[DEBUG] Finalizing interrupted %s partial: %s\n", source, CutText(text, 50));
  SysTime start = getOrSetUtteranceStart(source);
  int64_t startMs = UnixMilli(start);
  conversation_.push_back(ConversationEntry{label, text, start, clock_->Now(), false, "transcript"});
  resetUtteranceTimestamp(source);
  safeGo("session-entry", [this, label, text](const ContextPtr&) { addSessionEntry(label, text, ""); });
  Printf("[CONV] Final added (interrupted): speaker=%s, audioStartMs=%d, text=\"%s\"\n", label, startMs,
         CutText(text, 50));
  emitJSON("transcript:final", Json::array({TranscriptPayload(label, text, {}, 0.7, true, startMs)}));
  st.lastPartialText.clear();
  st.lastPartialTime = {};
  if (auto p = selectedSTT()) {
    LogInfo("STT resetting connection after interrupted finalization", {{"component", "stt"}, {"source", source}});
    p->StopStreaming(source);
  }
}

}  // namespace cw::live
