#pragma once
#include "providers/provider.h"

namespace cw::providers::testing {

// A provider whose status and answers the test sets.
class FakeProvider : public AIProvider {
 public:
  FakeProvider(std::string id, std::string name, std::string default_model = "")
      : id_(std::move(id)), name_(std::move(name)), default_(std::move(default_model)), session_(id_) {}
  Error CheckAvailability() override {
    checks++;
    // Only kStatusAvailable passes, and every other status reports "not found".
    return status == kStatusAvailable ? Error() : NewError("not found");
  }
  Error EndSession() override {
    session_.EndSession();
    return {};
  }
  std::vector<ModelInfo> GetCustomModels() override { return custom; }
  std::string GetDefaultModel() override { return default_; }
  std::vector<ModelInfo> GetDefaultModels() override { return {{default_}}; }
  // With no custom models, the single default model is used.
  std::vector<ModelInfo> GetModels() override { return custom.empty() ? GetDefaultModels() : custom; }
  SessionInfo GetSessionInfo() override { return session_.GetSessionInfo(); }
  bool HasActiveSession() override { return session_.HasActiveSession(); }
  std::string ID() override { return id_; }
  std::string Name() override { return name_; }
  Expected<StreamQueue> SendPrompt(const ContextPtr&, const std::string&, const PromptOptions&) override {
    return Fail(NewError("not used"));
  }
  void SetCustomModels(std::vector<ModelInfo> m) override { custom = std::move(m); }
  Error StartSession(const std::string& id) override {
    session_.StartSession(id);
    return {};
  }
  ProviderStatus Status() override { return status; }
  ProviderType Type() override { return kTypeCLI; }
  SessionManager& GetSessionManager() override { return session_; }

  ProviderStatus status = kStatusUnknown;
  std::vector<ModelInfo> custom;
  int checks = 0;

 private:
  std::string id_, name_, default_;
  SessionManager session_;
};

}  // namespace cw::providers::testing
