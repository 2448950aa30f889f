// The end-to-end check: record and transcribe a few seconds, then ask the AI about it.
#include "base/gofmt.h"
#include "base/json.h"
#include "base/level.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"

namespace cw::live {
namespace {

// Sent when transcription failed or heard nothing, so the AI part of the check still runs.
constexpr const char* kAvailabilityPrompt =
    "You are being tested for availability. Please respond with a brief greeting and confirm you are ready to "
    "assist.";

}  // namespace

Json Pipeline::FullHealthCheck() {
  // The STT keys start as false or empty so the page always receives them, even on the earliest
  // failure.
  OJson r = OJson::object();
  r["sttSuccess"] = false;
  r["sttProviderId"] = "";
  r["sttProviderName"] = "";
  r["sttProviderType"] = "";
  std::string transcribed, sttError, sttHint;
  int64_t sttMs = 0;
  bool sttOK = false;
  // Optional STT fields are added only when non-empty; every key of ai is then copied over r, and
  // success is set last.
  auto finish = [&](OJson ai, bool success) {
    if (!transcribed.empty()) r["transcribedText"] = transcribed;
    if (!sttError.empty()) r["sttError"] = sttError;
    if (!sttHint.empty()) r["sttHint"] = sttHint;
    r["sttDurationMs"] = sttMs;
    r["sttSuccess"] = sttOK;
    for (auto& [k, v] : ai.items()) r[k] = v;
    r["success"] = success;
    return Json(r);
  };
  // Defaults for every AI key, used whenever the AI part is skipped or fails early.
  OJson noAI = {
      {"aiSuccess", false}, {"aiProviderId", ""}, {"aiProviderName", ""}, {"aiProviderType", ""}, {"aiModel", ""}};

  auto stt = selectedSTT();
  if (!stt) {
    sttError = "No STT provider selected";
    return finish(noAI, false);
  }
  r["sttProviderId"] = stt->ID();
  r["sttProviderName"] = stt->Name();
  r["sttProviderType"] = stt->Type();
  if (auto e = stt->CheckAvailability()) {
    sttError = e.Text();
    // The configuration hint is added only when the provider reports it is not configured; other
    // availability errors carry no hint.
    if (!stt->IsConfigured()) sttHint = stt->GetConfigHint();
    return finish(noAI, false);
  }
  SysTime began = clock_->Now();
  auto text = recordAndStreamTranscribe(stt, 5s);
  // The measured time covers both recording and transcription, about 5 seconds plus the provider's
  // delay.
  sttMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - began).count();
  if (!text) {
    sttError = text.error().Text();
  } else if (!text->empty()) {
    sttOK = true;
    transcribed = *text;
  } else {
    // A successful but empty transcription counts as an STT failure, with a hint.
    sttError = "No speech detected. Please speak clearly into your microphone.";
    sttHint = "Make sure your microphone is working and speak during the test.";
  }

  OJson ai = noAI;
  std::string selID = providerRegistry_.GetSelectedID();
  if (selID.empty()) {
    ai["aiError"] = "No AI provider selected";
    return finish(ai, false);
  }
  auto provider = providerRegistry_.GetProvider(selID);
  if (!provider) {
    ai["aiProviderId"] = selID;
    ai["aiError"] = "AI provider not found";
    return finish(ai, false);
  }
  ai["aiProviderId"] = provider->ID();
  ai["aiProviderName"] = provider->Name();
  ai["aiProviderType"] = provider->Type();
  // The returned error is ignored; Status on the lines below decides whether the check goes on.
  provider->CheckAvailability();
  std::string model = providerRegistry_.GetModel(provider->ID());
  ai["aiModel"] = model.empty() ? "default" : model;
  if (provider->Status() != providers::kStatusAvailable) {
    ai["aiError"] = Sprintf("%s is not available", provider->Name());
    // From here on, overall success follows the STT result alone. Only a missing or unknown AI
    // provider forces it to false.
    return finish(ai, sttOK);
  }
  std::string prompt = sttOK ? Sprintf(
                                   "The user said: \"%s\"\n\nPlease acknowledge what they said and confirm you "
                                   "understood them correctly. Keep your response brief.",
                                   transcribed)
                             : kAvailabilityPrompt;
  // The guard calls cancel on every return below, so the 30-second timer is always released.
  auto [tctx, cancel] = WithTimeout(Context::Background(), 30s, *clock_);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};
  providers::PromptOptions opts;
  opts.Model = model;
  opts.EnvVars = envVarsCopy();
  auto q = provider->SendPrompt(tctx, prompt, opts);
  if (!q) {
    ai["aiError"] = q.error().Text();
    return finish(ai, sttOK);
  }
  std::string answer;
  // Reads until the queue closes; the first error piece ends the check, and a deadline on tctx is
  // reported as a timeout instead of the provider's own text.
  while (auto piece = (*q)->Recv()) {
    if (piece->Err) {
      ai["aiError"] =
          tctx->Err().Is(ErrDeadlineExceeded()) ? "AI health check timed out (30 seconds)" : piece->Err.Text();
      return finish(ai, sttOK);
    }
    answer += piece->Text;
  }
  // An answer of only whitespace counts as no response.
  answer = TrimSpace(answer);
  if (answer.empty()) {
    ai["aiError"] = "No response received from AI provider";
  } else {
    ai["aiSuccess"] = true;
    ai["aiResponse"] = answer;
  }
  return finish(ai, sttOK);
}

}  // namespace cw::live
