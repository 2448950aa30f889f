/*
 * Runs an agent's command-line program as a child process and turns its output into a StreamQueue
 * of text chunks. SendPrompt builds the agent's arguments through buildInvocation, spawns the
 * binary found by CheckAvailability in an owner-only working directory with a filtered
 * environment, and starts a read task in the provider's task group. That task either forwards raw
 * output (readPlain) or splits it into lines for handleLine, whose result is text, an error or
 * nothing; HandleClaudeLine, HandleGeminiLine and HandleCodexLine map the JSON event lines of
 * three agents to such results. Standard error is collected on a helper task and becomes the error
 * text when the process exits with an error.
 */
#include "providers/cli_provider.h"

#include <mutex>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/printer.h"
#include "providers/linked_context.h"
#include "providers/sse.h"

namespace cw::providers {

namespace {

// Absent and null read as empty; any other non-text value fails the line like a typed decoder.
std::string S(const Json& o, const char* key) {
  // A non-object value gives "", so such a line parses but matches no text field.
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return it->get<std::string>();
}
// Returns a static null for a missing, null or non-object parent, so chained lookups such as
// S(Obj(ev, "message"), "role") give "". A present value of another kind throws, and the handlers
// skip that line.
const Json& Obj(const Json& o, const char* key) {
  static const Json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return kNull;
  if (!it->is_object()) throw Json::type_error::create(302, std::string(key) + " is not an object", nullptr);
  return *it;
}
// Same rule for arrays; the static empty array lets callers loop without checks.
const Json& List(const Json& o, const char* key) {
  static const Json kEmpty = Json::array();
  if (!o.is_object()) return kEmpty;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw Json::type_error::create(302, std::string(key) + " is not a list", nullptr);
  return *it;
}
// The concatenated non-empty "text" of the blocks of type "text".
std::string TextBlocks(const Json& blocks, bool only_text_type) {
  // With only_text_type false, the text of every block is joined whatever its type; blocks that
  // are not objects add "".
  std::string out;
  for (const auto& b : blocks) {
    if (only_text_type && S(b, "type") != "text") continue;
    out += S(b, "text");
  }
  return out;
}
// First non-empty of the two; nested as Or(a, Or(b, c)) it picks the first non-empty in that
// order.
const std::string& Or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }
std::string Head(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }
// Log preview: a 150-byte text shows its first 100 bytes followed by "...".
std::string Shown(const std::string& t) { return t.size() > 100 ? t.substr(0, 100) + "..." : t; }

bool OneOf(const std::string& v, std::initializer_list<const char*> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// Empty text gives the default action, meaning nothing to send; otherwise a preview is logged and
// the text is returned as a text action.
AgentLineAction Emit(const char* label, std::string text) {
  if (text.empty()) return {};
  Printf("[STREAM] %s: emitting text (%d chars): %s\n", label, text.size(), Shown(text));
  return {AgentLineAction::kText, std::move(text)};
}

}  // namespace

// Reads every field up front inside the try, so any type mismatch skips the whole line. Streaming
// types take text, then content, then delta; "assistant" prefers the message's text blocks;
// "message" drops user turns; "error" with text ends the stream; a "result" counts only when
// is_error is true; system, user and tool events are dropped; an unknown type still emits the text
// blocks when the message role is assistant.
AgentLineAction HandleClaudeLine(std::string_view line) {
  std::string type, subtype, content, text, delta, role, blocks, result;
  bool is_error = false;
  try {
    // Depth is measured on the raw text, so an overly nested line is refused before the parser
    // recurses into it.
    if (JsonNestingDepth(line) > kMaxJsonDepth) throw Json::other_error::create(501, "json nested too deeply", nullptr);
    Json ev = Json::parse(line);
    type = S(ev, "type");
    subtype = S(ev, "subtype");
    content = S(ev, "content");
    text = S(ev, "text");
    delta = S(ev, "delta");
    result = S(ev, "result");
    // Only a real boolean sets is_error; any other value leaves it false instead of failing the
    // line.
    if (auto it = ev.find("is_error"); it != ev.end() && it->is_boolean()) is_error = it->get<bool>();
    const Json& msg = Obj(ev, "message");
    role = S(msg, "role");
    blocks = TextBlocks(List(msg, "content"), true);
  } catch (const Json::exception&) {
    Printf("[STREAM] Claude: non-JSON line skipped: %s\n", Head(line, 50));
    return {};
  }
  Printf("[STREAM] Claude: event type=%s subtype=%s\n", type, subtype);
  // E.g. {"type":"delta","delta":"Hi"} without text or content emits "Hi".
  if (OneOf(type, {"text", "delta", "content"})) return Emit("Claude", Or(text, Or(content, delta)));
  if (type == "assistant") return Emit("Claude", Or(blocks, Or(content, Or(delta, text))));
  if (type == "message") {
    if (role == "user") return {};
    return Emit("Claude", Or(blocks, content));
  }
  // An error event with neither content nor text is ignored and the stream goes on.
  if (type == "error") {
    std::string m = Or(content, text);
    if (m.empty()) return {};
    return {AgentLineAction::kError, m};
  }
  if (type == "result") {
    // The agent's own verdict on the run (e.g. not signed in); it may exit non-zero without a
    // word on standard error, which alone would read as a completed answer.
    if (is_error) {
      std::string m = Or(result, Or(content, text));
      return {AgentLineAction::kError, m.empty() ? "the agent reported an error" : m};
    }
    Println("[STREAM] Claude: skipping result event (already got content from assistant)");
    return {};
  }
  if (type == "system") {
    Println("[STREAM] Claude: skipping system event");
    return {};
  }
  if (OneOf(type, {"user", "human"})) {
    Println("[STREAM] Claude: skipping user event");
    return {};
  }
  if (OneOf(type, {"tool", "thought", "thinking", "tool_use", "tool_result"})) return {};
  if (role == "assistant") return Emit("Claude", blocks);
  return {};
}

// The role may sit on the event or in its message, and the event's own role wins; any user role is
// dropped before the type is examined. Unlike the Claude handler, this one never returns an error
// action. Parse failures log the exception and the first 200 bytes of the line.
AgentLineAction HandleGeminiLine(std::string_view line) {
  std::string type, role, content, text, result, msg_role, msg_content;
  try {
    if (JsonNestingDepth(line) > kMaxJsonDepth) throw Json::other_error::create(501, "json nested too deeply", nullptr);
    Json ev = Json::parse(line);
    type = S(ev, "type");
    role = S(ev, "role");
    content = S(ev, "content");
    (void)S(ev, "timestamp");
    text = S(ev, "text");
    result = S(ev, "result");
    const Json& msg = Obj(ev, "message");
    msg_role = S(msg, "role");
    msg_content = S(msg, "content");
  } catch (const Json::exception& e) {
    Printf("[STREAM] Gemini: JSON parse error: %v\n", e.what());
    Printf("[STREAM] Gemini: line length=%d, first 200 chars: %s\n", line.size(), Head(line, 200));
    return {};
  }
  if (role.empty()) role = msg_role;
  Printf("[STREAM] Gemini: event type=%s role=%s\n", type, role);
  if (role == "user") {
    Println("[STREAM] Gemini: skipping user role message");
    return {};
  }
  if (OneOf(type, {"text", "delta", "content"})) return Emit("Gemini", Or(text, content));
  if (OneOf(type, {"assistant", "model"})) return Emit("Gemini", Or(content, Or(msg_content, text)));
  if (type == "message") {
    // A message with no role at all is treated as the model's.
    if (role.empty() || role == "assistant" || role == "model") return Emit("Gemini", Or(content, msg_content));
    Printf("[STREAM] Gemini: skipping message with role=%s\n", role);
    return {};
  }
  // Result and response events emit their text, where the Claude handler drops a successful
  // result.
  if (OneOf(type, {"result", "response"})) return Emit("Gemini", Or(content, result));
  if (type == "init") {
    Println("[STREAM] Gemini: skipping init event");
    return {};
  }
  if (OneOf(type, {"user", "human"})) {
    Println("[STREAM] Gemini: skipping user event type");
    return {};
  }
  if (OneOf(type, {"tool", "thought", "thinking", "tool_use", "tool_result"})) return {};
  if (msg_role == "assistant" || msg_role == "model") return Emit("Gemini", msg_content);
  return {};
}

// Looks at the event's item as well as its message. For item.completed the item type decides:
// reasoning and error items emit nothing, agent_message emits the item's text, any other item
// emits all its content blocks joined. Thread and turn lifecycle events emit nothing.
AgentLineAction HandleCodexLine(std::string_view line) {
  std::string type, content, text, delta, result, msg_role, msg_content;
  std::string item_type, item_text, item_message, item_role, item_blocks;
  try {
    if (JsonNestingDepth(line) > kMaxJsonDepth) throw Json::other_error::create(501, "json nested too deeply", nullptr);
    Json ev = Json::parse(line);
    type = S(ev, "type");
    content = S(ev, "content");
    text = S(ev, "text");
    delta = S(ev, "delta");
    result = S(ev, "result");
    const Json& msg = Obj(ev, "message");
    msg_role = S(msg, "role");
    msg_content = S(msg, "content");
    const Json& item = Obj(ev, "item");
    (void)S(item, "id");
    item_type = S(item, "type");
    item_text = S(item, "text");
    item_message = S(item, "message");
    item_role = S(item, "role");
    item_blocks = TextBlocks(List(item, "content"), false);
  } catch (const Json::exception&) {
    Printf("[STREAM] Codex: non-JSON line skipped: %s\n", Head(line, 50));
    return {};
  }
  Printf("[STREAM] Codex: event type=%s\n", type);
  if (type == "item.completed") {
    Printf("[STREAM] Codex: raw JSON (first 500 chars): %s\n", Head(line, 500));
    Printf("[STREAM] Codex: item.completed - itemType=%s textLen=%d\n", item_type, item_text.size());
    if (item_type == "reasoning") {
      Println("[STREAM] Codex: skipping reasoning");
      return {};
    }
    if (item_type == "agent_message") return Emit("Codex", item_text);
    if (item_type == "error") {
      // An item error is logged but does not become an error action, so the stream continues.
      Printf("[STREAM] Codex: item error: %s\n", item_message);
      return {};
    }
    return Emit("Codex", item_blocks);
  }
  if (OneOf(type, {"thread.started", "turn.started", "turn.completed"})) return {};
  if (OneOf(type, {"text", "delta", "content"})) return Emit("Codex", Or(text, Or(content, delta)));
  if (type == "assistant") return Emit("Codex", Or(content, Or(msg_content, Or(delta, text))));
  if (type == "message") {
    if (msg_role == "user") return {};
    return Emit("Codex", Or(content, msg_content));
  }
  if (OneOf(type, {"result", "response"})) return Emit("Codex", Or(content, result));
  if (OneOf(type, {"user", "human"})) {
    Println("[STREAM] Codex: skipping user event");
    return {};
  }
  if (OneOf(type, {"tool", "thought", "thinking", "tool_use", "tool_result"})) return {};
  Println("[STREAM] Codex: unknown event type, checking for content...");
  // Falls back in order to an assistant message's content, then an assistant item's blocks; both
  // empty emits nothing.
  std::string t = msg_role == "assistant" ? msg_content : "";
  if (t.empty() && item_role == "assistant") t = item_blocks;
  return Emit("Codex", t);
}

// Starts from the current process environment and returns it unchanged when there are no extras.
// Otherwise entries are split at the first '=', entries without '=' are dropped, the caller's
// variables override, and the list is rebuilt sorted by name: base PATH=/bin plus {"KEY":"x"}
// gives {"KEY=x","PATH=/bin"}.
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& env_vars) {
  std::vector<std::string> base = CurrentEnvironment();
  if (env_vars.empty()) return base;
  std::map<std::string, std::string> merged;
  for (const auto& e : base) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    merged[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const auto& [k, v] : env_vars) {
    // A name that changes how the agent or its loader starts is never handed over.
    if (Error e = platform::CheckUserEnvName(k)) {
      Printf("[WARN] Not passing %s to the agent: %v\n", k, e);
      continue;
    }
    merged[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// Uses .cuewise-session in the home directory when MakeDirs reports no error, falling back to the
// system temp directory when there is no home or creation fails.
std::string getProviderTempDir() {
  if (auto home = HomeDir()) {
    // The agents' working copies (screenshots among them) are the user's alone.
    fs::path dir = *home / ".cuewise-session";
    if (!MakeDirs(dir, 0700)) {
      std::error_code ec;
      // Sets the rights to exactly owner read, write and execute; a failure here is ignored
      // through ec.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return dir.string();
    }
  }
  return SystemTempDir().string();
}

BaseCLIProvider::BaseCLIProvider(CLIProviderConfig cfg, Clock& clock)
    : cfg_(std::move(cfg)), session_(cfg_.id, clock) {}

// Stops the task group first because the read tasks capture this.
BaseCLIProvider::~BaseCLIProvider() { tasks_.Shutdown(); }

ProviderStatus BaseCLIProvider::Status() {
  std::shared_lock lk(mu_);
  return status_;
}

// LookPath runs before the lock so mu_ is not held during the search; a miss marks the provider
// unavailable, clears the stored path and returns the lookup error.
Error BaseCLIProvider::CheckAvailability() {
  auto path = LookPath(cfg_.binaryName);
  std::unique_lock lk(mu_);
  if (!path) {
    status_ = kStatusUnavailable;
    binaryPath_.clear();
    return path.error();
  }
  status_ = kStatusAvailable;
  binaryPath_ = *path;
  return {};
}

std::string BaseCLIProvider::GetBinaryPath() {
  std::shared_lock lk(mu_);
  return binaryPath_;
}

// A non-empty custom list replaces the defaults entirely.
std::vector<ModelInfo> BaseCLIProvider::GetModels() {
  std::shared_lock lk(mu_);
  return customModels_.empty() ? cfg_.defaultModels : customModels_;
}

void BaseCLIProvider::SetCustomModels(std::vector<ModelInfo> models) {
  std::unique_lock lk(mu_);
  customModels_ = std::move(models);
}

std::vector<ModelInfo> BaseCLIProvider::GetCustomModels() {
  std::shared_lock lk(mu_);
  return customModels_;
}

Error BaseCLIProvider::StartSession(const std::string& interview_id) {
  session_.StartSession(interview_id);
  return {};
}

Error BaseCLIProvider::EndSession() {
  session_.EndSession();
  return {};
}

// Fails unless CheckAvailability stored a binary path. A run counts as resumed only when a session
// is active and this is not its first request; that is read before the count goes up.
Expected<StreamQueue> BaseCLIProvider::SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                                  const PromptOptions& opts) {
  std::string lower = cfg_.binaryName;
  std::string path = GetBinaryPath();
  if (path.empty()) return Fail(Errorf("%s CLI not available", lower));
  std::string dir = getProviderTempDir();
  std::string model = opts.Model;  // the agents' own default model is the empty one
  bool resume = session_.HasActiveSession() && !session_.IsFirstRequest();
  session_.LogRequest(resume);
  session_.IncrementRequestCount();

  Invocation inv = buildInvocation(path, prompt, model, resume, opts.ScreenshotPath);
  Print(inv.debug_line);
  platform::SpawnSpec spec{.path = path,
                           .args = inv.args,
                           .env = BuildEnvironment(opts.EnvVars),
                           .dir = dir,
                           .in = inv.prompt_on_stdin ? platform::Stdio::kPipe : platform::Stdio::kNull};
  auto proc = platform::Spawn(spec);
  if (!proc) {
    const auto* se = proc.error().As<SpawnError>();
    Error cause = proc.error().Unwrap();
    // An error that is not a SpawnError is reported as a start failure.
    switch (se ? se->stage : SpawnError::kStart) {
      case SpawnError::kStdinPipe:
        return Fail(Errorf("failed to create stdin pipe: %w", cause));
      case SpawnError::kStdoutPipe:
        return Fail(Errorf("failed to create stdout pipe: %w", cause));
      case SpawnError::kStderrPipe:
        return Fail(Errorf("failed to create stderr pipe: %w", cause));
      case SpawnError::kStart:
        return Fail(Errorf("failed to start %s: %w", lower, cause));
    }
  }
  // Shared because the kill hook, the read task and the stdin writer all hold the process.
  std::shared_ptr<ChildProcess> p = std::move(*proc);
  // Cancelling the request, or shutting the provider down, kills the agent and everything it
  // started at once.
  auto link = std::make_shared<LinkedContext>(ctx, tasks_.ctx());
  // The hook id is kept so the read task can unregister it once reading is over.
  uint64_t hook = link->ctx->OnDone([p] { p->Kill(); });
  // Bounded to kStreamQueueCapacity chunks, so a slow consumer holds back the reader.
  auto out = MakeChan<StreamChunk>(kStreamQueueCapacity);
  bool on_stdin = inv.prompt_on_stdin;
  // Captures prompt by value because the stdin writer uses it after SendPrompt has returned. The
  // end order is stdin writer joined, kill hook removed, then queue closed, so the close comes
  // after the reader's final chunk.
  tasks_.Go(cfg_.id + "-read", [this, link, p, out, hook, on_stdin, prompt](const ContextPtr& group) {
    const ContextPtr& ctx = link->ctx;
    TaskGroup helpers;
    if (on_stdin) {
      // Writing on its own task keeps a child that produces output before reading all its input
      // from stalling the reader.
      helpers.Go("agent-stdin", [p, prompt] {
        (void)p->WriteStdin(prompt);  // a child that stops reading early is not an error
        p->CloseStdin();
      });
    }
    // plainText() chooses raw byte forwarding; otherwise output is handled line by line.
    if (plainText()) readPlain(ctx, p, out, group);
    else readLines(ctx, p, out, group);
    helpers.Wait();
    ctx->RemoveOnDone(hook);
    out->Close();
  });
  return out;
}

namespace {

// Collects standard error until it ends; the text is read only after Wait.
struct StderrCollector {
  std::string text;
  // Only whole lines are appended, each with a newline; an unterminated last part is added once
  // the stream ends.
  void Start(TaskGroup& g, std::shared_ptr<ChildProcess> p) {
    g.Go("agent-stderr", [this, p] {
      LineSplitter lines(kMaxLineBytes);
      auto flush_lines = [&] {
        std::string_view l;
        while (lines.Next(&l) == LineSplitter::Result::kLine) text += std::string(l) + "\n";
      };
      char buf[4096];
      for (;;) {
        auto n = p->ReadStderr(buf, sizeof buf);
        // A read error and end of stream both end the collection.
        if (!n || *n == 0) break;
        lines.buffer().append(buf, *n);
        flush_lines();
        // An over-long line stops the collection, as a line reader would.
        if (lines.buffer().size() > kMaxLineBytes) return;
      }
      if (auto rest = lines.Rest(); !rest.empty()) text += std::string(rest) + "\n";
    });
  }
};

// Strips ASCII whitespace at both ends; all-whitespace input gives "". E.g. "  boom\n" becomes
// "boom".
std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

// Reads up to 64 KiB at a time into a LineSplitter and handles one complete line per pass; at end
// of output the unterminated remainder is handled as a last line. Text actions go out as chunks;
// the first error action sends a Done chunk naming the binary, kills the child and returns.
void BaseCLIProvider::readLines(const ContextPtr& ctx, const std::shared_ptr<ChildProcess>& p, const StreamQueue& out,
                                const ContextPtr& group) {
  const std::string lbl = label();
  std::string lower = cfg_.binaryName;
  TaskGroup helpers;
  StderrCollector errs;
  errs.Start(helpers, p);

  // Kills first so the agent stops at once, then waits for the process and the stderr task so
  // neither outlives this call.
  auto fail_cancelled = [&] {
    p->Kill();
    out->Send(StreamChunk{.Done = true, .Err = ctx->Err()}, group);
    p->Wait();
    helpers.Wait();
  };

  LineSplitter lines(kMaxLineBytes);
  bool stopped_early = false, at_end = false;
  Error read_err;
  char buf[64 * 1024];
  for (;;) {
    std::string_view line;
    auto r = lines.Next(&line);
    std::string owned;
    // A line over kMaxLineBytes stops reading; the child is killed below.
    if (r == LineSplitter::Result::kTooLong) {
      read_err = NewError("token too long");
      stopped_early = true;
      break;
    }
    if (r == LineSplitter::Result::kNeedMore) {
      // A remainder without newline is handled once; clearing the buffer makes the next pass find
      // nothing and leave the loop.
      if (at_end) {
        owned = std::string(lines.Rest());
        lines.buffer().clear();
        if (owned.empty()) break;
        line = owned;
      } else {
        auto n = p->ReadStdout(buf, sizeof buf);
        if (!n) {
          read_err = n.error();
          stopped_early = true;
          break;
        }
        // A zero-byte read marks the end; the loop goes round again to drain complete lines still
        // buffered.
        if (*n == 0) at_end = true;
        else lines.buffer().append(buf, *n);
        continue;
      }
    }
    // Checked once per line, so a cancelled request stops at the next line even while output keeps
    // coming.
    if (ctx->Done()) {
      fail_cancelled();
      return;
    }
    if (line.empty()) continue;
    AgentLineAction a = handleLine(line);
    if (a.kind == AgentLineAction::kText) {
      // A failed send stops reading, and the child is killed below.
      if (!out->Send(StreamChunk{.Text = std::move(a.text)}, group)) {
        stopped_early = true;
        break;
      }
    } else if (a.kind == AgentLineAction::kError) {
      out->Send(StreamChunk{.Done = true, .Err = NewError(lower + ": " + a.text)}, group);
      p->Kill();
      p->Wait();
      helpers.Wait();
      return;
    }
  }
  // Read errors are logged only under the Gemini label.
  if (read_err && lbl == "Gemini") Printf("[STREAM] Gemini: scanner error: %v\n", read_err);
  if (stopped_early) {
    // Closing the read end and killing the child stop output that no one will read.
    p->CloseStdout();
    p->Kill();
  }
  Error err = p->Wait();
  helpers.Wait();
  Printf("[STREAM] %s: command finished, err=%v\n", lbl, err);
  // A killed agent's closed output looks like a normal end: report the cancellation instead.
  if (ctx->Done()) {
    out->Send(StreamChunk{.Done = true, .Err = ctx->Err()}, group);
    return;
  }
  // An exit error with empty stderr counts as a normal end; with stderr text the trimmed text
  // becomes the error.
  if (err && !errs.text.empty()) {
    Printf("[STREAM] %s: error from stderr: %s\n", lbl, errs.text);
    out->Send(StreamChunk{.Done = true, .Err = NewError(lower + " error: " + TrimSpace(errs.text))}, group);
    return;
  }
  Printf("[STREAM] %s: done\n", lbl);
  out->Send(StreamChunk{.Done = true}, group);
}

// Forwards stdout in reads of up to 256 bytes, each as one text chunk, with no parsing. Sends here
// are bound to the request context, so cancellation ends the loop.
void BaseCLIProvider::readPlain(const ContextPtr& ctx, const std::shared_ptr<ChildProcess>& p, const StreamQueue& out,
                                const ContextPtr& group) {
  TaskGroup helpers;
  StderrCollector errs;
  errs.Start(helpers, p);
  char buf[256];
  for (;;) {
    auto n = p->ReadStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!out->Send(StreamChunk{.Text = std::string(buf, *n)}, ctx)) {
      if (ctx->Done()) break;
      p->Kill();  // the provider is shutting down
      break;
    }
  }
  // Cancellation wins over any exit status: the child is killed, the Done chunk carries the
  // context error, and both the process and the stderr task are waited for.
  if (ctx->Done()) {
    p->Kill();
    out->Send(StreamChunk{.Done = true, .Err = ctx->Err()}, group);
    p->Wait();
    helpers.Wait();
    return;
  }
  Error err = p->Wait();
  helpers.Wait();
  // As in readLines, an exit error with empty stderr is reported as a normal end.
  if (err && !errs.text.empty()) {
    out->Send(StreamChunk{.Done = true, .Err = NewError("copilot error: " + TrimSpace(errs.text))}, group);
    return;
  }
  out->Send(StreamChunk{.Done = true}, group);
}

namespace {
// One entry with an empty id; SendPrompt then passes an empty model, and every buildInvocation
// leaves out the model flag for it.
const std::vector<ModelInfo> kAgentDefault = {{"", true}};
// The empty-id entry first, then each named model with false.
std::vector<ModelInfo> With(std::initializer_list<const char*> ids) {
  std::vector<ModelInfo> v = kAgentDefault;
  for (auto id : ids) v.push_back({id, false});
  return v;
}
std::string ArgsText(const std::vector<std::string>& args) { return Sprintf("%v", args); }
}  // namespace

ClaudeCLIProvider::ClaudeCLIProvider(Clock& clock)
    : BaseCLIProvider({"claude-cli", "Claude CLI", "claude", With({"sonnet", "haiku", "opus"})}, clock) {}

// The prompt is the last argument, added after the log line is built so it never appears there; a
// screenshot path goes just before it as a plain argument, and resume adds --continue.
BaseCLIProvider::Invocation ClaudeCLIProvider::buildInvocation(const std::string& path, const std::string& prompt,
                                                               const std::string& model, bool resume,
                                                               const std::string& screenshot) {
  std::vector<std::string> a = {"--print", "--verbose", "--output-format", "stream-json"};
  if (resume) a.push_back("--continue");
  if (!model.empty()) a.insert(a.end(), {"--model", model});
  if (!screenshot.empty()) a.push_back(screenshot);
  std::string line = Sprintf("[DEBUG] Running Claude CLI: %s %s\n", path, ArgsText(a));
  a.push_back(prompt);
  return {a, false, line};
}

GeminiCLIProvider::GeminiCLIProvider(Clock& clock)
    : BaseCLIProvider(
          {"gemini-cli", "Gemini CLI", "gemini", With({"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash"})},
          clock) {}

// The screenshot is ignored; the prompt is the last argument and kept out of the log line.
BaseCLIProvider::Invocation GeminiCLIProvider::buildInvocation(const std::string& path, const std::string& prompt,
                                                               const std::string& model, bool resume,
                                                               const std::string&) {
  std::vector<std::string> a;
  if (!model.empty()) a = {"-m", model};
  a.insert(a.end(), {"-o", "stream-json"});
  if (resume) a.insert(a.end(), {"--resume", "latest"});
  std::string line = Sprintf("[DEBUG] Running Gemini CLI: %s %s\n", path, ArgsText(a));
  a.push_back(prompt);
  return {a, false, line};
}

CodexCLIProvider::CodexCLIProvider(Clock& clock)
    : BaseCLIProvider({"codex-cli", "Codex CLI", "codex",
                       With({"gpt-5.2-codex", "gpt-5.1-codex-max", "gpt-5.1-codex-mini", "gpt-5.2"})},
                      clock) {}

// The prompt goes on stdin (second field true), so the arguments never hold it; a resumed run uses
// resume --last - and passes neither model nor image.
BaseCLIProvider::Invocation CodexCLIProvider::buildInvocation(const std::string& path, const std::string&,
                                                              const std::string& model, bool resume,
                                                              const std::string& screenshot) {
  std::vector<std::string> a = {"exec", "--json", "--skip-git-repo-check"};
  if (resume) {
    a.insert(a.end(), {"resume", "--last", "-"});
  } else {
    if (!model.empty()) a.insert(a.end(), {"--model", model});
    if (!screenshot.empty()) a.insert(a.end(), {"--image", screenshot});
  }
  return {a, true, Sprintf("[DEBUG] Running Codex CLI: %s %s (prompt via stdin)\n", path, ArgsText(a))};
}

// Only the empty-id entry is offered as a model.
CopilotCLIProvider::CopilotCLIProvider(Clock& clock)
    : BaseCLIProvider({"copilot-cli", "GitHub Copilot CLI", "copilot", kAgentDefault}, clock) {}

// The prompt stays in the real arguments as the value of -p; only the logged copy shows [prompt]
// instead, and only when the prompt is longer than 50 characters.
BaseCLIProvider::Invocation CopilotCLIProvider::buildInvocation(const std::string& path, const std::string& prompt,
                                                                const std::string& model, bool resume,
                                                                const std::string&) {
  std::vector<std::string> a;
  if (resume) a.push_back("--continue");
  a.insert(a.end(), {"-p", prompt});
  if (!model.empty()) a.insert(a.end(), {"--model", model});
  std::vector<std::string> shown = a;
  if (prompt.size() > 50)
    for (auto& s : shown)
      if (s == prompt) s = "[prompt]";
  return {a, false, Sprintf("[DEBUG] Running Copilot CLI: %s %s\n", path, ArgsText(shown))};
}

}  // namespace cw::providers
