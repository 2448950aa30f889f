#pragma once
// The speech-to-text providers by id and the selected id.
// Thread-safe: mu_ guards providers_ and selected_id_. It is never held while a provider
// does blocking work (such calls copy what they need and release it first).
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "stt/provider.h"

namespace cw::stt {

class Registry {
 public:
  // Stores the provider under its ID, replacing one with the same id.
  void Register(ProviderPtr p);
  // nullptr when no provider has that id.
  ProviderPtr GetProvider(const std::string& id) const;
  // "no provider selected" / "selected provider %s not found".
  Expected<ProviderPtr> GetSelected() const;
  std::string GetSelectedID() const;
  // "provider %s not found" for an unregistered id; the selection is then unchanged.
  Error SetSelected(const std::string& id);
  std::vector<ProviderPtr> GetAllProviders() const;
  std::vector<ProviderInfo> GetProviderInfo() const;
  std::vector<Language> GetSelectedLanguages() const;
  std::string GetSelectedLanguage() const;
  // Forwards to the selected provider's SetLanguage after releasing the lock.
  Error SetSelectedLanguage(const std::string& code);
  bool SupportsLanguageSelection() const;
  // Re-checks every provider's credentials (results ignored) without holding the lock.
  void RefreshAllAvailability();
  // Hands "ELEVENLABS_API_KEY" to the realtime provider when it is set and non-empty.
  void UpdateAPIProviderKeys(const std::map<std::string, std::string>& env_vars);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderPtr> providers_;
  std::string selected_id_;
};

// Builds the display snapshot of one provider; selected tells whether it is the selection.
ProviderInfo MakeProviderInfo(const Provider& p, bool selected);

}  // namespace cw::stt
