/*
 * Settings operations for the page: listing, setting and deleting environment variables, and
 * reading and saving the context bunch count. Each change is written to disk through saveConfig.
 * Setters create an empty Config under configMu_ when none is loaded yet. DeleteEnvVar and the
 * getters do nothing or return defaults when cfg() is empty. After an env var change, the keys are
 * pushed to the AI providers and to the speech-to-text registry.
 */
#include <algorithm>

#include "app/app.h"
#include "base/json.h"
#include "base/printer.h"
#include "shell/bind.h"

namespace cw {

Json App::GetEnvVars() {
  Json out = Json::array();
  auto c = cfg();
  if (!c) return out;
  // Each entry becomes an object with its name and the second value under "maskedValue"; the list
  // is empty with no config.
  for (auto& [name, masked] : c->GetEnvVars()) out.push_back(Json{{"name", name}, {"maskedValue", masked}});
  return out;
}

Error App::SetEnvVar(const std::string& name, const std::string& value) {
  std::shared_ptr<Config> c;
  {
    std::lock_guard lk(configMu_);
    // The first setter call creates the config, so a value can be saved before any file was
    // loaded.
    if (!config_) config_ = std::make_shared<Config>();
    c = config_;
  }
  // A value that Config refuses stops here; nothing is saved or pushed to providers.
  if (auto e = c->SetEnvVar(name, value)) {
    Printf("[ERROR] Refused environment variable: %v\n", e);
    return e;
  }
  if (auto e = saveConfig()) {
    Printf("[ERROR] Failed to save env var %s: %v\n", name, e);
    return e;
  }
  // Keys reach the providers only after the save succeeded; if the save fails, the change stays in
  // memory but is not applied.
  applyKeysToProviders();
  applyKeysToSTT();
  Printf("[DEBUG] Environment variable set: %s\n", name);
  return {};
}

Error App::DeleteEnvVar(const std::string& name) {
  auto c = cfg();
  // With no config there is nothing to delete, and this counts as success.
  if (!c) return {};
  c->DeleteEnvVar(name);
  if (auto e = saveConfig()) {
    Printf("[ERROR] Failed to save after deleting env var %s: %v\n", name, e);
    return e;
  }
  applyKeysToProviders();
  applyKeysToSTT();
  Printf("[DEBUG] Environment variable deleted: %s\n", name);
  return {};
}

int App::GetContextBunchCount() {
  auto c = cfg();
  // Without a config, the count is 5.
  return c ? c->GetContextBunchCount() : 5;
}

Error App::SetContextBunchCount(int n) {
  std::shared_ptr<Config> c;
  {
    std::lock_guard lk(configMu_);
    if (!config_) config_ = std::make_shared<Config>();
    c = config_;
  }
  c->SetContextBunchCount(n);
  if (auto e = saveConfig()) {
    Printf("[ERROR] Failed to save context bunch count: %v\n", e);
    return e;
  }
  Printf("[DEBUG] Context bunch count saved: %d\n", n);
  return {};
}

void App::bindSettings(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetEnvVars", [this] { return GetEnvVars(); });
  Bind(ops, "SetEnvVar", [this](std::string n, std::string v) { return SetEnvVar(n, v); });
  Bind(ops, "DeleteEnvVar", [this](std::string n) { return DeleteEnvVar(n); });
  Bind(ops, "GetContextBunchCount", [this] { return GetContextBunchCount(); });
  Bind(ops, "SetContextBunchCount", [this](int n) { return SetContextBunchCount(n); });
}

}  // namespace cw
