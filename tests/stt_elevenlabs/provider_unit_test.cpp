/*
 * Unit tests for the ElevenLabs speech-to-text provider, driven only through its public calls.
 * They check its fixed identity strings and how its status follows the credentials that are set.
 * They also cover the accepted language codes, streaming errors, the closing of subscriber queues,
 * and how the startup registry selects and describes the provider when nothing is configured.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "stt/elevenlabs/provider.h"
#include "stt/operations.h"

namespace cw::stt::elevenlabs {
namespace {

// Any one of API key, shared token or per-source token makes the status available. Clearing the
// key while the shared token is set keeps it available, and ClearToken then drops it back to
// unconfigured.
TEST(ProviderCredentialsTest, StatusFollowsTheCredentials) {
  auto p = Provider::New();
  EXPECT_EQ(p->ID(), "elevenlabs");
  EXPECT_EQ(p->Name(), "ElevenLabs");
  EXPECT_EQ(p->Type(), "api");
  EXPECT_EQ(p->GetConfigHint(), "Set ELEVENLABS_API_KEY environment variable");
  EXPECT_EQ(p->TrailingSilenceDuration(), std::chrono::seconds(3));
  EXPECT_EQ(p->Status(), "unconfigured");
  EXPECT_FALSE(p->IsConfigured());

  EXPECT_EQ(p->CheckAvailability().Text(),
            "no credentials configured (no API key, shared token, or per-source tokens)");
  EXPECT_EQ(p->GetStatusError(), "no credentials configured");

  p->SetAPIKey("key");
  EXPECT_EQ(p->Status(), "available");
  EXPECT_EQ(p->GetStatusError(), "");
  p->SetToken("shared");
  p->SetAPIKey("");
  EXPECT_EQ(p->Status(), "available");  // the shared token still counts
  p->ClearToken();
  EXPECT_EQ(p->Status(), "unconfigured");
  EXPECT_FALSE(p->IsConfigured());

  p->SetTokens("", "mic-token");
  EXPECT_TRUE(p->IsConfigured());
  EXPECT_EQ(p->Status(), "available");
  EXPECT_FALSE(p->CheckAvailability());
  p->ClearToken();
  p->SetTokenRefresher([] { return Expected<std::string>("t"); });
  EXPECT_FALSE(p->IsConfigured());  // a refresher alone is not a credential
  // CheckAvailability counts the refresher, so it passes while IsConfigured fails; a falsy Error
  // means usable.
  EXPECT_TRUE(p->CheckAvailability());
}

TEST(ProviderLanguageTest, SupportedCodesOnly) {
  auto p = Provider::New();
  auto langs = p->GetSupportedLanguages();
  // There are 37 entries with auto first. Codes are three-letter ones such as deu, so the
  // two-letter en is refused and quoted in the error.
  ASSERT_EQ(langs.size(), 37u);
  EXPECT_EQ(langs.front().code, "auto");
  EXPECT_EQ(langs[13].display_name, "Mandarin Chinese");
  EXPECT_EQ(langs.back().code, "fil");
  EXPECT_EQ(p->GetCurrentLanguage(), "auto");
  EXPECT_EQ(p->SetLanguage("en").Text(), "unsupported language code: en");
  EXPECT_FALSE(p->SetLanguage("deu"));
  EXPECT_EQ(p->GetCurrentLanguage(), "deu");
  // An empty code is accepted and resets the language to auto.
  EXPECT_FALSE(p->SetLanguage(""));
  EXPECT_EQ(p->GetCurrentLanguage(), "auto");
}

TEST(ProviderStreamingTest, NoCredentialsAndNoSession) {
  Options o;
  o.ws_base = "wss://127.0.0.1:1";
  auto p = Provider::New(o);
  PrintCapture out;
  // The credential check fails before any connection and names the source. SendAudio tries to open
  // a session for its source itself and wraps that same failure.
  EXPECT_EQ(p->StartStreaming(Context::Background(), "speaker").Text(),
            "no credentials available for source \"speaker\" (apiKey, shared token, per-source token, and "
            "refresher all empty)");
  EXPECT_EQ(p->SendAudio(Context::Background(), "mic", "\x01\x02", 16000).Text(),
            "failed to start streaming for mic: no credentials available for source \"mic\" (apiKey, shared token, "
            "per-source token, and refresher all empty)");
  // With no session open, Commit and StopStreaming report no error and IsStreaming is false.
  EXPECT_FALSE(p->Commit("speaker"));
  EXPECT_FALSE(p->StopStreaming("speaker"));
  EXPECT_FALSE(p->IsStreaming("speaker"));
  EXPECT_EQ(out.Text(), "");  // a commit without a session prints and sends nothing
}

TEST(ProviderStreamingTest, BadBaseURL) {
  Options o;
  o.ws_base = "http://example.invalid";
  auto p = Provider::New(o);
  p->SetAPIKey("k");
  auto err = p->StartStreaming(Context::Background(), "speaker");
  // rfind from position 0 only matches at the start, so this checks that the error begins with the
  // prefix.
  EXPECT_EQ(err.Text().rfind("invalid WebSocket URL: ", 0), 0u) << err.Text();
}

TEST(ProviderSubscribersTest, UnsubscribeClosesQueues) {
  auto p = Provider::New();
  auto a = p->Subscribe();
  auto b = p->Subscribe();
  // Each subscriber gets its own queue of capacity 100. UnsubscribeChannel closes just that one,
  // and Unsubscribe closes those still open.
  EXPECT_EQ(a->Capacity(), 100u);
  p->UnsubscribeChannel(a);
  EXPECT_TRUE(a->Closed());
  EXPECT_FALSE(b->Closed());
  p->Unsubscribe();
  EXPECT_TRUE(b->Closed());
}

// InitProviders with only this factory auto-selects the provider and logs the choice once; its
// info reports that it needs configuration.
TEST(StartupTest, NoConfigurationSelectsTheRealtimeClient) {
  LogCapture logs;
  Registry reg;
  InitProviders(
      reg, [] { return Provider::New(); }, nullptr);
  EXPECT_EQ(reg.GetSelectedID(), "elevenlabs");
  ASSERT_EQ(logs.Find("STT provider auto-selected").size(), 1u);
  auto info = GetSelectedSTTProviderInfo(&reg);
  EXPECT_EQ(info["name"], "ElevenLabs");
  EXPECT_EQ(info["needsConfig"], true);
  EXPECT_EQ(info["statusError"], "no credentials configured");
  EXPECT_EQ(info["supportedLanguages"].size(), 37u);
  // "eng" is the realtime client's code; "en" belongs to the built-in list only.
  auto ok = [](const std::string&) { return Error(); };
  PrintCapture out;
  EXPECT_EQ(SetTranscriptionLanguage(&reg, "en", ok).Text(), "unsupported language: en");
  EXPECT_FALSE(SetTranscriptionLanguage(&reg, "eng", ok));
}

}  // namespace
}  // namespace cw::stt::elevenlabs
