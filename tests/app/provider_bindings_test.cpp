// AI provider operations through the operation table, as the page calls them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/printer.h"
#include "infrastructure/platform/secret.h"
#include "shell/fake_shell.h"
#include "support/temp_home.h"

namespace cw {
namespace {

// PATH points at an empty directory, so no agent command line tool is found. Secrets are kept in a
// key file under the temporary home, and the App runs on the manual clock against the fake shell.
class ProviderBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset PATH is saved as an empty string, so TearDown then sets PATH to empty instead of
    // unsetting it.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (home_.path() / "no-agents").c_str(), 1);  // no agent installed
    secrets_ = platform::NewFileKeyProtector((home_.path() / "k" / "secret.key").string());
    AppOptions o;
    o.clock = &clock_;
    o.secrets = secrets_.get();
    app_ = std::make_unique<App>(std::move(o));
    app_->Bind(ops_);
    app_->startup(ctx_, &shell_);
  }
  void TearDown() override {
    app_->shutdown(ctx_);
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  shell::OpResult Call(const std::string& name, Json args = Json::array()) { return ops_.Call(name, args); }

  testing::TempHome home_;
  std::string old_path_;
  ManualClock clock_;
  PrintCapture printed_;
  std::unique_ptr<platform::SecretProtector> secrets_;
  shell::FakeShell shell_;
  shell::OperationTable ops_;
  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<App> app_;
};

// Six providers are listed. With no agent on PATH and no key, the API provider at index 4 is
// selected automatically while still needing its key. The selection is written to the config file.
TEST_F(ProviderBindingsTest, NoAgentAndNoKeySelectsGroqAskingForItsKey) {
  auto list = *Call("GetProviders");
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[4]["id"], "groq-api");
  EXPECT_EQ(list[4]["selected"], true);
  EXPECT_EQ(list[4]["needsConfig"], true);
  EXPECT_EQ(list[4]["configHint"], "Set GROQ_API_KEY environment variable");
  EXPECT_EQ(list[5]["id"], "managed-openrouter");
  EXPECT_EQ(list[5]["status"], "unknown");
  EXPECT_EQ((*Call("GetSelectedProvider"))["id"], "groq-api");
  // The auto-selection was saved.
  EXPECT_NE(ReadFile(home_.configFile())->find("\"selectedId\": \"groq-api\""), std::string::npos);

  EXPECT_EQ(Call("TestProviderConnection", {"groq-api"}).error().Text(),
            "missing GROQ_API_KEY \xE2\x80\x94 add it in Settings \xE2\x86\x92 Keys");
  EXPECT_EQ(Call("TestProviderConnection", {"claude-cli"}).error().Text(),
            "Claude CLI is not installed or not on PATH");
  // Unknown ids are rejected with an error, while validating the current selection succeeds even
  // though it still needs a key.
  EXPECT_EQ(Call("SelectProvider", {"nope"}).error().Text(), "provider not found");
  EXPECT_TRUE(Call("ValidateProviderSelection"));
}

// Storing the key emits providers-updated with needsConfig false, and the key's value never
// appears in the log. Deleting the key sets needsConfig back to true.
TEST_F(ProviderBindingsTest, KeyEntriesReachGroqAndTheListIsEmitted) {
  ASSERT_TRUE(Call("SetEnvVar", {"GROQ_API_KEY", "gsk_abcdefghijklmnop"}));
  auto events = shell_.Events("providers-updated");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().args[0][4]["needsConfig"], false);
  EXPECT_FALSE(printed_.Contains("abcdefghijklmnop"));
  ASSERT_TRUE(Call("DeleteEnvVar", {"GROQ_API_KEY"}));
  EXPECT_EQ(shell_.Events("providers-updated").back().args[0][4]["needsConfig"], true);
}

// Resetting clears the custom models but keeps the selected model "mine". An unknown provider has
// no default models. The saved config holds the model but no customModels key.
TEST_F(ProviderBindingsTest, ModelsAreSavedAndShown) {
  ASSERT_TRUE(Call("SetProviderCustomModels", {"groq-api", Json::array({Json{{"id", "mine"}}})}));
  ASSERT_TRUE(Call("SetProviderModel", {"groq-api", "mine"}));
  EXPECT_EQ(*Call("GetProviderModel", {"groq-api"}), "mine");
  ASSERT_TRUE(Call("ResetProviderModels", {"groq-api"}));
  EXPECT_EQ(*Call("GetProviderModel", {"groq-api"}), "mine");
  EXPECT_TRUE(Call("GetProviderCustomModels", {"groq-api"})->empty());
  EXPECT_EQ(Call("GetProviderDefaultModels", {"nope"})->size(), 0u);
  EXPECT_EQ((*Call("GetProviderDefaultModels", {"claude-cli"}))[0], (Json{{"id", ""}, {"default", true}}));
  std::string saved = *ReadFile(home_.configFile());
  EXPECT_NE(saved.find("\"model\": \"mine\""), std::string::npos);
  EXPECT_EQ(saved.find("customModels"), std::string::npos);
  // The health check fails with an auth error because no key is set for the selected provider.
  auto info = *Call("HealthCheck");
  EXPECT_EQ(info["success"], false);
  EXPECT_EQ(info["error"], "[auth] API key not configured. Set GROQ_API_KEY environment variable");
}

}  // namespace
}  // namespace cw
