/*
 * Keeps the registered providers by id in registration order, together with the selected id, the
 * chosen model per provider and the custom model lists, all under one shared mutex. Readers lock
 * it shared and changes lock it exclusively, and most locked changes print their debug lines
 * through DeferredPrint after the lock is released. Availability checks and session starts run
 * after the lock is dropped, on pointers obtained under it. A model chosen by LoadSettings before
 * a provider registers is kept by Register.
 */
#include "providers/registry.h"

#include <mutex>

#include "base/printer.h"
#include "providers/printing.h"

namespace cw::providers {

const Error& ErrNoProviderSelected() {
  static const Error e = NewError("no provider selected");
  return e;
}
const Error& ErrProviderNotFound() {
  static const Error e = NewError("provider not found");
  return e;
}
const Error& ErrNoProviderAvailable() {
  static const Error e = NewError("no provider available");
  return e;
}

namespace {
// For example, entries a to x and b to y give "map[a:x b:y]", and an empty map gives "map[]".
std::string ModelsText(const ModelsMap& m) {
  // Go's %v of a map: map[k:v k:v] with sorted keys.
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += " ";
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}
}  // namespace

void ProviderRegistry::Register(ProviderPtr p) {
  // The id, name and default model are read from the provider before locking.
  std::string id = p->ID(), name = p->Name(), def = p->GetDefaultModel();
  {
    std::unique_lock lk(mu_);
    // Re-registering an id replaces the provider but keeps its original position in order_ and any
    // model already stored for it.
    if (!providers_.contains(id)) order_.push_back(id);
    providers_[id] = std::move(p);
    if (!models_.contains(id)) models_[id] = def;
  }
  Printf("[DEBUG] Provider registered: %s (%s)\n", name, id);
}

ProviderPtr ProviderRegistry::GetProvider(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

Expected<ProviderPtr> ProviderRegistry::GetSelected() const {
  std::shared_lock lk(mu_);
  if (selected_id_.empty()) return Fail(ErrNoProviderSelected());
  auto it = providers_.find(selected_id_);
  if (it == providers_.end()) return Fail(ErrProviderNotFound());
  return it->second;
}

std::string ProviderRegistry::GetSelectedID() const {
  std::shared_lock lk(mu_);
  return selected_id_;
}

Error ProviderRegistry::SetSelected(const std::string& id) {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  if (!providers_.contains(id)) return ErrProviderNotFound();
  // Switching to a different provider ends the previous one's active session, ignoring
  // EndSession's error; selecting the same id again keeps the session.
  if (!selected_id_.empty() && selected_id_ != id) {
    if (auto it = providers_.find(selected_id_); it != providers_.end() && it->second->HasActiveSession()) {
      Printf("[SESSION] Provider switch: ending session for %s\n", selected_id_);
      (void)it->second->EndSession();
    }
  }
  selected_id_ = id;
  out.Printf("[DEBUG] Provider selected: %s\n", id);
  return {};
}

bool ProviderRegistry::AutoSelectFirst() {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  for (const auto& id : order_) {
    // The first available provider in registration order wins. Stored statuses are used as they
    // are, so a provider still "unknown" is never picked.
    if (providers_[id]->Status() == kStatusAvailable) {
      selected_id_ = id;
      out.Printf("[DEBUG] Auto-selected provider: %s\n", id);
      return true;
    }
  }
  return false;
}

// Reports one of three failures: the selection names a missing or unavailable provider; nothing is
// selected though some provider is available; or no provider is available at all.
Error ProviderRegistry::ValidateSelection() const {
  std::shared_lock lk(mu_);
  if (!selected_id_.empty()) {
    auto it = providers_.find(selected_id_);
    if (it == providers_.end()) return ErrProviderNotFound();
    if (it->second->Status() == kStatusAvailable) return {};
    return Errorf("selected provider '%s' is not available", it->second->Name());
  }
  for (const auto& id : order_)
    if (providers_.at(id)->Status() == kStatusAvailable) return ErrNoProviderSelected();
  return ErrNoProviderAvailable();
}

std::string ProviderRegistry::GetModel(const std::string& id) const {
  std::shared_lock lk(mu_);
  // A stored entry wins even when it is empty; otherwise the provider's default model is used, and
  // an unknown id gives "".
  if (auto it = models_.find(id); it != models_.end()) return it->second;
  if (auto it = providers_.find(id); it != providers_.end()) return it->second->GetDefaultModel();
  return "";
}

Error ProviderRegistry::SetModel(const std::string& id, const std::string& model) {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  if (!providers_.contains(id)) return ErrProviderNotFound();
  models_[id] = model;
  out.Printf("[DEBUG] Model set for %s: %s\n", id, model);
  return {};
}

std::vector<ProviderInfo> ProviderRegistry::GetProviderInfo() const {
  std::shared_lock lk(mu_);
  std::vector<ProviderInfo> out;
  for (const auto& id : order_) {
    const auto& p = providers_.at(id);
    ProviderInfo info;
    info.ID = id;
    info.Name = p->Name();
    info.Type = p->Type();
    info.Status = p->Status();
    info.Selected = id == selected_id_;
    info.Models = p->GetModels();
    info.DefaultModels = p->GetDefaultModels();
    info.HasCustom = !p->GetCustomModels().empty();
    auto m = models_.find(id);
    // Unlike GetModel, an empty stored model falls back to the provider's default here.
    info.Model = m != models_.end() && !m->second.empty() ? m->second : p->GetDefaultModel();
    // Only providers implementing APIProviderConfigurable can be flagged as needing configuration.
    if (auto* c = dynamic_cast<APIProviderConfigurable*>(p.get()); c && !c->IsConfigured()) {
      info.NeedsConfig = true;
      info.ConfigHint = c->GetConfigHint();
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ProviderPtr> ProviderRegistry::snapshot() const {
  std::shared_lock lk(mu_);
  std::vector<ProviderPtr> v;
  for (const auto& id : order_) v.push_back(providers_.at(id));
  return v;
}

void ProviderRegistry::RefreshAllAvailability() {
  // Each check runs on the snapshot with mu_ released, so a slow check does not block other
  // registry calls.
  for (const auto& p : snapshot()) {
    if (Error err = p->CheckAvailability()) Printf("[DEBUG] Provider %s unavailable: %v\n", p->ID(), err);
    else Printf("[DEBUG] Provider %s available\n", p->ID());
  }
}

void ProviderRegistry::LoadSettings(const std::string& selected_id, const ModelsMap& models,
                                    const CustomModelsMap& custom_models) {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  // An empty selected id leaves the current selection unchanged. Models are merged into the stored
  // map rather than replacing it.
  if (!selected_id.empty()) selected_id_ = selected_id;
  for (const auto& [id, m] : models) models_[id] = m;
  for (const auto& [id, list] : custom_models) {
    custom_models_[id] = list;
    // Custom lists are stored even for ids not yet registered, but they reach a provider only if
    // it is already present.
    if (auto it = providers_.find(id); it != providers_.end()) it->second->SetCustomModels(list);
  }
  out.Printf("[DEBUG] Provider settings loaded: selected=%s, models=%s, customModels=%d providers\n", selected_id,
             ModelsText(models), custom_models.size());
}

void ProviderRegistry::UpdateAPIProviderKeys(const std::map<std::string, std::string>& env_vars) {
  DeferredPrint out;
  std::shared_lock lk(mu_);
  for (const auto& id : order_) {
    auto* c = dynamic_cast<APIProviderConfigurable*>(providers_.at(id).get());
    if (!c) continue;
    std::string name = c->GetEnvVarName();
    if (name.empty()) continue;
    // A missing or empty key entry clears the provider's key, so removing an entry from the stored
    // keys unconfigures that provider.
    if (auto it = env_vars.find(name); it != env_vars.end() && !it->second.empty()) {
      c->SetAPIKey(it->second);
      out.Printf("[DEBUG] API key loaded for provider from config: envVar=%s\n", name);
    } else {
      c->SetAPIKey("");
    }
  }
}

std::tuple<std::string, ModelsMap, CustomModelsMap> ProviderRegistry::GetSettings() const {
  std::shared_lock lk(mu_);
  return {selected_id_, models_, custom_models_};
}

Error ProviderRegistry::SetCustomModels(const std::string& id, std::vector<ModelInfo> models) {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  auto it = providers_.find(id);
  if (it == providers_.end()) return ErrProviderNotFound();
  size_t n = models.size();
  custom_models_[id] = models;
  it->second->SetCustomModels(std::move(models));
  out.Printf("[DEBUG] Custom models set for %s: %d models\n", id, n);
  return {};
}

std::vector<ModelInfo> ProviderRegistry::GetCustomModels(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = custom_models_.find(id);
  return it == custom_models_.end() ? std::vector<ModelInfo>{} : it->second;
}

Error ProviderRegistry::ResetToDefaultModels(const std::string& id) {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  auto it = providers_.find(id);
  if (it == providers_.end()) return ErrProviderNotFound();
  // The entry is erased rather than set to an empty list, so the id drops out of the custom models
  // that GetSettings returns.
  custom_models_.erase(id);
  it->second->SetCustomModels({});
  out.Printf("[DEBUG] Reset to default models for %s\n", id);
  return {};
}

// The selected provider is looked up under the lock, but its session starts after the lock is
// released.
Error ProviderRegistry::StartSessionForSelected(const std::string& interview_id) {
  auto p = GetSelected();
  if (!p) return p.error();
  return (*p)->StartSession(interview_id);
}

void ProviderRegistry::EndSessionForSelected() {
  if (auto p = GetSelected()) (void)(*p)->EndSession();
}

std::optional<SessionInfo> ProviderRegistry::GetSelectedSessionInfo() const {
  auto p = GetSelected();
  if (!p) return std::nullopt;
  return (*p)->GetSessionInfo();
}

std::vector<std::string> ProviderRegistry::Order() const {
  std::shared_lock lk(mu_);
  return order_;
}

}  // namespace cw::providers
