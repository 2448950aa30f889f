// Listening: the unified audio loop and the per-block turn-taking rules.
#include "base/json.h"
#include "base/level.h"
#include "base/log.h"
#include "base/printer.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"

namespace cw::live {

// Caller must hold stateMu_.
Json Pipeline::sourceMapLocked() const { return Json{{"speaker", speakerActive_}, {"mic", micActive_}}; }

Json Pipeline::GetSourceState() {
  std::lock_guard lk(stateMu_);
  return sourceMapLocked();
}

Json Pipeline::SetSourceActive(const std::string& source, bool active) {
  std::lock_guard lk(stateMu_);
  // An unknown source changes nothing and emits nothing; the caller still gets the current map.
  if (source != kSourceSpeaker && source != kSourceMic) {
    Printf("[ERROR] Invalid source: %s\n", source);
    return sourceMapLocked();
  }
  bool& sw = source == kSourceSpeaker ? speakerActive_ : micActive_;
  // Repeating the current setting returns early, so no sources:changed event is sent.
  if (sw == active) return sourceMapLocked();
  if (active) {
    Printf("[DEBUG] Activating %s source\n", SpeakerLabel(source));
  } else {
    Printf("[DEBUG] Deactivating %s source\n", SpeakerLabel(source));
    // Switching a source off closes its open transcript and speaking state. It also releases the
    // active-speaker slot, so the other source is not blocked by a source that is off.
    finalizeInterruptedPartial(source);
    AudioState& st = stateOf(source);
    if (st.isSpeaking) {
      st.isSpeaking = false;
      st.hasPendingAudio = false;
      emit("speaking", source, false);
    }
    if (activeSpeaker_ == source) activeSpeaker_.clear();
  }
  sw = active;
  Json m = sourceMapLocked();
  // The map is wrapped in a one-element array as the event's arguments.
  emitJSON("sources:changed", Json::array({m}));
  return m;
}

void Pipeline::startDualListening(const ContextPtr& lctx) {
  Println("[DEBUG] startDualListening called");
  initStreamingSTT();

  AudioQueue sq, mq;
  {
    // Starting the capturers under the session lock means a stop either sees them running
    // or has already cancelled lctx, so no capture is left behind by a quick start/stop.
    std::lock_guard lk(sessionMu_);
    if (lctx->Done()) return;
    auto speaker = speakerCapturer_;
    auto mic = micCapturer_;
    // A missing capturer counts as a start failure instead of being dereferenced.
    Expected<AudioQueue> s = speaker ? speaker->Start(lctx) : Fail(NewError("capturer not initialized"));
    if (!s) {
      Printf("[ERROR] Failed to start speaker capture: %v\n", s.error());
      emit("status", "error", "Failed to start speaker capture");
      return;
    }
    sq = *s;
    Println("[DEBUG] Speaker capture started");
    Expected<AudioQueue> m = mic ? mic->Start(lctx) : Fail(NewError("capturer not initialized"));
    if (!m) {
      Printf("[ERROR] Failed to start microphone capture: %v\n", m.error());
      emit("status", "error", "Failed to start microphone capture");
      return;
    }
    mq = *m;
  }
  Println("[DEBUG] Microphone capture started");
  // STT streaming failures are only warned about; capture and the audio loop still run.
  if (auto e = startStreamingSTT(kSourceSpeaker)) Printf("[WARN] Failed to start STT streaming for speaker: %v\n", e);
  if (auto e = startStreamingSTT(kSourceMic)) Printf("[WARN] Failed to start STT streaming for mic: %v\n", e);
  goLoop(
      "stt-events", [this, lctx](const ContextPtr&) { handleSTTEvents(lctx); }, "live-stt-events");
  emit("status", "listening", "Listening...");
  processUnifiedAudio(lctx, sq, mq);
  // A stop has cleaned up already, and a session started since then owns the streams now.
  if (!lctx->Done()) cleanupStreamingSTT();
  Println("[DEBUG] Audio processor stopped");
}

// Blocks until both queues have closed or lctx is cancelled.
void Pipeline::processUnifiedAudio(const ContextPtr& lctx, AudioQueue speakerQ, AudioQueue micQ) {
  Ticker tick(*clock_, 100ms);
  bool done = false;
  while (!done && (speakerQ || micQ)) {
    Select sel;
    // The 100 ms tick runs the silence and interruption checks even when no audio arrives.
    sel.Recv(tick.C(), [this](std::optional<SysTime>) { checkSilenceAndInterruptions(); });
    if (micQ)
      sel.Recv(micQ, [&](std::optional<audio::AudioChunk> c) {
        // A closed queue is reset, so the next round no longer selects on it.
        if (!c) micQ.reset();
        else handleAudioChunk(kSourceMic, *c);
      });
    if (speakerQ)
      sel.Recv(speakerQ, [&](std::optional<audio::AudioChunk> c) {
        if (!c) speakerQ.reset();
        else handleAudioChunk(kSourceSpeaker, *c);
      });
    sel.Done(lctx, [&] { done = true; });
    sel.Wait();
  }
  tick.Stop();
}

// Levels are emitted before the active checks, so meters keep moving for a source that is switched
// off.
void Pipeline::handleAudioChunk(const std::string& source, const audio::AudioChunk& chunk) {
  double level = BlockLevel(chunk.Data.data(), chunk.Data.size());
  emit(source == kSourceSpeaker ? "volume:speaker" : "volume:mic", level);
  bool loud = level > kLoudLevel;

  std::lock_guard lk(stateMu_);
  if (source == kSourceSpeaker && !speakerActive_) return;
  SysTime now = clock_->Now();
  if (source == kSourceMic) {
    if (!micActive_) return;
    double sinceStop = std::chrono::duration<double>(now - speakerState_.stoppedAt).count();
    // Echo guard: mic audio is dropped while the speaker holds the turn, is speaking, or stopped
    // less than 500 ms ago. Example: speaker stopped at 10.0 s; a mic block at 10.3 s is dropped,
    // and one at 10.6 s passes if the other conditions are false. sinceStop only feeds the log
    // line.
    if (speakerActive_ &&
        (activeSpeaker_ == kSourceSpeaker || speakerState_.isSpeaking || now - speakerState_.stoppedAt < 500ms)) {
      if (loud)
        Printf("[DEBUG] Mic suppressed: activeSpeaker=%s, speakerSpeaking=%v, timeSinceSpeakerStop=%.2fs\n",
               activeSpeaker_, speakerState_.isSpeaking, sinceStop);
      // A suppressed mic also loses any open partial and its speaking state, so it cannot resume
      // mid-utterance after the speaker.
      finalizeInterruptedPartial(kSourceMic);
      if (micState_.isSpeaking) {
        micState_.isSpeaking = false;
        micState_.hasPendingAudio = false;
        emit("speaking", kSourceMic, false);
      }
      return;
    }
  }
  AudioState& st = stateOf(source);
  if (loud) {
    if (!st.isSpeaking) {
      st.isSpeaking = true;
      st.startTime = now;
      Printf("[DEBUG] %s started speaking\n", SpeakerLabel(source));
      emit("speaking", source, true);
    }
    st.lastSoundTime = now;
    const std::string other = source == kSourceSpeaker ? kSourceMic : kSourceSpeaker;
    // The first loud source takes the free turn.
    if (activeSpeaker_.empty()) {
      activeSpeaker_ = source;
      Printf("[DEBUG] %s is now active speaker\n", SpeakerLabel(source));
    } else if (activeSpeaker_ == other) {
      AudioState& os = stateOf(other);
      // Taking over needs the interrupter to have been speaking for at least 500 ms. Example: it
      // started at 2.0 s and the other source is still speaking; a loud block at 2.5 s finalizes
      // the other utterance and moves the turn.
      if (os.isSpeaking && now - st.startTime >= 500ms) {
        Printf("[DEBUG] %s interrupted by %s\n", SpeakerLabel(other), SpeakerLabel(source));
        finalizeUtterance(other, os);
        activeSpeaker_ = source;
      }
    }
  }
  // Every block, loud or quiet, reaches the STT handler after the turn state above has been
  // updated.
  handleAudioForAPISTT(source, loud, now, st, chunk, level);
}

}  // namespace cw::live
