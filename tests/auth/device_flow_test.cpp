// Device sign-in and token refresh end to end: client, manager and the backend double.
#include "auth/device_flow.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "auth/manager.h"
#include "auth_fixture.h"
#include "backend_double.h"

namespace cw::auth {
namespace {

using namespace std::chrono_literals;
using backend::BackendDouble;
using backend::DeviceState;
using backend::Reply;

class DeviceFlowTest : public ::testing::Test {
 protected:
  DeviceFlowTest()
      : dbl(BackendDouble::Options{.now = [this] { return clock.Now(); }}),
        client(dbl.URL(), 5s),
        mgr(home.path() / ".cuewise" / "auth.json", clock),
        flow(client, mgr, "https://web.example/device", [this](const std::string& u) {
          opened = u;
          return Error();
        }) {
    client.SetTokenProvider(&mgr);
    mgr.SetRefreshFunc([this](const std::string& rt) { return client.DoRefreshTokens(rt); });
  }

  ManualClock clock;
  testing::TempHome home;
  BackendDouble dbl;
  api::Client client;
  Manager mgr;
  std::string opened;
  DeviceFlow flow;
};

TEST_F(DeviceFlowTest, PendingThenApprovedSignsIn) {
  auto c0 = flow.Check();
  ASSERT_FALSE(c0.has_value());
  EXPECT_EQ(c0.error().Text(), "no device code - call Start first");

  auto info = flow.Start();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->VerificationURL, "https://web.example/device") << "never the backend's link";
  EXPECT_FALSE(info->UserCode.empty());
  EXPECT_EQ(info->Interval, 5);
  EXPECT_TRUE(flow.HasActiveCode());

  auto pending = flow.Check();
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(api::IsAuthPending(pending.error()));
  EXPECT_FALSE(mgr.IsAuthenticated());

  dbl.ApproveDevice();
  auto tokens = flow.Check();
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
  EXPECT_TRUE(mgr.IsAuthenticated());
  EXPECT_EQ(mgr.GetUser()->Email, "candidate@example.com");
  EXPECT_EQ(test::ModeOf(mgr.File()), 0600u);
  EXPECT_FALSE(flow.HasActiveCode());
  EXPECT_EQ(flow.Check().error().Text(), "no device code - call Start first");

  // Authenticated calls now carry the token.
  auto me = client.GetCurrentUser();
  ASSERT_TRUE(me.has_value()) << me.error().Text();
  EXPECT_EQ(dbl.Requests("GET", "/auth/me")[0].Bearer(), mgr.GetAccessToken());

  ASSERT_FALSE(flow.OpenBrowser());
  EXPECT_EQ(opened, "https://web.example/device");
}

TEST_F(DeviceFlowTest, RefusedExpiredAndUnknownCodes) {
  struct Case {
    DeviceState state;
    bool (*pred)(const Error&);
  };
  for (auto c : {Case{DeviceState::kDenied, api::IsDenied}, Case{DeviceState::kExpired, api::IsExpired}}) {
    ASSERT_TRUE(flow.Start().has_value());
    dbl.SetDeviceState(c.state);
    auto r = flow.Check();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(c.pred(r.error())) << r.error().Text();
    EXPECT_FALSE(mgr.IsAuthenticated());
  }
  ASSERT_TRUE(flow.Start().has_value());
  dbl.Reset();  // the backend forgot the code
  auto r = flow.Check();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(api::IsInvalidCode(r.error()));

  dbl.SetDown(true);
  auto s = flow.Start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "failed to create device code: NETWORK_ERROR: Failed to connect to server");
}

// An access token in its last minute is refreshed before the call goes out; a token the backend
// no longer accepts is refreshed after the 401 and the call repeated once.
TEST_F(DeviceFlowTest, RefreshBeforeAndAfterAnAuthenticatedCall) {
  auto t = dbl.IssueTokens();
  ASSERT_FALSE(mgr.SetTokens(api::AuthTokens{t.accessToken, t.refreshToken, 900, api::User{"user-1", "a@b.c", ""}}));
  clock.Advance(15min - 30s);
  ASSERT_TRUE(client.GetCurrentUser().has_value());
  EXPECT_EQ(dbl.Count("POST", "/auth/refresh"), 1u);
  EXPECT_NE(mgr.GetAccessToken(), t.accessToken);
  EXPECT_EQ(mgr.GetUser()->Email, "candidate@example.com");

  // The backend refuses a token that still looks fresh: one repeat, then its error.
  dbl.ClearRequests();
  dbl.Enqueue("GET", "/auth/me", Reply::Error(401, "UNAUTHORIZED", "revoked"));
  dbl.Enqueue("GET", "/auth/me", Reply::Error(401, "UNAUTHORIZED", "revoked"));
  auto me = client.GetCurrentUser();
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().Text(), "UNAUTHORIZED: revoked");
  EXPECT_EQ(dbl.Count("GET", "/auth/me"), 2u);

  // A refresh the backend refuses signs the user out; the next call sends nothing.
  dbl.RevokeRefreshTokens();
  clock.Advance(15min);
  me = client.GetCurrentUser();
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().Text(), "UNAUTHORIZED: Authentication required");
  EXPECT_FALSE(mgr.IsAuthenticated());
  EXPECT_FALSE(std::filesystem::exists(mgr.File()));
}

}  // namespace
}  // namespace cw::auth
