#pragma once
// The one application object: holds every component and the live interview state; its
// public operations are the page's operations.
//
// Threads and locks: operations arrive on the shell's threads, concurrently. Lock order is
// sessionMu_ -> stateMu_ -> sttBufferMu_; configMu_ (the Config pointer) is taken alone
// (the Config record has its own lock). Events may be emitted from any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/capture.h"
#include "app/events.h"
#include "app/live.h"
#include "app/session_hooks.h"
#include "appconfig/appconfig.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "infrastructure/eyecontact/eyecontact.h"
#include "infrastructure/window/window.h"
#include "chat/service.h"
#include "infrastructure/screen/screen.h"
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

namespace cw {

inline constexpr const char* kVersion = "0.5.1";

struct AppOptions {
  Clock* clock = &SystemClock();
  platform::SecretProtector* secrets = nullptr;  // the user's protector when null
  std::unique_ptr<window::Window> window;        // headless when null
  // The capture devices and displays; start-up creates the platform's own when null.
  std::shared_ptr<AudioCapturer> speakerCapturer, micCapturer;
  std::shared_ptr<screen::Screen> screen;
  // Managed sessions: the mode in effect ("free" when null) and the uploader (none when null).
  std::shared_ptr<SessionModeSource> sessionMode;
  std::shared_ptr<SessionUploader> uploader;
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
  // ~/.cuewise-session (created 0755), or the system temporary directory.
  std::string getTempDir();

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

  // --- Operations: sources, answers, interview session (audio_pipeline.cpp, autorespond.cpp,
  // session_control.cpp)
  Json GetSourceState();
  Json SetSourceActive(const std::string& source, bool active);
  void SendToAI();
  int GetHistoryCount();
  Json GetHistoryEntry(int index);  // null outside 0…count-1
  Error StartInterviewSession();
  void StopInterviewSession();
  bool IsSessionActive();
  bool IsInterviewActive() { return IsSessionActive(); }
  Json FullHealthCheck();

  // --- Operations: screenshots (screenshot.cpp)
  Json GetDisplays();
  uint32_t GetSelectedDisplay();
  void SetSelectedDisplay(uint32_t id);
  bool CaptureScreen();
  void CaptureAndSend();
  bool HasPendingScreenshot();
  void ClearPendingScreenshot();

  // --- Operations: local session record (session_bindings.cpp)
  Json StartSession(const std::string& name);  // null when it could not be created
  Json EndSession();                           // null without a running session
  Json GetCurrentSession();
  std::string GetNextSessionName();
  void ShowMessageDialog(const std::string& title, const std::string& message);

  // --- Operations: chat (chat_bindings.cpp)
  void SendChatMessage(const std::string& question);
  Json GetChatHistory();
  bool IsChatStreaming();

  // Used by the chat adapters.
  int contextBunchCount();
  std::string sttLanguageName();
  std::map<std::string, std::string> envVarsCopy();
  std::vector<chat::ConversationEntry> processedTranscript(int n);

  // For tests and the shells.
  Config* config();
  Clock& clock() { return *clock_; }
  bool started() const { return started_.load(); }
  void waitForBackgroundTasks() { tasks_.Wait(); }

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

  // Speech-to-text set-up (stt_bindings.cpp).
  void initSTTProviders();
  void saveSTTSettings();
  // After a key entry changed: keys to the transcription providers, "stt-providers-updated".
  void applyKeysToSTT();

  // The shell's context: provider calls of the live pipeline use it.
  ContextPtr shellContext();

  // Listening and turn-taking (audio_pipeline.cpp, turns.cpp); stateMu_ held where noted.
  friend class AppTestPeer;
  Json sourceMapLocked() const;
  void startDualListening(const ContextPtr& lctx);
  void processUnifiedAudio(const ContextPtr& lctx, AudioQueue speakerQ, AudioQueue micQ);
  void handleAudioChunk(const std::string& source, const audio::AudioChunk& chunk);
  AudioState& stateOf(const std::string& source);                  // stateMu_
  SysTime getOrSetUtteranceStart(const std::string& source);        // stateMu_
  int64_t getUtteranceStartMs(const std::string& source);           // stateMu_
  void resetUtteranceTimestamp(const std::string& source);          // stateMu_
  void checkSilenceAndInterruptions();
  void finalizeUtterance(const std::string& source, AudioState& st);  // stateMu_
  void finalizeInterruptedPartial(const std::string& source);        // stateMu_

  // Transcription coordination (stt_pipeline.cpp).
  stt::ProviderPtr selectedSTT();
  void initStreamingSTT();
  Error startStreamingSTT(const std::string& source);
  Duration getSTTTrailingSilenceDuration();
  void handleAudioForAPISTT(const std::string& source, bool loud, SysTime now, AudioState& st,
                            const audio::AudioChunk& chunk, double level);  // stateMu_
  void sendAudioToSTT(const std::string& source, const audio::AudioChunk& chunk);
  void flushSTTBuffer(const std::string& source, const stt::ProviderPtr& p);
  void commitSTT(const std::string& source);
  void handleSTTEvents(const ContextPtr& lctx);
  void processSTTEvent(const stt::TranscriptionEvent& ev);
  void cleanupStreamingSTT();
  void restartStreamingSTT();
  Expected<std::string> recordAndStreamTranscribe(const stt::ProviderPtr& provider, Duration duration);

  // Answers (autorespond.cpp).
  std::vector<ConversationEntry> unprocessedLocked() const;  // stateMu_
  void tryAutoRespond();
  bool checkShouldRespond(const std::vector<ConversationEntry>& entries);
  void trySendToAI(std::unique_lock<std::mutex>& stateLock);
  void sendConversationToAI(std::vector<ConversationEntry> entries);
  std::string streamAIResponse(const providers::ProviderPtr& provider, const std::string& prompt,
                               const std::string& screenshot);
  void addHistoryEntry(const std::vector<ConversationEntry>& entries, bool screenshot, const std::string& answer);
  std::string selectedProviderName();
  // The cached interview context; none until the context service exists.
  std::optional<prompts::UserContext> cachedUserContext() { return std::nullopt; }
  Error validateAuthForInterview();

  // Local session record (session_bindings.cpp); sessionMu_ held where noted.
  Json endSessionLocked();  // sessionMu_
  void autoSave(const ContextPtr& ctx, const ChanPtr<bool>& stop);
  void addSessionEntry(const std::string& speaker, const std::string& text, const std::string& aiResponse);
  void updateSessionEntriesWithAIResponse(const std::vector<ConversationEntry>& batch, const std::string& response);
  bool sessionRecordRunning() const { return sessionRecordRunning_.load(); }
  std::string effectiveSessionMode();
  void handOffForUpload(const sessions::Session& s);

  Error initChatService();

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

  // Live conversation state (stateMu_), transcription buffers (sttBufferMu_) and the local
  // session (sessionMu_) join here as the pipeline is built.
  std::mutex sessionMu_;
  std::mutex stateMu_;
  std::mutex sttBufferMu_;

  // Capture, guarded by nothing: set once in start-up, used through their own locks.
  std::shared_ptr<AudioCapturer> speakerCapturer_, micCapturer_;
  std::shared_ptr<screen::Screen> screen_;
  std::shared_ptr<SessionModeSource> sessionMode_;  // set once in the constructor
  std::shared_ptr<SessionUploader> uploader_;       // set once in the constructor
  std::mutex listenMu_;  // guards cancel_
  CancelFunc cancel_;    // cancels the listening context of the running interview

  // Registries lock themselves; the prompt builder and chat service are set once in start-up.
  stt::Registry sttRegistry_;
  std::optional<prompts::PromptBuilder> promptBuilder_;
  std::unique_ptr<chat::Service> chatService_;

  // Guarded by stateMu_.
  std::vector<ConversationEntry> conversation_;
  AudioState speakerState_, micState_;
  std::string activeSpeaker_;
  bool speakerActive_ = true, micActive_ = true;
  uint32_t selectedDisplayID_ = 0;
  std::vector<screen::DisplayInfo> displays_;
  std::string pendingScreenshot_;
  bool isAIResponding_ = false, pendingSend_ = false;
  std::vector<HistoryEntry> history_;

  // Guarded by sttBufferMu_.
  std::optional<std::map<std::string, std::string>> sttAudioBuffers_;
  stt::EventChan sttEventChan_;

  // Guarded by sessionMu_.
  bool sessionActive_ = false;
  std::shared_ptr<sessions::Session> currentSession_;
  ChanPtr<bool> autoSaveStop_;
  std::string savedFreeProviderID_;
  // Whether a session record runs, readable without sessionMu_ (stateMu_ holders may not take it).
  std::atomic<bool> sessionRecordRunning_{false};

  eyecontact::Manager eyecontactManager_;

  // AI providers: the registry locks itself (taken before any provider's own lock).
  providers::ProviderRegistry providerRegistry_;
  std::shared_ptr<providers::ManagedOpenRouterProvider> managedProvider_;  // set once at start-up

  std::atomic<bool> started_{false};

  // Owned background tasks; declared last so they stop before the members they use go away.
  TaskGroup tasks_;
};

}  // namespace cw
