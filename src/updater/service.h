#pragma once
// The program's side of updates: runs the check loop, turns each result into what the page
// sees ("update:status", "update:install-ready", "update:install-deferred"), prepares a
// download on request, and installs only when no interview runs.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "updater/loop.h"
#include "updater/orchestrator.h"

namespace cw::updater {

class Service {
 public:
  struct Hooks {
    // Sends one event with one payload to the page.
    std::function<void(const std::string& name, const nlohmann::json& payload)> emit;
    std::function<bool()> interviewActive;
    // Starts a background task; the context it gets ends when the program closes.
    std::function<void(const std::string& name, std::function<void(const ContextPtr&)> fn)> go;
    // Ends the process for the swap (without the shut-down hook).
    std::function<void()> exitForSwap;
  };

  Service(UpdateChecker& checker, PlatformInstaller& installer, std::string workDir, Clock& clock, Hooks hooks);

  // The check loop: Start returns at once, Run when ctx ends; checking ends with ctx.
  void Start(const ContextPtr& ctx) { loop_.Start(ctx); }
  void Run(const ContextPtr& ctx) { loop_.Run(ctx); }
  // Handles one check outcome (the loop's emit callback).
  void OnCheck(const Result& r, const Error& err);

  // The page's operations.
  void CheckNow() { loop_.TriggerCheck(); }
  void StartDownload();
  void InstallAndRestart();

  Orchestrator& orchestrator() { return orch_; }

 private:
  Hooks hooks_;
  Orchestrator orch_;
  Loop loop_;
};

}  // namespace cw::updater
