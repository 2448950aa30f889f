// Session upload through the backend client against the backend double on 127.0.0.1.
#include <gtest/gtest.h>

#include "api/client.h"
#include "backend_double.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "support/temp_home.h"
#include "upload/uploader.h"

namespace cw::upload {
namespace {

using backend::BackendDouble;
using backend::Reply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Hands the client one access token issued by the backend double; validation, refresh and clearing
// all succeed and change nothing, so no test here exercises token renewal.
class DoubleTokens : public api::TokenProvider {
 public:
  explicit DoubleTokens(BackendDouble& d) : token_(d.IssueTokens().accessToken) {}
  std::string GetAccessToken() override { return token_; }
  std::string GetRefreshToken() override { return ""; }
  Error EnsureValidToken() override { return Error(); }
  Error RefreshTokens(const api::AuthTokens&) override { return Error(); }
  Error ClearTokens() override { return Error(); }
  std::string token_;
};

class UploadBackendTest : public ::testing::Test {
 protected:
  // The client talks to the double with a 5 s timeout, and OnClient builds an uploader that sends
  // through that client, so requests carry the token from tokens.
  UploadBackendTest() : client(dbl.URL(), 5s), tokens(dbl) {
    client.SetTokenProvider(&tokens);
    fs::create_directories(dir);
    up = Uploader::OnClient(client, dir, clock);
    // Answers every POST /sessions with a server id and echoes localId from the body, or null when
    // the body fails to parse.
    dbl.Route("POST", "/sessions", [](const backend::Request& r) {
      auto j = ParseJson(r.body);
      return Reply::Data(Json{{"id", "srv-1"}, {"localId", j ? (*j)["localId"] : Json()}}.dump());
    });
  }
  // Writes the session file with a fractional-second start time, then registers it with an entry
  // count of 1, matching its single entry.
  void Session(const std::string& id) {
    Json s{{"id", id},
           {"name", "Interview #4"},
           {"startTime", "2026-01-01T10:00:00.5+01:00"},
           {"endTime", "2026-01-01T10:01:00+01:00"},
           {"duration", 60},
           {"entries",
            {{{"id", "e1"},
              {"timestamp", "2026-01-01T10:00:03+01:00"},
              {"elapsedSecs", 3},
              {"speaker", "Interviewer"},
              {"text", "Why us?"}}}},
           {"wasPremium", true}};
    ASSERT_FALSE(WriteFileAtomic(dir / (id + ".json"), s.dump(2), 0600));
    ASSERT_FALSE(up->Register(id, "Interview #4", "2026-01-01T10:00:00+01:00", 60, 1));
  }

  testing::TempHome home;
  fs::path dir = home.path() / ".cuewise" / "sessions";
  ManualClock clock;
  BackendDouble dbl;
  api::Client client;
  DoubleTokens tokens;
  std::unique_ptr<Uploader> up;
};

// The expected body drops the session and entry ids and wasPremium, lower-cases the speaker, keeps
// the start time's fraction, and the request carries the double's token as bearer.
TEST_F(UploadBackendTest, UploadPostsThePayloadAndRemovesTheLocalFile) {
  Session("s1");
  ASSERT_FALSE(up->Upload("s1"));
  auto reqs = dbl.Requests("POST", "/sessions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Bearer(), tokens.token_);
  EXPECT_EQ(*ParseJson(reqs[0].body),
            Json::parse(R"({"localId":"s1","name":"Interview #4","startTime":"2026-01-01T10:00:00.5+01:00",
              "endTime":"2026-01-01T10:01:00+01:00","duration":60,"entries":[{"timestamp":"2026-01-01T10:00:03+01:00",
              "elapsedSecs":3,"speaker":"interviewer","text":"Why us?"}]})"));
  EXPECT_FALSE(fs::exists(dir / "s1.json"));
  EXPECT_TRUE(up->GetPendingSessions().empty());
}

// A 400 validation reply counts as a rejection: Upload returns no error, the entry becomes failed
// with attempts 2 and the backend's message, and the local file stays.
TEST_F(UploadBackendTest, RejectedPayloadIsFailedWithTheBackendsMessage) {
  Session("s1");
  dbl.Enqueue("POST", "/sessions", Reply::Error(400, "VALIDATION_ERROR", "entries[0].speaker is invalid"));
  EXPECT_FALSE(up->Upload("s1"));
  auto e = up->index().Get("s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "failed");
  EXPECT_EQ(e->attempts, 2);
  EXPECT_EQ(e->lastError, "entries[0].speaker is invalid");
  EXPECT_TRUE(fs::exists(dir / "s1.json"));
}

// The scheduler's first pass runs at Start; with the double down it records a network error and
// leaves the session pending after 1 attempt. Advancing by kRetryInterval triggers the next pass,
// which uploads and removes the session.
TEST_F(UploadBackendTest, BackendDownKeepsTheSessionPendingUntilALaterSchedulerPass) {
  Session("s1");
  dbl.SetDown(true);
  RetryScheduler sched(*up, clock);
  sched.Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto e = up->index().Get("s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "pending");
  EXPECT_EQ(e->attempts, 1);
  EXPECT_EQ(e->lastError, "NETWORK_ERROR: Failed to connect to server");

  dbl.SetDown(false);
  clock.Advance(kRetryInterval);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(up->index().Get("s1"));
  EXPECT_FALSE(fs::exists(dir / "s1.json"));
  EXPECT_EQ(dbl.Count("POST", "/sessions"), 2u);  // the refused attempt is recorded too
  sched.Stop();
}

}  // namespace
}  // namespace cw::upload
