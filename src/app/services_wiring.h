#pragma once
// The application's managed-session, interview-context and session-upload components (built in
// start-up, see premium_bindings.cpp, context_bindings.cpp, upload_bindings.cpp).
//
// The two handles exist from construction, because the live pipeline is given them then; they
// forward to the parts start-up builds later (each guards its pointer). The other parts are set
// once in start-up before the page can call anything.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "context/manager.h"
#include "live/session_hooks.h"
#include "premium/service.h"
#include "upload/uploader.h"

namespace cw::providers {
class ProviderRegistry;
}
namespace cw::stt {
class Registry;
}

namespace cw {

// The session mode in effect, as the local session record asks for it.
class SessionModeHandle : public SessionModeSource {
 public:
  std::string EffectiveMode() override;
  void Set(premium::SessionMode* m);

 private:
  std::mutex mu_;  // guards mode_
  premium::SessionMode* mode_ = nullptr;
};

// Finished managed-mode sessions, handed to the uploader.
class UploaderHandle : public SessionUploader {
 public:
  Error Register(const SessionUploadInfo& s) override;
  void Upload(const std::string& sessionID) override;  // on the caller's background task
  void Set(upload::Uploader* u);

 private:
  upload::Uploader* get();
  std::mutex mu_;  // guards up_
  upload::Uploader* up_ = nullptr;
};

using ServiceEmit = std::function<void(const std::string&, const Json&)>;

// "upload:status-changed" for every change of a waiting session.
class UploadEventBridge : public upload::UploadEventListener {
 public:
  explicit UploadEventBridge(ServiceEmit emit) : emit_(std::move(emit)) {}
  void OnUploadStatusChanged(const std::string& id, const upload::PendingSessionInfo& info) override;

 private:
  ServiceEmit emit_;
};

// A managed session's credentials go to the provider registered as "managed-openrouter" (when
// it is the managed kind) and to the transcription provider registered as "elevenlabs".
class ProviderCredentialSink : public premium::CredentialSink {
 public:
  ProviderCredentialSink(providers::ProviderRegistry& ai, stt::Registry& stt) : ai_(ai), stt_(stt) {}
  void SetAIKey(const std::string& key) override;
  void ClearAIKey() override;
  bool HasSTT() override;
  void SetSTTTokens(const std::string& speaker, const std::string& mic) override;
  void SetSTTTokenSource(std::function<Expected<std::string>()> source) override;
  void ClearSTTTokens() override;

 private:
  providers::ProviderRegistry& ai_;
  stt::Registry& stt_;
};

struct ServiceParts {
  std::shared_ptr<SessionModeHandle> modeHandle = std::make_shared<SessionModeHandle>();
  std::shared_ptr<UploaderHandle> uploaderHandle = std::make_shared<UploaderHandle>();

  std::unique_ptr<premium::SessionMode> mode;
  std::unique_ptr<context::Manager> context;
  std::unique_ptr<upload::Uploader> uploader;
  std::unique_ptr<UploadEventBridge> uploadBridge;
  std::unique_ptr<upload::RetryScheduler> scheduler;
  std::unique_ptr<premium::Backend> premiumBackend;
  std::unique_ptr<ProviderCredentialSink> sink;
  std::unique_ptr<premium::Service> premium;

  ~ServiceParts() {
    // The pipeline and the transcription provider may outlive these parts.
    if (sink) sink->SetSTTTokenSource(nullptr);
    modeHandle->Set(nullptr);
    uploaderHandle->Set(nullptr);
    if (scheduler) scheduler->Stop();
    scheduler.reset();
    if (uploader) uploader->SetListener(nullptr);
  }
};

}  // namespace cw
