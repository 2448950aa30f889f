// The local session record: start, end, autosave, entries and answers.
#include "base/json.h"
#include "base/level.h"
#include "base/printer.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"
#include "providers/api_provider.h"

namespace cw::live {

// At most one session record is current: a running one is ended here first, under the same lock.
// If creation fails, an empty Json comes back and no session is running, because the previous one
// has already ended.
Json Pipeline::StartSession(const std::string& name) {
  std::lock_guard lk(sessionMu_);
  if (currentSession_) endSessionLocked();
  auto created = sessions::CreateSession(name, *clock_);
  if (!created) {
    Printf("[ERROR] Failed to create session: %v\n", created.error());
    return Json();
  }
  auto s = std::make_shared<sessions::Session>(std::move(*created));
  s->vacancy_id = deps_.settings->ActiveVacancyID();
  // Managed mode is fixed once, at start. was_premium decides the provider switch below and, in
  // endSessionLocked, whether the finished session goes to the uploader.
  s->was_premium = effectiveSessionMode() == "paid";
  currentSession_ = s;
  // The atomic flag lets finalizeUtterance see whether a record runs without taking sessionMu_.
  sessionRecordRunning_ = true;
  Printf("[DEBUG] Session started: %s (%s)\n", s->name, s->id);
  {
    std::lock_guard st(stateMu_);
    conversation_.clear();
    speakerState_ = AudioState{};
    micState_ = AudioState{};
    // Both sources start out already stopped, one second before the session began, rather than at
    // the zero time point.
    speakerState_.stoppedAt = micState_.stoppedAt = clock_->Now() - 1s;
    activeSpeaker_.clear();
    history_.clear();
  }
  emit("history:count", 0);
  if (s->was_premium) {
    // The managed provider serves the interview; the user's own choice comes back at the end.
    std::string own = providerRegistry_.GetSelectedID();
    // savedFreeProviderID_ is set only when the switch succeeds. On failure it stays empty,
    // endSessionLocked restores nothing, and the user's own provider keeps serving.
    if (auto e = providerRegistry_.SetSelected(providers::kManagedProviderID)) {
      Printf("[SESSION] Failed to select premium provider: %v, falling back to %s\n", e, own);
    } else {
      savedFreeProviderID_ = own;
      Printf("[SESSION] Premium mode: switched provider to %s\n", providers::kManagedProviderID);
    }
  }
  // A failed AI session is only logged; the local record runs regardless.
  if (auto e = providerRegistry_.StartSessionForSelected(s->id)) {
    Printf("[SESSION] Failed to start AI session: %v\n", e);
  } else if (auto info = providerRegistry_.GetSelectedSessionInfo()) {
    Printf("[SESSION] AI session started: provider=%s, interviewID=%s\n", info->ProviderID, s->id);
    emitJSON("ai-session:started", Json::array({Json{{"providerId", info->ProviderID}, {"interviewId", s->id}}}));
  }
  // Each session gets its own capacity-1 stop channel. Every tick captures that channel, so a tick
  // queued before endSessionLocked closed it returns without saving.
  auto stop = MakeChan<bool>(1);
  autoSaveStop_ = stop;
  // Every 10 s; the save runs on the pool, no thread waits for the next tick.
  autoSaveTimer_ = std::make_unique<Repeater>(
      *clock_, 10s, [this, stop] { tasks_.Go("auto-save", [this, stop] { autoSave(stop); }); });
  emit("session:started", s->id);
  return sessions::ToJson(sessions::sessionToJS(*s));
}

// One autosave tick, as a task of the pipeline's group.
void Pipeline::autoSave(const ChanPtr<bool>& stop) {
  // Holding sessionMu_ keeps a save from overlapping a start, an end or an added entry.
  std::lock_guard lk(sessionMu_);
  // A session that ended (and another that started) since this tick fired is not ours.
  if (stop->Closed() || !currentSession_) return;
  // The stored duration is refreshed on each save, so a saved record is at most about one tick
  // behind.
  currentSession_->duration = sessions::ElapsedSeconds(*currentSession_, clock_->Now());
  if (auto e = sessions::SaveSession(*currentSession_)) Printf("[ERROR] Auto-save failed: %v\n", e);
  else Printf("[DEBUG] Session auto-saved: %d entries\n", currentSession_->entries.size());
}

// The caller holds sessionMu_, and currentSession_ must be set because s is dereferenced below.
// Autosave is stopped first so no tick saves a half-ended session. The AI session ends next, then
// the user's provider is restored, then the record is ended and handed off.
Json Pipeline::endSessionLocked() {
  if (autoSaveStop_) {
    autoSaveStop_->Close();
    autoSaveStop_.reset();
  }
  if (autoSaveTimer_) {
    autoSaveTimer_->Stop();
    autoSaveTimer_.reset();
  }
  // This runs before the free provider is restored at the step below, so in managed mode it is the
  // managed provider's session that ends. GetSessionInfo is read before EndSession so the logged
  // request count belongs to the finished session.
  if (auto sel = providerRegistry_.GetSelected(); sel && (*sel)->HasActiveSession()) {
    auto info = (*sel)->GetSessionInfo();
    if (auto e = (*sel)->EndSession()) {
      Printf("[SESSION] Failed to end AI session: %v\n", e);
    } else {
      Printf("[SESSION] AI session ended: provider=%s, requestCount=%d\n", (*sel)->ID(), info.RequestCount);
      emitJSON("ai-session:ended",
               Json::array({Json{{"providerId", (*sel)->ID()}, {"requestCount", info.RequestCount}}}));
    }
  }
  if (!savedFreeProviderID_.empty()) {
    providerRegistry_.SetSelected(savedFreeProviderID_);
    Printf("[SESSION] Restored free-tier provider: %s\n", savedFreeProviderID_);
    savedFreeProviderID_.clear();
  }
  // s keeps the session alive after currentSession_ is reset below.
  auto s = currentSession_;
  s->ai_session_id.clear();
  if (auto e = sessions::EndSession(*s, *clock_)) Printf("[ERROR] Failed to end session: %v\n", e);
  // Only managed-mode sessions are handed off. Registration happens here with sessionMu_ held, but
  // the upload itself runs on a background task.
  if (s->was_premium) handOffForUpload(*s);
  // The JSON snapshot is taken before the reset, so the caller still receives the ended session.
  auto js = sessions::sessionToJS(*s);
  Printf("[DEBUG] Session ended: %s (duration: %ds)\n", s->name, s->duration);
  emit("session:ended", s->id);
  currentSession_.reset();
  sessionRecordRunning_ = false;
  return sessions::ToJson(js);
}

Json Pipeline::EndSession() {
  std::lock_guard lk(sessionMu_);
  // Calling this with no session returns an empty Json and ends nothing.
  if (!currentSession_) return Json();
  return endSessionLocked();
}

Json Pipeline::GetCurrentSession() {
  std::lock_guard lk(sessionMu_);
  if (!currentSession_) return Json();
  // The live record's duration is updated in memory so the returned JSON includes the elapsed
  // time; nothing is saved.
  currentSession_->duration = sessions::ElapsedSeconds(*currentSession_, clock_->Now());
  return sessions::ToJson(sessions::sessionToJS(*currentSession_));
}

std::string Pipeline::GetNextSessionName() {
  auto n = sessions::GetNextSessionName();
  if (!n) {
    Printf("[ERROR] Failed to get next session name: %v\n", n.error());
    // If the name lookup fails, the caller still gets the plain default name.
    return "Interview";
  }
  return *n;
}

void Pipeline::addSessionEntry(const std::string& speaker, const std::string& text, const std::string& aiResponse) {
  std::lock_guard lk(sessionMu_);
  // Entries that arrive while no session runs are dropped. turns.cpp calls this through a task,
  // never with stateMu_ held.
  if (!currentSession_) return;
  sessions::AddEntryToSession(*currentSession_, speaker, text, aiResponse, *clock_);
  Printf("[DEBUG] Entry added to session: [%s] %s\n", speaker, CutText(text, 50));
}

void Pipeline::updateSessionEntriesWithAIResponse(const std::vector<ConversationEntry>& batch,
                                                  const std::string& response) {
  std::lock_guard lk(sessionMu_);
  // Nothing is attached when there is no session, it has no entries, or the batch is empty. The
  // batch's last speaker and text, together with its size, tell AttachAIResponse where the answer
  // belongs.
  if (!currentSession_ || currentSession_->entries.empty() || batch.empty()) return;
  sessions::AttachAIResponse(*currentSession_, batch.back().Speaker, batch.back().Text, batch.size(), response);
}

// Without a mode source every session counts as free.
std::string Pipeline::effectiveSessionMode() { return deps_.sessionMode ? deps_.sessionMode->EffectiveMode() : "free"; }

void Pipeline::handOffForUpload(const sessions::Session& s) {
  auto uploader = deps_.uploader;
  if (!uploader) return;
  // The entry count is narrowed to int for SessionUploadInfo.
  SessionUploadInfo info{s.id, s.name, FormatRFC3339(s.start_time), s.duration, static_cast<int>(s.entries.size())};
  // Upload is scheduled only after Register succeeds. A registration error is logged and the
  // session is not uploaded.
  if (auto e = uploader->Register(info)) {
    Printf("[ERROR] Failed to register session for upload: %v\n", e);
    return;
  }
  // The task captures the uploader and the id by value, not the session, which endSessionLocked
  // resets right after this returns.
  safeGo("session-upload", [u = uploader, id = s.id](const ContextPtr&) { u->Upload(id); });
}

}  // namespace cw::live
