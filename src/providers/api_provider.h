#pragma once
// Chat-completions providers that stream their answer as server-sent events: Groq with the
// user's own key and the managed OpenRouter provider with a key provisioned per session.
#include <chrono>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/task.h"
#include "providers/provider.h"
#include "providers/sse.h"

namespace cw::providers {

inline constexpr std::chrono::milliseconds kAPIRequestTimeout{30000};

struct APIProviderConfig {
  std::string id, name;
  std::string baseURL;     // service host with its API path, e.g. ".../openai/v1"
  std::string envVarName;  // empty for the managed provider
  std::vector<ModelInfo> defaultModels;
  std::string defaultModel;
  std::chrono::milliseconds timeout = kAPIRequestTimeout;  // the whole exchange
};

// Thread-safe. mu_ guards apiKey_, configured_, status_ and customModels_; it is never held
// across network I/O. Request tasks run in tasks_ and end before the provider is destroyed.
class BaseAPIProvider : public ContextAwareProvider, public APIProviderConfigurable {
 public:
  explicit BaseAPIProvider(APIProviderConfig cfg, Clock& clock = SystemClock());
  ~BaseAPIProvider() override;

  std::string ID() override { return cfg_.id; }
  std::string Name() override { return cfg_.name; }
  ProviderType Type() override { return kTypeAPI; }
  ProviderStatus Status() override;
  Error CheckAvailability() override;

  void SetAPIKey(const std::string& key) override;
  bool IsConfigured() override;
  std::string GetAPIKey();
  std::string GetEnvVarName() override { return cfg_.envVarName; }
  std::string GetConfigHint() override;
  std::string GetBaseURL() const { return cfg_.baseURL; }

  std::vector<ModelInfo> GetModels() override;
  std::vector<ModelInfo> GetDefaultModels() override { return cfg_.defaultModels; }
  void SetCustomModels(std::vector<ModelInfo> models) override;
  std::vector<ModelInfo> GetCustomModels() override;
  std::string GetDefaultModel() override { return cfg_.defaultModel; }

  Error StartSession(const std::string& interview_id) override;
  Error EndSession() override;
  bool HasActiveSession() override { return session_.HasActiveSession(); }
  SessionInfo GetSessionInfo() override { return session_.GetSessionInfo(); }
  SessionManager& GetSessionManager() override { return session_; }

  ConversationContext& GetConversationContext() override { return context_; }
  void SetContextMaxBunches(int n) { context_.SetMaxBunches(n); }
  void ClearContext() { context_.Clear(); }
  void AddConversationToContext(const std::string& text) override { context_.AddBunch(text); }

  // The text-only request body.
  OJson BuildChatCompletionRequest(const std::string& model, const std::string& prompt) const;
  Expected<StreamQueue> MakeStreamingRequest(const ContextPtr& ctx, const std::string& url, const std::string& body,
                                             SSEEndHook on_end = nullptr);
  StreamQueue ParseSSEStream(std::unique_ptr<BodyReader> body, std::shared_ptr<void> keep_alive = nullptr,
                             SSEEndHook on_end = nullptr);

 protected:
  struct RequestNames {
    const char* label;  // "Groq", "ManagedOpenRouter"
  };
  // Steps shared by both providers once the key checks passed.
  Expected<StreamQueue> sendConfigured(const ContextPtr& ctx, const std::string& prompt, const PromptOptions& opts,
                                       const char* label, bool with_screenshot);
  void setStatus(const ProviderStatus& s);

  APIProviderConfig cfg_;
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::string apiKey_;
  bool configured_ = false;
  ProviderStatus status_ = kStatusUnknown;
  std::vector<ModelInfo> customModels_;
  SessionManager session_;
  ConversationContext context_;
  TaskGroup tasks_;  // last: its tasks end before the members above go away
};

class GroqAPIProvider : public BaseAPIProvider {
 public:
  // base_url: the Groq service's host followed by "/openai/v1".
  explicit GroqAPIProvider(std::string base_url, Clock& clock = SystemClock());
  Expected<StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                   const PromptOptions& opts) override;
  // Test seam: the time limit of one exchange.
  void SetTimeoutForTest(std::chrono::milliseconds t) { cfg_.timeout = t; }
};

inline constexpr const char* kManagedProviderID = "managed-openrouter";

class ManagedOpenRouterProvider : public BaseAPIProvider {
 public:
  // base_url: the OpenRouter service's host followed by "/api/v1".
  explicit ManagedOpenRouterProvider(std::string base_url, Clock& clock = SystemClock());
  Expected<StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                   const PromptOptions& opts) override;
  Error CheckAvailability() override;
  void SetProvisionedKey(const std::string& key);
  void ClearProvisionedKey();
};

// Id, name, models and key name of the two services.
APIProviderConfig GroqConfig(std::string base_url);
APIProviderConfig ManagedOpenRouterConfig(std::string base_url);

}  // namespace cw::providers
