// The backend client against the backend double on 127.0.0.1.
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend_double.h"
#include "base/json.h"

namespace cw::api {
namespace {

using backend::BackendDouble;
using backend::Reply;

// A token provider whose token and refresh behaviour the test sets.
class FakeTokens : public TokenProvider {
 public:
  std::string GetAccessToken() override {
    std::lock_guard lk(mu);
    return token;
  }
  std::string GetRefreshToken() override { return "r"; }
  // Counts every check. From the second check on, a non-empty next_token replaces token, which
  // stands for a refresh between the first check and the recheck after a 401. When fail is set,
  // each check returns an error and leaves the token in place.
  Error EnsureValidToken() override {
    std::lock_guard lk(mu);
    ++ensures;
    if (ensures > 1 && !next_token.empty()) token = next_token;  // a refresh after the first check
    return fail ? NewError("not authenticated") : Error();
  }
  Error RefreshTokens(const AuthTokens&) override { return {}; }
  Error ClearTokens() override { return {}; }

  // Guards token, next_token, fail and ensures. GetAccessToken and EnsureValidToken lock it
  // because ConcurrentCallsFromManyThreads calls them from eight threads at once.
  std::mutex mu;
  std::string token = "tok-1", next_token;
  bool fail = false;
  int ensures = 0;
};

// Members are built in declaration order, so dbl exists before the client's initializer reads
// dbl.URL(). Declaring client above dbl would read the URL of a double that is not yet built.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client(dbl.URL(), std::chrono::seconds(5)) {
    dbl.SetRequireAuth(false);
    client.SetTokenProvider(&tokens);
  }
  BackendDouble dbl;
  FakeTokens tokens;
  Client client;
};

// Each case queues its reply `times` times and checks the exact error text. Going by the
// expectations, status and network failures carry the "start premium session: " prefix, but an
// error code and message inside a 2xx envelope come back without it. A 2xx body with success false
// and no error gets the call's fallback text.
TEST_F(ClientTest, ResponseDecodingTable) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // error text; "" for success
    int times = 1;     // a 401 is sent twice: the call repeats once
  };
  const std::string wrap = "start premium session: ";
  std::vector<Case> cases = {
      {"400 with an error body is returned unchanged", Reply::Error(400, "VALIDATION_ERROR", "name is required"),
       wrap + "VALIDATION_ERROR: name is required"},
      {"502 is a server error whatever the body says", Reply::Error(502, "VALIDATION_ERROR", "x"),
       wrap + "SERVER_ERROR: Server error occurred"},
      {"401 without body", Reply::Raw(401), wrap + "UNAUTHORIZED: Unauthorized", 2},
      {"403 without body", Reply::Raw(403, "<html>denied</html>"), wrap + "FORBIDDEN: Forbidden"},
      {"404 without body", Reply::Raw(404), wrap + "NOT_FOUND: Not found"},
      {"429 without body", Reply::Raw(429), wrap + "RATE_LIMITED: Too many requests"},
      {"418 without body", Reply::Raw(418, "{}"), wrap + "INTERNAL_ERROR: Request failed with status 418"},
      {"2xx success false without error uses the fallback", Reply::Raw(200, R"({"success":false})"),
       "INTERNAL_ERROR: Failed to start premium session"},
      {"2xx envelope error is not wrapped",
       Reply::Raw(200, R"({"success":false,"error":{"code":"LIMIT","message":"no minutes"}})"), "LIMIT: no minutes"},
      {"2xx body that is no JSON", Reply::Raw(200, "<html>"), wrap + "NETWORK_ERROR: Failed to connect to server"},
      {"dropped connection", Reply::Dropped(), wrap + "NETWORK_ERROR: Failed to connect to server"},
      {"success", Reply::Data(R"({"sessionId":"s1"})"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // next_token is empty in this fixture, so no swap happens. The reset only keeps the check
    // count for each case apart from the one before it.
    tokens.ensures = 0;
    // The 401 case queues two replies. The client repeats the call once, and the second 401
    // produces the UNAUTHORIZED text.
    for (int i = 0; i < c.times; ++i) dbl.Enqueue("POST", "/sessions/premium/start", c.reply);
    auto r = client.Do(Call{.method = "POST",
                            .path = "/sessions/premium/start",
                            .fallback = "Failed to start premium session",
                            .wrap = "start premium session"});
    // An empty want means the call must succeed and return the decoded data object.
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ((*r)["sessionId"], "s1");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
      // The code stays readable through the prefix.
      ASSERT_NE(AsAPIError(r.error()), nullptr);
    }
  }
}

// The base URL ends in two slashes, yet the double must see "/auth/me", so any trailing slashes
// are dropped before the path is joined.
TEST_F(ClientTest, TrailingSlashAndHeaders) {
  Client slashed(dbl.URL() + "//", std::chrono::seconds(5));
  slashed.SetTokenProvider(&tokens);
  dbl.Enqueue("GET", "/auth/me", Reply::Data(R"({"id":"u1","email":"a@b.c"})"));
  auto u = slashed.GetCurrentUser();
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->Email, "a@b.c");

  ASSERT_TRUE(slashed.CreateDeviceCode().has_value());
  // Requests() lists calls in arrival order: index 0 is the user lookup and index 1 is the
  // device-code sign-in call.
  auto reqs = dbl.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/auth/me");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Sign-in calls go out without the user's token and without the internal marker.
  EXPECT_EQ(reqs[1].target, "/auth/device");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("X-Skip-Auth"));
  auto body = Json::parse(reqs[1].body);
  EXPECT_EQ(body, (Json{{"deviceName", "Cuewise Desktop"}, {"deviceType", "desktop"}}));
}

// The first check leaves tok-1 in place. The recheck after the 401 swaps in tok-2, so the repeated
// request must carry the token read after that recheck, not the one from the first attempt.
TEST_F(ClientTest, RepeatsOnceAfter401WithTheCurrentToken) {
  tokens.next_token = "tok-2";
  dbl.Enqueue("GET", "/auth/me", Reply::Raw(401));
  dbl.Enqueue("GET", "/auth/me", Reply::Data(R"({"id":"u1"})"));
  auto u = client.GetCurrentUser();
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  auto reqs = dbl.Requests("GET", "/auth/me");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Bearer(), "tok-1");
  EXPECT_EQ(reqs[1].Bearer(), "tok-2");

  // A second 401 ends the call: never a third attempt; the body's error wins over the status.
  dbl.ClearRequests();
  dbl.Enqueue("GET", "/auth/me", Reply::Raw(401));
  dbl.Enqueue("GET", "/auth/me", Reply::Error(401, "EXPIRED_TOKEN", "jwt expired"));
  // This third reply stays queued on purpose. The count of 2 proves that the second 401 ends the
  // call.
  dbl.Enqueue("GET", "/auth/me", Reply::Data("{}"));
  u = client.GetCurrentUser();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(), "EXPIRED_TOKEN: jwt expired");
  EXPECT_TRUE(IsAuthError(u.error()));
  EXPECT_EQ(dbl.Count("GET", "/auth/me"), 2u);
}

// Once lets the first check pass and fails the second. The client must then return the 401 it
// already has and send no repeat request.
TEST_F(ClientTest, FailedRecheckAfter401KeepsFirstResponse) {
  dbl.Enqueue("GET", "/auth/me", Reply::Raw(401));
  tokens.token = "tok-1";
  // First check passes, the recheck after the 401 fails: no second request.
  struct Once : FakeTokens {
    // The first call returns success; every call after it returns "not authenticated".
    Error EnsureValidToken() override { return ++ensures == 1 ? Error() : NewError("not authenticated"); }
  } once;
  client.SetTokenProvider(&once);
  auto u = client.GetCurrentUser();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(), "UNAUTHORIZED: Unauthorized");
  EXPECT_EQ(dbl.Count("GET", "/auth/me"), 1u);
}

// With every token check failing, both the wrapped call and Logout fail before anything is sent,
// which the empty request log proves.
TEST_F(ClientTest, SignedOutSendsNothing) {
  tokens.fail = true;
  auto r = client.Do(Call{.method = "POST", .path = "/sessions/premium/start", .wrap = "start premium session"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "start premium session: UNAUTHORIZED: Authentication required");
  EXPECT_EQ(client.Logout().Text(), "UNAUTHORIZED: Authentication required");
  // A client with no token provider also sends nothing.
  Client bare(dbl.URL(), std::chrono::seconds(5));  // no provider at all
  EXPECT_FALSE(bare.GetCurrentUser().has_value());
  EXPECT_TRUE(dbl.Requests().empty());
}

// A pending device authorisation arrives as a 400 with AUTHORIZATION_PENDING and must be
// detectable with IsAuthPending. Refresh failures follow a separate mapping: a 401, a bare 400, or
// an envelope without an error collapses to "Token refresh failed", while 5xx, network and
// envelope errors keep their own text.
TEST_F(ClientTest, SignInCallsCarryBackendStates) {
  dbl.Enqueue("POST", "/auth/device/token", Reply::Error(400, "AUTHORIZATION_PENDING", "waiting"));
  auto p = client.PollDeviceToken("dc");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(IsAuthPending(p.error()));
  EXPECT_EQ(Json::parse(dbl.Requests()[0].body), (Json{{"deviceCode", "dc"}}));

  struct Case {
    Reply reply;
    std::string want;
  };
  std::vector<Case> refresh = {
      {Reply::Error(401, "EXPIRED_TOKEN", "refresh expired"), "UNAUTHORIZED: Token refresh failed"},
      {Reply::Raw(400), "UNAUTHORIZED: Token refresh failed"},
      {Reply::Raw(503, "busy"), "SERVER_ERROR: Server error occurred"},
      {Reply::Dropped(), "NETWORK_ERROR: Failed to connect to server"},
      {Reply::Raw(200, R"({"success":false})"), "UNAUTHORIZED: Token refresh failed"},
      {Reply::Raw(200, R"({"success":false,"error":{"code":"REVOKED","message":"gone"}})"), "REVOKED: gone"},
  };
  // One reply is queued per case, and each case must end in an error.
  for (auto& c : refresh) {
    dbl.Enqueue("POST", "/auth/refresh", c.reply);
    auto r = client.DoRefreshTokens("rt");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // This reply holds tokens but no user, so User must be absent in the result.
  dbl.Enqueue("POST", "/auth/refresh", Reply::Data(R"({"accessToken":"a2","refreshToken":"r2","expiresIn":900})"));
  auto ok = client.RefreshTokens("rt");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->AccessToken, "a2");
  EXPECT_FALSE(ok->User.has_value());
  // No refresh request, failed or successful, carries the user's Authorization header.
  for (auto& r : dbl.Requests("POST", "/auth/refresh")) EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(ClientTest, CancelAndTimeoutAreNetworkErrors) {
  // The 30-second delay is longer than the 5-second client timeout. That means the cancel, not the
  // timeout, has to end this first call.
  dbl.Enqueue("GET", "/auth/me", Reply::Data("{}").Slow(std::chrono::seconds(30)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the double has received the request makes the cancel land while the call is in
    // flight, not before it starts.
    dbl.WaitForCount("GET", "/auth/me", 1);
    cancel();
  });
  auto r = client.GetCurrentUser(ctx);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorCode(r.error()), "NETWORK_ERROR");

  // Here a 200 ms timeout runs out long before the 3-second reply arrives, and it must be reported
  // with the same NETWORK_ERROR code as a cancel.
  Client quick(dbl.URL(), std::chrono::milliseconds(200));
  quick.SetTokenProvider(&tokens);
  dbl.Enqueue("GET", "/auth/me", Reply::Data("{}").Slow(std::chrono::seconds(3)));
  r = quick.GetCurrentUser();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorCode(r.error()), "NETWORK_ERROR");
}

TEST_F(ClientTest, ConcurrentCallsFromManyThreads) {
  // Route answers every matching request, unlike Enqueue, whose replies are used once each, so all
  // 40 calls get a reply.
  dbl.Route("GET", "/vacancies", [](const backend::Request&) { return Reply::Data("[]"); });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (client.Do(Call{.path = "/vacancies", .fallback = "Failed to fetch vacancies"})) ++ok;
    });
  for (auto& t : ts) t.join();
  // Eight threads times five calls each gives 40. Every one of them must succeed while sharing one
  // client and one token provider.
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace cw::api
