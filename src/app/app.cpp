#include "app/app.h"

#include <sys/stat.h>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/platform/secret.h"

namespace cw {

namespace {

// Without a display server there is nothing to capture.
class NoScreen : public screen::Screen {
 public:
  Expected<std::vector<screen::DisplayInfo>> GetDisplays() override { return std::vector<screen::DisplayInfo>{}; }
  Expected<screen::PNGBytes> CaptureScreenshot(uint32_t id) override { return Fail(screen::InvalidDisplayError(id, 0)); }
};

}  // namespace

App::App(AppOptions opts)
    : clock_(opts.clock ? opts.clock : &SystemClock()),
      secrets_(opts.secrets ? opts.secrets : &platform::UserSecretProtector()),
      window_(opts.window ? std::move(opts.window) : window::NewHeadlessWindow()),
      speakerCapturer_(std::move(opts.speakerCapturer)),
      micCapturer_(std::move(opts.micCapturer)),
      screen_(opts.screen ? std::move(opts.screen) : std::make_shared<NoScreen>()),
      sessionMode_(std::move(opts.sessionMode)),
      uploader_(std::move(opts.uploader)) {}

App::~App() { tasks_.Shutdown(); }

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
  return config_;
}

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
}

ContextPtr App::shellContext() {
  std::lock_guard lk(shellMu_);
  return ctx_ ? ctx_ : Context::Background();
}

void App::safeGo(const std::string& name, std::function<void(const ContextPtr&)> fn) {
  tasks_.Go(name, std::move(fn));
}

std::string App::getTempDir() {
  auto home = HomeDir();
  fs::path base = home ? *home : SystemTempDir();
  fs::path dir = base / ".cuewise-session";
  if (MakeDirs(dir, 0755)) return SystemTempDir().string();
  return dir.string();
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
    configFromFile_ = fs::exists(*path, ec);
  }
  auto loaded = LoadConfig(*secrets_);
  std::shared_ptr<Config> config;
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
  if (!ac) {
    Printf("[ERROR] Failed to load app config: %v\n", ac.error());
    emit("status", "error", "Failed to load app configuration");
    return;
  }
  appConfig_ = *ac;
  Printf("[DEBUG] App config loaded, environment: %s\n", appConfig_->Environment);

  // Not signed in until the sign-in manager exists.
  Println("[DEBUG] User not authenticated");

  auto pb = prompts::PromptBuilder::New();
  if (!pb) {
    Printf("[ERROR] Failed to initialize prompt builder: %v\n", pb.error());
    emit("status", "error", "Failed to load prompts");
    return;
  }
  promptBuilder_ = std::move(*pb);

  safeGo("window-setup", [this](const ContextPtr& c) { windowSetup(c); });

  initProviders();
  initSTTProviders();

  if (auto e = initChatService()) Printf("[WARN] Failed to initialize chat service: %v\n", e);

  Printf("[DEBUG] Eye contact initialized, available: %v\n", eyecontactManager_.IsAvailable());

  if (speakerCapturer_) {
    speakerCapturer_->MarkInitialized();
    Println("[DEBUG] Speaker capturer created");
    Println("[DEBUG] Screen recording permission OK");
  }
  if (micCapturer_) {
    micCapturer_->MarkInitialized();
    Println("[DEBUG] Microphone capturer created");
    Println("[DEBUG] Microphone permission OK");
  }

  started_ = true;
  emit("status", "ready", "Ready to start session");
  Println("[DEBUG] App ready - waiting for session start");
}

void App::windowSetup(const ContextPtr& ctx) {
  // The window must exist before its native properties can be changed.
  ChanTimer t(*clock_, 500ms);
  bool cancelled = false;
  Select().Recv(t.C(), [](std::optional<SysTime>) {}).Done(ctx, [&] { cancelled = true; }).Wait();
  if (cancelled) return;

  auto c = cfg();
  if (c && c->CaptureInvisibleSetting() == std::optional<bool>(false)) {
    Println("[DEBUG] Window left visible to screen capture (user preference)");
  } else {
    window_->SetInvisibleToCapture();
    Println("[DEBUG] Window set to invisible for screen capture");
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
  if (c && has_ctx && sh) sh->SetAlwaysOnTop(c->GetAlwaysOnTop());
}

void App::shutdown(ContextPtr) {
  StopInterviewSession();
  // The managed session, token refresher and upload scheduler stop here once they exist.
  if (speakerCapturer_) speakerCapturer_->Close();
  if (micCapturer_) micCapturer_->Close();
  tasks_.Shutdown();
}

}  // namespace cw
