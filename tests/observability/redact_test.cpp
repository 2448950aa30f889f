/*
 * Table-driven checks of the observability privacy helpers: Redact masks secret or personal
 * key/value text, RewriteUserPath hides the user's home folder, HTTPErrorClass buckets HTTP
 * statuses, EndpointPath strips a URL down to its path, and ParseDSN turns a DSN into an envelope
 * URL and auth header. BeforeSendScrub is then tested on a whole Event, where it applies the
 * redaction and path rewriting to messages, exception values, frames and request fields, and fills
 * in default tags.
 */
#include "observability/redact.h"

#include <gtest/gtest.h>

#include "observability/client.h"
#include "observability/event.h"
#include "observability/http_reporter.h"

namespace cw::observability {
namespace {

// A key such as token, password, secret or transcript, followed by = or : and its value, is
// replaced as one unit by the marker while surrounding text stays; "the token expired" has no
// separator and value, so it is left alone.
TEST(Redact, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"token=abc", "[REDACTED]"},
      {"TOKEN = abc", "[REDACTED]"},
      {"Authorization: Bearer abc.def-ghi_1", "[REDACTED]"},
      {"sent bearer xyz123 to server", "sent [REDACTED] to server"},
      {R"({"access_token":"abc123","x":1})", R"({[REDACTED],"x":1})"},
      {"refresh-token: r1, next", "[REDACTED], next"},
      {"accesstoken=q", "[REDACTED]"},
      {"API_KEY = sk-1234", "[REDACTED]"},
      {"apikey:sk", "[REDACTED]"},
      {"password='hunter2' rest", "[REDACTED] rest"},  // quoted with ' : the non-space run
      {"secret=a}b", "[REDACTED]}b"},
      {"dsn=https://k@host/1", "[REDACTED]"},
      {R"(transcript: "hello there" end)", "[REDACTED] end"},
      {R"({"cv_text":"my cv","n":1})", R"({[REDACTED],"n":1})"},
      {R"(vacancy-text = "job")", "[REDACTED]"},
      // An escaped quote inside a JSON-encoded transcript does not end it early.
      {R"(transcript="he said \"my card\" twice" ok)", "[REDACTED] ok"},
      // A transcript cut off before its closing quote is still removed.
      {R"(err: transcript: "hello wor)", "err: [REDACTED]"},
      {"the token expired", "the token expired"},
      {"no secrets here", "no secrets here"},
  };
  // Streaming c.in names the failing input in the assertion message.
  for (auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

// Only the home prefix (Users\name after a drive, /Users/name or /home/name) becomes <HOME>,
// keeping the separator that follows, so `C:\Users\anna\src\x` gives `<HOME>\src\x`; /usr/lib
// stays as it is.
TEST(RewriteUserPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\Users\anna\src\x)", R"(<HOME>\src\x)"}, {R"(C:\Users\anna\AppData)", R"(<HOME>\AppData)"},
      {"/Users/anna/src/x.go", "<HOME>/src/x.go"},   {"/home/bob/.cache/cuewise", "<HOME>/.cache/cuewise"},
      {"/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
  };
  for (auto& c : cases) EXPECT_EQ(RewriteUserPath(c.in), c.out) << c.in;
}

// Status 0 with failed set is "network"; 401 and 403 are "auth"; 400, 402, 404 and 429 give no
// class while other 4xx are "client"; 5xx is "server"; 2xx and 3xx give no class.
TEST(HTTPErrorClass, Table) {
  struct Case {
    int status;
    bool failed;
    const char* cls;
  } cases[] = {
      {0, true, "network"},   {401, false, "auth"},   {403, false, "auth"},   {400, false, ""},
      {402, false, ""},       {404, false, ""},       {429, false, ""},       {409, false, "client"},
      {418, false, "client"}, {500, false, "server"}, {503, false, "server"}, {200, false, ""},
      {302, false, ""},
  };
  for (auto& c : cases) EXPECT_EQ(HTTPErrorClass(c.status, c.failed), c.cls) << c.status;
}

// Scheme, host, port, query and fragment are dropped, and a URL with no path yields "/" even when
// it has a query.
TEST(EndpointPath, KeepsOnlyThePath) {
  EXPECT_EQ(EndpointPath("https://api.example.test:8443/v1/me?token=abc#x"), "/v1/me");
  EXPECT_EQ(EndpointPath("/v1/sessions?page=2"), "/v1/sessions");
  EXPECT_EQ(EndpointPath("https://api.example.test"), "/");
  EXPECT_EQ(EndpointPath("https://api.example.test?x=1"), "/");
}

// The path segment after the key@host part is the project id; any earlier segments stay as a
// prefix before "api/<id>/envelope/", and a trailing slash is accepted.
TEST(DSN, ParsesAndBuildsTheEnvelopeAddress) {
  auto d = ParseDSN("https://key123@o1.ingest.example.test/4505");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->EnvelopeURL(), "https://o1.ingest.example.test/api/4505/envelope/");
  std::string auth = d->AuthHeader("cuewise.native/1.0.0");
  EXPECT_NE(auth.find("sentry_version=7"), std::string::npos);
  EXPECT_NE(auth.find("sentry_key=key123"), std::string::npos);

  auto p = ParseDSN("http://k@127.0.0.1:9000/prefix/7/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->EnvelopeURL(), "http://127.0.0.1:9000/prefix/api/7/envelope/");

  // Each is rejected: empty, no scheme, no key, no project id, a non-http scheme, and a
  // non-numeric project id.
  for (const char* bad : {"", "key@host/1", "https://host/1", "https://k@host/", "ftp://k@h/1", "https://k@h/abc"})
    EXPECT_FALSE(ParseDSN(bad)) << bad;
}

TEST(BeforeSendScrub, StripsEverythingPersonal) {
  Event e;
  e.message = "refresh failed: token=abc";
  e.breadcrumbs.push_back({"http", "GET /v1/me"});
  e.tags["platform"] = "custom";
  ExceptionValue x;
  x.type = "error";
  x.value = "Authorization: Bearer sekrit";
  x.frames.push_back({"main", R"(C:\Users\anna\src\x)", R"(C:\Users\anna\src\x)", 3, {{"password", "p"}}});
  x.frames.push_back({"run", "cuewise", "/home/anna/bin/cuewise", 0, {}});
  e.exceptions.push_back(x);
  e.hasRequest = true;
  e.request = {"https://api/x", "POST", "token=abc", "{\"cv\":1}"};

  // The scrub drops breadcrumbs, redacts the message and exception values, rewrites both frame
  // paths, clears frame variables, empties the request body and replaces the whole query.
  BeforeSendScrub(e);
  EXPECT_TRUE(e.breadcrumbs.empty());
  EXPECT_EQ(e.message, "refresh failed: [REDACTED]");
  EXPECT_EQ(e.tags["platform"], "custom");  // an existing tag is kept
  EXPECT_EQ(e.tags[kToolchainTag], ToolchainTagValue());
  EXPECT_EQ(e.exceptions[0].value, "[REDACTED]");
  EXPECT_EQ(e.exceptions[0].frames[0].filename, R"(<HOME>\src\x)");
  EXPECT_EQ(e.exceptions[0].frames[0].absPath, R"(<HOME>\src\x)");
  EXPECT_TRUE(e.exceptions[0].frames[0].vars.empty());
  EXPECT_EQ(e.exceptions[0].frames[1].absPath, "<HOME>/bin/cuewise");
  EXPECT_EQ(e.request.body, "");
  EXPECT_EQ(e.request.query, "<redacted-query>");

  // An empty event still gets the default platform tag, and the scrub does not turn on hasRequest.
  Event fresh;
  BeforeSendScrub(fresh);
  EXPECT_EQ(fresh.tags["platform"], PlatformTagValue());
  EXPECT_FALSE(fresh.hasRequest);
}

}  // namespace
}  // namespace cw::observability
