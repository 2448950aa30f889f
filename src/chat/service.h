#pragma once
// The chat assistant: answers a typed question with the recent transcript as context,
// streaming the answer through a callback and keeping a chat history in memory.
// It knows nothing of the application; three small interfaces supply what it needs.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/timefmt.h"
#include "prompts/prompt_builder.h"
#include "providers/provider.h"

namespace cw::chat {

// The answer pieces use the provider contract's item and queue (capacity 100).
using StreamChunk = providers::StreamChunk;
using StreamQueue = providers::StreamQueue;

struct PromptOptions {
  std::string Model;
  std::map<std::string, std::string> EnvVars;
};

struct ConversationEntry {
  std::string Speaker;
  std::string Text;
  bool Processed = false;
};

// Called with the answer so far after each piece, and with done set on the completion item.
using OnChunkFunc = std::function<void(const std::string& answer, bool done)>;

struct HistoryEntry {
  int ID = 0;
  std::string Question;
  std::string Answer;
  SysTime Timestamp{};
};
// {"id", "question", "answer", "timestamp" (RFC 3339)}.
OJson ToJson(const HistoryEntry& e);
OJson ToJson(const std::vector<HistoryEntry>& v);

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // How many transcript entries to include; 0 or less means all.
  virtual int GetContextDepth() = 0;
  // Display name of the transcription language ("English").
  virtual std::string GetSTTLanguage() = 0;
};

class ConversationProvider {
 public:
  virtual ~ConversationProvider() = default;
  // The processed transcript entries in order; only the last n when 0 < n < their number.
  virtual std::vector<ConversationEntry> GetProcessedEntries(int n) = 0;
};

class AIProvider {
 public:
  virtual ~AIProvider() = default;
  virtual std::map<std::string, std::string> GetEnvVars() = 0;
  virtual std::string GetSelectedModel() = 0;
  // An error means nothing was started. Otherwise the queue ends with a completion or
  // failure item, or just closes; the producer always closes it.
  virtual Expected<StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                           const PromptOptions& opts) = 0;
};

// "[speaker]: text\n" per entry, or "(No conversation yet)" for none.
std::string FormatConversation(const std::vector<ConversationEntry>& entries);

// Thread-safe. historyMu guards history and nextID; streamingMu guards isStreaming.
// The collaborators are called without any of the service's locks held.
class Service {
 public:
  // Loads the embedded chat template ("failed to load chat prompt: %w" when it cannot)
  // and prints "[CHAT] Chat service initialized".
  static Expected<std::unique_ptr<Service>> New(std::shared_ptr<ConfigProvider> config,
                                                std::shared_ptr<ConversationProvider> conversation,
                                                std::shared_ptr<AIProvider> ai, Clock& clock = SystemClock());

  Service(prompts::ChatPromptBuilder builder, std::shared_ptr<ConfigProvider> config,
          std::shared_ptr<ConversationProvider> conversation, std::shared_ptr<AIProvider> ai,
          Clock& clock = SystemClock());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Blocks until the answer has been read; on_chunk runs on the calling thread. Returns the
  // answer (possibly empty, or partial when the provider failed after some text).
  Expected<std::string> SendMessage(const ContextPtr& ctx, const std::string& question, const OnChunkFunc& on_chunk);

  std::vector<HistoryEntry> GetHistory() const;
  int GetHistoryCount() const;
  // Ids keep counting after a clear.
  void ClearHistory();
  bool IsStreaming() const;

 private:
  Expected<std::string> stream(const ContextPtr& ctx, const std::string& question, const OnChunkFunc& on_chunk);
  void addToHistory(const std::string& question, const std::string& answer);

  const prompts::ChatPromptBuilder promptBuilder;
  const std::shared_ptr<ConfigProvider> config;
  const std::shared_ptr<ConversationProvider> conversation;
  const std::shared_ptr<AIProvider> aiProvider;
  Clock& clock;

  mutable std::shared_mutex historyMu;
  std::vector<HistoryEntry> history;
  int nextID = 1;

  mutable std::shared_mutex streamingMu;
  bool isStreaming = false;
};

// The question as it appears in the history log line: cut to 50 bytes plus "..." when longer.
std::string TruncateForLog(std::string_view question);

}  // namespace cw::chat
