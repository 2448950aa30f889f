/*
 * Tests the operation layer over the speech-to-text registry. It covers start-up setup from stored
 * settings, saving through caller-supplied writers, and what each operation answers with no
 * registry or no selection. It also covers language changes and transcription preferences.
 * Providers are FakeProvider instances, and LogCapture and PrintCapture collect log records and
 * printed lines. The save, restart and store callbacks are lambdas that count or record their
 * calls, so each test can check which side effects happened and in what number.
 */
#include "stt/operations.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "stt/fake_provider.h"
#include "stt/languages.h"

namespace cw::stt {
namespace {

using testing::FakeProvider;

// The factory builds a provider with the fixed id and also stores it through out. The test can
// then inspect the exact instance InitProviders registered. out must outlive the call.
std::function<ProviderPtr()> Maker(std::shared_ptr<FakeProvider>* out) {
  return [out] {
    *out = std::make_shared<FakeProvider>("elevenlabs");
    return *out;
  };
}

// With no stored settings, the single provider is auto-selected and checked for availability once.
// It is logged as registered with status unconfigured, because no key was given.
TEST(InitProvidersTest, NoConfigurationAutoSelectsTheRealtimeProvider) {
  LogCapture logs;
  Registry reg;
  std::shared_ptr<FakeProvider> p;
  InitProviders(reg, Maker(&p), nullptr);
  EXPECT_EQ(reg.GetSelectedID(), "elevenlabs");
  EXPECT_EQ(p->checks, 1);
  auto recs = logs.Records();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs.front().msg, "initializing STT providers");
  ASSERT_EQ(logs.Find("STT provider auto-selected").size(), 1u);
  EXPECT_EQ(logs.Find("STT provider auto-selected")[0].Attr("provider"), "elevenlabs");
  auto reg_log = logs.Find("STT provider registered");
  ASSERT_EQ(reg_log.size(), 1u);
  EXPECT_EQ(reg_log[0].Attr("provider"), "Fake elevenlabs");
  EXPECT_EQ(reg_log[0].Attr("status"), "unconfigured");
  EXPECT_EQ(reg_log[0].Attr("selected"), "true");
}

TEST(InitProvidersTest, RestoresStoredChoicesAndFallsBackFromAnUnknownProvider) {
  struct Case {
    std::string selected;
    bool want_warning;
  };
  // There are three stored selections: none, the provider the maker builds, and an id nobody
  // registers. Every case ends with the built provider selected, its stored language applied and
  // its stored key making it available. Only the unknown id logs the fall-back warning, followed
  // by an auto-selection. An empty stored id logs neither.
  for (auto c : {Case{"", false}, Case{"elevenlabs", false}, Case{"whisper", true}}) {
    LogCapture logs;
    Registry reg;
    std::shared_ptr<FakeProvider> p;
    StoredSettings stored;
    stored.env_vars = {{"ELEVENLABS_API_KEY", "sk-1234567890"}};
    stored.selected_id = c.selected;
    // The second entry names a provider that is never built, so its settings have nothing to apply
    // to.
    stored.settings = {{"elevenlabs", {"deu", true}}, {"whisper", {"eng", false}}};
    InitProviders(reg, Maker(&p), &stored);
    EXPECT_EQ(reg.GetSelectedID(), "elevenlabs") << c.selected;
    EXPECT_EQ(p->GetCurrentLanguage(), "deu");
    EXPECT_EQ(p->Status(), kStatusAvailable);
    auto warn = logs.Find("failed to restore selected STT provider, will fall back");
    EXPECT_EQ(warn.size(), c.want_warning ? 1u : 0u) << c.selected;
    if (c.want_warning) {
      EXPECT_EQ(warn[0].level, LogLevel::kWarn);
      EXPECT_EQ(warn[0].Attr("requested"), "whisper");
      EXPECT_EQ(warn[0].Attr("err"), "provider whisper not found");
    }
    EXPECT_EQ(logs.Find("STT provider auto-selected").size(), c.want_warning ? 1u : 0u);
  }
}

// "en" is not in the fake's list, so the restore keeps the provider's own "auto" instead of
// failing start-up.
TEST(InitProvidersTest, UnsupportedStoredLanguageLeavesTheProviderLanguage) {
  Registry reg;
  std::shared_ptr<FakeProvider> p;
  StoredSettings stored;
  stored.settings = {{"elevenlabs", {"en", false}}};
  InitProviders(reg, Maker(&p), &stored);
  EXPECT_EQ(p->GetCurrentLanguage(), "auto");
}

TEST(SaveSettingsTest, CollectsSelectionAndLanguagesAndPrintsTheOutcome) {
  Registry reg;
  auto p = std::make_shared<FakeProvider>("elevenlabs");
  reg.Register(p);
  // Throughout these tests an Error converts to true only when it holds a failure, so ASSERT_FALSE
  // means the call succeeded.
  ASSERT_FALSE(reg.SetSelected("elevenlabs"));
  ASSERT_FALSE(p->SetLanguage("eng"));
  PrintCapture out;
  SettingsToSave seen;
  SaveSettings(reg, [&](const SettingsToSave& s) {
    seen = s;
    return Error();
  });
  EXPECT_EQ(seen.selected_id, "elevenlabs");
  ASSERT_EQ(seen.languages.size(), 1u);
  EXPECT_EQ(seen.languages[0], (std::pair<std::string, std::string>{"elevenlabs", "eng"}));
  EXPECT_EQ(out.Text(), "[DEBUG] STT settings saved: selected=elevenlabs\n");
  out.Clear();
  // A writer failure is not returned here. It is printed as an error line that carries the
  // writer's own message.
  SaveSettings(reg, [&](const SettingsToSave&) { return NewError("failed to write config file: disk full"); });
  EXPECT_EQ(out.Text(), "[ERROR] Failed to save STT settings: failed to write config file: disk full\n");
}

// Every operation accepts a null registry. Reads give empty, null, false or "unavailable"; setters
// return the not-initialized error; the supported list falls back to the built-in one. The last
// two calls must simply return.
TEST(OperationsTest, WithoutARegistry) {
  EXPECT_EQ(GetSTTProviders(nullptr).dump(), "[]");
  EXPECT_EQ(GetSelectedSTTProviderID(nullptr), "");
  EXPECT_EQ(SetSelectedSTTProvider(nullptr, "elevenlabs", nullptr).Text(), "STT registry not initialized");
  EXPECT_EQ(SetSTTLanguage(nullptr, "eng", nullptr, nullptr).Text(), "STT registry not initialized");
  EXPECT_EQ(GetSTTLanguages(nullptr).dump(), "[]");
  EXPECT_EQ(GetSTTLanguage(nullptr), "");
  EXPECT_TRUE(GetSTTProviderByID(nullptr, "elevenlabs").is_null());
  EXPECT_TRUE(GetSelectedSTTProviderInfo(nullptr).is_null());
  EXPECT_FALSE(IsSTTProviderConfigured(nullptr));
  EXPECT_EQ(GetSTTProviderStatus(nullptr), "unavailable");
  EXPECT_TRUE(GetSTTHealthCheckInfo(nullptr).is_null());
  EXPECT_EQ(GetSupportedLanguages(nullptr).size(), FallbackSupportedLanguages().size());
  RefreshSTTProviders(nullptr);
  UpdateSTTAPIKeys(nullptr, nullptr);
}

// The provider is registered but not selected. Status is therefore unavailable and nothing is
// configured, and the supported languages come from the built-in list of 8 entries, not the fake's
// 3.
TEST(OperationsTest, NoSelectionAnswers) {
  Registry reg;
  reg.Register(std::make_shared<FakeProvider>("elevenlabs"));
  EXPECT_EQ(GetSTTProviderStatus(&reg), "unavailable");
  EXPECT_FALSE(IsSTTProviderConfigured(&reg));
  EXPECT_TRUE(GetSelectedSTTProviderInfo(&reg).is_null());
  EXPECT_TRUE(GetSTTHealthCheckInfo(&reg).is_null());
  auto langs = SupportedLanguagesToJson(GetSupportedLanguages(&reg));
  ASSERT_EQ(langs.size(), 8u);
  EXPECT_EQ(langs[1].dump(), R"({"code":"en","label":"English","flag":"🇬🇧"})");
  EXPECT_FALSE(GetSTTProviderByID(&reg, "elevenlabs").is_null());
  EXPECT_TRUE(GetSTTProviderByID(&reg, "nope").is_null());
}

TEST(OperationsTest, SelectingAnUnknownProviderFailsWithoutSaving) {
  LogCapture logs;
  Registry reg;
  reg.Register(std::make_shared<FakeProvider>("elevenlabs"));
  int saves = 0;
  auto save = [&] { saves++; };
  // The unknown id is refused before the save callback runs. The valid selection calls it once and
  // logs with component stt.
  EXPECT_EQ(SetSelectedSTTProvider(&reg, "whisper", save).Text(), "provider whisper not found");
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(SetSelectedSTTProvider(&reg, "elevenlabs", save));
  EXPECT_EQ(saves, 1);
  auto rec = logs.Find("STT provider selected");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Attr("provider"), "elevenlabs");
  EXPECT_EQ(rec[0].Attr("component"), "stt");
  auto info = GetSelectedSTTProviderInfo(&reg);
  EXPECT_EQ(info["selected"], true);
  auto hc = GetSTTHealthCheckInfo(&reg);
  // Health-check info carries a fixed suggested phrase and the selected provider's current
  // language.
  EXPECT_EQ(hc["suggestedPhrase"], "Hello, this is a test of the speech recognition system.");
  EXPECT_EQ(hc["language"], "auto");
}

// Setting the current language again still saves but does not restart. A different language does
// both and logs the change with its from and to values. An unsupported code does neither and keeps
// the language.
TEST(OperationsTest, LanguageChangeSavesAndRestartsOnlyWhenItDiffers) {
  Registry reg;
  auto p = std::make_shared<FakeProvider>("elevenlabs");
  reg.Register(p);
  ASSERT_FALSE(reg.SetSelected("elevenlabs"));
  int saves = 0, restarts = 0;
  auto save = [&] { saves++; };
  auto restart = [&] { restarts++; };

  LogCapture logs;
  EXPECT_FALSE(SetSTTLanguage(&reg, "auto", save, restart));  // same as the current one
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(SetSTTLanguage(&reg, "deu", save, restart));
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(restarts, 1);
  auto changed = logs.Find("STT language changed during active session, restarting streams");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Attr("from"), "auto");
  EXPECT_EQ(changed[0].Attr("to"), "deu");
  // The "set" record appears for both successful calls, including the one that changed nothing.
  EXPECT_EQ(logs.Find("STT language set").size(), 2u);

  EXPECT_EQ(SetSTTLanguage(&reg, "en", save, restart).Text(), "unsupported language code: en");
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(GetSTTLanguage(&reg), "deu");
}

// The key reaches the provider, and availability is checked once per update. A null environment
// skips both.
TEST(OperationsTest, UpdateKeysRefreshesStatus) {
  Registry reg;
  auto p = std::make_shared<FakeProvider>("elevenlabs");
  reg.Register(p);
  std::map<std::string, std::string> env{{"ELEVENLABS_API_KEY", "abc"}};
  UpdateSTTAPIKeys(&reg, &env);
  EXPECT_EQ(p->key, "abc");
  EXPECT_EQ(p->checks, 1);
  UpdateSTTAPIKeys(&reg, nullptr);  // no configuration: nothing happens
  EXPECT_EQ(p->checks, 1);
}

// Normalising turns an absent or empty language into "auto" and a zero threshold into 0.4. A
// non-zero threshold such as 0.7 is kept. fallback_enabled is copied as given and defaults to true
// only when the config is absent.
TEST(TranscriptionPrefsTest, NormalisedReadsAndValidatedLanguage) {
  EXPECT_EQ(TranscriptionLanguageOf(std::nullopt), "auto");
  EXPECT_EQ(TranscriptionLanguageOf(TranscriptionConfig{"", true, 0}), "auto");
  EXPECT_EQ(TranscriptionLanguageOf(TranscriptionConfig{"eng", true, 0}), "eng");
  auto absent = NormalizeTranscriptionConfig(std::nullopt);
  EXPECT_EQ(absent.primary_language, "auto");
  EXPECT_TRUE(absent.fallback_enabled);
  EXPECT_DOUBLE_EQ(absent.confidence_threshold, 0.4);
  auto zero = NormalizeTranscriptionConfig(TranscriptionConfig{"", false, 0});
  EXPECT_EQ(zero.primary_language, "auto");
  EXPECT_FALSE(zero.fallback_enabled);
  EXPECT_DOUBLE_EQ(zero.confidence_threshold, 0.4);
  EXPECT_DOUBLE_EQ(NormalizeTranscriptionConfig(TranscriptionConfig{"x", true, 0.7}).confidence_threshold, 0.7);

  Registry reg;
  reg.Register(std::make_shared<FakeProvider>("elevenlabs"));
  ASSERT_FALSE(reg.SetSelected("elevenlabs"));
  std::string stored;
  auto store = [&](const std::string& c) {
    stored = c;
    return Error();
  };
  PrintCapture out;
  // With a registry, the code is checked against the selected provider's list. "en" is refused
  // before store runs, and "eng" is stored.
  EXPECT_EQ(SetTranscriptionLanguage(&reg, "en", store).Text(), "unsupported language: en");
  EXPECT_EQ(stored, "");
  EXPECT_FALSE(SetTranscriptionLanguage(&reg, "eng", store));
  EXPECT_EQ(stored, "eng");
  // With no registry, the built-in list is used, where "en" is valid.
  EXPECT_FALSE(SetTranscriptionLanguage(nullptr, "en", store));  // the built-in list
  EXPECT_EQ(SetTranscriptionLanguage(&reg, "deu", [](const std::string&) { return NewError("boom"); }).Text(), "boom");
  // Each successful store prints one debug line, and a store failure prints an error line. The
  // refused "en" call printed nothing.
  EXPECT_EQ(out.Text(),
            "[DEBUG] Transcription language saved: eng\n"
            "[DEBUG] Transcription language saved: en\n"
            "[ERROR] Failed to save transcription language: boom\n");
  out.Clear();
  EXPECT_FALSE(SetTranscriptionConfig({"deu", false, 0.55}, [](const TranscriptionConfig&) { return Error(); }));
  // The threshold prints as 0.55, without trailing zeros.
  EXPECT_EQ(out.Text(), "[DEBUG] Transcription config saved: lang=deu, fallback=false, threshold=0.55\n");
}

}  // namespace
}  // namespace cw::stt
