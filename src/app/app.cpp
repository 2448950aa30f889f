/*
 * Builds the application object, runs its start-up and shutdown, and routes events to the shell.
 * The constructor wires the live pipeline to the App through callbacks and the PipelineSettings
 * adapter, which read the current Config under configMu_. startup stores the shell's context and
 * loads the user and app configuration. It then sets up, in order, sign-in, the services that
 * depend on sign-in state, prompts, providers and capturers, and only then marks the App started.
 * Events are dropped until startup has stored the context.
 */
#include "app/app.h"

#include <sys/stat.h>

#include "app/services_wiring.h"
#include "auth/manager.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/platform/secret.h"

namespace cw {

// Null options fall back to the system clock, the user's secret protector and a headless window.
App::App(AppOptions opts)
    : clock_(opts.clock ? opts.clock : &SystemClock()),
      secrets_(opts.secrets ? opts.secrets : &platform::UserSecretProtector()),
      window_(opts.window ? std::move(opts.window) : window::NewHeadlessWindow()) {
  updateLoop_ = opts.updateLoop;
  services_ = std::make_unique<ServiceParts>();
  live::Deps d;
  d.clock = clock_;
  d.emit = [this](const std::string& name, const Json& args) { emitJSON(name, args); };
  d.context = [this] { return shellContext(); };
  d.stt = &sttRegistry_;
  d.providers = &providerRegistry_;
  d.settings = &pipelineSettings_;
  d.speakerCapturer = std::move(opts.speakerCapturer);
  d.micCapturer = std::move(opts.micCapturer);
  d.screen = std::move(opts.screen);
  // services_ is built just above, so its mode and uploader handles can stand in when the options
  // give none.
  d.sessionMode = opts.sessionMode ? std::move(opts.sessionMode) : services_->modeHandle;
  d.uploader = opts.uploader ? std::move(opts.uploader) : services_->uploaderHandle;
  d.userContext = [this] { return userContextForPrompts(); };
  // Stopping an interview starts an update check, but only once start-up has finished.
  d.interviewStopped = [this] {
    if (started()) UpdateCheckNow();
  };
  live_ = std::make_unique<live::Pipeline>(std::move(d));
}

App::~App() {
  // The task groups are shut down first, so no task is still running while the members are
  // destroyed.
  loops_.Shutdown();
  tasks_.Shutdown();
}

void App::emitJSON(const std::string& name, const Json& args) {
  shell::Shell* sh;
  {
    std::lock_guard lk(shellMu_);
    if (!ctx_) return;  // events go out only once the shell has handed over its context
    sh = shell_;
  }
  if (sh) sh->Emit(name, args);
}

std::shared_ptr<Config> App::cfg() {
  std::lock_guard lk(configMu_);
  // Returns a shared copy of the pointer, so the caller keeps the Config alive even if config_ is
  // replaced afterwards.
  return config_;
}

// The raw pointer stays valid only while config_ still holds the same object.
Config* App::config() { return cfg().get(); }

Error App::saveConfig() {
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  return SaveConfig(*c, *secrets_);
}

void App::Bind(shell::OperationTable& ops) {
  bindCore(ops);
  bindWindow(ops);
  bindSettings(ops);
  bindEyeContact(ops);
  bindProviders(ops);
  bindSTT(ops);
  bindPipeline(ops);
  bindSession(ops);
  bindChat(ops);
  bindUpdates(ops);
  bindAuth(ops);
  bindPremium(ops);
  bindContext(ops);
  bindUpload(ops);
  bindObservability(ops);
}

ContextPtr App::shellContext() {
  std::lock_guard lk(shellMu_);
  return ctx_ ? ctx_ : Context::Background();
}

void App::safeGo(const std::string& name, std::function<void(const ContextPtr&)> fn) { tasks_.Go(name, std::move(fn)); }

std::map<std::string, std::string> App::PipelineSettings::EnvVars() {
  auto c = app_.cfg();
  return c ? c->GetEnvVarsRaw() : std::map<std::string, std::string>{};
}

int App::PipelineSettings::ContextBunchCount() {
  auto c = app_.cfg();
  // 5 is the context depth used while no Config exists.
  return c ? c->GetContextBunchCount() : 5;
}

std::map<std::string, bool> App::PipelineSettings::DisabledPrompts() {
  auto c = app_.cfg();
  if (c && c->Data().contextToggles) return c->Data().contextToggles->disabledPrompts;
  return {};
}

std::string App::PipelineSettings::ActiveVacancyID() {
  auto c = app_.cfg();
  return c ? c->GetActiveVacancyID() : "";
}

void App::startup(ContextPtr ctx, shell::Shell* shell) {
  {
    std::lock_guard lk(shellMu_);
    ctx_ = std::move(ctx);
    shell_ = shell;
  }
  Println("[DEBUG] App starting...");

  if (auto path = getConfigPath()) {
    std::error_code ec;
    // Records whether a config file existed before loading. A failed existence check sets ec and
    // leaves this false.
    configFromFile_ = fs::exists(*path, ec);
  }
  auto loaded = LoadConfig(*secrets_);
  std::shared_ptr<Config> config;
  // A load failure is logged and replaced by a default Config, so start-up continues.
  if (!loaded) {
    Printf("[WARN] Failed to load config: %v\n", loaded.error());
    config = std::make_shared<Config>();
  } else {
    config = std::move(*loaded);
  }
  if (auto n = config->GetEnvVarsRaw().size(); n > 0) Printf("[DEBUG] Loaded %d environment variables\n", n);
  {
    std::lock_guard lk(configMu_);
    config_ = config;
  }

  auto ac = appconfig::Get();
  // Unlike a user-config failure, a missing app config ends start-up: the error status is emitted
  // and started_ stays false.
  if (!ac) {
    Printf("[ERROR] Failed to load app config: %v\n", ac.error());
    emit("status", "error", "Failed to load app configuration");
    return;
  }
  appConfig_ = *ac;
  Printf("[DEBUG] App config loaded, environment: %s\n", appConfig_->Environment);

  initUpdates();

  initAuth();
  {
    // Sign-in state is read once here and passed to the three init steps, so they all see the same
    // value.
    bool signedIn = authManager() && authManager()->IsAuthenticated();
    initSessionMode(signedIn);
    initContext(signedIn);
    initUpload(signedIn);
  }
  finishAuthStartup();

  auto pb = prompts::PromptBuilder::New();
  if (!pb) {
    Printf("[ERROR] Failed to initialize prompt builder: %v\n", pb.error());
    emit("status", "error", "Failed to load prompts");
    return;
  }
  live_->SetPromptBuilder(std::move(*pb));

  // Window setup runs as a background task, so its half-second wait does not hold up the rest of
  // start-up.
  safeGo("window-setup", [this](const ContextPtr& c) { windowSetup(c); });

  initProviders();
  initSTTProviders();
  initPremium();

  if (auto e = live_->InitChatService()) Printf("[WARN] Failed to initialize chat service: %v\n", e);

  Printf("[DEBUG] Eye contact initialized, available: %v\n", eyecontactManager_.IsAvailable());

  live_->InitCapturers();

  started_ = true;
  emit("status", "ready", "Ready to start session");
  Println("[DEBUG] App ready - waiting for session start");
}

void App::windowSetup(const ContextPtr& ctx) {
  // The window must exist before its native properties can be changed.
  ChanTimer t(*clock_, 500ms);
  bool cancelled = false;
  // Waits for the 500ms timer or for ctx to be cancelled. On cancellation it returns before
  // touching the window.
  Select().Recv(t.C(), [](std::optional<SysTime>) {}).Done(ctx, [&] { cancelled = true; }).Wait();
  if (cancelled) return;

  auto c = cfg();
  // Only an explicit false keeps the window visible to capture. An unset value, or no config at
  // all, makes it invisible.
  if (c && c->CaptureInvisibleSetting() == std::optional<bool>(false)) {
    Println("[DEBUG] Window left visible to screen capture (user preference)");
  } else {
    window_->SetInvisibleToCapture();
    // Where the desktop cannot exclude windows, the window layer has already said so.
    if (window_->GetCapabilities().captureExclusion) Println("[DEBUG] Window set to invisible for screen capture");
  }
  {
    std::lock_guard lk(windowMu_);
    opacity_ = 1.0;
  }
  window_->SetOpacity(1.0);
  Println("[DEBUG] Window opacity set to default 100%");
  shell::Shell* sh;
  bool has_ctx;
  {
    std::lock_guard lk(shellMu_);
    sh = shell_;
    has_ctx = ctx_ != nullptr;
  }
  // Always-on-top is applied only when a config exists and the shell and its context are still
  // set.
  if (c && has_ctx && sh) sh->SetAlwaysOnTop(c->GetAlwaysOnTop());
}

void App::shutdown(ContextPtr) {
  // The pipeline, the services and auth are stopped first, and the task groups last.
  live_->StopInterviewSession();
  shutdownServices();  // finishes a managed session, stops the upload schedule
  live_->Shutdown();
  shutdownAuth();
  loops_.Shutdown();
  tasks_.Shutdown();
}

}  // namespace cw
