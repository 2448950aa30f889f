/*
 * Implements chat-completions providers that stream their answer as server-sent events.
 * BaseAPIProvider keeps the key, status and model list under one shared mutex; sendConfigured
 * builds the JSON request, may attach a base64 PNG screenshot, and hands it to
 * MakeStreamingRequest. That call posts to baseURL + "/chat/completions" with a bearer key, turns
 * transport and HTTP failures into categorised errors, and feeds the body to the SSE parser
 * running in the provider's task group. GroqAPIProvider may take its key from the request's
 * environment variables; ManagedOpenRouterProvider uses only a key set through SetProvisionedKey
 * and keeps its status in step with it.
 */
#include "providers/api_provider.h"

#include <openssl/evp.h>

#include <mutex>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/mask.h"
#include "base/printer.h"
#include "providers/errors.h"
#include "providers/linked_context.h"
#include "providers/printing.h"

namespace cw::providers {

namespace {

// The buffer holds 4 characters per started 3-byte group, e.g. 5 bytes gives 8 characters;
// EVP_EncodeBlock writes padded base64 without line breaks, and the resize keeps only the count it
// reports.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Truncates to whole milliseconds for the log lines.
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// No timeout is set here, so requests use the struct default kAPIRequestTimeout.
APIProviderConfig GroqConfig(std::string base_url) {
  return APIProviderConfig{
      .id = "groq-api",
      .name = "Groq API",
      .baseURL = std::move(base_url),
      .envVarName = "GROQ_API_KEY",
      .defaultModels = {{"meta-llama/llama-4-scout-17b-16e-instruct"},
                        {"openai/gpt-oss-120b"},
                        {"openai/gpt-oss-20b"},
                        {"llama-3.1-8b-instant"}},
      .defaultModel = "meta-llama/llama-4-scout-17b-16e-instruct",
  };
}

// The empty envVarName means no environment variable supplies this key; it comes from
// SetProvisionedKey.
APIProviderConfig ManagedOpenRouterConfig(std::string base_url) {
  return APIProviderConfig{
      .id = kManagedProviderID,
      .name = "Premium AI",
      .baseURL = std::move(base_url),
      .envVarName = "",
      .defaultModels = {{"openai/gpt-5.4-nano"}, {"meta-llama/llama-4-scout"}},
      .defaultModel = "openai/gpt-5.4-nano",
  };
}

BaseAPIProvider::BaseAPIProvider(APIProviderConfig cfg, Clock& clock)
    : cfg_(std::move(cfg)), clock_(clock), session_(cfg_.id, clock) {}

// Stops the task group before any member is destroyed, because its tasks capture this (the end
// hook in sendConfigured reads clock_).
BaseAPIProvider::~BaseAPIProvider() { tasks_.Shutdown(); }

ProviderStatus BaseAPIProvider::Status() {
  std::shared_lock lk(mu_);
  return status_;
}

void BaseAPIProvider::setStatus(const ProviderStatus& s) {
  std::unique_lock lk(mu_);
  status_ = s;
}

// Always reports available and returns no error; only configured_ follows the key. out is declared
// before the lock, so it outlives it and is handled after mu_ is released.
Error BaseAPIProvider::CheckAvailability() {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  status_ = kStatusAvailable;
  configured_ = !apiKey_.empty();
  if (configured_) out.Printf("[API] Provider %s: API key configured (%s)\n", cfg_.id, MaskKeyRedacted(apiKey_));
  else out.Printf("[API] Provider %s: available but needs API key (%s)\n", cfg_.id, cfg_.envVarName);
  return {};
}

// An empty key clears configured_ and prints nothing; a non-empty key is logged only in masked
// form.
void BaseAPIProvider::SetAPIKey(const std::string& key) {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  apiKey_ = key;
  configured_ = !key.empty();
  if (configured_) out.Printf("[API] Provider %s: API key set from config (%s)\n", cfg_.id, MaskKeyRedacted(key));
}

bool BaseAPIProvider::IsConfigured() {
  std::shared_lock lk(mu_);
  return configured_;
}

std::string BaseAPIProvider::GetAPIKey() {
  std::shared_lock lk(mu_);
  return apiKey_;
}

// Empty once a key is set; otherwise it names the environment variable, which is empty for the
// managed provider.
std::string BaseAPIProvider::GetConfigHint() {
  if (IsConfigured()) return "";
  return Sprintf("Set %s environment variable", cfg_.envVarName);
}

// A non-empty custom list replaces the defaults entirely; setting an empty list brings the
// defaults back.
std::vector<ModelInfo> BaseAPIProvider::GetModels() {
  std::shared_lock lk(mu_);
  return customModels_.empty() ? cfg_.defaultModels : customModels_;
}

void BaseAPIProvider::SetCustomModels(std::vector<ModelInfo> models) {
  std::unique_lock lk(mu_);
  customModels_ = std::move(models);
}

std::vector<ModelInfo> BaseAPIProvider::GetCustomModels() {
  std::shared_lock lk(mu_);
  return customModels_;
}

Error BaseAPIProvider::StartSession(const std::string& interview_id) {
  session_.StartSession(interview_id);
  return {};
}

// Clears the stored conversation batches as well, so the next interview starts without earlier
// context.
Error BaseAPIProvider::EndSession() {
  context_.Clear();
  session_.EndSession();
  return {};
}

// One user message, streaming on, 2048 completion tokens at most and temperature 0.7;
// sendConfigured may replace the message content with a text and image array.
OJson BaseAPIProvider::BuildChatCompletionRequest(const std::string& model, const std::string& prompt) const {
  OJson msg;
  msg["role"] = "user";
  msg["content"] = prompt;
  OJson body;
  body["model"] = model;
  body["messages"] = OJson::array({msg});
  body["stream"] = true;
  body["max_completion_tokens"] = 2048;
  body["temperature"] = 0.7;
  return body;
}

StreamQueue BaseAPIProvider::ParseSSEStream(std::unique_ptr<BodyReader> body, std::shared_ptr<void> keep_alive,
                                            SSEEndHook on_end) {
  return providers::ParseSSEStream(tasks_, std::move(body), std::move(keep_alive), std::move(on_end));
}

// The key is read once under the lock before any network work, so mu_ is never held during I/O.
// The LinkedContext ties the caller's context to the task group's, so either one ending stops the
// request; it goes to the parser as keep_alive and lives as long as the stream. Errors that are
// not TransportError become kErrNetwork API errors with status 0, while transport errors and any
// non-200 status go through CategorizeError.
Expected<StreamQueue> BaseAPIProvider::MakeStreamingRequest(const ContextPtr& ctx, const std::string& url,
                                                            const std::string& body, SSEEndHook on_end) {
  std::string key = GetAPIKey();
  if (key.empty()) return Fail(NewError("API key not configured"));
  auto start = clock_.Now();
  auto link = std::make_shared<LinkedContext>(ctx, tasks_.ctx());
  HttpRequest req{.method = "POST",
                  .url = url,
                  .headers = {{"Content-Type", "application/json"},
                              {"Authorization", "Bearer " + key},
                              {"Accept", "text/event-stream"}},
                  .body = body,
                  .timeout = cfg_.timeout};
  auto resp = HttpDo(link->ctx, req);
  if (!resp) {
    if (!resp.error().As<TransportError>())
      return Fail(NewAPIError(0, kErrNetwork, "Failed to create request", resp.error()));
    return Fail(CategorizeError(std::nullopt, resp.error()));
  }
  if (resp->status != 200) return Fail(CategorizeError(resp->status, {}));
  // The time printed runs from before the request to the arrival of a 200 status.
  Printf("[API] TTFT: %dms, provider=%s\n", Millis(clock_.Now() - start), cfg_.id);
  return ParseSSEStream(std::move(resp->body), link, std::move(on_end));
}

// A positive ContextBunchCount resizes the context window first; zero or less leaves it. The
// request is counted in the session before the body is built, so a failed screenshot read or a
// failed request still counts.
Expected<StreamQueue> BaseAPIProvider::sendConfigured(const ContextPtr& ctx, const std::string& prompt,
                                                      const PromptOptions& opts, const char* label,
                                                      bool with_screenshot) {
  if (opts.ContextBunchCount > 0) context_.SetMaxBunches(opts.ContextBunchCount);
  auto start = clock_.Now();
  std::string model = opts.Model.empty() ? cfg_.defaultModel : opts.Model;
  Printf("[API] %s request: model=%s, key=%s, contextBunches=%d\n", label, model, MaskKeyRedacted(GetAPIKey()),
         context_.Len());
  // Passes whether this is a follow-up, read before the count goes up.
  session_.LogRequest(!session_.IsFirstRequest());
  session_.IncrementRequestCount();

  OJson body = BuildChatCompletionRequest(model, prompt);
  // The screenshot goes only with with_screenshot and a non-empty path; a read failure is logged
  // and the prompt is sent as text only.
  if (with_screenshot && !opts.ScreenshotPath.empty()) {
    auto png = ReadFile(opts.ScreenshotPath);
    if (!png) {
      Printf("[API] %s vision request build error: %v, falling back to text-only\n", label,
             Errorf("failed to read screenshot: %w", png.error()));
    } else {
      std::string b64 = Base64(*png);
      Printf("[API] %s vision: attaching screenshot (%d bytes, base64 %d chars)\n", label, png->size(), b64.size());
      OJson text{{"type", "text"}, {"text", prompt}};
      OJson image{{"type", "image_url"}, {"image_url", OJson{{"url", "data:image/png;base64," + b64}}}};
      // Swaps the plain string content for an array of a text part and a data-URL image part.
      body["messages"][0]["content"] = OJson::array({text, image});
    }
  }
  // Transcripts and agent output are outside text: invalid UTF-8 is replaced, not thrown on.
  std::string payload = body.dump(-1, ' ', false, OJson::error_handler_t::replace);
  // The end hook runs later on the parsing task, so it keeps its own copy of the label.
  std::string lbl = label;
  // The parser's queue goes to the caller as it is; the closing lines are printed by the
  // parsing task once the last piece is queued.
  auto stream = MakeStreamingRequest(
      ctx, cfg_.baseURL + "/chat/completions", payload, [this, start, model, lbl](const Error& err, bool done) {
        // An error is logged with its elapsed time, a completion with the total time and model; an
        // end that is neither prints nothing.
        if (err) Printf("[API] %s error after %dms: %v\n", lbl, Millis(clock_.Now() - start), err);
        else if (done)
          Printf("[API] %s complete: totalTime=%dms, model=%s\n", lbl, Millis(clock_.Now() - start), model);
      });
  if (!stream) {
    Printf("[API] %s error: %v\n", label, stream.error());
    return Fail(stream.error());
  }
  return stream;
}

GroqAPIProvider::GroqAPIProvider(std::string base_url, Clock& clock)
    : BaseAPIProvider(GroqConfig(std::move(base_url)), clock) {}

// A non-empty value under cfg_.envVarName in opts.EnvVars replaces the stored key for this and
// later requests. Without any key the call fails with kErrAuth before a request is made.
Expected<StreamQueue> GroqAPIProvider::SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                                  const PromptOptions& opts) {
  if (auto it = opts.EnvVars.find(cfg_.envVarName); it != opts.EnvVars.end() && !it->second.empty())
    SetAPIKey(it->second);
  if (!IsConfigured())
    return Fail(
        NewAPIError(0, kErrAuth, "API key not configured. " + Sprintf("Set %s environment variable", cfg_.envVarName)));
  // true: these requests may carry the screenshot.
  return sendConfigured(ctx, prompt, opts, "Groq", true);
}

ManagedOpenRouterProvider::ManagedOpenRouterProvider(std::string base_url, Clock& clock)
    : BaseAPIProvider(ManagedOpenRouterConfig(std::move(base_url)), clock) {}

// Never reads EnvVars and never attaches a screenshot.
Expected<StreamQueue> ManagedOpenRouterProvider::SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                                            const PromptOptions& opts) {
  if (!IsConfigured())
    return Fail(NewAPIError(0, kErrAuth, "Managed OpenRouter provider not configured: no provisioned key available"));
  return sendConfigured(ctx, prompt, opts, "ManagedOpenRouter", false);
}

// Unlike the base version, the status follows the key: without one the provider is marked
// unavailable and an error is returned.
Error ManagedOpenRouterProvider::CheckAvailability() {
  DeferredPrint out;
  std::unique_lock lk(mu_);
  configured_ = !apiKey_.empty();
  if (configured_) {
    status_ = kStatusAvailable;
    out.Printf("[API] Provider %s: API key configured (%s)\n", cfg_.id, MaskKeyRedacted(apiKey_));
    return {};
  }
  status_ = kStatusUnavailable;
  return Errorf("provider %s: no provisioned API key set", cfg_.id);
}

// An empty key clears configured_ through SetAPIKey but leaves status_ as it was.
void ManagedOpenRouterProvider::SetProvisionedKey(const std::string& key) {
  SetAPIKey(key);
  if (!key.empty()) setStatus(kStatusAvailable);
}

// Empties the key and marks the provider unavailable.
void ManagedOpenRouterProvider::ClearProvisionedKey() {
  SetAPIKey("");
  setStatus(kStatusUnavailable);
}

}  // namespace cw::providers
