/*
 * Checks that the embedded app config parses into the expected values, that concurrent first calls
 * to Get share one record, and that every parse failure carries the same message prefix.
 */
#include "appconfig/appconfig.h"

#include <gtest/gtest.h>

#include <thread>

namespace cw::appconfig {
namespace {

TEST(AppConfig, ShippedTextValues) {
  auto c = Get();
  // Get yields a result holding a pointer to the parsed record; on failure the error text is
  // printed.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Environment, "production");
  EXPECT_EQ((*c)->API.TimeoutSeconds, 30);
  EXPECT_EQ((*c)->Web.DeviceAuthPath, "/device");
  EXPECT_EQ((*c)->Auth.DeviceCodeExpirySeconds, 1800);
  EXPECT_TRUE((*c)->Observability.Sentry.Enabled);
  EXPECT_EQ((*c)->Observability.Sentry.Environment, "prod");
  EXPECT_EQ((*c)->Observability.FileLog.Level, "info");
  EXPECT_EQ((*c)->Observability.FileLog.MaxSizeMB, 10);
  EXPECT_EQ((*c)->Observability.FileLog.MaxBackups, 5);
  EXPECT_NE((*c)->Updates.SigningPublicKey.find("BEGIN PUBLIC KEY"), std::string::npos);
  // The device auth URL must be the base URL joined with the configured device path.
  EXPECT_EQ(GetDeviceAuthURL(), (*c)->Web.BaseURL + "/device");
  // The shipped text keeps its CRLF line ends.
  EXPECT_NE(EmbeddedText().find("\r\n"), std::string_view::npos);
}

TEST(AppConfig, ConcurrentFirstCallsShareOneRecord) {
  const AppConfig* seen[8] = {};
  std::vector<std::thread> ts;
  // Eight threads race the first Get, and every pointer must equal the first, so the record is
  // built once.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = *Get(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(AppConfig, ParseErrorsAreWrapped) {
  auto r = Parse("api: [unclosed");
  ASSERT_FALSE(r);
  // rfind at position 0 matches only a prefix and returns 0 when the text starts with it.
  EXPECT_EQ(r.error().Text().rfind("failed to parse app config: ", 0), 0u) << r.error().Text();
  // Well-formed text that gives the timeout a word instead of a number must fail with the same
  // prefix as a syntax error.
  auto wrong = Parse("api:\r\n  timeout_seconds: soon\r\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text().rfind("failed to parse app config: ", 0), 0u);
}

}  // namespace
}  // namespace cw::appconfig
