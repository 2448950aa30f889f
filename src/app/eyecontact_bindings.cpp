/*
 * Serves the page's eye-contact operations from settings stored in the config, while the feature
 * itself reports unavailable. Stats are a fixed idle record, start and stop do nothing, freeze
 * queries return false, and the preview always fails. Noise level, auto-freeze and reset read or
 * write the config and save it; writes return an error when no config exists.
 */
#include <algorithm>

#include "app/app.h"
#include "base/json.h"
#include "shell/bind.h"

namespace cw {

Json App::GetEyeContactStats() {
  return Json{{"fps", 0.0},
              {"latency_ms", 0.0},
              {"status", "idle"},
              {"message", "Eye contact feature not available"},
              {"is_frozen", false}};
}

// Without a config the noise level reads as 0.5.
double App::GetEyeContactNoiseLevel() {
  auto c = cfg();
  return c ? c->GetEyeContactNoiseLevel() : 0.5;
}

Error App::SetEyeContactNoiseLevel(double level) {
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  // Levels outside 0 to 10 are clamped before storing, e.g. 12.5 is stored as 10 and -1 as 0.
  c->SetEyeContactNoiseLevel(std::clamp(level, 0.0, 10.0));
  return saveConfig();
}

// Without a config a default-constructed AutoFreezeConfig is returned.
AutoFreezeConfig App::GetEyeContactAutoFreezeConfig() {
  auto c = cfg();
  return c ? c->GetAutoFreezeConfig() : AutoFreezeConfig{};
}

Error App::SetEyeContactAutoFreezeConfig(const AutoFreezeConfig& a) {
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  c->SetAutoFreezeConfig(a);
  return saveConfig();
}

Error App::ResetEyeContactDefaults() {
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  c->ResetEyeContactDefaults();
  return saveConfig();
}

void App::bindEyeContact(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "IsEyeContactAvailable", [this] { return IsEyeContactAvailable(); });
  // Takes the page's two arguments and ignores them, so the call succeeds with no effect.
  Bind(ops, "StartEyeContact", [](int, std::string) {});
  Bind(ops, "StopEyeContact", [] {});
  Bind(ops, "GetEyeContactStats", [this] { return GetEyeContactStats(); });
  Bind(ops, "GetEyeContactPreview",
       []() -> Expected<std::string> { return Fail(NewError("eye contact feature not available")); });
  Bind(ops, "ToggleEyeContactFreeze", [] { return false; });
  Bind(ops, "GetEyeContactFreezeState", [] { return false; });
  Bind(ops, "GetEyeContactNoiseLevel", [this] { return GetEyeContactNoiseLevel(); });
  Bind(ops, "SetEyeContactNoiseLevel", [this](double l) { return SetEyeContactNoiseLevel(l); });
  Bind(ops, "GetEyeContactAutoFreezeConfig", [this] { return GetEyeContactAutoFreezeConfig(); });
  Bind(ops, "SetEyeContactAutoFreezeConfig", [this](AutoFreezeConfig a) { return SetEyeContactAutoFreezeConfig(a); });
  Bind(ops, "ResetEyeContactDefaults", [this] { return ResetEyeContactDefaults(); });
}

}  // namespace cw
