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

#include "app/config.h"
#include "app/events.h"
#include "appconfig/appconfig.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "infrastructure/eyecontact/eyecontact.h"
#include "infrastructure/window/window.h"
#include "shell/shell.h"

namespace cw::platform {
class SecretProtector;
}

namespace cw {

inline constexpr const char* kVersion = "0.5.1";

struct AppOptions {
  Clock* clock = &SystemClock();
  platform::SecretProtector* secrets = nullptr;  // the user's protector when null
  std::unique_ptr<window::Window> window;        // headless when null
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

  // Window.
  std::unique_ptr<window::Window> window_;
  std::mutex windowMu_;  // guards opacity_
  double opacity_ = 0;

  // Live conversation state (stateMu_), transcription buffers (sttBufferMu_) and the local
  // session (sessionMu_) join here as the pipeline is built.
  std::mutex sessionMu_;
  std::mutex stateMu_;
  std::mutex sttBufferMu_;

  eyecontact::Manager eyecontactManager_;
  std::atomic<bool> started_{false};

  // Owned background tasks; declared last so they stop before the members they use go away.
  TaskGroup tasks_;
};

}  // namespace cw
