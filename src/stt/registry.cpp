/*
 * Registry maps each provider's ID() to the provider and keeps the selected id, both guarded by
 * mu_. Reads take a shared lock, while Register and SetSelected take an exclusive one. SetSelected
 * accepts only registered ids. Some provider calls run while the lock is held and others run after
 * releasing it. MakeProviderInfo turns one provider into the flat record returned by
 * GetProviderInfo.
 */
#include "stt/registry.h"

#include <mutex>

#include "base/gofmt.h"

namespace cw::stt {

// Each field is a separate call on p, made one after another. needs_config is the negation of
// IsConfigured.
ProviderInfo MakeProviderInfo(const Provider& p, bool selected) {
  ProviderInfo i;
  i.id = p.ID();
  i.name = p.Name();
  i.type = p.Type();
  i.status = p.Status();
  i.selected = selected;
  i.needs_config = !p.IsConfigured();
  i.config_hint = p.GetConfigHint();
  i.supported_languages = p.GetSupportedLanguages();
  i.current_language = p.GetCurrentLanguage();
  i.status_error = p.GetStatusError();
  i.supports_language = p.SupportsLanguageSelection();
  return i;
}

void Registry::Register(ProviderPtr p) {
  // A null provider is ignored. A second provider with the same ID replaces the first. The ID is
  // read before the lock is taken.
  if (!p) return;
  auto id = p->ID();
  std::unique_lock lk(mu_);
  providers_[id] = std::move(p);
}

ProviderPtr Registry::GetProvider(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

Expected<ProviderPtr> Registry::GetSelected() const {
  std::shared_lock lk(mu_);
  // Two distinct failures are reported: nothing selected, and a selected id that is no longer
  // found in the map.
  if (selected_id_.empty()) return Fail(NewError("no provider selected"));
  auto it = providers_.find(selected_id_);
  if (it == providers_.end()) return Fail(Errorf("selected provider %s not found", selected_id_));
  return it->second;
}

std::string Registry::GetSelectedID() const {
  std::shared_lock lk(mu_);
  return selected_id_;
}

Error Registry::SetSelected(const std::string& id) {
  std::unique_lock lk(mu_);
  // An unknown id leaves the current selection unchanged.
  if (!providers_.contains(id)) return Errorf("provider %s not found", id);
  selected_id_ = id;
  return {};
}

std::vector<ProviderPtr> Registry::GetAllProviders() const {
  std::shared_lock lk(mu_);
  std::vector<ProviderPtr> out;
  for (auto& [id, p] : providers_) out.push_back(p);
  return out;
}

std::vector<ProviderInfo> Registry::GetProviderInfo() const {
  std::shared_lock lk(mu_);
  std::vector<ProviderInfo> out;
  // The selection is compared under the same lock as the iteration, so at most one entry is marked
  // selected.
  for (auto& [id, p] : providers_) out.push_back(MakeProviderInfo(*p, id == selected_id_));
  return out;
}

std::vector<Language> Registry::GetSelectedLanguages() const {
  std::shared_lock lk(mu_);
  auto it = providers_.find(selected_id_);
  // With nothing selected, find looks up the empty string, and the check right after discards the
  // result.
  if (selected_id_.empty() || it == providers_.end()) return {};
  return it->second->GetSupportedLanguages();
}

std::string Registry::GetSelectedLanguage() const {
  std::shared_lock lk(mu_);
  auto it = providers_.find(selected_id_);
  if (selected_id_.empty() || it == providers_.end()) return "";
  return it->second->GetCurrentLanguage();
}

Error Registry::SetSelectedLanguage(const std::string& code) {
  ProviderPtr p;
  {
    std::shared_lock lk(mu_);
    auto it = providers_.find(selected_id_);
    if (selected_id_.empty() || it == providers_.end()) return NewError("no provider selected");
    p = it->second;
  }
  return p->SetLanguage(code);
}

bool Registry::SupportsLanguageSelection() const {
  std::shared_lock lk(mu_);
  auto it = providers_.find(selected_id_);
  if (selected_id_.empty() || it == providers_.end()) return false;
  return it->second->SupportsLanguageSelection();
}

void Registry::RefreshAllAvailability() {
  // The loop walks the copy returned by GetAllProviders, so CheckAvailability runs without mu_
  // held. Its errors are discarded; each provider records its own status.
  for (auto& p : GetAllProviders()) (void)p->CheckAvailability();
}

void Registry::UpdateAPIProviderKeys(const std::map<std::string, std::string>& env_vars) {
  auto key = env_vars.find("ELEVENLABS_API_KEY");
  // Only ELEVENLABS_API_KEY is read. A missing or empty key leaves the current key untouched.
  if (key == env_vars.end() || key->second.empty()) return;
  std::shared_lock lk(mu_);
  // Only the provider registered as "elevenlabs" whose Type() is kTypeAPI receives the key.
  // SetAPIKey runs while the shared lock is held.
  for (auto& [id, p] : providers_)
    if (p->Type() == kTypeAPI && id == "elevenlabs") p->SetAPIKey(key->second);
}

}  // namespace cw::stt
