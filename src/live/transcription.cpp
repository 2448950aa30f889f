// Streaming transcription: what audio goes to the provider, and what its events become.
#include <algorithm>

#include "base/json.h"
#include "base/level.h"
#include "base/log.h"
#include "base/printer.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"

namespace cw::live {
namespace {
// 16000 samples/s × 2 bytes × 0.1 s = 3200 bytes, the minimum amount sendAudioToSTT passes to the
// provider at once.
constexpr size_t kSendPortion = 3200;  // 100 ms of 16 kHz mono 16-bit audio
}

stt::ProviderPtr Pipeline::selectedSTT() {
  auto p = sttRegistry_.GetSelected();
  // Null when the registry has nothing selected. Every caller here treats null as streaming being
  // off and returns.
  return p ? *p : nullptr;
}

// Subscribing here provides the channel that handleSTTEvents later reads. It is stored under
// sttBufferMu_, and the per-source buffers are reset to an empty map.
void Pipeline::initStreamingSTT() {
  auto p = selectedSTT();
  if (!p) return;
  auto ch = p->Subscribe();
  std::lock_guard lk(sttBufferMu_);
  sttEventChan_ = ch;
  sttAudioBuffers_.emplace();
  LogInfo("STT streaming mode enabled", {{"component", "stt"}, {"provider", p->Name()}});
}

Error Pipeline::startStreamingSTT(const std::string& source) {
  auto p = sttRegistry_.GetSelected();
  // Unlike selectedSTT, this returns the registry's own error when no provider is selected.
  if (!p) return p.error();
  if (auto e = (*p)->StartStreaming(shellContext(), source)) {
    LogError("STT failed to start streaming", {{"err", e}, {"component", "stt"}, {"source", source}});
    return e;
  }
  LogInfo("STT streaming started", {{"component", "stt"}, {"source", source}});
  return {};
}

Duration Pipeline::getSTTTrailingSilenceDuration() {
  auto p = selectedSTT();
  // Zero, including when no provider is selected, turns off the trailing-silence sends in
  // handleAudioForAPISTT.
  return p ? p->TrailingSilenceDuration() : Duration::zero();
}

// Loud chunks are always sent and mark pending audio. A quiet chunk is sent only while the source
// is speaking and within the trailing window after its last sound. For example, with a 500 ms
// window, a gap of 300 ms is sent, a gap of 520 ms is only logged as the end of trailing silence,
// and a gap of 600 ms does nothing.
void Pipeline::handleAudioForAPISTT(const std::string& source, bool loud, SysTime now, AudioState& st,
                                    const audio::AudioChunk& chunk, double level) {
  if (loud) {
    sendAudioToSTT(source, chunk);
    st.hasPendingAudio = true;
    return;
  }
  Duration trailing = getSTTTrailingSilenceDuration();
  // Quiet chunks are dropped when the source is not speaking or the window is zero.
  if (!st.isSpeaking || trailing <= Duration::zero()) return;
  Duration gap = now - st.lastSoundTime;
  double gapSecs = std::chrono::duration<double>(gap).count();
  if (gap <= trailing) {
    Printf("[TRAILING] %s: sending trailing silence at %s (gap=%.2fs, rms=%.4f, bytes=%d)\n", SpeakerLabel(source),
           TimeOfDay(now), gapSecs, level, chunk.Data.size());
    sendAudioToSTT(source, chunk);
  } else if (gap <= trailing + 50ms) {
    Printf("[TIMING] %s: trailing silence ended at %s (lastSound=%s, gap=%.2fs)\n", SpeakerLabel(source),
           TimeOfDay(now), TimeOfDay(st.lastSoundTime), gapSecs);
  }
}

// Audio is collected per source until the buffer holds at least kSendPortion bytes, and then the
// whole buffer is sent. For example, with 1024-byte chunks, three chunks leave 3072 bytes held,
// and the fourth makes 4096, which are all sent at once. The send happens outside sttBufferMu_, so
// a slow provider does not block buffering for other sources.
void Pipeline::sendAudioToSTT(const std::string& source, const audio::AudioChunk& chunk) {
  auto p = selectedSTT();
  if (!p) return;
  std::string portion;
  {
    std::lock_guard lk(sttBufferMu_);
    // The map is created lazily when it is missing, for example before initStreamingSTT has run.
    if (!sttAudioBuffers_) sttAudioBuffers_.emplace();
    auto& buf = (*sttAudioBuffers_)[source];
    buf.append(reinterpret_cast<const char*>(chunk.Data.data()), chunk.Data.size());
    if (buf.size() < kSendPortion) return;
    // swap moves the bytes out and leaves that source's buffer empty for the next chunks.
    portion.swap(buf);
  }
  // The level over the whole portion is computed only for the log line.
  double level = BlockLevel(reinterpret_cast<const uint8_t*>(portion.data()), portion.size());
  Printf("[STT-SEND] %s: sending %d bytes to provider at %s (rms=%.4f, sampleRate=%d)\n", SpeakerLabel(source),
         portion.size(), TimeOfDay(clock_->Now()), level, chunk.SampleRate);
  if (auto e = p->SendAudio(shellContext(), source, portion, chunk.SampleRate))
    LogError("STT failed to send audio",
             {{"err", e}, {"component", "stt"}, {"source", source}, {"bytes", portion.size()}});
}

// This sends whatever remains for one source, any length below a portion, as 16000 Hz audio. An
// absent map, source or empty buffer sends nothing.
void Pipeline::flushSTTBuffer(const std::string& source, const stt::ProviderPtr& p) {
  std::string portion;
  {
    std::lock_guard lk(sttBufferMu_);
    if (!sttAudioBuffers_) return;
    auto it = sttAudioBuffers_->find(source);
    if (it == sttAudioBuffers_->end() || it->second.empty()) return;
    portion.swap(it->second);
  }
  Printf("[STT] Flushing %d bytes of buffered audio for %s\n", portion.size(), source);
  if (auto e = p->SendAudio(shellContext(), source, portion, 16000))
    LogError("STT failed to flush buffered audio",
             {{"err", e}, {"component", "stt"}, {"source", source}, {"bytes", portion.size()}});
}

void Pipeline::commitSTT(const std::string& source) {
  auto p = selectedSTT();
  if (!p) return;
  // The flush comes first so the provider has every buffered byte before it is told the utterance
  // is complete.
  flushSTTBuffer(source, p);
  if (auto e = p->Commit(source)) LogError("STT commit failed", {{"err", e}, {"component", "stt"}, {"source", source}});
}

void Pipeline::handleSTTEvents(const ContextPtr& lctx) {
  stt::EventChan ch;
  {
    std::lock_guard lk(sttBufferMu_);
    ch = sttEventChan_;
  }
  if (!ch) return;
  for (;;) {
    auto ev = ch->Recv(lctx);
    // An empty result ends the loop, whether the channel closed or lctx was cancelled.
    if (!ev) return;
    processSTTEvent(*ev);
  }
}

// Error events and empty texts are dropped. Any source other than the mic is labelled as the
// interviewer, and any source other than the speaker uses the mic's state. A final appends a
// conversation entry, closes the utterance and clears speaking state under stateMu_, then emits,
// records the session entry and schedules auto-respond. A partial only opens the utterance clock
// and remembers the text.
void Pipeline::processSTTEvent(const stt::TranscriptionEvent& ev) {
  if (!ev.error.empty()) {
    LogError("STT transcription error event", {{"component", "stt"}, {"error", ev.error}, {"source", ev.source}});
    return;
  }
  if (ev.text.empty()) return;
  const std::string label = ev.source == kSourceMic ? kLabelMe : kLabelInterviewer;
  const std::string source = ev.source == kSourceSpeaker ? kSourceSpeaker : kSourceMic;
  if (ev.is_final) {
    Printf("[STT] [%s] (final): %s\n", label, ev.text);
    Printf("[TIMING] %s: committed_transcript received at %s\n", label, TimeOfDay(clock_->Now()));
    int64_t startMs;
    {
      std::lock_guard lk(stateMu_);
      // The start is read before resetUtteranceTimestamp closes the utterance. If no partial
      // opened one, the start is now.
      startMs = getUtteranceStartMs(source);
      ConversationEntry e{label, ev.text, FromUnixMilli(startMs), ev.timestamp, false, "transcript"};
      conversation_.push_back(e);
      resetUtteranceTimestamp(source);
      AudioState& st = stateOf(source);
      st.isSpeaking = false;
      st.hasPendingAudio = false;
      st.stoppedAt = clock_->Now();
      st.lastPartialText.clear();
      st.lastPartialTime = {};
      if (activeSpeaker_ == source) {
        activeSpeaker_.clear();
        Printf("[DEBUG] Cleared active speaker after API commit (was %s)\n", source);
      }
    }
    // These calls run after stateMu_ is released, because addSessionEntry takes sessionMu_, which
    // is ordered before stateMu_.
    emit("speaking", source, false);
    addSessionEntry(label, ev.text, "");
    Printf("[CONV] Final added: speaker=%s, audioStartMs=%d, text=\"%s\"\n", label, startMs, CutText(ev.text, 50));
    emitJSON("transcript:final",
             Json::array({TranscriptPayload(label, ev.text, ev.words, ev.confidence, true, startMs)}));
    safeGo("auto-respond", [this](const ContextPtr&) { tryAutoRespond(); });
    return;
  }
  Printf("[STT] [%s] (partial): %s\n", label, ev.text);
  int64_t startMs;
  {
    std::lock_guard lk(stateMu_);
    // The first partial of an utterance stamps its start, and later partials reuse that stamp.
    startMs = UnixMilli(getOrSetUtteranceStart(source));
    AudioState& st = stateOf(source);
    // The partial is kept so finalizeUtterance or finalizeInterruptedPartial can turn it into a
    // final if the provider never sends one.
    st.lastPartialText = ev.text;
    st.lastPartialTime = clock_->Now();
  }
  emitJSON("transcript:provisional",
           Json::array({TranscriptPayload(label, ev.text, ev.words, ev.confidence, false, startMs)}));
}

// Both sources are stopped and the subscription is dropped. Clearing sttEventChan_ makes a later
// handleSTTEvents return at once.
void Pipeline::cleanupStreamingSTT() {
  auto p = selectedSTT();
  if (!p) return;
  p->StopStreaming(kSourceSpeaker);
  p->StopStreaming(kSourceMic);
  p->Unsubscribe();
  {
    std::lock_guard lk(sttBufferMu_);
    sttEventChan_.reset();
  }
  LogInfo("STT streaming cleanup complete", {{"component", "stt"}});
}

void Pipeline::restartStreamingSTT() {
  auto p = selectedSTT();
  if (!p) {
    LogError("STT restart failed: no provider", {{"component", "stt"}});
    return;
  }
  // Only sources that were streaming on entry are restarted. A stopped source stays stopped.
  std::vector<std::string> running;
  for (const char* s : {kSourceSpeaker, kSourceMic})
    if (p->IsStreaming(s)) {
      running.push_back(s);
      p->StopStreaming(s);
    }
  {
    std::lock_guard lk(sttBufferMu_);
    // The buffers are reset between the stop and the restart, so audio held from before the
    // restart is never sent on the new streams.
    sttAudioBuffers_.emplace();
  }
  for (auto& s : running) {
    if (auto e = p->StartStreaming(shellContext(), s))
      LogError(s == kSourceSpeaker ? "STT restart failed for speaker" : "STT restart failed for mic",
               {{"err", e}, {"component", "stt"}, {"source", s}});
    else LogInfo("STT restarted with new language", {{"component", "stt"}, {"source", s}});
  }
}

// This records the microphone for duration on a separate "health-check" stream. It returns the
// joined final transcripts, or the last partial when no final came. The shared mic capturer is
// stopped first and stopped again at the end. All waiting is bounded by a context that times out
// after duration + 10 s.
Expected<std::string> Pipeline::recordAndStreamTranscribe(const stt::ProviderPtr& provider, Duration duration) {
  auto mic = micCapturer_;
  if (!mic) return Fail(NewError("microphone not initialized"));
  mic->Stop();
  auto [tctx, tcancel] = WithTimeout(shellContext(), duration + 10s, *clock_);
  // The guards are destroyed in reverse order of declaration on every return: the stream stops
  // first, then the channel is unsubscribed, then the timeout context is cancelled.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelGuard{tcancel};
  auto events = provider->Subscribe();
  struct Unsub {
    stt::ProviderPtr p;
    stt::EventChan ch;
    ~Unsub() { p->UnsubscribeChannel(ch); }
  } unsub{provider, events};
  if (auto e = provider->StartStreaming(tctx, "health-check")) return Fail(Errorf("failed to start streaming: %w", e));
  struct StopStream {
    stt::ProviderPtr p;
    ~StopStream() { p->StopStreaming("health-check"); }
  } stopStream{provider};
  auto q = mic->Start(tctx);
  if (!q) return Fail(Errorf("failed to start recording: %w", q.error()));

  // The collector's results are guarded so they can be read while it still runs.
  struct Collected {
    std::mutex mu;
    std::string text, lastFinal, lastPartial;
    Error err;
  };
  // The shared pointer keeps the results alive for the collector task even if it outlives the wait
  // below.
  auto col = std::make_shared<Collected>();
  auto collectorDone = MakeChan<bool>(1);
  TaskGroup collector(tctx);
  collector.Go("health-check-collector", [this, events, col, collectorDone, duration](const ContextPtr& c) {
    // The collector's deadline is duration + 5 s, which leaves room after the recording ends for
    // late finals.
    ChanTimer deadline(*clock_, duration + 5s);
    bool stop = false;
    while (!stop) {
      Select()
          .Recv(events,
                [&](std::optional<stt::TranscriptionEvent> ev) {
                  if (!ev) {
                    stop = true;
                    return;
                  }
                  std::lock_guard lk(col->mu);
                  if (!ev->error.empty()) {
                    // An error mentioning "closed" ends collection without recording an error; any
                    // other error is kept and returned.
                    if (ev->error.find("closed") == std::string::npos)
                      col->err = Errorf("streaming error: %s", ev->error);
                    stop = true;
                    return;
                  }
                  if (ev->text.empty()) return;
                  Printf("[HealthCheck] Streaming transcript (%s): %s\n", ev->is_final ? "final" : "partial", ev->text);
                  if (ev->is_final) {
                    // A final equal to the previous final is skipped. For example, the finals
                    // "hello", "hello", "world" give "hello world".
                    if (ev->text == col->lastFinal) return;
                    if (!col->text.empty()) col->text += " ";
                    col->text += ev->text;
                    col->lastFinal = ev->text;
                  } else {
                    col->lastPartial = ev->text;
                  }
                })
          .Recv(deadline.C(), [&](std::optional<SysTime>) { stop = true; })
          .Done(c, [&] { stop = true; })
          .Wait();
    }
    collectorDone->TrySend(true);
  });

  Printf("[HealthCheck] Streaming recording for %v...\n", duration);
  std::string acc;
  // Recording ends when this timer fires, when the mic queue closes, or when the timeout context
  // is done.
  ChanTimer recordEnd(*clock_, duration);
  AudioQueue mq = *q;
  bool elapsed = false, ended = false;
  while (!elapsed && !ended) {
    Select()
        .Recv(mq,
              [&](std::optional<audio::AudioChunk> c) {
                if (!c) {
                  ended = true;
                  return;
                }
                acc.append(reinterpret_cast<const char*>(c->Data.data()), c->Data.size());
                // Audio goes out in chunks of at least kSendPortion bytes, as in sendAudioToSTT. A
                // failed send is only logged, and its bytes are discarded with the rest.
                if (acc.size() >= kSendPortion) {
                  if (auto e = provider->SendAudio(tctx, "health-check", acc, 16000))
                    Printf("[HealthCheck] Warning: failed to send audio: %v\n", e);
                  acc.clear();
                }
              })
        .Recv(recordEnd.C(), [&](std::optional<SysTime>) { elapsed = true; })
        .Done(tctx, [&] { ended = true; })
        .Wait();
  }
  // Leftover bytes are sent only when the timer ended the recording, not when the queue closed or
  // the context ended.
  if (elapsed && !acc.empty()) {
    if (auto e = provider->SendAudio(tctx, "health-check", acc, 16000))
      Printf("[HealthCheck] Warning: failed to send final audio: %v\n", e);
  }
  if (auto e = mic->Stop()) Printf("[HealthCheck] Warning: failed to stop recording: %v\n", e);
  Println("[HealthCheck] Waiting for final transcriptions...");
  {
    // The wait for the collector lasts at most 3 s. If it is still running, its results so far are
    // read under its mutex.
    ChanTimer wait(*clock_, 3s);
    Select().Recv(collectorDone, [](std::optional<bool>) {}).Recv(wait.C(), [](std::optional<SysTime>) {}).Wait();
  }
  std::string text, partial;
  Error err;
  {
    std::lock_guard lk(col->mu);
    text = col->text;
    partial = col->lastPartial;
    err = col->err;
  }
  // Cancelling the timeout context first ends a collector still waiting in its Select through its
  // Done case, before Shutdown.
  tcancel();
  collector.Shutdown();
  // A streaming error wins over any collected text.
  if (err) return Fail(err);
  std::string result = TrimSpace(text);
  // For example, no finals and a last partial of " hi " returns "hi".
  if (result.empty() && !partial.empty()) {
    Printf("[HealthCheck] Using last partial as result: %s\n", partial);
    return TrimSpace(partial);
  }
  Printf("[HealthCheck] Streaming result: %s\n", result);
  return result;
}

}  // namespace cw::live
