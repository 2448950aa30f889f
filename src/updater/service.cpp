/*
 * Connects the periodic check loop and the orchestrator to the application's hooks. Each
 * successful check result from the loop becomes an "update:status" event. A hard update found
 * during an interview starts a background download instead of asking for an install. Download
 * progress, readiness and failures are reported as further events, and installing is refused while
 * an interview is active.
 */
#include "updater/service.h"

#include "base/json.h"
#include "base/printer.h"

namespace cw::updater {

namespace {

const char* StateOf(Decision d) {
  switch (d) {
    case Decision::kSoft:
      return "soft";
    case Decision::kHard:
      return "hard";
    // Up-to-date, and any other value, shows as "idle".
    default:
      return "idle";
  }
}

}  // namespace

Service::Service(UpdateChecker& checker, PlatformInstaller& installer, std::string workDir, Clock& clock, Hooks hooks)
    : hooks_(std::move(hooks)),
      orch_(OrchestratorConfig{&checker, &installer, std::move(workDir),
                               [this](double pct) {
                                 hooks_.emit("update:status", Json{{"state", "downloading"}, {"progressPct", pct}});
                               }}),
      loop_(
          checker, kCheckInterval, [this](const Result& r, const Error& e) { OnCheck(r, e); }, clock) {}

void Service::OnCheck(const Result& r, const Error& err) {
  // Failed checks are only logged; no status event is emitted.
  if (err) {
    Printf("[DEBUG] update check failed: %v\n", err);
    return;
  }
  Printf("[DEBUG] update check: %s (current=%s latest=%s min=%s)\n", DecisionString(r.decision), r.CurrentVersion,
         r.LatestVersion, r.MinSupportedVersion);
  std::string state = StateOf(r.decision);
  if (state == "hard" && hooks_.interviewActive()) {
    // Fetched now, installed once the interview is over.
    StartDownload();
    state = "hard-deferred";
  }
  hooks_.emit("update:status", Json{{"state", state},
                                    {"currentVersion", r.CurrentVersion},
                                    {"latestVersion", r.LatestVersion},
                                    {"minSupportedVersion", r.MinSupportedVersion},
                                    {"notes", r.Notes},
                                    {"notesUrl", r.NotesURL}});
}

void Service::StartDownload() {
  hooks_.go("update-download", [this](const ContextPtr& ctx) {
    auto [r, err] = orch_.Prepare(ctx);
    if (err) {
      hooks_.emit("update:status", Json{{"state", "error"}, {"errorCode", err.Text()}});
      return;
    }
    // An up-to-date result stages nothing, so this event fires only when this Prepare or an
    // earlier one left an update staged.
    if (orch_.Ready().second) hooks_.emit("update:install-ready", Json{{"version", r.LatestVersion}});
  });
}

void Service::InstallAndRestart() {
  if (hooks_.interviewActive()) {
    hooks_.emit("update:install-deferred", Json{{"reason", "interview-active"}});
    return;
  }
  // On success Swap has started the replacement, so the process exits for it.
  if (Error e = orch_.Install()) {
    hooks_.emit("update:status", Json{{"state", "error"}, {"errorCode", e.Text()}});
    return;
  }
  Println("[DEBUG] Update helper started; exiting for the swap");
  hooks_.exitForSwap();
}

}  // namespace cw::updater
