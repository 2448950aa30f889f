#pragma once
// The live interview: listening on both sources, turn-taking, transcription, deciding when to
// answer and streaming answers, screenshots, chat, the answer history and the local session
// record.
//
// Threads: operations arrive on the shell's threads, concurrently; the audio loop runs on a
// thread of its own for the life of an interview; transcription events, answer checks, answers,
// chat and autosave (fired by a clock timer) run as tasks of the pipeline's group. Events may be emitted from any
// thread.
//
// Locks, always taken in this order (never the reverse):
//   sessionMu_    the session record and whether an interview listens (sessionActive_,
//                 currentSession_, autoSaveStop_/autoSaveTimer_, savedFreeProviderID_). Held while capture
//                 starts and stops, so a quick start/stop never leaves a capture running.
//   stateMu_      the conversation, both sources' turn state, the active speaker, source
//                 switches, displays, the pending picture, the history and isAIResponding_.
//                 Held across a screen query (GetDisplays), and across the transcription
//                 provider's SendAudio/Commit when the audio path finalises an utterance:
//                 the order of audio and commit on the wire must follow the turn rules.
//   sttBufferMu_  the per-source audio waiting to be sent and the transcription event queue.
//   listenMu_     the cancel function of the running interview; taken alone or innermost.
// stateMu_ holders read sessionRecordRunning_ (atomic) instead of taking sessionMu_. The
// provider registries lock themselves; no pipeline lock is held while an AI provider streams.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/task.h"
#include "chat/service.h"
#include "infrastructure/screen/screen.h"
#include "live/capture.h"
#include "live/records.h"
#include "live/session_hooks.h"
#include "prompts/prompt_builder.h"
#include "providers/registry.h"
#include "sessions/store.h"
#include "stt/registry.h"

namespace cw {
class AppTestPeer;
}

namespace cw::live {

// The user's settings the pipeline reads, at the moment it needs them.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::map<std::string, std::string> EnvVars() = 0;
  virtual int ContextBunchCount() = 0;
  virtual std::map<std::string, bool> DisabledPrompts() = 0;
  virtual std::string ActiveVacancyID() = 0;
};

// What the pipeline is given; everything it does not own outlives it.
struct Deps {
  Clock* clock = nullptr;
  // Sends an event to the page.
  std::function<void(const std::string&, const Json&)> emit;
  // The shell's context: provider calls of the interview run under it.
  std::function<ContextPtr()> context;
  stt::Registry* stt = nullptr;
  providers::ProviderRegistry* providers = nullptr;
  Settings* settings = nullptr;
  std::shared_ptr<AudioCapturer> speakerCapturer, micCapturer;
  std::shared_ptr<screen::Screen> screen;
  // The session mode in effect ("free" when null) and the uploader (none when null).
  std::shared_ptr<SessionModeSource> sessionMode;
  std::shared_ptr<SessionUploader> uploader;
  // Called after an interview stopped listening, without any pipeline lock held (an update
  // that waited for the interview to end may go ahead now).
  std::function<void()> interviewStopped;
  // The cached interview context; none when null or empty.
  std::function<std::optional<prompts::UserContext>()> userContext;
};

// ~/.cuewise-session (owner only), or the system temporary directory.
std::string TempDir();

class Pipeline {
 public:
  explicit Pipeline(Deps deps);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Start-up: the prompt builder, then the chat service on top of it.
  void SetPromptBuilder(prompts::PromptBuilder pb);
  Error InitChatService();
  // Marks the capturers usable and says which exist.
  void InitCapturers();
  // Stops listening, closes the capturers and joins every task.
  void Shutdown();
  void WaitForBackgroundTasks() { tasks_.Wait(); }
  void safeGo(const std::string& name, std::function<void(const ContextPtr&)> fn);
  // For a loop that runs as long as an interview or a session record: a thread of its own.
  void goLoop(const std::string& name, std::function<void(const ContextPtr&)> fn, const std::string& threadName);

  // --- Sources, answers, interview listening.
  Json GetSourceState();
  Json SetSourceActive(const std::string& source, bool active);
  void SendToAI();
  int GetHistoryCount();
  Json GetHistoryEntry(int index);  // null outside 0…count-1
  // Starts listening; the caller has checked sign-in.
  void StartListening();
  void StopInterviewSession();
  bool IsSessionActive();
  Json FullHealthCheck();

  // --- Screenshots.
  Json GetDisplays();
  uint32_t GetSelectedDisplay();
  void SetSelectedDisplay(uint32_t id);
  bool CaptureScreen();
  void CaptureAndSend();
  bool HasPendingScreenshot();
  void ClearPendingScreenshot();

  // --- Local session record.
  Json StartSession(const std::string& name);  // null when it could not be created
  Json EndSession();                           // null without a running session
  Json GetCurrentSession();
  std::string GetNextSessionName();

  // --- Chat.
  void SendChatMessage(const std::string& question);
  Json GetChatHistory();
  bool IsChatStreaming();

  // Display name of the transcription language ("English" when unknown).
  std::string sttLanguageName();
  // After the language changed: restarts the running streams.
  void restartStreamingSTT();

 private:
  friend class ::cw::AppTestPeer;
  template <class... A>
  void emit(const std::string& name, const A&... a) {
    emitJSON(name, Json::array({Json(a)...}));
  }
  void emitJSON(const std::string& name, const Json& args) { deps_.emit(name, args); }
  ContextPtr shellContext() { return deps_.context(); }
  std::map<std::string, std::string> envVarsCopy() { return deps_.settings->EnvVars(); }
  int contextBunchCount() { return deps_.settings->ContextBunchCount(); }
  std::vector<chat::ConversationEntry> processedTranscript(int n);
  friend class ChatConfigAdapter;
  friend class ChatConversationAdapter;
  friend class ChatAIAdapter;

  // Listening and turn-taking (audio.cpp, turns.cpp); stateMu_ held where noted.
  Json sourceMapLocked() const;  // stateMu_
  void startDualListening(const ContextPtr& lctx);
  void processUnifiedAudio(const ContextPtr& lctx, AudioQueue speakerQ, AudioQueue micQ);
  void handleAudioChunk(const std::string& source, const audio::AudioChunk& chunk);
  AudioState& stateOf(const std::string& source);             // stateMu_
  SysTime getOrSetUtteranceStart(const std::string& source);  // stateMu_
  int64_t getUtteranceStartMs(const std::string& source);     // stateMu_
  void resetUtteranceTimestamp(const std::string& source);    // stateMu_
  void checkSilenceAndInterruptions();
  void finalizeUtterance(const std::string& source, AudioState& st);  // stateMu_
  void finalizeInterruptedPartial(const std::string& source);         // stateMu_

  // Transcription coordination (transcription.cpp).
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
  Expected<std::string> recordAndStreamTranscribe(const stt::ProviderPtr& provider, Duration duration);

  // Answers (answers.cpp).
  std::vector<ConversationEntry> unprocessedLocked() const;  // stateMu_
  void tryAutoRespond();
  bool checkShouldRespond(const std::vector<ConversationEntry>& entries);
  void trySendToAI(std::unique_lock<std::mutex>& stateLock);  // stateMu_
  void sendConversationToAI(std::vector<ConversationEntry> entries);
  std::string streamAIResponse(const providers::ProviderPtr& provider, const std::string& prompt,
                               const std::string& screenshot);
  void addHistoryEntry(const std::vector<ConversationEntry>& entries, bool screenshot, const std::string& answer);
  std::string selectedProviderName();
  std::optional<prompts::UserContext> cachedUserContext() {
    return deps_.userContext ? deps_.userContext() : std::nullopt;
  }

  // Local session record (session_record.cpp); sessionMu_ held where noted.
  Json endSessionLocked();  // sessionMu_
  void autoSave(const ChanPtr<bool>& stop);
  void addSessionEntry(const std::string& speaker, const std::string& text, const std::string& aiResponse);
  void updateSessionEntriesWithAIResponse(const std::vector<ConversationEntry>& batch, const std::string& response);
  bool sessionRecordRunning() const { return sessionRecordRunning_.load(); }
  std::string effectiveSessionMode();
  void handOffForUpload(const sessions::Session& s);

  Deps deps_;
  Clock* clock_;
  stt::Registry& sttRegistry_;
  providers::ProviderRegistry& providerRegistry_;
  // Set once at start-up, before the first operation.
  std::optional<prompts::PromptBuilder> promptBuilder_;
  std::unique_ptr<chat::Service> chatService_;

  std::mutex sessionMu_;
  std::mutex stateMu_;
  std::mutex sttBufferMu_;
  std::mutex listenMu_;

  // Capture: set once in the constructor, used through their own locks.
  std::shared_ptr<AudioCapturer> speakerCapturer_, micCapturer_;
  std::shared_ptr<screen::Screen> screen_;

  // Guarded by listenMu_: cancels the listening context of the running interview.
  CancelFunc cancel_;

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
  std::unique_ptr<Repeater> autoSaveTimer_;
  std::string savedFreeProviderID_;
  // Whether a session record runs, readable without sessionMu_ (stateMu_ holders may not take it).
  std::atomic<bool> sessionRecordRunning_{false};

  // Declared last so every task stops before the members it uses go away.
  TaskGroup tasks_;
};

}  // namespace cw::live
