/*
 * Checks how the user config is loaded from and saved to a file in a temporary home, with stored
 * variables encrypted by a file-key protector kept under that home. The tests cover defaults when
 * no file exists, what a save writes (key order, indentation, owner-only mode, values normalised
 * or left out), the accessors' rules, encryption and masking of stored variables, refusal of
 * variable names that change how programs start, and setting an unparsable file aside.
 * PrintCapture collects the debug and warning lines the code prints.
 */
#include "userconfig/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/printer.h"
#include "infrastructure/platform/secret.h"
#include "support/temp_home.h"

namespace cw {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  testing::TempHome home;
  std::unique_ptr<platform::SecretProtector> secrets =
      platform::NewFileKeyProtector((home.path() / "keys" / "secret.key").string());
  PrintCapture printed;

  // Fails the test but returns nullptr when loading errors, so callers crash at the first
  // dereference rather than read garbage.
  std::unique_ptr<Config> Load() {
    auto c = LoadConfig(*secrets);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  Json FileJSON() { return Json::parse(*ReadFile(home.configFile())); }
  void WriteRaw(const std::string& text) {
    ASSERT_FALSE(MakeDirs(home.configFile().parent_path()));
    ASSERT_FALSE(WriteFileAtomic(home.configFile(), text, 0600));
  }
};

TEST_F(ConfigFile, DefaultsWithoutFile) {
  auto c = Load();
  EXPECT_EQ(c->GetTheme(), "dark");
  EXPECT_EQ(c->GetContextBunchCount(), 5);
  EXPECT_EQ(c->GetSelectedSTTProvider(), "elevenlabs");
  auto t = c->GetTranscriptionConfig();
  EXPECT_EQ(t.primaryLanguage, "auto");
  EXPECT_TRUE(t.fallbackEnabled);
  EXPECT_DOUBLE_EQ(t.confidenceThreshold, 0.4);
  // Auto-freeze defaults are compared as a whole value, so adding a field means updating this
  // expectation.
  EXPECT_EQ(c->GetAutoFreezeConfig(), (AutoFreezeConfig{false, 0.1, 1, 30, 180}));
  EXPECT_TRUE(c->GetAlwaysOnTop());
  EXPECT_TRUE(c->GetCaptureInvisible());
  EXPECT_EQ(c->GetSessionMode(), "free");
  EXPECT_DOUBLE_EQ(c->GetEyeContactNoiseLevel(), 0.5);
  EXPECT_TRUE(c->GetEnvVarsRaw().empty());
  EXPECT_FALSE(std::filesystem::exists(home.configFile()));  // loading alone writes nothing
}

TEST_F(ConfigFile, WriteRulesKeyOrderAndMode) {
  Config c;
  c.SetOnboardingCompleted(true);
  c.SetAlwaysOnTop(false);
  // -3 is below the allowed range and is written as 0; sessionMode "premium" is written as "free".
  c.SetContextBunchCount(-3);
  c.SetSessionMode("premium");
  c.SetTheme("light");
  c.SetSTTProviderLanguage("elevenlabs", "de");
  c.SetCustomModels("groq-api", {{"m1", true}, {"m2", false}});
  ASSERT_FALSE(SaveConfig(c, *secrets));
  EXPECT_TRUE(printed.Contains("[DEBUG] Config saved to: " + home.configFile().string() + "\n"));

  std::string text = *ReadFile(home.configFile());
  // OJson keeps keys in file order, which makes the order check below meaningful.
  OJson j = OJson::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "contextBunchCount", "provider", "stt", "sessionMode",
                                            "alwaysOnTop", "onboardingCompleted"}));
  EXPECT_EQ(j["contextBunchCount"], 0);  // present although 0
  EXPECT_EQ(j["alwaysOnTop"], false);
  EXPECT_EQ(j["sessionMode"], "free");
  EXPECT_EQ(j["stt"], OJson::parse(R"({"selectedId":"elevenlabs","settings":{"elevenlabs":{"language":"de"}}})"));
  // A custom model whose default flag is false is written without a default key.
  EXPECT_EQ(j["provider"]["settings"]["groq-api"]["customModels"],
            OJson::parse(R"([{"id":"m1","default":true},{"id":"m2"}])"));
  EXPECT_NE(text.find("\n  \"theme\""), std::string::npos);  // two-space indentation

  struct stat st {};
  ASSERT_EQ(::stat(home.configFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Empty language and zero threshold fall back to "auto" and 0.4, while fallbackEnabled false and
// noise level 7 are kept as given.
TEST_F(ConfigFile, AccessorRulesTable) {
  WriteRaw(R"({"transcription":{"primaryLanguage":"","fallbackEnabled":false,"confidenceThreshold":0},
               "eyeContact":{"enabled":true,"noiseLevel":7},"unknownKey":{"x":1},
               "contextToggles":{"disabledPrompts":{"a":true,"b":true}}})");
  auto c = Load();
  auto t = c->GetTranscriptionConfig();
  EXPECT_EQ(t.primaryLanguage, "auto");
  EXPECT_FALSE(t.fallbackEnabled);
  EXPECT_DOUBLE_EQ(t.confidenceThreshold, 0.4);
  EXPECT_DOUBLE_EQ(c->GetEyeContactNoiseLevel(), 7);
  // Resetting restores the noise level to 0.5 but leaves enabled as it was.
  c->ResetEyeContactDefaults();
  EXPECT_TRUE(c->GetEyeContactConfig().enabled);
  EXPECT_DOUBLE_EQ(c->GetEyeContactNoiseLevel(), 0.5);
  // 25 is above the maximum, so the count becomes 10.
  c->SetContextBunchCount(25);
  EXPECT_EQ(c->GetContextBunchCount(), 10);
  // Toggles not named in the list are dropped, so "a" is no longer disabled while "b" stays
  // disabled.
  c->CleanupStalePromptToggles({"b"});
  EXPECT_FALSE(c->IsContextItemDisabled("a"));
  EXPECT_TRUE(c->IsContextItemDisabled("b"));
  c->SetContextItemDisabled("b", false);
  EXPECT_FALSE(c->IsContextItemDisabled("b"));
  c->SetProviderModel("groq-api", "llama");
  c->SetCustomModels("groq-api", {{"x", false}});
  EXPECT_EQ(c->GetProviderModel("groq-api"), "llama");  // custom models keep the model
  EXPECT_EQ(c->GetAllCustomModels().size(), 1u);
  ASSERT_FALSE(SaveConfig(*c, *secrets));
  EXPECT_FALSE(FileJSON().contains("unknownKey"));  // dropped at the next save
}

// The saved file holds neither the value nor a part of it, only an enc:v1 form under the readable
// name; loading decrypts it again. Masked views show a value of three characters as four
// asterisks, and the long one as a fixed mask followed by its last four characters.
TEST_F(ConfigFile, KeysAreProtectedAtRestAndReadBack) {
  const std::string secret = "gsk_live_0123456789abcdef";
  Config c;
  c.SetEnvVar("GROQ_API_KEY", secret);
  c.SetEnvVar("SHORT", "abc");
  ASSERT_FALSE(SaveConfig(c, *secrets));
  std::string text = *ReadFile(home.configFile());
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find("0123456789"), std::string::npos);
  EXPECT_NE(text.find("\"GROQ_API_KEY\": \"enc:v1:"), std::string::npos);  // names stay readable
  auto back = Load();
  EXPECT_EQ(back->GetEnvVarsRaw().at("GROQ_API_KEY"), secret);
  EXPECT_EQ(back->GetEnvVars().at("SHORT"), "****");
  EXPECT_EQ(back->GetEnvVars().at("GROQ_API_KEY"),
            "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
            "cdef");
}

// Unencrypted values from older files load as they are and are encrypted on the next save, still
// reading back unchanged.
TEST_F(ConfigFile, PlainValuesFromOldFilesAreProtectedAtNextSave) {
  WriteRaw(R"({"envVars":{"ELEVENLABS_API_KEY":"sk_plain_value_123"}})");
  auto c = Load();
  EXPECT_EQ(c->GetEnvVarsRaw().at("ELEVENLABS_API_KEY"), "sk_plain_value_123");
  ASSERT_FALSE(SaveConfig(*c, *secrets));
  EXPECT_EQ(ReadFile(home.configFile())->find("sk_plain_value_123"), std::string::npos);
  EXPECT_EQ(Load()->GetEnvVarsRaw().at("ELEVENLABS_API_KEY"), "sk_plain_value_123");
}

// A protector with a different key cannot decrypt the value, so it is missing from the loaded
// config, yet saving with that protector keeps the stored ciphertext untouched and the original
// key still reads it.
TEST_F(ConfigFile, UndecryptableValueIsKeptNotDestroyed) {
  Config c;
  c.SetEnvVar("GROQ_API_KEY", "gsk_value_that_was_protected");
  ASSERT_FALSE(SaveConfig(c, *secrets));
  std::string stored = FileJSON()["envVars"]["GROQ_API_KEY"];
  // Another user's key (or a lost key file) cannot read it.
  auto other = platform::NewFileKeyProtector((home.path() / "other.key").string());
  (void)other->Protect("x");
  auto loaded = LoadConfig(*other);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)->GetEnvVarsRaw().empty());
  (*loaded)->SetTheme("light");
  ASSERT_FALSE(SaveConfig(**loaded, *other));
  EXPECT_EQ(FileJSON()["envVars"]["GROQ_API_KEY"], stored);
  EXPECT_EQ(Load()->GetEnvVarsRaw().at("GROQ_API_KEY"), "gsk_value_that_was_protected");
}

// Every stored variable reaches the agents' environment: only plain names that do not
// change how a program, its loader or its interpreter starts are taken.
TEST_F(ConfigFile, VariableNamesAreCheckedOnSetAndOnLoad) {
  // Names that only share a prefix with refused ones, such as one starting with PATH, are
  // accepted.
  const std::string accepted[] = {"GROQ_API_KEY", "_PRIVATE", "key2", "OPENAI_BASE_URL", "PATHFINDER_TOKEN"};
  // Refused are the empty name, names with '=', a leading digit, a space or an embedded NUL, and
  // names that affect program start; ld_library_path shows the check ignores letter case.
  const std::string refused[] = {"",
                                 "A=B",
                                 "1ABC",
                                 "WITH SPACE",
                                 std::string("A\0B", 3),
                                 "LD_PRELOAD",
                                 "ld_library_path",
                                 "DYLD_INSERT_LIBRARIES",
                                 "BASH_ENV",
                                 "ENV",
                                 "NODE_OPTIONS",
                                 "PYTHONSTARTUP",
                                 "PYTHONPATH",
                                 "PERL5OPT",
                                 "RUBYOPT",
                                 "SHELLOPTS",
                                 "PS4",
                                 "GCONV_PATH",
                                 "MALLOC_PERTURB_",
                                 "PATH",
                                 "HOME",
                                 "IFS",
                                 "GIT_SSH_COMMAND",
                                 "JAVA_TOOL_OPTIONS"};
  Config c;
  for (const auto& n : accepted) EXPECT_FALSE(c.SetEnvVar(n, "v")) << n;
  for (const auto& n : refused) {
    Error e = c.SetEnvVar(n, "v");
    EXPECT_TRUE(e) << n;
    EXPECT_FALSE(c.GetEnvVarsRaw().contains(n)) << n;
  }
  EXPECT_EQ(c.SetEnvVar("LD_PRELOAD", "/tmp/x.so").Text(),
            "variable LD_PRELOAD cannot be set here: it changes how programs start");
  // A value with an embedded NUL is refused, since passing it on would cut it short.
  EXPECT_TRUE(c.SetEnvVar("GROQ_API_KEY", std::string("a\0b", 3)));  // would be cut short
  EXPECT_EQ(c.GetEnvVarsRaw().size(), std::size(accepted));

  // An older file may hold such names: they are skipped with a warning, the rest load.
  WriteRaw(R"({"envVars":{"BASH_ENV":"/tmp/x.sh","GROQ_API_KEY":"gsk_1","A=B":"c"}})");
  auto loaded = Load();
  EXPECT_EQ(loaded->GetEnvVarsRaw(), (std::map<std::string, std::string>{{"GROQ_API_KEY", "gsk_1"}}));
  EXPECT_TRUE(printed.Contains("[WARN] Ignoring stored variable: variable BASH_ENV cannot be set here"));
}

// An unparsable file makes loading fail with a message naming where it was kept; the file is moved
// to one config.json.broken- name with its content unchanged, and no config file remains.
TEST_F(ConfigFile, CorruptFileIsKeptAside) {
  WriteRaw("{\"theme\": \"light\", broken");
  auto r = LoadConfig(*secrets);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to parse config file: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("kept as"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.configFile()));
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(home.configFile().parent_path()))
    if (e.path().filename().string().rfind("config.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(*ReadFile(e.path()), "{\"theme\": \"light\", broken");
    }
  EXPECT_EQ(aside, 1);
  // A type mismatch is a parse failure too.
  WriteRaw(R"({"alwaysOnTop": "yes"})");
  EXPECT_FALSE(LoadConfig(*secrets));
}

}  // namespace
}  // namespace cw
