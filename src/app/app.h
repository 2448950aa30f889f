#pragma once
// The one application object: composes the components and binds their operations for the page.
// The live interview (conversation, capture, answers, session record) is live::Pipeline.
//
// Threads and locks: operations arrive on the shell's threads, concurrently. configMu_ (the
// Config pointer), shellMu_ and windowMu_ are each taken alone (the Config record has its own
// lock); the pipeline's locks are its own (live/pipeline.h). Events may be emitted from any
// thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "appconfig/appconfig.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/task.h"
#include "infrastructure/eyecontact/eyecontact.h"
#include "infrastructure/screen/screen.h"
#include "infrastructure/window/window.h"
#include "live/pipeline.h"
#include "prompts/prompt_builder.h"
#include "providers/registry.h"
#include "sessions/store.h"
#include "shell/shell.h"
#include "stt/registry.h"
#include "userconfig/config.h"

namespace cw::platform {
class SecretProtector;
}
namespace cw::providers {
class ManagedOpenRouterProvider;
}
namespace cw::api {
class Client;
}
namespace cw::auth {
class Manager;
}

namespace cw {

inline constexpr const char* kVersion = "0.5.1";

struct AuthParts;
struct ServiceParts;

struct AppOptions {
  Clock* clock = &SystemClock();
  platform::SecretProtector* secrets = nullptr;  // the user's protector when null
  std::unique_ptr<window::Window> window;        // headless when null
  // The capture devices and displays; start-up creates the platform's own when null.
  std::shared_ptr<AudioCapturer> speakerCapturer, micCapturer;
  std::shared_ptr<screen::Screen> screen;
  // Managed sessions: the mode in effect and the uploader of finished sessions (the
  // application's own when null).
  std::shared_ptr<SessionModeSource> sessionMode;
  std::shared_ptr<SessionUploader> uploader;
  // The six-hourly update loop; tests that count the manual clock's timers leave it off.
  bool updateLoop = true;
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks.
  void startup(ContextPtr ctx, shell::Shell* shell);
  void shutdown(ContextPtr ctx);

  // Registers every public operation in the table.
  void Bind(shell::OperationTable& ops);

  // Starts fn as a background task owned by the App; a crash is contained and reported.
  void safeGo(const std::string& name, std::function<void(const ContextPtr&)> fn);

  // --- Operations: version, platform, permissions (core_bindings.cpp)
  std::string GetVersion() { return kVersion; }
  std::string GetPlatform();
  std::string GetPermissionStatus(const std::string& kind);
  Error OpenSystemSettings(const std::string& kind);

  // --- Operations: window and appearance (window_bindings.cpp)
  double GetOpacity();
  void SetOpacity(double opacity);
  void SetWindowTitle(const std::string& title);
  void HideWindow();
  bool GetAlwaysOnTop();
  Error SetAlwaysOnTop(bool on);
  bool GetCaptureInvisible();
  Error SetCaptureInvisible(bool on);
  bool GetOnboardingCompleted();
  Error SetOnboardingCompleted(bool on);
  std::string GetTheme();
  Error SetTheme(const std::string& theme);
  std::string ToggleTheme();
  // What the window really does on this desktop, so the page never claims protection
  // that is not in effect.
  Json GetWindowCapabilities();

  // --- Operations: stored keys and context depth (settings_bindings.cpp)
  Json GetEnvVars();
  Error SetEnvVar(const std::string& name, const std::string& value);
  Error DeleteEnvVar(const std::string& name);
  int GetContextBunchCount();
  Error SetContextBunchCount(int n);

  // --- Operations: eye contact, inert here (eyecontact_bindings.cpp)
  bool IsEyeContactAvailable() { return false; }
  Json GetEyeContactStats();
  double GetEyeContactNoiseLevel();
  Error SetEyeContactNoiseLevel(double level);
  AutoFreezeConfig GetEyeContactAutoFreezeConfig();
  Error SetEyeContactAutoFreezeConfig(const AutoFreezeConfig& c);
  Error ResetEyeContactDefaults();

  // --- Operations: AI providers (provider_bindings.cpp)
  Json GetProviders();
  Json GetSelectedProvider();  // null when nothing is selected
  Error SelectProvider(const std::string& id);
  Json RefreshProviders();
  Error ValidateProviderSelection();
  Error SetProviderModel(const std::string& id, const std::string& model);
  std::string GetProviderModel(const std::string& id);
  Error SetProviderCustomModels(const std::string& id, const Json& models);
  Json GetProviderCustomModels(const std::string& id);
  Json GetProviderDefaultModels(const std::string& id);
  Error ResetProviderModels(const std::string& id);
  Json GetAISessionInfo();  // null without a selection
  Error TestProviderConnection(const std::string& id);
  Json HealthCheck();
  providers::ProviderRegistry& providerRegistry() { return providerRegistry_; }
  const std::shared_ptr<providers::ManagedOpenRouterProvider>& managedProvider() { return managedProvider_; }

  // --- Operations: speech-to-text (stt_bindings.cpp)
  Json GetSTTProviders();
  std::string GetSelectedSTTProviderID();
  Error SetSelectedSTTProvider(const std::string& id);
  Json GetSTTLanguages();
  std::string GetSTTLanguage();
  Error SetSTTLanguage(const std::string& code);
  void RefreshSTTProviders();
  Json GetSTTProviderByID(const std::string& id);
  void UpdateSTTAPIKeys();
  Json GetSelectedSTTProviderInfo();
  bool IsSTTProviderConfigured();
  std::string GetSTTProviderStatus();
  Json GetSTTHealthCheckInfo();
  Json GetSupportedLanguages();
  std::string GetTranscriptionLanguage();
  Error SetTranscriptionLanguage(const std::string& code);
  TranscriptionConfig GetTranscriptionConfig();
  Error SetTranscriptionConfig(const TranscriptionConfig& c);

  // --- Operations: sign-in (auth_bindings.cpp)
  Json GetAuthState();
  Expected<Json> StartDeviceAuth();
  Expected<Json> CheckDeviceAuth();
  void CancelDeviceAuth();
  Error OpenAuthInBrowser();
  Error OpenDashboardInBrowser();
  Error Logout();
  Json GetCurrentUser();  // null when signed out
  // The backend client and the sign-in parts; null until start-up has built them.
  AuthParts* authParts();
  api::Client* apiClient();
  auth::Manager* authManager();

  // --- Operations: managed sessions (premium_bindings.cpp)
  Expected<Json> StartPremiumInterview();
  Expected<Json> FinishPremiumInterview();
  std::string GetSessionMode();
  Error SetSessionMode(const std::string& mode);
  std::string GetEffectiveSessionMode();

  // --- Operations: interview context (context_bindings.cpp)
  Error FetchContext();
  Json GetVacancies();
  Expected<Json> GetVacancyList();
  std::string GetActiveVacancyID();
  Error SetActiveVacancy(const std::string& id);
  Json GetContextItems();
  Error SetContextItemEnabled(const std::string& id, bool enabled);

  // --- Operations: session upload (upload_bindings.cpp)
  Json GetPendingSessions();
  Error RetryUpload(const std::string& id);
  Error DeleteLocalSession(const std::string& id);

  // --- Operations: the interview (session_control.cpp); the rest of the live pipeline's
  // operations are bound straight to live().
  Error StartInterviewSession();
  bool IsInterviewActive() { return live_->IsSessionActive(); }
  void ShowMessageDialog(const std::string& title, const std::string& message);

  // --- Operations: error reporting (observability_bindings.cpp)
  Json GetSentryConfig();
  void SubmitFeedback(const std::string& payload, const std::string& intent);

  live::Pipeline& live() { return *live_; }

  // --- Operations: updates (update_bindings.cpp)
  void UpdateCheckNow();
  void UpdateStartDownload();
  void UpdateInstallAndRestart();

  // For tests and the shells.
  Config* config();
  Clock& clock() { return *clock_; }
  bool started() const { return started_.load(); }
  // Short tasks of the interview, of the application and background uploads.
  void waitForBackgroundTasks();

  template <class... A>
  void emit(const std::string& name, const A&... a) {
    emitJSON(name, Json::array({Json(a)...}));
  }
  void emitJSON(const std::string& name, const Json& args);

 private:
  // One registration function per area, each in its *_bindings.cpp.
  void bindCore(shell::OperationTable& ops);
  void bindWindow(shell::OperationTable& ops);
  void bindSettings(shell::OperationTable& ops);
  void bindEyeContact(shell::OperationTable& ops);
  void bindProviders(shell::OperationTable& ops);
  void bindSTT(shell::OperationTable& ops);
  void bindPipeline(shell::OperationTable& ops);
  void bindSession(shell::OperationTable& ops);
  void bindChat(shell::OperationTable& ops);
  void bindUpdates(shell::OperationTable& ops);
  void bindAuth(shell::OperationTable& ops);
  // Sign-in start-up steps (auth_bindings.cpp): the manager, client and device flow; then the
  // event bridge, the refresher and the "[DEBUG] User ..." line.
  void initAuth();
  // Managed sessions, context and upload (premium_, context_, upload_bindings.cpp).
  void bindPremium(shell::OperationTable& ops);
  void bindContext(shell::OperationTable& ops);
  void bindUpload(shell::OperationTable& ops);
  void bindObservability(shell::OperationTable& ops);
  void initSessionMode(bool signedIn);
  void initContext(bool signedIn);
  void initUpload(bool signedIn);
  void initPremium();
  void shutdownServices();
  // Fetches the context of the active vacancy; failure printed with warnFormat ("%v").
  void fetchContextInBackground(const char* warnFormat);
  std::optional<prompts::UserContext> userContextForPrompts();
  void finishAuthStartup();
  void shutdownAuth();

  // Speech-to-text set-up (stt_bindings.cpp).
  void initSTTProviders();
  void saveSTTSettings();
  // After a key entry changed: keys to the transcription providers, "stt-providers-updated".
  void applyKeysToSTT();

  // The shell's context: provider calls of the live pipeline use it.
  ContextPtr shellContext();
  friend class AppTestPeer;
  // Sign-in is required for an interview.
  Error validateAuthForInterview();

  // AI providers (provider_bindings.cpp).
  void initProviders();
  void saveProviderSettings();
  void emitProviders();
  // After a key entry changed: keys to the providers, refresh, "providers-updated".
  void applyKeysToProviders();
  std::map<std::string, std::string> envVarsRaw();

  void windowSetup(const ContextPtr& ctx);
  // Saves the configuration; returns the save error.
  Error saveConfig();
  std::shared_ptr<Config> cfg();

  // Shell and configuration.
  Clock* clock_;
  platform::SecretProtector* secrets_;
  std::mutex shellMu_;  // guards ctx_, shell_
  ContextPtr ctx_;
  shell::Shell* shell_ = nullptr;
  const appconfig::AppConfig* appConfig_ = nullptr;
  std::mutex configMu_;  // guards the config_ pointer (the record locks itself)
  std::shared_ptr<Config> config_;
  bool configFromFile_ = false;  // written once in start-up

  // Window.
  std::unique_ptr<window::Window> window_;
  std::mutex windowMu_;  // guards opacity_
  double opacity_ = 0;

  eyecontact::Manager eyecontactManager_;

  // AI providers: the registry locks itself (taken before any provider's own lock).
  providers::ProviderRegistry providerRegistry_;
  std::shared_ptr<providers::ManagedOpenRouterProvider> managedProvider_;  // set once at start-up

  // The transcription registry locks itself.
  stt::Registry sttRegistry_;

  // The user's settings as the pipeline reads them.
  class PipelineSettings : public live::Settings {
   public:
    explicit PipelineSettings(App& a) : app_(a) {}
    std::map<std::string, std::string> EnvVars() override;
    int ContextBunchCount() override;
    std::map<std::string, bool> DisabledPrompts() override;
    std::string ActiveVacancyID() override;

   private:
    App& app_;
  } pipelineSettings_{*this};
  // Declared after everything it reads, so it stops first.
  std::unique_ptr<live::Pipeline> live_;

  // Backend client, sign-in manager, device flow and event bridge (auth_wiring.h); set once in
  // start-up. Declared after what its refresher's events touch.
  std::shared_ptr<AuthParts> auth_;
  std::unique_ptr<ServiceParts> services_;  // after auth_: its uploads use the client

  // Update checker, loop and installer (update_bindings.cpp); built once in start-up.
  struct Updates;
  void initUpdates();
  std::shared_ptr<Updates> updates();
  std::mutex updatesMu_;  // guards updates_
  std::shared_ptr<Updates> updates_;

  std::atomic<bool> started_{false};

  // Owned background tasks; declared last so they stop before the members they use go away.
  // loops_ is the group of what runs for the life of the program (its context ends the update
  // checks), so waiting for the short tasks never waits for them.
  TaskGroup tasks_;
  TaskGroup loops_;
  bool updateLoop_ = true;  // set once in the constructor
};

}  // namespace cw
