// Interview context and vacancies through the backend client against the backend double.
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/vacancies.h"
#include "backend_double.h"
#include "base/json.h"
#include "context/manager.h"
#include "support/temp_home.h"

namespace cw::context {
namespace {

using backend::BackendDouble;
using backend::Reply;
using namespace std::chrono_literals;

// Token provider that hands the client one fixed access token, issued by the backend double when
// it is built; the refresh token is empty, and ensuring, refreshing and clearing tokens each
// return an empty Error, so every request carries the same bearer.
class DoubleTokens : public api::TokenProvider {
 public:
  explicit DoubleTokens(BackendDouble& d) : token_(d.IssueTokens().accessToken) {}
  std::string GetAccessToken() override { return token_; }
  std::string GetRefreshToken() override { return ""; }
  Error EnsureValidToken() override { return Error(); }
  Error RefreshTokens(const api::AuthTokens&) override { return Error(); }
  Error ClearTokens() override { return Error(); }
  // Left public so the test can compare it with the bearer header of each recorded request.
  std::string token_;
};

class ContextBackendTest : public ::testing::Test {
 protected:
  // The double is declared before the client and the token provider, so its URL and issued token
  // exist when these are built; reordering the members would use the double before it is
  // constructed.
  ContextBackendTest() : client(dbl.URL(), 5s), tokens(dbl) {
    client.SetTokenProvider(&tokens);
    // The manager fetches through the real client, so each Fetch becomes an HTTP request to the
    // double.
    mgr = Manager::OnClient(client, clock);
    // The two routes answer differently: the bare route gives a CV and no vacancy, the one-segment
    // route gives vacancy SRE and no CV, so the cached content shows which route answered.
    dbl.Route("GET", "/context", [](const backend::Request&) {
      return Reply::Data(
          R"({"vacancy":null,"cv":{"id":"c","name":"CV 2026","content":"x"},"prompts":[],"projects":[]})");
    });
    dbl.Route("GET", "/context/*", [](const backend::Request&) {
      return Reply::Data(R"({"vacancy":{"id":"42","title":"SRE","company":"Acme","description":"d"},"profile":null})");
    });
  }
  testing::TempHome home;
  ManualClock clock;
  BackendDouble dbl;
  api::Client client;
  DoubleTokens tokens;
  std::unique_ptr<Manager> mgr;
};

TEST_F(ContextBackendTest, VacancyIdSelectsTheRouteAndStaysOneSegment) {
  // Fetch returns an Error that is false on success.
  ASSERT_FALSE(mgr->Fetch(""));
  EXPECT_EQ(mgr->GetCached()->CV->name, "CV 2026");
  ASSERT_FALSE(mgr->Fetch("42"));
  EXPECT_EQ(mgr->GetCached()->Vacancy->title, "SRE");
  // A fetch replaces the whole cached context, so the CV from the first fetch is gone.
  EXPECT_FALSE(mgr->GetCached()->CV);
  // The slash, dots and question mark are percent-encoded, so the id stays one path segment under
  // /context/ and cannot reach another endpoint.
  ASSERT_FALSE(mgr->Fetch("../auth/me?x"));
  std::vector<std::string> targets;
  for (const auto& r : dbl.Requests()) {
    targets.push_back(r.target);
    EXPECT_EQ(r.Bearer(), tokens.token_);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/context", "/context/42", "/context/..%2Fauth%2Fme%3Fx"}));
}

// With a 503 queued for the bare route, the fetch still succeeds and keeps the context cached for
// vacancy 42.
TEST_F(ContextBackendTest, ServerErrorFallsBackToTheLastCachedContext) {
  ASSERT_FALSE(mgr->Fetch("42"));
  dbl.Enqueue("GET", "/context", Reply::Raw(503, "upstream down"));
  ASSERT_FALSE(mgr->Fetch(""));
  EXPECT_EQ(mgr->GetCached()->Vacancy->title, "SRE");  // the cache of another vacancy is still used
}

// The second item has no interviewDate, and re-encoding it leaves that key out instead of writing
// an empty string.
TEST_F(ContextBackendTest, VacancyList) {
  dbl.Enqueue("GET", "/vacancies",
              Reply::Data(R"([{"id":"1","title":"SRE","company":"Acme","status":"active","interviewDate":"2026-02-01"},
                              {"id":"2","title":"Dev","company":"B","status":"draft"}])"));
  auto v = api::GetVacancies(client);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ(api::EncodeVacancyListItem((*v)[1]).dump(), R"({"id":"2","title":"Dev","company":"B","status":"draft"})");
  EXPECT_EQ((*v)[0].interviewDate, "2026-02-01");

  // A 200 reply whose body reports success false is still an error, with the code INTERNAL_ERROR
  // and a fixed message.
  dbl.Enqueue("GET", "/vacancies", Reply::Raw(200, R"({"success":false})"));
  auto e = api::GetVacancies(client);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "INTERNAL_ERROR: Failed to fetch vacancies");
}

}  // namespace
}  // namespace cw::context
