// The chat assistant wired to the application: adapters, the operations and the shared
// "an answer is in flight" flag.
#include "base/json.h"
#include "base/level.h"
#include "base/printer.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"

namespace cw::live {

// Each call reads the pipeline afresh: the context depth comes from the settings' bunch count and
// the language from the transcription language name, so a change takes effect on the next chat
// message.
class ChatConfigAdapter : public chat::ConfigProvider {
 public:
  explicit ChatConfigAdapter(Pipeline& p) : p_(p) {}
  int GetContextDepth() override { return p_.contextBunchCount(); }
  std::string GetSTTLanguage() override { return p_.sttLanguageName(); }

 private:
  Pipeline& p_;
};

// Only processed transcript entries reach the chat service; unprocessed utterances and screenshot
// markers are never shown to it.
class ChatConversationAdapter : public chat::ConversationProvider {
 public:
  explicit ChatConversationAdapter(Pipeline& p) : p_(p) {}
  std::vector<chat::ConversationEntry> GetProcessedEntries(int n) override { return p_.processedTranscript(n); }

 private:
  Pipeline& p_;
};

class ChatAIAdapter : public chat::AIProvider {
 public:
  explicit ChatAIAdapter(Pipeline& p) : p_(p) {}
  std::map<std::string, std::string> GetEnvVars() override { return p_.envVarsCopy(); }
  // An empty ID returns an empty model without asking the registry for the model of an empty ID.
  std::string GetSelectedModel() override {
    std::string id = p_.providerRegistry_.GetSelectedID();
    return id.empty() ? "" : p_.providerRegistry_.GetModel(id);
  }
  // The provider's own queue is handed through: it closes on every exit of the provider.
  Expected<chat::StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                         const chat::PromptOptions& opts) override {
    auto sel = p_.providerRegistry_.GetSelected();
    if (!sel) return Fail(Errorf("no AI provider selected: %w", sel.error()));
    // The last recorded Status decides here; CheckAvailability is not called, so no probe runs
    // before the prompt is sent.
    if ((*sel)->Status() != providers::kStatusAvailable) return Fail(NewError("AI provider unavailable"));
    // Only the model and the environment variables are carried over into the provider's options.
    providers::PromptOptions po;
    po.Model = opts.Model;
    po.EnvVars = opts.EnvVars;
    return (*sel)->SendPrompt(ctx, prompt, po);
  }

 private:
  Pipeline& p_;
};

// The filter runs first, then only the newest n entries are kept. Example: with 5 matching entries
// and n = 3, the first 2 are erased. An n of 0 or less, or one at least the size, keeps them all.
std::vector<chat::ConversationEntry> Pipeline::processedTranscript(int n) {
  std::lock_guard lk(stateMu_);
  std::vector<chat::ConversationEntry> out;
  for (auto& e : conversation_)
    if (e.Processed && e.Type == "transcript") out.push_back({e.Speaker, e.Text, true});
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.erase(out.begin(), out.end() - n);
  return out;
}

// The adapters hold references to this pipeline, and chatService_ is a member of it, so the
// service goes away with the references. On failure chatService_ stays null and SendChatMessage
// reports it.
Error Pipeline::InitChatService() {
  auto s =
      chat::Service::New(std::make_shared<ChatConfigAdapter>(*this), std::make_shared<ChatConversationAdapter>(*this),
                         std::make_shared<ChatAIAdapter>(*this), *clock_);
  if (!s) return s.error();
  chatService_ = std::move(*s);
  return {};
}

void Pipeline::SendChatMessage(const std::string& question) {
  if (!chatService_) {
    emit("chat:error", "Chat service not initialized");
    return;
  }
  {
    // The check and the set share one lock, so of two concurrent messages only one starts and the
    // other gets "AI is currently responding".
    std::lock_guard lk(stateMu_);
    if (isAIResponding_) {
      emit("chat:error", "AI is currently responding");
      return;
    }
    isAIResponding_ = true;
  }
  safeGo("chat", [this, question](const ContextPtr&) {
    // Clears the flag on every exit of the task, the error return included, so a failed answer
    // never blocks later messages.
    ScopeGuard clear([this] {
      std::lock_guard lk(stateMu_);
      isAIResponding_ = false;
    });
    emit("chat:start", question);
    // The callback receives the text so far, not a delta; "chat:done" carries the same full text
    // once the stream ends.
    auto answer = chatService_->SendMessage(shellContext(), question, [this](const std::string& soFar, bool done) {
      emit("chat:stream", soFar);
      if (done) emit("chat:done", soFar);
    });
    if (!answer) {
      Printf("[CHAT] Error: %v\n", answer.error());
      emit("chat:error", answer.error().Text());
      return;
    }
    int id;
    {
      std::lock_guard lk(stateMu_);
      HistoryEntry h;
      // History IDs are 1-based and shared with interview answers, so a chat entry's ID is its
      // position in the common history.
      h.id = static_cast<int>(history_.size()) + 1;
      h.timestamp = clock_->Now();
      h.conversation.push_back({"You", question});
      h.response = *answer;
      h.type = "chat";
      history_.push_back(std::move(h));
      id = static_cast<int>(history_.size());
    }
    emit("history:count", id);
    Printf("[CHAT] Added to unified history: ID=%d\n", id);
  });
}

Json Pipeline::GetChatHistory() {
  if (!chatService_) return Json::array();
  return chat::ToJson(chatService_->GetHistory());
}

// Returns false when the chat service was never initialized.
bool Pipeline::IsChatStreaming() { return chatService_ && chatService_->IsStreaming(); }

}  // namespace cw::live
