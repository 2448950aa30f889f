#pragma once
// The contract every AI provider implements, and the records callers exchange with it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "providers/session.h"

namespace cw::providers {

// "unknown" before the first availability check, then "available" or "unavailable".
using ProviderStatus = std::string;
inline const ProviderStatus kStatusUnknown = "unknown";
inline const ProviderStatus kStatusAvailable = "available";
inline const ProviderStatus kStatusUnavailable = "unavailable";
// "api" (chat-completions service) or "cli" (command-line agent).
using ProviderType = std::string;
inline const ProviderType kTypeAPI = "api";
inline const ProviderType kTypeCLI = "cli";

inline constexpr size_t kStreamQueueCapacity = 100;

struct PromptOptions {
  std::string Model;                           // empty -> the provider's default model
  std::string ScreenshotPath;                  // PNG to attach; empty for none
  std::map<std::string, std::string> EnvVars;  // the user's stored key entries
  int ContextBunchCount = 0;                   // > 0 sets the context limit of chat-completions providers
};

// One item of a response queue: a piece of text, or the last item (Done and/or Error).
struct StreamChunk {
  std::string Text;
  bool Done = false;
  Error Err;
};
using StreamQueue = ChanPtr<StreamChunk>;

struct ModelInfo {
  std::string ID;
  bool Default = false;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};
OJson ToJson(const ModelInfo& m);
OJson ToJson(const std::vector<ModelInfo>& v);
// Reads {"id", "default"}; anything malformed yields an empty id.
ModelInfo ModelInfoFromJson(const Json& j);
std::vector<ModelInfo> ModelListFromJson(const Json& j);

struct ProviderInfo {
  std::string ID, Name;
  ProviderType Type;
  ProviderStatus Status;
  bool Selected = false;
  std::vector<ModelInfo> Models, DefaultModels;
  bool HasCustom = false;
  std::string Model;
  bool NeedsConfig = false;
  std::string ConfigHint;
};
OJson ToJson(const ProviderInfo& p);
OJson ToJson(const std::vector<ProviderInfo>& v);

class AIProvider {
 public:
  virtual ~AIProvider() = default;
  // Re-evaluates and stores the status.
  virtual Error CheckAvailability() = 0;
  virtual Error EndSession() = 0;
  virtual std::vector<ModelInfo> GetCustomModels() = 0;
  virtual std::string GetDefaultModel() = 0;
  virtual std::vector<ModelInfo> GetDefaultModels() = 0;
  virtual std::vector<ModelInfo> GetModels() = 0;
  virtual SessionInfo GetSessionInfo() = 0;
  virtual bool HasActiveSession() = 0;
  virtual std::string ID() = 0;
  virtual std::string Name() = 0;
  // An error means nothing was started. Otherwise read the queue until it closes; the
  // last item is a completion or a failure (the queue may also just close).
  virtual Expected<StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                           const PromptOptions& opts) = 0;
  virtual void SetCustomModels(std::vector<ModelInfo> models) = 0;
  virtual Error StartSession(const std::string& interview_id) = 0;
  virtual ProviderStatus Status() = 0;
  virtual ProviderType Type() = 0;
  virtual SessionManager& GetSessionManager() = 0;
};

// A provider that keeps earlier conversation batches (the chat-completions providers).
class ContextAwareProvider : public virtual AIProvider {
 public:
  virtual void AddConversationToContext(const std::string& text) = 0;
  virtual ConversationContext& GetConversationContext() = 0;
};

// A provider configured by an API key stored under a key name.
class APIProviderConfigurable {
 public:
  virtual ~APIProviderConfigurable() = default;
  virtual std::string GetConfigHint() = 0;
  virtual std::string GetEnvVarName() = 0;
  virtual bool IsConfigured() = 0;
  virtual void SetAPIKey(const std::string& key) = 0;
};

using ProviderPtr = std::shared_ptr<AIProvider>;

}  // namespace cw::providers
