// The chat assistant wired to the application: adapters, the operations and the shared
// "an answer is in flight" flag.
#include "app/app.h"
#include "base/printer.h"

namespace cw {
namespace {

class ChatConfigAdapter : public chat::ConfigProvider {
 public:
  explicit ChatConfigAdapter(App& a) : app_(a) {}
  int GetContextDepth() override { return app_.contextBunchCount(); }
  std::string GetSTTLanguage() override { return app_.sttLanguageName(); }

 private:
  App& app_;
};

class ChatConversationAdapter : public chat::ConversationProvider {
 public:
  explicit ChatConversationAdapter(App& a) : app_(a) {}
  std::vector<chat::ConversationEntry> GetProcessedEntries(int n) override { return app_.processedTranscript(n); }

 private:
  App& app_;
};

class ChatAIAdapter : public chat::AIProvider {
 public:
  explicit ChatAIAdapter(App& a) : app_(a) {}
  std::map<std::string, std::string> GetEnvVars() override { return app_.envVarsCopy(); }
  std::string GetSelectedModel() override {
    auto& reg = app_.providerRegistry();
    std::string id = reg.GetSelectedID();
    return id.empty() ? "" : reg.GetModel(id);
  }
  Expected<chat::StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                         const chat::PromptOptions& opts) override {
    auto sel = app_.providerRegistry().GetSelected();
    if (!sel) return Fail(Errorf("no AI provider selected: %w", sel.error()));
    if ((*sel)->Status() != providers::kStatusAvailable) return Fail(NewError("AI provider unavailable"));
    providers::PromptOptions po;
    po.Model = opts.Model;
    po.EnvVars = opts.EnvVars;
    auto q = (*sel)->SendPrompt(ctx, prompt, po);
    if (!q) return Fail(q.error());
    auto out = MakeChan<providers::StreamChunk>(providers::kStreamQueueCapacity);
    auto in = *q;
    app_.safeGo("chat-relay", [in, out](const ContextPtr& ctx) {
      while (auto c = in->Recv(ctx))
        if (!out->Send(std::move(*c), ctx)) break;
      out->Close();
    });
    return out;
  }

 private:
  App& app_;
};

}  // namespace

std::vector<chat::ConversationEntry> App::processedTranscript(int n) {
  std::lock_guard lk(stateMu_);
  std::vector<chat::ConversationEntry> out;
  for (auto& e : conversation_)
    if (e.Processed && e.Type == "transcript") out.push_back({e.Speaker, e.Text, true});
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.erase(out.begin(), out.end() - n);
  return out;
}

Error App::initChatService() {
  auto s = chat::Service::New(std::make_shared<ChatConfigAdapter>(*this), std::make_shared<ChatConversationAdapter>(*this),
                              std::make_shared<ChatAIAdapter>(*this), *clock_);
  if (!s) return s.error();
  chatService_ = std::move(*s);
  return {};
}

void App::SendChatMessage(const std::string& question) {
  if (!chatService_) {
    emit("chat:error", "Chat service not initialized");
    return;
  }
  {
    std::lock_guard lk(stateMu_);
    if (isAIResponding_) {
      emit("chat:error", "AI is currently responding");
      return;
    }
    isAIResponding_ = true;
  }
  safeGo("chat", [this, question](const ContextPtr&) {
    struct Clear {
      App* a;
      ~Clear() {
        std::lock_guard lk(a->stateMu_);
        a->isAIResponding_ = false;
      }
    } clear{this};
    emit("chat:start", question);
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

Json App::GetChatHistory() {
  if (!chatService_) return Json::array();
  return chat::ToJson(chatService_->GetHistory());
}

bool App::IsChatStreaming() { return chatService_ && chatService_->IsStreaming(); }

}  // namespace cw
