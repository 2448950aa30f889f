/*
 * Runs the update pipeline in two steps. Prepare checks for an update and, when one is due,
 * preflights, downloads the archive into WorkDir and stages it, recording the staged executable.
 * Install later hands that executable to the installer's Swap. Only one Prepare runs at a time.
 */
#include "updater/orchestrator.h"

#include <filesystem>

#include "base/gofmt.h"

namespace cw::updater {

std::pair<Result, Error> Orchestrator::Prepare(const ContextPtr& ctx) {
  if (!cfg_.Checker) return {Result{}, NewError("orchestrator: no checker")};
  {
    std::lock_guard lk(mu_);
    if (inProgress_) return {Result{}, NewError("orchestrator: prepare already in progress")};
    inProgress_ = true;
  }
  // The work runs without mu_ held; inProgress_ makes a concurrent second call fail at once
  // instead of waiting.
  auto out = prepareLocked(ctx);
  std::lock_guard lk(mu_);
  inProgress_ = false;
  return out;
}

std::pair<Result, Error> Orchestrator::prepareLocked(const ContextPtr& ctx) {
  auto r = cfg_.Checker->Check(ctx);
  if (!r) return {Result{}, r.error()};
  if (r->decision == Decision::kUpToDate || r->ArchiveURL.empty()) return {*r, Error()};
  if (!cfg_.Installer) return {*r, NewError("orchestrator: no installer")};
  if (Error e = cfg_.Installer->Preflight(r->ArchiveSize)) return {*r, Errorf("orchestrator: preflight: %w", e)};
  std::string dest = (std::filesystem::path(cfg_.WorkDir) / (r->LatestVersion + ArchiveExt(r->ArchiveURL))).string();
  if (Error e = ToFile(ctx, r->ArchiveURL, dest, r->ArchiveSHA256, r->ArchiveSize, cfg_.Progress))
    return {*r, Errorf("orchestrator: download: %w", e)};
  auto staged = cfg_.Installer->Stage(dest, r->LatestVersion);
  if (!staged) return {*r, Errorf("orchestrator: stage: %w", staged.error())};
  // Only a fully staged update replaces prepared_; a failed attempt keeps any earlier prepared
  // state.
  std::lock_guard lk(mu_);
  prepared_ = PrepareState{*staged, r->LatestVersion};
  return {*r, Error()};
}

Error Orchestrator::Install() {
  std::string exe;
  {
    std::lock_guard lk(mu_);
    if (!prepared_) return NewError("orchestrator: no prepared update");
    exe = prepared_->stagedExe;
  }
  if (!cfg_.Installer) return NewError("orchestrator: no installer");
  return cfg_.Installer->Swap(exe);
}

std::pair<std::string, bool> Orchestrator::Ready() {
  std::lock_guard lk(mu_);
  if (!prepared_) return {"", false};
  return {prepared_->version, true};
}

}  // namespace cw::updater
