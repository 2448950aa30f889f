#pragma once
// Prepares an update (check, preflight, download, stage) and installs the prepared one.
//
// mu_ guards inProgress_ and prepared_; it is never held during network or disk work, so a
// second concurrent Prepare is refused rather than queued.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "updater/download.h"
#include "updater/manifest.h"

namespace cw::updater {

// The platform's part of installing: room and rights, unpacking, replacing the executable.
class PlatformInstaller {
 public:
  virtual ~PlatformInstaller() = default;
  virtual Error Preflight(int64_t archiveSize) = 0;
  // Unpacks the archive and returns the path of the new executable.
  virtual Expected<std::string> Stage(const std::string& archivePath, const std::string& version) = 0;
  // Starts replacing the running executable with the staged one; the caller exits afterwards.
  virtual Error Swap(const std::string& stagedExe) = 0;
};

struct OrchestratorConfig {
  UpdateChecker* Checker = nullptr;
  PlatformInstaller* Installer = nullptr;
  std::string WorkDir;
  ProgressFunc Progress;
};

class Orchestrator {
 public:
  explicit Orchestrator(OrchestratorConfig cfg) : cfg_(std::move(cfg)) {}

  // Check, and when an update is due: preflight, download, stage. The result comes back
  // with the error when the check itself succeeded.
  std::pair<Result, Error> Prepare(const ContextPtr& ctx);
  // Swaps in the prepared executable ("orchestrator: no prepared update" without one).
  Error Install();
  // The prepared version, if any.
  std::pair<std::string, bool> Ready();

 private:
  struct PrepareState {
    std::string stagedExe;
    std::string version;
  };
  std::pair<Result, Error> prepareLocked(const ContextPtr& ctx);

  OrchestratorConfig cfg_;
  std::mutex mu_;
  bool inProgress_ = false;
  std::optional<PrepareState> prepared_;
};

}  // namespace cw::updater
