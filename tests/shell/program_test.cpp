// The program itself in browser mode: started like a user would, with an empty home and
// no display, and driven over its bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fileutil.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace cw {
namespace {

// port stays 0 when the start-up line is missing or has no local address, so callers assert it is
// positive.
struct Running {
  std::unique_ptr<testing::ChildProcess> proc;
  int port = 0;
  std::string token;
};

Running StartProgram(const std::filesystem::path& home) {
  Running r;
  // HOME and XDG_DATA_HOME point into the temporary home. DISPLAY and WAYLAND_DISPLAY are passed
  // as the third argument so the program starts without a display.
  r.proc = std::make_unique<testing::ChildProcess>(
      CUEWISE_BIN,
      std::map<std::string, std::string>{{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}},
      std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
  std::string line = r.proc->WaitForLine("[BRIDGE] UI available at ");
  EXPECT_FALSE(line.empty()) << r.proc->output();
  auto p = line.find("127.0.0.1:");
  if (p == std::string::npos) return r;
  // stoi reads the digits after the address and stops at the first non-digit. The token is
  // everything after "token=" and must be 32 characters.
  r.port = std::stoi(line.substr(p + 10));
  r.token = line.substr(line.find("token=") + 6);
  EXPECT_EQ(r.token.size(), 32u);
  return r;
}

std::unique_ptr<testing::WsClient> Connect(const Running& r) {
  testing::WsClient::Options o;
  o.port = r.port;
  // The token goes in the query, and the Origin matches the program's own address. On failure the
  // error is recorded and null is returned.
  o.target = "/bridge?token=" + r.token;
  o.origin = "http://127.0.0.1:" + std::to_string(r.port);
  auto c = testing::WsClient::Connect(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(Program, BrowserModeServesPageAndOperations) {
  testing::TempHome home;
  auto r = StartProgram(home.path());
  ASSERT_GT(r.port, 0);
  auto page = testing::HttpGet(r.port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first, 200);
  EXPECT_NE(page->second.find("<title>Cuewise</title>"), std::string::npos);

  auto c = Connect(r);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c->Call(1, "GetVersion"))["result"], "0.5.1");
  EXPECT_EQ((*c->Call(2, "GetEyeContactPreview"))["error"], "eye contact feature not available");
  EXPECT_EQ((*c->Call(3, "GetTheme"))["result"], "dark");
  // Waits for the program's ready line before storing anything.
  ASSERT_TRUE(r.proc->WaitForLine("[DEBUG] App ready - waiting for session start").size());

  // Stored keys survive a restart, masked to the page and never in plain in the file.
  const std::string secret = "gsk_test_value_9f8e7d6c5b4a";
  // A successful SetEnvVar answers with a null result.
  EXPECT_EQ((*c->Call(4, "SetEnvVar", {"GROQ_API_KEY", secret}))["result"], nullptr);
  c.reset();
  // The client is closed and the process stopped first, so the config file is read only after the
  // program has exited.
  r.proc->Stop(SIGTERM);
  auto cfg = home.configFile();
  std::string text = *ReadFile(cfg);
  // Neither the whole value nor its random tail may appear in the file.
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find("9f8e7d6c5b4a"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The permission bits must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto r2 = StartProgram(home.path());
  auto c2 = Connect(r2);
  ASSERT_TRUE(c2);
  auto vars = (*c2->Call(1, "GetEnvVars"))["result"];
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0]["name"], "GROQ_API_KEY");
  // The masked value from position 24 on must equal the value's last four characters, so the mask
  // is 28 characters with those four at the end.
  EXPECT_EQ(vars[0]["maskedValue"].get<std::string>().substr(24), "5b4a");
}

TEST(Program, CorruptConfigIsKeptAsideAndDefaultsUsed) {
  testing::TempHome home;
  std::filesystem::create_directories(home.configFile().parent_path());
  // A truncated JSON object stands in as a corrupt config. ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(WriteFileAtomic(home.configFile(), "{\"theme\":", 0600));
  auto r = StartProgram(home.path());
  ASSERT_GT(r.port, 0);
  std::string warn = r.proc->WaitForLine("[WARN] Failed to load config:");
  // The warning must say that the bad file was kept.
  EXPECT_NE(warn.find("kept as"), std::string::npos) << warn;
  auto c = Connect(r);
  EXPECT_EQ((*c->Call(1, "GetTheme"))["result"], "dark");
  int aside = 0;
  // Exactly one file named with the "config.json.broken-" prefix must sit next to the config,
  // which is the corrupt copy moved aside.
  for (auto& e : std::filesystem::directory_iterator(home.configFile().parent_path()))
    aside += e.path().filename().string().rfind("config.json.broken-", 0) == 0;
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace cw
