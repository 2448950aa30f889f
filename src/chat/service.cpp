/*
 * Implements the chat service. SendMessage rejects blank questions and a second concurrent stream,
 * then builds a prompt from the configured context depth, the recent conversation entries and the
 * language. It sends the prompt to the AI provider and accumulates the streamed chunks into an
 * answer. Each answer that stream returns is stored in history with an increasing ID and the
 * clock's time. streamingMu guards isStreaming, historyMu guards history and nextID, and readers
 * take shared locks.
 */
#include "chat/service.h"

#include <mutex>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/printer.h"

namespace cw::chat {

namespace {

constexpr size_t kLogQuestionBytes = 50;

// Length of the UTF-8 white-space character starting at s[i] (0 when none). Covers ASCII
// blanks and the Unicode spaces a pasted question may carry (no-break, ideographic ...).
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The range '\t' through '\r' covers tab, newline, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Returns 0 past the end of s, so a truncated multi-byte sequence never matches.
  auto cont = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (cont(1) == 0x85 || cont(1) == 0xA0)) return 2;
  if (c == 0xE1 && cont(1) == 0x9A && cont(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && cont(1) == 0x80) {
    unsigned char d = cont(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && cont(1) == 0x81 && cont(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && cont(1) == 0x80 && cont(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Also true for empty text, so both "" and a question of only Unicode spaces are rejected.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = SpaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Clears the streaming flag on every way out of SendMessage.
class StreamingGuard {
 public:
  // Constructed only after isStreaming was set under the lock, so it clears exactly the flag this
  // call set.
  StreamingGuard(std::shared_mutex& mu, bool& flag) : mu_(mu), flag_(flag) {}
  ~StreamingGuard() {
    std::unique_lock lk(mu_);
    flag_ = false;
  }

 private:
  std::shared_mutex& mu_;
  bool& flag_;
};

}  // namespace

OJson ToJson(const HistoryEntry& e) {
  OJson j;
  j["id"] = e.ID;
  j["question"] = e.Question;
  j["answer"] = e.Answer;
  // The timestamp carries nanoseconds and is written in the local zone.
  j["timestamp"] = FormatRFC3339Nano(e.Timestamp);
  return j;
}

OJson ToJson(const std::vector<HistoryEntry>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  return a;
}

std::string FormatConversation(const std::vector<ConversationEntry>& entries) {
  return prompts::FormatConversationOf(entries);
}

std::string TruncateForLog(std::string_view question) {
  if (question.size() <= kLogQuestionBytes) return std::string(question);
  return std::string(question.substr(0, kLogQuestionBytes)) + "...";
}

// Loading the prompt template is the only step here that can fail; its error is wrapped with %w.
Expected<std::unique_ptr<Service>> Service::New(std::shared_ptr<ConfigProvider> config,
                                                std::shared_ptr<ConversationProvider> conversation,
                                                std::shared_ptr<AIProvider> ai, Clock& clock) {
  auto tmpl = prompts::LoadChatPrompt();
  if (!tmpl) return Fail(Errorf("failed to load chat prompt: %w", tmpl.error()));
  auto s = std::make_unique<Service>(prompts::ChatPromptBuilder(std::move(*tmpl)), std::move(config),
                                     std::move(conversation), std::move(ai), clock);
  Println("[CHAT] Chat service initialized");
  return s;
}

Service::Service(prompts::ChatPromptBuilder builder, std::shared_ptr<ConfigProvider> config,
                 std::shared_ptr<ConversationProvider> conversation, std::shared_ptr<AIProvider> ai, Clock& clock)
    : promptBuilder(std::move(builder)),
      config(std::move(config)),
      conversation(std::move(conversation)),
      aiProvider(std::move(ai)),
      clock(clock) {}

Expected<std::string> Service::SendMessage(const ContextPtr& ctx, const std::string& question,
                                           const OnChunkFunc& on_chunk) {
  // Checked before taking the lock, so a blank question never marks the service as streaming.
  if (IsBlank(question)) return Fail(NewError("question cannot be empty"));
  {
    std::unique_lock lk(streamingMu);
    // The check and the set happen under one unique lock, so two concurrent callers cannot both
    // pass.
    if (isStreaming) return Fail(NewError("chat is already streaming"));
    isStreaming = true;
  }
  // From here on, every return, including an error from stream, clears the flag.
  StreamingGuard guard(streamingMu, isStreaming);

  auto answer = stream(ctx, question, on_chunk);
  // A failed stream adds nothing to history.
  if (!answer) return answer;
  addToHistory(question, *answer);
  return answer;
}

Expected<std::string> Service::stream(const ContextPtr& ctx, const std::string& question, const OnChunkFunc& on_chunk) {
  int depth = config->GetContextDepth();
  std::string language = config->GetSTTLanguage();
  auto entries = conversation->GetProcessedEntries(depth);
  std::string prompt = promptBuilder.BuildPrompt(question, FormatConversation(entries), language);
  Println("[CHAT] === CHAT PROMPT ===");
  Println(prompt);
  Println("[CHAT] === END PROMPT ===");

  PromptOptions opts{aiProvider->GetSelectedModel(), aiProvider->GetEnvVars()};
  auto queue = aiProvider->SendPrompt(ctx, prompt, opts);
  if (!queue) return Fail(Errorf("failed to send prompt: %w", queue.error()));

  std::string answer;
  // The loop ends when Recv yields nothing, at a Done item, or on an error.
  while (auto item = (*queue)->Recv()) {
    if (item->Err) {
      // Some text already shown is worth keeping; a failure with nothing to show is reported.
      if (!answer.empty()) break;
      return Fail(Errorf("AI error: %w", item->Err));
    }
    answer += item->Text;
    // on_chunk receives the whole answer so far, not only the new piece, together with whether
    // this is the last chunk.
    if (on_chunk) on_chunk(answer, item->Done);
    if (item->Done) break;
  }
  return answer;
}

void Service::addToHistory(const std::string& question, const std::string& answer) {
  int id;
  {
    std::unique_lock lk(historyMu);
    // ClearHistory does not reset nextID, so IDs keep increasing after history is cleared.
    id = nextID++;
    history.push_back({id, question, answer, clock.Now()});
  }
  // Printed after the lock is released.
  Printf("[CHAT] Added to history: ID=%d, Q=%q\n", id, TruncateForLog(question));
}

std::vector<HistoryEntry> Service::GetHistory() const {
  std::shared_lock lk(historyMu);
  // Returns a copy, which stays valid after the shared lock is released.
  return history;
}

int Service::GetHistoryCount() const {
  std::shared_lock lk(historyMu);
  return static_cast<int>(history.size());
}

void Service::ClearHistory() {
  {
    std::unique_lock lk(historyMu);
    history.clear();
  }
  Println("[CHAT] History cleared");
}

bool Service::IsStreaming() const {
  std::shared_lock lk(streamingMu);
  return isStreaming;
}

}  // namespace cw::chat
