#pragma once
// Holds the providers in registration order with the selection, chosen models and the
// user's custom model lists.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "providers/provider.h"

namespace cw::providers {

// Registry errors (texts shown to the user unchanged).
const Error& ErrNoProviderSelected();   // "no provider selected"
const Error& ErrProviderNotFound();     // "provider not found"
const Error& ErrNoProviderAvailable();  // "no provider available"

using ModelsMap = std::map<std::string, std::string>;
using CustomModelsMap = std::map<std::string, std::vector<ModelInfo>>;

// Thread-safe. mu_ guards providers_, order_, selected_id_, models_ and custom_models_; it is
// taken before any provider's own lock and never held while a provider does blocking work
// (except ending the previous session in SetSelected).
class ProviderRegistry {
 public:
  void Register(ProviderPtr p);
  ProviderPtr GetProvider(const std::string& id) const;
  Expected<ProviderPtr> GetSelected() const;
  std::string GetSelectedID() const;
  Error SetSelected(const std::string& id);
  bool AutoSelectFirst();
  Error ValidateSelection() const;
  std::string GetModel(const std::string& id) const;
  Error SetModel(const std::string& id, const std::string& model);
  std::vector<ProviderInfo> GetProviderInfo() const;
  void RefreshAllAvailability();
  void LoadSettings(const std::string& selected_id, const ModelsMap& models, const CustomModelsMap& custom_models);
  void UpdateAPIProviderKeys(const std::map<std::string, std::string>& env_vars);
  std::tuple<std::string, ModelsMap, CustomModelsMap> GetSettings() const;
  Error SetCustomModels(const std::string& id, std::vector<ModelInfo> models);
  std::vector<ModelInfo> GetCustomModels(const std::string& id) const;
  Error ResetToDefaultModels(const std::string& id);
  Error StartSessionForSelected(const std::string& interview_id);
  void EndSessionForSelected();
  std::optional<SessionInfo> GetSelectedSessionInfo() const;
  // Ids in registration order.
  std::vector<std::string> Order() const;

 private:
  std::vector<ProviderPtr> snapshot() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderPtr> providers_;
  std::vector<std::string> order_;
  std::string selected_id_;
  ModelsMap models_;
  CustomModelsMap custom_models_;
};

}  // namespace cw::providers
