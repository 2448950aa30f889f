/*
 * Tests the provider layer through its public calls: the per-provider session manager and its
 * fallback reset, the sliding conversation context, and the registry's rules for selection, models
 * and custom lists. It also covers settings merging and key masking, start-up discovery with PATH
 * pointed at a missing directory, and the provider that runs on a provisioned key. Most checks
 * compare log lines captured by PrintCapture or exact JSON from ToJson, so wording and key order
 * are both pinned. Fake providers let a test set status by hand, and a ManualClock drives session
 * durations.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "base/printer.h"
#include "fake_provider.h"
#include "providers/api_provider.h"
#include "providers/registry.h"
#include "providers/session.h"
#include "providers/settings.h"

namespace cw::providers {
namespace {

using testing::FakeProvider;

// Starting a session while one is active ends the old one first. The end line reports the old
// request count, and its duration drops the sub-second part: 83.4 s prints as 1m23s. The new
// session then starts from a request count of zero.
TEST(SessionManager, StartTwiceEndsTheFirstAndRestartsTheCount) {
  ManualClock clock;
  PrintCapture out;
  SessionManager m("claude-cli", clock);
  // Before any start the info is inactive, has a zero count and the zero time, but already carries
  // the provider id given at construction.
  EXPECT_EQ(ToJson(m.GetSessionInfo()).dump(),
            R"({"active":false,"requestCount":0,"startTime":"0001-01-01T00:00:00Z","providerId":"claude-cli"})");
  m.StartSession("s1");
  m.IncrementRequestCount();
  m.IncrementRequestCount();
  clock.Advance(83s + 400ms);
  m.StartSession("s2");
  EXPECT_TRUE(out.Contains("[SESSION] Ended: provider=claude-cli, requestCount=2, duration=1m23s\n"));
  EXPECT_TRUE(out.Contains("[SESSION] Started: provider=claude-cli, interviewID=s2\n"));
  EXPECT_EQ(m.GetSessionInfo().RequestCount, 0);
  // With the count back at zero, the next request counts as the first of the new session.
  EXPECT_TRUE(m.IsFirstRequest());
  m.EndSession();
  // Ending clears the interview id and the active flag, but the provider id stays, since it
  // belongs to the manager rather than to the session.
  auto st = m.State();
  EXPECT_FALSE(st.Active);
  EXPECT_EQ(st.InterviewID, "");
  EXPECT_EQ(st.ProviderID, "claude-cli");
}

// ResetForFallback restarts only an active session that has served at least one request. The
// callback gets the provider id and the reason, and it may query the manager again. After the
// reset the session is still active with its count back at zero.
TEST(SessionManager, ResetForFallbackCallsBackWithoutTheLock) {
  PrintCapture out;
  SessionManager m("groq-api");
  int calls = 0;
  m.SetResetCallback([&](const std::string& id, const std::string& reason) {
    // Re-entering the manager would deadlock if the lock were still held.
    EXPECT_TRUE(m.HasActiveSession());
    EXPECT_EQ(id, "groq-api");
    EXPECT_EQ(reason, "boom");
    calls++;
  });
  // Both false returns leave the callback uncalled, which the single call counted below confirms.
  EXPECT_FALSE(m.ResetForFallback("boom"));  // inactive
  m.StartSession("s");
  EXPECT_FALSE(m.ResetForFallback("boom"));  // active, no requests
  m.IncrementRequestCount();
  EXPECT_TRUE(m.ResetForFallback("boom"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(out.Contains("[SESSION] Error: provider=groq-api, err=boom, fallback=newSession, previousRequests=1\n"));
  EXPECT_TRUE(m.HasActiveSession());
  EXPECT_EQ(m.GetSessionInfo().RequestCount, 0);
}

// The default window keeps five bunches: six adds leave b2 to b6. The placeholder text and the
// empty string are dropped without touching the window.
TEST(ConversationContext, SlidesAndIgnoresEmptyTranscripts) {
  ConversationContext c;
  for (int i = 1; i <= 6; ++i) c.AddBunch("b" + std::to_string(i));
  EXPECT_EQ(c.GetBunches(), (std::vector<std::string>{"b2", "b3", "b4", "b5", "b6"}));
  c.AddBunch("(No conversation yet)");
  c.AddBunch("");
  EXPECT_EQ(c.Len(), 5);
  // Shrinking the window trims from the oldest end at once, so only b5 and b6 remain.
  c.SetMaxBunches(2);
  EXPECT_EQ(c.GetBunches(), (std::vector<std::string>{"b5", "b6"}));
  // A negative size clamps to zero, which empties the context and makes every later add a no-op.
  c.SetMaxBunches(-3);
  EXPECT_EQ(c.GetMaxBunches(), 0);
  EXPECT_EQ(c.Len(), 0);
  c.AddBunch("x");
  EXPECT_EQ(c.Len(), 0);
}

// Two fakes share one registry in registration order. claude-cli has no default model and
// gemini-cli defaults to g-default, and both start with status unknown.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_shared<FakeProvider>("claude-cli", "Claude CLI");
    b_ = std::make_shared<FakeProvider>("gemini-cli", "Gemini CLI", "g-default");
    reg_.Register(a_);
    reg_.Register(b_);
  }
  PrintCapture out_;
  ProviderRegistry reg_;
  std::shared_ptr<FakeProvider> a_, b_;
};

// The registration lines are logged while SetUp runs, and out_ is already capturing by then.
TEST_F(RegistryTest, SelectionRules) {
  EXPECT_TRUE(out_.Contains("[DEBUG] Provider registered: Gemini CLI (gemini-cli)\n"));
  EXPECT_EQ(reg_.GetSelected().error().Text(), "no provider selected");
  // With nothing available, ValidateSelection reports that first. Once gemini-cli is available,
  // the missing selection is reported instead, and AutoSelectFirst picks the first available
  // provider.
  EXPECT_EQ(reg_.ValidateSelection().Text(), "no provider available");
  b_->status = kStatusAvailable;
  EXPECT_EQ(reg_.ValidateSelection().Text(), "no provider selected");
  EXPECT_TRUE(reg_.AutoSelectFirst());
  EXPECT_EQ(reg_.GetSelectedID(), "gemini-cli");
  EXPECT_TRUE(reg_.ValidateSelection().ok());
  EXPECT_EQ(reg_.SetSelected("nope").Text(), "provider not found");

  // A stale selection is kept and reported with the provider's name.
  reg_.LoadSettings("claude-cli", {}, {});
  EXPECT_EQ(reg_.ValidateSelection().Text(), "selected provider 'Claude CLI' is not available");
  reg_.LoadSettings("gone", {}, {});
  EXPECT_EQ(reg_.GetSelected().error().Text(), "provider not found");
  EXPECT_FALSE(reg_.GetSelectedSessionInfo().has_value());
  EXPECT_EQ(reg_.StartSessionForSelected("s").Text(), "provider not found");
}

// Reselecting the current provider keeps its session. Switching to another one ends the previous
// provider's session before the new selection is logged.
TEST_F(RegistryTest, SwitchingEndsThePreviousSession) {
  ASSERT_TRUE(reg_.SetSelected("claude-cli").ok());
  ASSERT_TRUE(reg_.StartSessionForSelected("s1").ok());
  ASSERT_TRUE(reg_.SetSelected("claude-cli").ok());  // same provider: session kept
  EXPECT_TRUE(a_->HasActiveSession());
  ASSERT_TRUE(reg_.SetSelected("gemini-cli").ok());
  EXPECT_FALSE(a_->HasActiveSession());
  EXPECT_TRUE(out_.Contains("[SESSION] Provider switch: ending session for claude-cli\n"));
  EXPECT_TRUE(out_.Contains("[DEBUG] Provider selected: gemini-cli\n"));
}

// GetModel falls back to the provider default until a model is set, and SetModel accepts any
// string for a known id.
TEST_F(RegistryTest, ModelsAndCustomLists) {
  EXPECT_EQ(reg_.GetModel("gemini-cli"), "g-default");
  ASSERT_TRUE(reg_.SetModel("gemini-cli", "anything").ok());
  EXPECT_EQ(reg_.GetModel("gemini-cli"), "anything");
  EXPECT_EQ(reg_.SetModel("x", "m").Text(), "provider not found");
  // An empty stored model stays empty; the provider list shows the default instead.
  reg_.LoadSettings("", {{"gemini-cli", ""}}, {{"gemini-cli", {{"c1"}, {"c2", true}}}});
  EXPECT_EQ(reg_.GetModel("gemini-cli"), "");
  EXPECT_TRUE(out_.Contains(
      "[DEBUG] Provider settings loaded: selected=, models=map[gemini-cli:], customModels=1 providers\n"));
  auto info = reg_.GetProviderInfo();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(ToJson(info[1]).dump(),
            R"({"id":"gemini-cli","name":"Gemini CLI","type":"cli","status":"unknown","selected":false,)"
            R"("models":[{"id":"c1"},{"id":"c2","default":true}],"defaultModels":[{"id":"g-default"}],)"
            R"("hasCustom":true,"model":"g-default","needsConfig":false,"configHint":""})");
  // Resetting to default models drops the custom list in both the provider and the registry, but
  // the chosen model c1 is kept even though it came from that list.
  ASSERT_TRUE(reg_.SetModel("gemini-cli", "c1").ok());
  ASSERT_TRUE(reg_.ResetToDefaultModels("gemini-cli").ok());
  EXPECT_EQ(reg_.GetModel("gemini-cli"), "c1");
  EXPECT_TRUE(b_->custom.empty());
  EXPECT_TRUE(reg_.GetCustomModels("gemini-cli").empty());
}

// Merging writes the current selection and each registered provider's effective model. That is why
// gemini-cli gets its default g and claude-cli, with no default, gets none. Stored custom lists
// the registry no longer has are removed, while entries for unregistered ids such as other pass
// through unchanged. The JSON round trip must bring the custom list back intact.
TEST(ProviderSettings, MergeKeepsModelsAndDropsRemovedCustomLists) {
  PrintCapture out;
  ProviderRegistry reg;
  reg.Register(std::make_shared<FakeProvider>("claude-cli", "Claude CLI"));
  reg.Register(std::make_shared<FakeProvider>("gemini-cli", "Gemini CLI", "g"));
  ASSERT_TRUE(reg.SetSelected("gemini-cli").ok());
  ASSERT_TRUE(reg.SetCustomModels("claude-cli", {{"mine"}}).ok());
  ProviderSettingsData data;
  data.settings["gemini-cli"].customModels = {{"old"}};
  data.settings["other"].model = "kept";
  MergeProviderSettings(reg, data);
  EXPECT_EQ(ToJson(data).dump(),
            R"({"selectedId":"gemini-cli","settings":{"claude-cli":{"customModels":[{"id":"mine"}]},)"
            R"("gemini-cli":{"model":"g"},"other":{"model":"kept"}}})");
  auto back = ProviderSettingsFromJson(Json::parse(ToJson(data).dump()));
  EXPECT_EQ(back.settings["claude-cli"].customModels, (std::vector<ModelInfo>{{"mine"}}));
}

TEST(ProviderSettings, MaskedKeysAndBunchClamp) {
  // A four-character value is starred in full. The eight-character value becomes a repeated
  // multibyte mask sequence followed by its last four characters.
  auto v = MaskedEnvVars({{"A", "abcd"}, {"B", "12345678"}});
  EXPECT_EQ(ToJson(v).dump(),
            "[{\"name\":\"A\",\"maskedValue\":\"****\"},{\"name\":\"B\",\"maskedValue\":"
            "\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
            "5678\"}]");
  // The bunch count is clamped into 0..10.
  EXPECT_EQ(ClampContextBunchCount(15), 10);
  EXPECT_EQ(ClampContextBunchCount(-2), 0);
}

// With no agent on the path and no key, start-up selects Groq and asks for its key.
TEST(InitProviders, NoAgentsNoKeySelectsGroqNeedingConfig) {
  // With PATH pointing at a missing directory, no CLI agent is found and nothing is stored, so
  // start-up selects the API provider even though it has no key. saveSettings asks the caller to
  // persist that choice. PATH is restored right after registration so later tests see the real
  // one.
  std::string home = ::testing::TempDir() + "/init-home";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  PrintCapture out;
  ProviderRegistry reg;
  std::vector<std::pair<std::string, std::string>> resets;
  // The callback wrapper delivers a JSON payload, and only its providerId and reason fields are
  // read here.
  auto cb = MakeContextResetCallback([&](const OJson& p) { resets.emplace_back(p["providerId"], p["reason"]); });
  auto r = InitProviders(reg, "http://127.0.0.1:1/openai/v1", nullptr, {}, cb);
  auto managed = std::make_shared<ManagedOpenRouterProvider>("http://127.0.0.1:1/api/v1");
  reg.Register(managed);
  ::setenv("PATH", old_path.c_str(), 1);

  // The CLI agents come first in a fixed order and groq-api fifth. The managed provider is last
  // only because it is registered after InitProviders.
  EXPECT_TRUE(r.saveSettings);
  EXPECT_EQ(reg.Order(), (std::vector<std::string>{"claude-cli", "gemini-cli", "codex-cli", "copilot-cli", "groq-api",
                                                   "managed-openrouter"}));
  auto info = reg.GetProviderInfo();
  EXPECT_EQ(info[4].ID, "groq-api");
  EXPECT_TRUE(info[4].Selected);
  EXPECT_TRUE(info[4].NeedsConfig);
  EXPECT_EQ(info[4].ConfigHint, "Set GROQ_API_KEY environment variable");
  // CLI agents were checked and found unavailable. The managed provider was never checked, so it
  // still reads unknown.
  EXPECT_EQ(info[0].Status, "unavailable");
  EXPECT_EQ(info[5].Status, "unknown");
  EXPECT_EQ(info[5].ConfigHint, "Set  environment variable");
  EXPECT_TRUE(out.Contains("[DEBUG] Initializing AI providers...\n"));
  EXPECT_TRUE(out.Contains("[DEBUG] Provider groq-api: available [SELECTED]\n"));
  EXPECT_TRUE(out.Contains("[DEBUG] Provider claude-cli: unavailable\n"));
  EXPECT_TRUE(
      out.Contains("[DEBUG] Provider claude-cli unavailable: exec: \"claude\": executable file not found in $PATH\n"));

  // The reset callback reaches the interface.
  auto groq = reg.GetProvider("groq-api");
  groq->StartSession("s");
  groq->GetSessionManager().IncrementRequestCount();
  groq->GetSessionManager().ResetForFallback("stream failed");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], (std::pair<std::string, std::string>{"groq-api", "stream failed"}));
  EXPECT_TRUE(out.Contains("[SESSION] Context reset callback: provider=groq-api, reason=stream failed\n"));

  // Stored keys reach Groq but never the managed provider.
  managed->SetProvisionedKey("sk-or-provisioned");
  reg.UpdateAPIProviderKeys({{"GROQ_API_KEY", "gsk_1234567890"}});
  EXPECT_TRUE(std::dynamic_pointer_cast<GroqAPIProvider>(groq)->IsConfigured());
  EXPECT_EQ(managed->GetAPIKey(), "sk-or-provisioned");
  EXPECT_FALSE(out.Contains("gsk_1234567890"));
  EXPECT_TRUE(out.Contains("[API] Provider groq-api: API key set from config (gsk_...[REDACTED])\n"));
}

// A stored selection of an agent missing from PATH is kept rather than replaced, so nothing needs
// saving and validation reports the agent by name.
TEST(InitProviders, StoredSelectionOfAMissingAgentIsKept) {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  PrintCapture out;
  ProviderRegistry reg;
  ProviderSettingsData stored;
  stored.selectedId = "claude-cli";
  stored.settings["groq-api"].customModels = {{"custom-1"}};
  auto r = InitProviders(reg, "http://127.0.0.1:1/openai/v1", &stored, {}, nullptr);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(r.saveSettings);
  EXPECT_EQ(reg.GetSelectedID(), "claude-cli");
  EXPECT_EQ(reg.ValidateSelection().Text(), "selected provider 'Claude CLI' is not available");
  // Stored custom models do not set a model, so GetModel stays empty while the info falls back to
  // the provider default.
  EXPECT_EQ(reg.GetModel("groq-api"), "");
  EXPECT_EQ(reg.GetProviderInfo()[4].Model, "meta-llama/llama-4-scout-17b-16e-instruct");
}

TEST(ManagedProvider, KeyHandlingAndAvailability) {
  PrintCapture out;
  ManagedOpenRouterProvider m("http://127.0.0.1:1/api/v1");
  // Without a provisioned key the provider reports unavailable, and an empty key leaves it that
  // way.
  EXPECT_EQ(m.CheckAvailability().Text(), "provider managed-openrouter: no provisioned API key set");
  EXPECT_EQ(m.Status(), "unavailable");
  m.SetProvisionedKey("");
  EXPECT_EQ(m.Status(), "unavailable");
  // Prompts fail fast with an auth-tagged error when there is no key.
  auto q = m.SendPrompt(Context::Background(), "hi", {});
  EXPECT_EQ(q.error().Text(), "[auth] Managed OpenRouter provider not configured: no provisioned key available");
  m.SetProvisionedKey("abcd");
  EXPECT_EQ(m.Status(), "available");
  // Unlike config keys, a provisioned key is fully redacted in the log, and clearing it makes the
  // provider unavailable again.
  EXPECT_TRUE(out.Contains("[API] Provider managed-openrouter: API key set from config ([REDACTED])\n"));
  m.ClearProvisionedKey();
  EXPECT_EQ(m.Status(), "unavailable");
  EXPECT_FALSE(m.IsConfigured());
}

}  // namespace
}  // namespace cw::providers
