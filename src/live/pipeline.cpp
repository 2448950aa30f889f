/*
 * Builds the pipeline from its dependencies, falling back to the system clock and to a screen
 * without displays when none are given. It also marks the capturers usable and tears everything
 * down. Shutdown stops the interview, closes both capturers, stops the autosave timer under
 * sessionMu_, and joins the task group. Work is started through that group: goLoop gives a loop
 * its own thread, and safeGo runs a task of the group. TempDir picks the private directory used
 * for screenshots.
 */
#include "live/pipeline.h"

#include "base/fileutil.h"
#include "base/printer.h"

namespace cw::live {
namespace {

// Without a display server there is nothing to capture.
class NoScreen : public screen::Screen {
 public:
  // Reports no displays, and every capture fails with an invalid-display error.
  Expected<std::vector<screen::DisplayInfo>> GetDisplays() override { return std::vector<screen::DisplayInfo>{}; }
  Expected<screen::PNGBytes> CaptureScreenshot(uint32_t id) override {
    return Fail(screen::InvalidDisplayError(id, 0));
  }
};

}  // namespace

std::string TempDir() {
  auto home = HomeDir();
  fs::path base = home ? *home : SystemTempDir();
  fs::path dir = base / ".cuewise-session";
  // Screenshots pass through here: owner only, also when an older version made it 0755.
  if (MakeDirs(dir, 0700)) return SystemTempDir().string();
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir.string();
}

Pipeline::Pipeline(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &SystemClock()),
      sttRegistry_(*deps_.stt),
      providerRegistry_(*deps_.providers),
      speakerCapturer_(deps_.speakerCapturer),
      micCapturer_(deps_.micCapturer),
      screen_(deps_.screen ? deps_.screen : std::make_shared<NoScreen>()) {}

Pipeline::~Pipeline() {
  // The timer is stopped before tasks_ shuts down; tasks_ is also declared last, so it is
  // destroyed before the members its tasks use.
  if (autoSaveTimer_) autoSaveTimer_->Stop();  // no tick may reach the group once it is gone
  tasks_.Shutdown();
}

void Pipeline::SetPromptBuilder(prompts::PromptBuilder pb) { promptBuilder_ = std::move(pb); }

void Pipeline::InitCapturers() {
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
}

void Pipeline::Shutdown() {
  // The interview stops first, so the capture loops have ended before the capturers are closed.
  StopInterviewSession();
  if (speakerCapturer_) speakerCapturer_->Close();
  if (micCapturer_) micCapturer_->Close();
  {
    std::lock_guard lk(sessionMu_);
    if (autoSaveTimer_) autoSaveTimer_->Stop();
  }
  tasks_.Shutdown();
}

void Pipeline::goLoop(const std::string& name, std::function<void(const ContextPtr&)> fn,
                      const std::string& threadName) {
  tasks_.GoDedicated(name, std::move(fn), threadName);
}

void Pipeline::safeGo(const std::string& name, std::function<void(const ContextPtr&)> fn) {
  tasks_.Go(name, std::move(fn));
}

}  // namespace cw::live
