// Deciding when to answer, dispatching a batch to the AI, streaming the answer, history.
#include <algorithm>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/level.h"
#include "base/printer.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"
#include "prompts/prompt_builder.h"

namespace cw::live {
namespace {

// Keeps only speaker and text from each entry, in the given order, for the prompt formatter.
std::vector<prompts::ConversationLine> Lines(const std::vector<ConversationEntry>& entries) {
  std::vector<prompts::ConversationLine> out;
  for (auto& e : entries) out.push_back({e.Speaker, e.Text});
  return out;
}

// The unsigned char cast keeps std::toupper defined for bytes above 127; only ASCII letters
// change.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Caller must hold stateMu_. Returns copies in conversation order, so later edits to conversation_
// do not change the batch.
std::vector<ConversationEntry> Pipeline::unprocessedLocked() const {
  std::vector<ConversationEntry> out;
  for (auto& e : conversation_)
    if (!e.Processed) out.push_back(e);
  return out;
}

// Takes the snapshot under the lock, then runs the decision without it, because the decision waits
// on a provider stream.
void Pipeline::tryAutoRespond() {
  std::vector<ConversationEntry> entries;
  {
    std::lock_guard lk(stateMu_);
    entries = unprocessedLocked();
    if (entries.empty()) return;
    // A batch whose newest line is the user's own gets no decision call and no events.
    if (entries.back().Speaker == kLabelMe) {
      Println("[DECISION] Last speaker was Me, skipping decision check");
      return;
    }
  }
  emit("ai:decision-pending");
  bool yes = checkShouldRespond(entries);
  emit("ai:decision-complete", yes);
  std::unique_lock lk(stateMu_);
  // trySendToAI reads the unprocessed entries again under the lock, so lines that arrived during
  // the decision are sent as well. If another send already marked them processed, nothing is sent.
  if (yes) trySendToAI(lk);
}

// Every failure path (no provider, provider unavailable, no text lines, call or stream error)
// answers false, so an answer is only triggered by an explicit reply.
bool Pipeline::checkShouldRespond(const std::vector<ConversationEntry>& entries) {
  SysTime began = clock_->Now();
  auto sel = providerRegistry_.GetSelected();
  if (!sel) {
    Println("[DECISION] No provider selected, defaulting to NO");
    return false;
  }
  auto provider = *sel;
  if (provider->Status() != providers::kStatusAvailable) {
    Println("[DECISION] Provider unavailable, defaulting to NO");
    return false;
  }
  // Screenshot markers carry no words for the decision; a batch made only of them returns false.
  std::vector<ConversationEntry> text;
  for (auto& e : entries)
    if (e.Type != "screenshot") text.push_back(e);
  if (text.empty()) {
    Println("[DECISION] No text entries, defaulting to NO");
    return false;
  }
  std::string conv = prompts::FormatConversation(Lines(text));
  std::string prompt = promptBuilder_->BuildDecisionPrompt(conv);
  Printf("[DECISION] Sending decision request for %d entries\n", text.size());
  Printf("[DECISION] Conversation: %s\n", CutText(conv, 200));
  providers::PromptOptions opts;
  opts.Model = providerRegistry_.GetModel(provider->ID());
  opts.EnvVars = envVarsCopy();
  // The decision request asks for zero context bunches, unlike streamAIResponse, which passes
  // contextBunchCount().
  opts.ContextBunchCount = 0;
  auto q = provider->SendPrompt(shellContext(), prompt, opts);
  if (!q) {
    Printf("[DECISION] ERROR: AI call failed: %v - defaulting to NO\n", q.error());
    return false;
  }
  std::string reply;
  // Recv yields pieces until the queue ends or a piece is marked Done; any error piece abandons
  // the partial reply.
  while (auto piece = (*q)->Recv()) {
    if (piece->Err) {
      Printf("[DECISION] ERROR: AI stream error: %v - defaulting to NO\n", piece->Err);
      return false;
    }
    reply += piece->Text;
    if (piece->Done) break;
  }
  reply = TrimSpace(reply);
  // The match is case-insensitive and may sit anywhere in the reply: "yes." becomes "YES.", which
  // gives true.
  bool yes = Upper(reply).find("YES") != std::string::npos;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - began).count();
  Printf("[DECISION] Response: %s (took %dms)\n", reply, took);
  Println(yes ? "[DECISION] Result: YES - triggering AI response flow" : "[DECISION] Result: NO - not responding");
  return yes;
}

// lk must be locked on entry and is locked again on return; it is released only around the events
// and the provider call.
void Pipeline::trySendToAI(std::unique_lock<std::mutex>& lk) {
  if (isAIResponding_) {
    Println("[DEBUG] AI already responding, skipping auto-send");
    return;
  }
  auto entries = unprocessedLocked();
  if (entries.empty()) return;
  std::string name = selectedProviderName();
  Printf("[DEBUG] Sending %d entries to %s\n", entries.size(), name);
  // Every entry is marked processed before the lock is dropped, so a concurrent send cannot pick
  // up the same lines twice.
  for (auto& e : conversation_) e.Processed = true;
  isAIResponding_ = true;
  lk.unlock();
  emit("status", "processing", "Asking " + name + "...");
  sendConversationToAI(entries);
  emit("status", "listening", "Listening...");
  lk.lock();
  isAIResponding_ = false;
}

// Manual send. While an answer is streaming, it only sets pendingSend_; the call that holds the
// answer then runs one more round. Several requests made during one answer collapse into that
// single extra round.
void Pipeline::SendToAI() {
  for (;;) {
    std::vector<ConversationEntry> entries;
    {
      std::lock_guard lk(stateMu_);
      if (isAIResponding_) {
        Println("[DEBUG] AI is responding, queueing send request");
        pendingSend_ = true;
        return;
      }
      // Half-finished transcripts from both sources become entries first, so words spoken up to
      // the press are included.
      finalizeInterruptedPartial(kSourceSpeaker);
      finalizeInterruptedPartial(kSourceMic);
      entries = unprocessedLocked();
      // A pending screenshot alone is enough to send, which is why entries may be empty here.
      if (entries.empty() && pendingScreenshot_.empty()) {
        Println("[DEBUG] No unprocessed entries or screenshot to send to AI");
        return;
      }
      for (auto& e : conversation_) e.Processed = true;
      isAIResponding_ = true;
      Printf("[DEBUG] Sending %d entries to AI\n", entries.size());
    }
    emit("status", "processing", "Asking " + selectedProviderName() + "...");
    sendConversationToAI(entries);
    emit("status", "listening", "Listening...");
    {
      std::lock_guard lk(stateMu_);
      isAIResponding_ = false;
      // Once isAIResponding_ is cleared and no request is pending, the loop ends.
      if (!pendingSend_) return;
      pendingSend_ = false;
      Println("[DEBUG] Processing pending send request");
    }
  }
}

std::string Pipeline::selectedProviderName() {
  auto sel = providerRegistry_.GetSelected();
  return sel ? (*sel)->Name() : "AI";
}

// Called without stateMu_ held.
void Pipeline::sendConversationToAI(std::vector<ConversationEntry> entries) {
  if (!sessionRecordRunning()) {
    Println("[DEBUG] No active session, skipping AI request");
    return;
  }
  auto sel = providerRegistry_.GetSelected();
  if (!sel) {
    Printf("[DEBUG] No provider selected, skipping AI request: %v\n", sel.error());
    emit("ai-error", "No AI provider selected");
    return;
  }
  auto provider = *sel;
  if (provider->Status() != providers::kStatusAvailable) {
    Print("[DEBUG] Selected provider unavailable, skipping AI request\n");
    emit("ai-error", "AI provider unavailable");
    return;
  }
  // Sorting by AudioStartTime interleaves mic and speaker lines by when their audio began.
  // stable_sort keeps conversation order for equal start times.
  std::stable_sort(entries.begin(), entries.end(), [](const ConversationEntry& a, const ConversationEntry& b) {
    return a.AudioStartTime < b.AudioStartTime;
  });
  std::string screenshot;
  {
    std::lock_guard lk(stateMu_);
    // The picture is taken only after the session and provider checks pass, so a skipped request
    // leaves it pending. Swapping empties pendingScreenshot_, so the picture is sent once.
    screenshot.swap(pendingScreenshot_);
  }
  if (!screenshot.empty()) {
    Printf("[DEBUG] Including screenshot (%d bytes) with AI request\n", screenshot.size());
    emit("screenshot:cleared");
  }
  // Example: no lines and a picture give kPromptScreenshot; two spoken lines and no picture give
  // kPromptConversation; lines plus a picture give kPromptCombined.
  std::string_view type = entries.empty()      ? prompts::kPromptScreenshot
                          : screenshot.empty() ? prompts::kPromptConversation
                                               : prompts::kPromptCombined;
  std::string conv = prompts::FormatConversation(Lines(entries));
  std::string language = sttLanguageName();
  prompts::ContextToggles toggles;
  toggles.DisabledPrompts = deps_.settings->DisabledPrompts();
  std::optional<prompts::UserContext> userCtx = cachedUserContext();
  const prompts::UserContext* uc = userCtx ? &*userCtx : nullptr;
  // Context-aware providers get their stored bunches in the prompt. A batch is added to that
  // context only when it had entries and produced a non-empty answer.
  auto* ctxAware = dynamic_cast<providers::ContextAwareProvider*>(provider.get());
  std::string prompt = ctxAware
                           ? promptBuilder_->BuildPromptWithContext(
                                 type, ctxAware->GetConversationContext().GetBunches(), conv, language, uc, &toggles)
                           : promptBuilder_->BuildPrompt(type, conv, language, uc, &toggles);
  // On failure the answer is an "Error: …" text, which is non-empty and therefore is recorded and
  // attached like a real answer.
  std::string answer = streamAIResponse(provider, prompt, screenshot);
  if (ctxAware && !answer.empty() && !entries.empty()) {
    ctxAware->AddConversationToContext(conv);
    Printf("[DEBUG] Added conversation to context, total bunches: %d\n", ctxAware->GetConversationContext().Len());
  }
  // History gets an entry even when the answer is empty; the session record below does not.
  addHistoryEntry(entries, !screenshot.empty(), answer);
  if (answer.empty()) return;
  // Screenshot markers never become entries of the record, so an answer can only be attached
  // to spoken entries; a batch of markers alone keeps its answer on the shared picture.
  std::vector<ConversationEntry> spoken;
  for (auto& e : entries)
    if (e.Type != "screenshot") spoken.push_back(e);
  if (!screenshot.empty()) {
    if (spoken.empty()) {
      addSessionEntry(kLabelMe, "[Screenshot shared]", answer);
      return;
    }
    addSessionEntry(kLabelMe, "[Screenshot shared]", "");
  }
  updateSessionEntriesWithAIResponse(spoken, answer);
}

std::string Pipeline::streamAIResponse(const providers::ProviderPtr& provider, const std::string& prompt,
                                       const std::string& screenshot) {
  // If the temp file cannot be written, the prompt still goes out with an empty ScreenshotPath.
  std::string shotPath;
  if (!screenshot.empty()) {
    fs::path p = fs::path(TempDir()) / "screenshot.png";
    if (auto e = WriteFileAtomic(p, screenshot, 0600)) {
      Printf("[ERROR] Failed to write screenshot: %v\n", e);
    } else {
      shotPath = p.string();
      Printf("[DEBUG] Screenshot saved: %s\n", shotPath);
    }
  }
  // The destructor deletes the temp picture on every return path, including the early error
  // returns. Errors are ignored through error_code.
  struct RemoveShot {
    std::string path;
    ~RemoveShot() {
      if (!path.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
      }
    }
  } removeShot{shotPath};
  std::string model = providerRegistry_.GetModel(provider->ID());
  Printf("[DEBUG] Running %s with model: %s\n", provider->Name(), model);
  providers::PromptOptions opts;
  opts.Model = model;
  opts.ScreenshotPath = shotPath;
  opts.EnvVars = envVarsCopy();
  opts.ContextBunchCount = contextBunchCount();
  auto q = provider->SendPrompt(shellContext(), prompt, opts);
  if (!q) {
    std::string msg = "Error: " + q.error().Text();
    emit("response", msg);
    emit("ai-error", msg);
    return msg;
  }
  // The empty "response" event comes before any stream text, and is not sent when the call itself
  // fails.
  emit("response", "");
  std::string answer;
  while (auto piece = (*q)->Recv()) {
    if (piece->Err) {
      std::string msg = "Error: " + piece->Err.Text();
      emit("ai-error", msg);
      // An error before any text returns the message as the answer. An error after some text keeps
      // the partial answer and still emits response:done.
      if (answer.empty()) return msg;
      break;
    }
    if (!piece->Text.empty()) {
      answer += piece->Text;
      emit("response:stream", piece->Text);
    }
    if (piece->Done) break;
  }
  emit("response:done");
  return answer;
}

void Pipeline::addHistoryEntry(const std::vector<ConversationEntry>& entries, bool screenshot,
                               const std::string& answer) {
  int count, id;
  {
    std::lock_guard lk(stateMu_);
    HistoryEntry h;
    // Ids are 1-based and equal the new size: with two entries stored, the next gets id 3 and
    // count 3. Both are read under the lock and emitted after it is released.
    h.id = static_cast<int>(history_.size()) + 1;
    h.timestamp = clock_->Now();
    for (auto& e : entries) h.conversation.push_back({e.Speaker, e.Text});
    h.hasScreenshot = screenshot;
    h.response = answer;
    h.type = "interview";
    history_.push_back(std::move(h));
    id = static_cast<int>(history_.size());
    count = id;
  }
  Printf("[DEBUG] Added history entry #%d\n", id);
  emit("history:count", count);
}

int Pipeline::GetHistoryCount() {
  std::lock_guard lk(stateMu_);
  return static_cast<int>(history_.size());
}

Json Pipeline::GetHistoryEntry(int index) {
  std::lock_guard lk(stateMu_);
  // index is 0-based, so index 0 is the entry with id 1. An index out of range returns an empty
  // Json.
  if (index < 0 || index >= static_cast<int>(history_.size())) return Json();
  return ToJSON(history_[static_cast<size_t>(index)]);
}

// Maps the STT's current language code to its display name. It falls back to "English" when no STT
// is selected or the code is not in the supported list.
std::string Pipeline::sttLanguageName() {
  auto p = selectedSTT();
  if (!p) return "English";
  std::string code = p->GetCurrentLanguage();
  for (auto& l : p->GetSupportedLanguages())
    if (l.code == code) return l.display_name;
  return "English";
}

}  // namespace cw::live
