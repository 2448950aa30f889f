/*
 * Tests the provider registry: selection and its errors, and replacing a provider registered under
 * an existing id. It also covers the info list built from the providers, which environment names
 * reach which provider's key, and availability refresh running without blocking writers. The last
 * test checks the JSON shapes of ProviderInfo, TranscriptionConfig and health-check results,
 * including when statusError is left out.
 */
#include "stt/registry.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "base/json.h"
#include "stt/fake_provider.h"
#include "stt/types.h"

namespace cw::stt {
namespace {

using testing::FakeProvider;

// An empty registry answers every selection read with an error, an empty value or false. A failed
// SetSelected keeps the earlier selection.
TEST(RegistryTest, SelectionErrorsLeaveSelectionUnchanged) {
  Registry reg;
  auto sel = reg.GetSelected();
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error().Text(), "no provider selected");
  EXPECT_EQ(reg.SetSelectedLanguage("eng").Text(), "no provider selected");
  EXPECT_TRUE(reg.GetSelectedLanguages().empty());
  EXPECT_EQ(reg.GetSelectedLanguage(), "");
  EXPECT_FALSE(reg.SupportsLanguageSelection());

  reg.Register(std::make_shared<FakeProvider>("elevenlabs"));
  ASSERT_FALSE(reg.SetSelected("elevenlabs"));
  EXPECT_EQ(reg.SetSelected("whisper").Text(), "provider whisper not found");
  EXPECT_EQ(reg.GetSelectedID(), "elevenlabs");
  ASSERT_TRUE(reg.GetSelected());
  EXPECT_EQ((*reg.GetSelected())->ID(), "elevenlabs");
}

// b replaces a under the same id, so three registrations give two infos. b has a key and reports
// available. The other provider lacks one, so it needs config and carries the "no key" status
// error.
TEST(RegistryTest, RegisterReplacesSameIdAndInfoReflectsProviders) {
  Registry reg;
  auto a = std::make_shared<FakeProvider>("elevenlabs");
  auto b = std::make_shared<FakeProvider>("elevenlabs");
  b->SetAPIKey("k");
  reg.Register(a);
  reg.Register(b);
  reg.Register(std::make_shared<FakeProvider>("other"));
  EXPECT_EQ(reg.GetProvider("elevenlabs"), b);
  EXPECT_EQ(reg.GetProvider("none"), nullptr);
  ASSERT_FALSE(reg.SetSelected("elevenlabs"));
  ASSERT_FALSE(reg.SetSelectedLanguage("deu"));

  auto infos = reg.GetProviderInfo();
  ASSERT_EQ(infos.size(), 2u);
  for (auto& i : infos) {
    if (i.id == "elevenlabs") {
      EXPECT_TRUE(i.selected);
      EXPECT_FALSE(i.needs_config);
      EXPECT_EQ(i.status, kStatusAvailable);
      EXPECT_EQ(i.current_language, "deu");
      EXPECT_EQ(i.status_error, "");
    } else {
      EXPECT_FALSE(i.selected);
      EXPECT_TRUE(i.needs_config);
      EXPECT_EQ(i.status_error, "no key");
    }
    EXPECT_EQ(i.supported_languages.size(), 3u);
    EXPECT_TRUE(i.supports_language);
  }
  EXPECT_EQ(reg.GetSelectedLanguage(), "deu");
  // The refused code leaves the selected language at "deu".
  EXPECT_EQ(reg.SetSelectedLanguage("en").Text(), "unsupported language code: en");
  EXPECT_EQ(reg.GetSelectedLanguage(), "deu");
}

TEST(RegistryTest, UpdateAPIProviderKeysOnlyForTheRealtimeServiceAndNonEmptyValues) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_key;
  };
  // Only a non-empty value under the realtime provider's own name replaces its key. An empty value
  // or another name keeps "old". The provider with another id and the cli-type one are never given
  // a key.
  Case cases[] = {
      {{}, "old"},
      {{{"ELEVENLABS_API_KEY", ""}}, "old"},
      {{{"GROQ_API_KEY", "g"}}, "old"},
      {{{"ELEVENLABS_API_KEY", "new"}}, "new"},
  };
  for (auto& c : cases) {
    Registry reg;
    auto el = std::make_shared<FakeProvider>("elevenlabs");
    auto other = std::make_shared<FakeProvider>("other");
    auto cli = std::make_shared<FakeProvider>("elevenlabs-cli", "cli");
    el->SetAPIKey("old");
    reg.Register(el);
    reg.Register(other);
    reg.Register(cli);
    reg.UpdateAPIProviderKeys(c.env);
    EXPECT_EQ(el->key, c.want_key);
    EXPECT_EQ(other->key, "");
    EXPECT_EQ(cli->key, "");
  }
}

// A provider that blocks in CheckAvailability must not stall registry writers.
TEST(RegistryTest, RefreshDoesNotHoldTheLockWhileAProviderBlocks) {
  Registry reg;
  auto p = std::make_shared<FakeProvider>("elevenlabs");
  // entered signals that the refresher is inside CheckAvailability, and release keeps it there
  // until the writer has been checked.
  std::latch entered(1), release(1);
  p->on_check = [&] {
    entered.count_down();
    release.wait();
  };
  reg.Register(p);
  std::thread refresher([&] { reg.RefreshAllAvailability(); });
  entered.wait();
  // Registering and selecting run on another thread while the refresh is blocked. If refresh held
  // the registry lock, this would not finish within the 5 s below.
  auto writer = std::async(std::launch::async, [&] {
    reg.Register(std::make_shared<FakeProvider>("second"));
    return reg.SetSelected("second");
  });
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.count_down();
  refresher.join();
  // The writer's selection succeeded, and the blocked provider was checked exactly once.
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(p->checks, 1);
}

// With status_error empty, statusError is absent from the JSON. Setting it adds the key.
TEST(TypesTest, ProviderInfoJsonKeysAndOmittedStatusError) {
  ProviderInfo i;
  i.id = "elevenlabs";
  i.name = "ElevenLabs";
  i.type = "api";
  i.status = "available";
  i.selected = true;
  i.config_hint = "hint";
  i.supported_languages = {{"auto", "Auto-detect", "F"}};
  i.current_language = "auto";
  i.supports_language = true;
  EXPECT_EQ(ProviderInfoToJson(i).dump(),
            R"({"id":"elevenlabs","name":"ElevenLabs","type":"api","status":"available","selected":true,)"
            R"("needsConfig":false,"configHint":"hint","supportedLanguages":[{"code":"auto","displayName":)"
            R"("Auto-detect","flag":"F"}],"currentLanguage":"auto","supportsLanguage":true})");
  i.status_error = "no credentials configured";
  EXPECT_EQ(ProviderInfoToJson(i)["statusError"], "no credentials configured");
  EXPECT_EQ(TranscriptionConfigToJson({"auto", true, 0.4}).dump(),
            R"({"primaryLanguage":"auto","fallbackEnabled":true,"confidenceThreshold":0.4})");
  EXPECT_EQ(HealthCheckStartResultToJson({"a", "b", "c", "d", "e"}).dump(),
            R"({"providerId":"a","providerName":"b","providerType":"c","language":"d","suggestedPhrase":"e"})");
}

}  // namespace
}  // namespace cw::stt
