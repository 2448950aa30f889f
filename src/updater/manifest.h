#pragma once
// The signed release manifest: fetch, verify, parse, validate, decide.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cw::updater {

struct Platform {
  std::string URL;
  std::string SHA256;  // lower-case hex
  int64_t Size = 0;
};

struct Manifest {
  std::string LatestVersion;
  std::string MinSupportedVersion;
  std::string PubDate;
  std::string Notes;
  std::string NotesURL;
  std::map<std::string, Platform> Platforms;
};

enum class Decision : int { kUpToDate = 0, kSoft = 1, kHard = 2 };
// "up-to-date", "soft", "hard"; "unknown" for any other value.
std::string DecisionString(Decision d);

struct Result {
  Decision decision = Decision::kUpToDate;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string MinSupportedVersion;
  std::string Notes;
  std::string NotesURL;
  std::string ArchiveURL;
  std::string ArchiveSHA256;
  int64_t ArchiveSize = 0;
};

// Parses and validates a manifest; the first failure wins, in a fixed order.
Expected<Manifest> Parse(std::string_view data);

// Checks the detached signature (base64 of a 64-byte Ed25519 signature over the exact bytes)
// against each PEM public key in order; the first key that verifies accepts.
Error Verify(std::string_view manifest, std::string_view signature, const std::vector<std::string>& publicKeys);

// Whether current must, may or need not move to latest. "dev" never updates; any invalid
// version means up-to-date.
Decision Decide(std::string_view current, std::string_view latest, std::string_view minSupported);

// The platform key of this build, e.g. "linux-amd64".
std::string CurrentPlatform();

struct Config {
  std::string CurrentVersion;  // "dev" never updates
  std::string ManifestURL;     // empty disables checking
  std::vector<std::string> PublicKeys;
  std::string Platform;
};

// Anything that can check for an update (the loop and the orchestrator take this).
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual Expected<Result> Check(const ContextPtr& ctx) = 0;
};

class Checker : public UpdateChecker {
 public:
  explicit Checker(Config cfg, std::chrono::milliseconds timeout = std::chrono::seconds(15))
      : cfg_(std::move(cfg)), timeout_(timeout) {}
  Expected<Result> Check(const ContextPtr& ctx) override;
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
  std::chrono::milliseconds timeout_;
};

}  // namespace cw::updater
