// Updates: the checker of signed release manifests, the six-hourly loop, download and
// staging, and the three operations of the page (the logic lives in updater::Service).
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "shell/bind.h"
#include "updater/installer.h"
#include "updater/service.h"

namespace cw {

// Built once in start-up and never replaced; the service locks itself.
struct App::Updates {
  ~Updates() {
    if (stopLoop) stopLoop();
  }
  std::unique_ptr<updater::Checker> checker;
  std::unique_ptr<updater::LinuxInstaller> installer;
  std::unique_ptr<updater::Service> service;
  CancelFunc stopLoop;
};

namespace {

// A context that ends with either parent: the shell's (the program is closing) or the task
// group's (the App is going away).
std::pair<ContextPtr, CancelFunc> Either(const ContextPtr& a, const ContextPtr& b) {
  auto [ctx, cancel] = WithCancel(a);
  uint64_t id = b->OnDone(cancel);
  return {ctx, [b, id, cancel = cancel] {
            b->RemoveOnDone(id);
            cancel();
          }};
}

}  // namespace

std::shared_ptr<App::Updates> App::updates() {
  std::lock_guard lk(updatesMu_);
  return updates_;
}

void App::bindUpdates(shell::OperationTable& ops) {
  shell::Bind(ops, "UpdateCheckNow", [this] { UpdateCheckNow(); });
  shell::Bind(ops, "UpdateStartDownload", [this] { UpdateStartDownload(); });
  shell::Bind(ops, "UpdateInstallAndRestart", [this] { UpdateInstallAndRestart(); });
}

void App::initUpdates() {
  updater::Config c;
  c.CurrentVersion = kVersion;
  c.ManifestURL = appConfig_->Updates.ManifestURL;
  if (!appConfig_->Updates.SigningPublicKey.empty()) c.PublicKeys.push_back(appConfig_->Updates.SigningPublicKey);
  c.Platform = updater::CurrentPlatform();
  std::string support = updater::SupportDir();
  (void)MakeDirs(support, 0755);  // a failure shows in the preflight of a download

  updater::Service::Hooks h;
  h.emit = [this](const std::string& name, const Json& payload) { emitJSON(name, Json::array({payload})); };
  h.interviewActive = [this] { return IsInterviewActive(); };
  h.go = [this](const std::string& name, std::function<void(const ContextPtr&)> fn) {
    tasks_.Go(name, [fn = std::move(fn), shellCtx = shellContext()](const ContextPtr& group) {
      auto [ctx, cancel] = Either(shellCtx, group);
      fn(ctx);
      cancel();
    });
  };
  h.exitForSwap = [this] {
    // The page gets its answer first; the helper waits for this process to end.
    tasks_.Go("update-exit", [this](const ContextPtr& group) {
      ChanTimer t(*clock_, 500ms);
      Select().Recv(t.C(), [](std::optional<SysTime>) {}).Done(group, [] {}).Wait();
      std::fflush(nullptr);
      std::_Exit(0);
    });
  };

  auto u = std::make_shared<Updates>();
  u->checker = std::make_unique<updater::Checker>(std::move(c));
  u->installer = std::make_unique<updater::LinuxInstaller>();
  u->service = std::make_unique<updater::Service>(*u->checker, *u->installer, support, *clock_, std::move(h));
  {
    std::lock_guard lk(updatesMu_);
    updates_ = u;
  }
  if (!updateLoop_) return;
  // The loop ends with the shell's context (or when the App goes away); no thread waits
  // between checks.
  auto [ctx, cancel] = Either(shellContext(), loops_.ctx());
  u->stopLoop = cancel;
  u->service->Start(ctx);
}

void App::UpdateCheckNow() {
  if (auto u = updates()) u->service->CheckNow();
}

void App::UpdateStartDownload() {
  if (auto u = updates()) u->service->StartDownload();
}

void App::UpdateInstallAndRestart() {
  if (auto u = updates()) u->service->InstallAndRestart();
}

}  // namespace cw
