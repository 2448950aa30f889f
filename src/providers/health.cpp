/*
 * Serialises health-check results and checks providers in two ways. TestProviderConnection returns
 * an Error: CLI providers pass once their binary is found, API providers need a key, and only two
 * ids get a live GET of the models list. HealthCheck sends a fixed prompt through the selected
 * provider under a time limit and reports the trimmed answer or the failure inside a
 * HealthCheckResult.
 */
#include "providers/health.h"

#include "base/gofmt.h"
#include "base/json.h"
#include "providers/api_provider.h"
#include "providers/errors.h"
#include "providers/http_client.h"

namespace cw::providers {

OJson ToJson(const HealthCheckResult& r) {
  OJson j;
  j["success"] = r.Success;
  j["providerName"] = r.ProviderName;
  j["providerId"] = r.ProviderID;
  j["providerType"] = r.ProviderType;
  j["model"] = r.Model;
  // Empty optional fields are left out of the JSON entirely.
  if (!r.Response.empty()) j["response"] = r.Response;
  if (!r.Err.empty()) j["error"] = r.Err;
  if (!r.Hint.empty()) j["hint"] = r.Hint;
  return j;
}

Error TestProviderConnection(ProviderRegistry* reg, const std::string& id,
                             const std::map<std::string, std::string>& env_vars, std::chrono::milliseconds limit) {
  if (!reg) return NewError("provider registry not initialized");
  ProviderPtr p = reg->GetProvider(id);
  if (!p) return Errorf("provider %q not found", id);
  (void)p->CheckAvailability();
  std::string name = p->Name();
  if (p->Type() == kTypeCLI) {
    if (p->Status() != kStatusAvailable) return Errorf("%s is not installed or not on PATH", name);
    return {};
  }
  auto* api = dynamic_cast<BaseAPIProvider*>(p.get());
  std::string key_name = api ? api->GetEnvVarName() : "";
  // If the provider holds no key, the one in env_vars under the provider's variable name is used;
  // a non-API provider has an empty name and key.
  std::string key = api ? api->GetAPIKey() : "";
  if (key.empty()) {
    if (auto it = env_vars.find(key_name); it != env_vars.end()) key = it->second;
  }
  if (key.empty()) return Errorf("missing %s \xE2\x80\x94 add it in Settings \xE2\x86\x92 Keys", key_name);
  // Every other API provider passes on key presence alone.
  if (id != "groq-api" && id != "managed-openrouter") return {};
  HttpRequest req{.method = "GET",
                  .url = api->GetBaseURL() + "/models",
                  .headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}},
                  .timeout = limit};
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto resp = HttpDo(ctx, req);
  cancel();
  if (!resp) {
    // A failure that is not a TransportError is reported as a request-building failure.
    if (!resp.error().As<TransportError>()) return Errorf("failed to build request: %w", resp.error());
    return Errorf("could not reach %s: %w", name, resp.error());
  }
  if (resp->status == 401 || resp->status == 403)
    return Errorf("%s rejected the API key (HTTP %d)", name, resp->status);
  // Any status below 400 counts as success.
  if (resp->status >= 400) return Errorf("%s returned HTTP %d", name, resp->status);
  return {};
}

HealthCheckResult HealthCheck(ProviderRegistry& reg, const std::map<std::string, std::string>& env_vars, Clock& clock,
                              Duration limit) {
  HealthCheckResult r;
  std::string id = reg.GetSelectedID();
  if (id.empty()) {
    r.Err = "No provider selected";
    return r;
  }
  ProviderPtr p = reg.GetProvider(id);
  if (!p) {
    r.ProviderID = id;
    r.Err = "Provider not found";
    return r;
  }
  (void)p->CheckAvailability();
  std::string model = reg.GetModel(id);
  r.ProviderName = p->Name();
  r.ProviderID = id;
  // An empty model is reported as "default", but the empty name is what the prompt uses.
  r.Model = model.empty() ? "default" : model;
  if (p->Status() != kStatusAvailable) {
    // ProviderType is filled only here and on success.
    r.ProviderType = p->Type();
    r.Err = Sprintf("%s is not available", r.ProviderName);
    return r;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit, clock);
  PromptOptions opts{.Model = model, .EnvVars = env_vars};
  auto q = p->SendPrompt(ctx, kHealthCheckPrompt, opts);
  if (!q) {
    cancel();
    r.Err = q.error().Text();
    return r;
  }
  std::string answer;
  Error failure;
  // The queue is drained to the end; text is gathered even after an error, and the last error item
  // wins.
  while (auto item = (*q)->Recv()) {
    if (item->Err) failure = item->Err;
    answer += item->Text;
  }
  // Read before cancel() so the result reflects the time limit and not this function's own
  // cancellation.
  bool timed_out = ctx->Err().Is(ErrDeadlineExceeded());
  cancel();
  if (failure) {
    r.Err = timed_out ? "Health check timed out (30 seconds)" : failure.Text();
    return r;
  }
  size_t a = answer.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) {
    r.Err = "No response received from provider";
    return r;
  }
  r.Success = true;
  r.ProviderType = p->Type();
  // Trims surrounding whitespace: "  OK\n" gives a = 2 and last = 3, so substr(2, 2) yields "OK".
  r.Response = answer.substr(a, answer.find_last_not_of(" \t\r\n\v\f") - a + 1);
  return r;
}

}  // namespace cw::providers
