// Session upload: the uploader and its retry scheduler in start-up, the page's operations and
// "upload:status-changed".
#include "api/client.h"
#include "app/app.h"
#include "app/auth_wiring.h"
#include "app/services_wiring.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "sessions/store.h"
#include "shell/bind.h"

namespace cw {

// Read under mu_; kModeFree when no mode is set, before start-up sets it or after ServiceParts
// cleared it.
std::string SessionModeHandle::EffectiveMode() {
  std::lock_guard lk(mu_);
  return mode_ ? mode_->Effective() : premium::kModeFree;
}

void SessionModeHandle::Set(premium::SessionMode* m) {
  std::lock_guard lk(mu_);
  mode_ = m;
}

// Only the pointer read is locked; the call made with it runs outside the lock.
upload::Uploader* UploaderHandle::get() {
  std::lock_guard lk(mu_);
  return up_;
}

void UploaderHandle::Set(upload::Uploader* u) {
  std::lock_guard lk(mu_);
  up_ = u;
}

Error UploaderHandle::Register(const SessionUploadInfo& s) {
  auto u = get();
  // Before initUpload sets the uploader, registration fails with an error instead of being
  // dropped.
  if (!u) return NewError("uploader not initialized");
  return u->Register(s.id, s.name, s.startTime, s.duration, s.entryCount);
}

void UploaderHandle::Upload(const std::string& id) {
  auto u = get();
  // With no uploader the request is ignored, and upload errors are only logged because this runs
  // on a background task with no caller to report to.
  if (!u) return;
  if (auto e = u->Upload(id))
    LogError("background upload failed", {{"component", "upload"}, {"sessionId", id}, {"err", e}});
}

// The session id is ignored; the pending-session info is sent as a one-element array.
void UploadEventBridge::OnUploadStatusChanged(const std::string&, const upload::PendingSessionInfo& info) {
  if (emit_) emit_("upload:status-changed", Json::array({upload::ToJson(info)}));
}

// Builds the uploader, its listener bridge and the retry scheduler, then publishes the uploader
// through the handle. Retrying and scheduling start now only when signedIn; otherwise they start
// when a sign-in is restored.
void App::initUpload(bool signedIn) {
  auto dir = sessions::getSessionsDir();
  if (!dir) {
    // On failure nothing is built, so the handle stays empty and the upload operations report
    // "uploader not initialized".
    Printf("[ERROR] Failed to get sessions directory: %v\n", dir.error());
    return;
  }
  auto& s = *services_;
  s.uploader = upload::Uploader::OnClient(*apiClient(), *dir, *clock_);
  if (signedIn) s.uploader->RetryPendingInBackground();
  s.uploadBridge = std::make_unique<UploadEventBridge>([this](const std::string& n, const Json& a) { emitJSON(n, a); });
  s.uploader->SetListener(s.uploadBridge.get());
  s.scheduler = std::make_unique<upload::RetryScheduler>(*s.uploader, *clock_);
  if (signedIn) s.scheduler->Start();
  s.uploaderHandle->Set(s.uploader.get());
  // A sign-in restored later retries at once and restarts the schedule.
  authParts()->onRestored.push_back([&s] {
    s.uploader->RetryPendingInBackground();
    s.scheduler->Start();
  });
}

void App::waitForBackgroundTasks() {
  // Waits for the live pipeline, then the App's tasks, then the uploader, so uploads started by
  // the first two are also awaited.
  live_->WaitForBackgroundTasks();
  tasks_.Wait();
  if (services_->uploader) services_->uploader->Wait();
}

Json App::GetPendingSessions() {
  Json out = Json::array();
  if (!services_->uploader) return out;
  for (const auto& p : services_->uploader->GetPendingSessions()) out.push_back(upload::ToJson(p));
  return out;
}

Error App::RetryUpload(const std::string& id) {
  auto u = services_->uploader.get();
  if (!u) return NewError("uploader not initialized");
  // The task uses the raw uploader pointer, so the uploader must outlive it;
  // waitForBackgroundTasks waits for the App's tasks.
  safeGo("upload-retry", [u, id](const ContextPtr&) {
    if (auto e = u->Upload(id)) Printf("[ERROR] Manual retry failed for %s: %v\n", id, e);
  });
  // Success only means the retry was started; its failure is logged, not returned.
  return Error();
}

Error App::DeleteLocalSession(const std::string& id) {
  if (!services_->uploader) return NewError("uploader not initialized");
  return services_->uploader->DeleteSession(id);
}

void App::shutdownServices() {
  // Premium is shut down before the retry scheduler is stopped; either step is skipped if its part
  // was never built.
  if (services_->premium) services_->premium->Shutdown();
  if (services_->scheduler) services_->scheduler->Stop();
}

void App::bindUpload(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetPendingSessions", [this] { return GetPendingSessions(); });
  Bind(ops, "RetryUpload", [this](std::string id) { return RetryUpload(id); });
  Bind(ops, "DeleteLocalSession", [this](std::string id) { return DeleteLocalSession(id); });
}

}  // namespace cw
