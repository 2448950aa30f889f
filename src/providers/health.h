#pragma once
// Checks the interface offers to verify the AI setup without changing any selection or key.
#include <chrono>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "providers/registry.h"

namespace cw::providers {

struct HealthCheckResult {
  bool Success = false;
  std::string ProviderName, ProviderID, ProviderType, Model, Response, Err, Hint;
};
OJson ToJson(const HealthCheckResult& r);

inline const char* const kHealthCheckPrompt =
    "You are being tested for availability. Please respond with a brief greeting and confirm you are "
    "ready to assist with interview preparation.";

// Reaches the provider with its key (chat-completions) or finds it installed (agents) without
// spending a model request. reg may be null. env_vars: the stored key entries.
Error TestProviderConnection(ProviderRegistry* reg, const std::string& id,
                             const std::map<std::string, std::string>& env_vars,
                             std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sends the test prompt to the selected provider and reports the answer.
HealthCheckResult HealthCheck(ProviderRegistry& reg, const std::map<std::string, std::string>& env_vars,
                              Clock& clock = SystemClock(), Duration limit = std::chrono::seconds(30));

}  // namespace cw::providers
