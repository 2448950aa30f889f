// Chat-completions providers against a local server that streams server-sent events.
#include "providers/api_provider.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "base/printer.h"
#include "providers/errors.h"
#include "providers/health.h"
#include "sse_stub.h"

namespace cw::providers {
namespace {

using cw::testing::Gate;
using cw::testing::SseStubServer;
using cw::testing::StubRequest;
using cw::testing::StubResponder;

// Builds one streaming chunk whose delta holds text; finish_reason is null unless a finish value
// is given.
std::string Piece(const std::string& text, const std::string& finish = "") {
  OJson j;
  j["id"] = "c1";
  j["object"] = "chat.completion.chunk";
  OJson choice;
  choice["index"] = 0;
  choice["delta"] = OJson{{"content", text}};
  choice["finish_reason"] = finish.empty() ? OJson(nullptr) : OJson(finish);
  j["choices"] = OJson::array({choice});
  return j.dump();
}

struct Drained {
  std::string text;
  std::vector<std::string> items;  // "t:<text>", "done", "err:<text>"
  Error err;
};

// Reads the queue until Recv returns nothing, recording each item as text, done or error, and
// keeps the last error.
Drained Drain(const StreamQueue& q) {
  Drained d;
  while (auto c = q->Recv()) {
    if (c->Err) {
      d.err = c->Err;
      d.items.push_back("err:" + c->Err.Text());
    } else if (c->Done) {
      d.items.push_back("done");
    } else {
      d.text += c->Text;
      d.items.push_back("t:" + c->Text);
    }
  }
  return d;
}

class GroqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    groq_ = std::make_unique<GroqAPIProvider>(server_.URL() + "/openai/v1");
    // The key is set so later checks can prove it never appears in the captured output.
    groq_->SetAPIKey("gsk_secret_key_123");
  }
  Expected<StreamQueue> Send(PromptOptions opts = {}) {
    return groq_->SendPrompt(Context::Background(), "Say hi", opts);
  }
  PrintCapture out_;
  SseStubServer server_;
  std::unique_ptr<GroqAPIProvider> groq_;
};

TEST_F(GroqTest, RequestShapeAndStreamedAnswer) {
  server_.SetHandler([](const StubRequest&, StubResponder& r) {
    r.Event(Piece("Hel"));
    r.Event(Piece("lo"));
    r.Event("[DONE]");
  });
  groq_->StartSession("s1");
  // ContextBunchCount sets the conversation context's maximum, yet the log below reports
  // contextBunches=0, the bunches held at send time.
  auto q = Send({.ContextBunchCount = 3});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  auto d = Drain(*q);
  EXPECT_EQ(d.items, (std::vector<std::string>{"t:Hel", "t:lo", "done"}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer gsk_secret_key_123");
  EXPECT_EQ(reqs[0].headers["accept"], "text/event-stream");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"meta-llama/llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Say hi"}],)"
            R"("stream":true,"max_completion_tokens":2048,"temperature":0.7})");
  EXPECT_EQ(groq_->GetConversationContext().GetMaxBunches(), 3);
  EXPECT_EQ(groq_->GetSessionInfo().RequestCount, 1);
  // The request count is logged as 0 before the send counts itself, so session info shows 1
  // afterwards.
  EXPECT_TRUE(out_.Contains("[SESSION] Request: provider=groq-api, isResume=false, requestCount=0\n"));
  EXPECT_TRUE(
      out_.Contains("[API] Groq request: model=meta-llama/llama-4-scout-17b-16e-instruct, key=gsk_...[REDACTED], "
                    "contextBunches=0\n"));
  EXPECT_TRUE(out_.Contains("[API] TTFT: "));
  EXPECT_TRUE(out_.WaitFor("[API] Groq complete: totalTime="));
  // Only a short redacted prefix of the key is ever printed.
  EXPECT_FALSE(out_.Contains("gsk_secret_key_123"));
}

// Pieces reach the caller while the server still holds the rest of the answer back.
// Transcripts, answers and agent output are outside text: a prompt holding bytes that are not
// UTF-8 is still sent, with each bad sequence replaced, and the request never throws.
TEST_F(GroqTest, InvalidUTF8InThePromptIsReplacedNotThrownOn) {
  // The server ends every answer at once; only the request body matters here.
  server_.SetHandler([](const StubRequest&, StubResponder& r) { r.Event("[DONE]"); });
  struct Case {
    std::string bytes, sent;
  };
  // This is the replacement sequence expected for each byte of a bad run; in every case below each
  // offending byte becomes one replacement.
  const std::string repl = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},        // valid text is untouched
      {"a\xFFz", "a" + repl + "z"},          // a byte that never starts a character
      {"a\xC3", "a" + repl},                 // a sequence cut short at the end
      {"\xC0\xAF!", repl + repl + "!"},      // an overlong form
      {"\xED\xA0\x80", repl + repl + repl},  // a UTF-16 surrogate
      {"\x80\x80", repl + repl},             // stray continuation bytes
  };
  for (const auto& c : cases) {
    auto q = groq_->SendPrompt(Context::Background(), "Q: " + c.bytes, {});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    Drain(*q);
    // The body is parsed back, so the check sees the text as sent after cleaning.
    auto body = Json::parse(server_.Requests().back().body);
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), "Q: " + c.sent);
  }
}

TEST_F(GroqTest, PiecesArriveBeforeTheBodyEnds) {
  Gate release;
  // The handler sends one piece and then blocks until release opens, holding the body open.
  server_.SetHandler([&](const StubRequest&, StubResponder& r) {
    r.Event(Piece("first"));
    release.Wait();
    r.Event(Piece("second", "stop"));
  });
  auto q = Send();
  ASSERT_TRUE(q.has_value());
  // Receiving this piece while the server is still blocked shows pieces are delivered as they
  // arrive, not after the body ends.
  auto first = (*q)->Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "first");
  // Opening the gate lets the server send the final piece, which carries a finish reason and so
  // ends with done.
  release.Open();
  auto d = Drain(*q);
  EXPECT_EQ(d.items, (std::vector<std::string>{"t:second", "done"}));
}

TEST_F(GroqTest, StreamShapes) {
  struct Case {
    const char* name;
    std::function<void(StubResponder&)> serve;
    std::vector<std::string> want;
  } cases[] = {
      {"final event with text and finish reason",
       [](StubResponder& r) {
         r.Event(Piece("a"));
         r.Event(Piece("b", "stop"));
         r.Event(Piece("never"));
       },
       {"t:a", "t:b", "done"}},
      {"end marker without the blank",
       [](StubResponder& r) {
         r.Event(Piece("a"));
         r.Write("data:[DONE]\n\n");
       },
       {"t:a"}},
      {"invalid JSON is skipped",
       [](StubResponder& r) {
         r.Write("data: {oops\n\n: keep-alive\nevent: x\r\n");
         r.Event(Piece("ok"));
         r.Event("[DONE]");
       },
       {"t:ok", "done"}},
      {"event split across writes",
       [](StubResponder& r) {
         std::string e = "data: " + Piece("split") + "\n\n";
         r.Write(e.substr(0, 9));
         r.Write(e.substr(9));
       },
       {"t:split"}},
  };
  for (const auto& c : cases) {
    // The handler captures c by reference; this is valid because each case is drained before the
    // loop moves on.
    server_.SetHandler([&](const StubRequest&, StubResponder& r) { c.serve(r); });
    auto q = Send();
    ASSERT_TRUE(q.has_value()) << c.name;
    EXPECT_EQ(Drain(*q).items, c.want) << c.name;
  }
  EXPECT_TRUE(out_.Contains("[API] SSE parse error: "));
}

TEST_F(GroqTest, BodyCutOrOverlongLineEndsWithAFailureItem) {
  server_.SetHandler([](const StubRequest&, StubResponder& r) {
    r.Event(Piece("partial"));
    // Cutting the connection after one piece gives that piece and then one error item, with no
    // done.
    r.Cut();
  });
  auto q = Send();
  ASSERT_TRUE(q.has_value());
  auto d = Drain(*q);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0], "t:partial");
  EXPECT_TRUE(d.err);
  EXPECT_TRUE(out_.WaitFor("[API] Groq error after "));

  server_.SetHandler([](const StubRequest&, StubResponder& r) {
    r.Event(Piece("before"));
    r.Write("data: " + std::string(kMaxLineBytes + 100, 'x'));
    r.Write("\n\n");
    r.Event(Piece("after"));
  });
  q = Send();
  ASSERT_TRUE(q.has_value());
  d = Drain(*q);
  EXPECT_EQ(d.items, (std::vector<std::string>{"t:before", "err:sse line too long: over 1 MiB"}));
}

// A non-200 status fails SendPrompt itself rather than the stream; the text is chosen by status
// with a category tag, and the server's body is never shown.
TEST_F(GroqTest, StatusCodesFailAtOnce) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {401, "[auth] HTTP 401: Invalid API key. Check your API key configuration."},
      {403, "[auth] HTTP 403: Access forbidden. Your API key may not have the required permissions."},
      {429, "[rate_limit] HTTP 429: Rate limit exceeded. Please wait a moment before trying again."},
      {500, "[server] HTTP 500: Server error. The API service is experiencing issues."},
      {502, "[server] HTTP 502: Bad gateway. The API service is temporarily unavailable."},
      {503, "[server] HTTP 503: Service unavailable. The API service is overloaded or under maintenance."},
      {504, "[timeout] HTTP 504: Gateway timeout. The request took too long to process."},
      {418, "[unknown] HTTP 418: Client error (HTTP 418)"},
      {507, "[server] HTTP 507: Server error (HTTP 507)"},
      {204, "[unknown] HTTP 204: Unexpected response (HTTP 204)"},
  };
  for (const auto& c : cases) {
    server_.SetHandler([&](const StubRequest&, StubResponder& r) {
      r.Status(c.status);
      r.Write("{\"error\":\"service text never shown\"}");
    });
    auto q = Send();
    ASSERT_FALSE(q.has_value()) << c.status;
    EXPECT_EQ(q.error().Text(), c.text);
  }
  EXPECT_TRUE(out_.Contains("[API] Groq error: [rate_limit] HTTP 429: "));
}

TEST_F(GroqTest, TransportFailures) {
  // A server that never answers, with a short limit for the whole exchange.
  server_.SetHandler([](const StubRequest&, StubResponder& r) { r.Hang(); });
  // 300 ms bounds the whole exchange, so a hanging server ends in a timeout error.
  groq_->SetTimeoutForTest(std::chrono::milliseconds(300));
  auto q = Send();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(), "[timeout] Request timed out. The server took too long to respond.");

  // A refused port: bind one, note it, close it.
  int port;
  {
    // The scope closes the stub server, leaving its port with no listener.
    SseStubServer gone;
    port = gone.port();
  }
  GroqAPIProvider refused("http://127.0.0.1:" + std::to_string(port) + "/openai/v1");
  refused.SetAPIKey("k");
  q = refused.SendPrompt(Context::Background(), "x", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(), "[network] Connection refused. The API server may be down.");
  // The wrapping API error keeps the transport error as its raw error.
  EXPECT_NE(q.error().As<APIError>()->RawError.As<TransportError>(), nullptr);

  // A base URL that cannot be parsed fails while the request is being built, before any
  // connection.
  GroqAPIProvider bad("not a url");
  bad.SetAPIKey("k");
  q = bad.SendPrompt(Context::Background(), "x", {});
  EXPECT_EQ(q.error().Text(), "[network] Failed to create request");
}

TEST_F(GroqTest, CancellingMidStreamEndsAtOnce) {
  Gate sent;
  server_.SetHandler([&](const StubRequest&, StubResponder& r) {
    r.Event(Piece("one"));
    sent.Open();
    r.Hang();
  });
  // WithCancel gives a context and the function that cancels it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = groq_->SendPrompt(ctx, "x", {});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)->Recv()->Text, "one");
  // Waiting for the gate ensures the server is hanging mid-body when the cancel comes.
  ASSERT_TRUE(sent.Wait());
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto d = Drain(*q);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(d.err);
  // The stream's final error is the cancellation itself.
  EXPECT_TRUE(d.err.Is(ErrCanceled()));
  // Not a timing assertion on the product: a bound far above the wake-up path, far below
  // the one-second poll it replaces.
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST_F(GroqTest, CancelledBeforeHeadersIsANetworkErrorLeadingToTheCancellation) {
  server_.SetHandler([](const StubRequest&, StubResponder& r) { r.Hang(); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of cancel and fires it once the server has seen the request, so
  // the cancel lands before any headers arrive.
  std::thread canceller([&, c = cancel] {
    server_.WaitForRequests(1);
    c();
  });
  auto q = groq_->SendPrompt(ctx, "x", {});
  canceller.join();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(), "[network] Network error. Check your internet connection.");
  // The text is the generic network message, but the error still matches the cancellation.
  EXPECT_TRUE(q.error().Is(ErrCanceled()));
}

TEST_F(GroqTest, KeysAndScreenshots) {
  server_.SetHandler([](const StubRequest&, StubResponder& r) { r.Event("[DONE]"); });
  GroqAPIProvider fresh(server_.URL() + "/openai/v1");
  // With no key set, the send fails before any request is made and is not counted.
  auto q = fresh.SendPrompt(Context::Background(), "x", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(), "[auth] API key not configured. Set GROQ_API_KEY environment variable");
  EXPECT_EQ(fresh.GetSessionInfo().RequestCount, 0);

  // The key entry of the request is taken and kept.
  std::string png = ::testing::TempDir() + "/shot.png";
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  // A key given through EnvVars is used for this request and kept, so the provider reports
  // configured afterwards.
  q = fresh.SendPrompt(Context::Background(), "look",
                       {.ScreenshotPath = png, .EnvVars = {{"GROQ_API_KEY", "from-opts"}}});
  ASSERT_TRUE(q.has_value());
  Drain(*q);
  EXPECT_TRUE(fresh.IsConfigured());
  auto body = OJson::parse(server_.Requests().back().body);
  // With a readable screenshot, the content becomes an array of a text part and an image part
  // carrying the file as a base64 data URL.
  EXPECT_EQ(
      body["messages"][0]["content"].dump(),
      R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}])");
  // 8 bytes encode to 4 × ceil(8/3) = 12 base64 characters.
  EXPECT_TRUE(out_.Contains("[API] Groq vision: attaching screenshot (8 bytes, base64 12 chars)\n"));

  // An unreadable screenshot falls back to text only.
  q = fresh.SendPrompt(Context::Background(), "look", {.ScreenshotPath = "/nonexistent/shot.png"});
  ASSERT_TRUE(q.has_value());
  Drain(*q);
  EXPECT_EQ(Json::parse(server_.Requests().back().body)["messages"][0]["content"], "look");
  EXPECT_TRUE(out_.Contains("[API] Groq vision request build error: failed to read screenshot: "));
  // This third send logs the count left by the second, and is marked as a resume.
  EXPECT_TRUE(out_.Contains("[SESSION] Request: provider=groq-api, isResume=true, requestCount=1\n"));
}

TEST_F(GroqTest, ManagedProviderIgnoresScreenshotAndGroqKey) {
  server_.SetHandler([](const StubRequest&, StubResponder& r) { r.Event(Piece("ok", "stop")); });
  // The managed provider takes a provisioned key instead of an environment key.
  ManagedOpenRouterProvider m(server_.URL() + "/api/v1");
  m.SetProvisionedKey("sk-or-v1-abcdef");
  // Both the screenshot path and the environment key are ignored: the body carries plain text, the
  // provisioned key is sent and the provider's own model is named.
  auto q =
      m.SendPrompt(Context::Background(), "p", {.ScreenshotPath = "/tmp/x.png", .EnvVars = {{"GROQ_API_KEY", "g"}}});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(Drain(*q).text, "ok");
  auto req = server_.Requests().back();
  EXPECT_EQ(req.path, "/api/v1/chat/completions");
  EXPECT_EQ(req.headers["authorization"], "Bearer sk-or-v1-abcdef");
  EXPECT_EQ(Json::parse(req.body)["messages"][0]["content"], "p");
  EXPECT_EQ(Json::parse(req.body)["model"], "openai/gpt-5.4-nano");
  EXPECT_TRUE(out_.WaitFor("[API] ManagedOpenRouter complete: totalTime="));
}

TEST_F(GroqTest, ConnectionTest) {
  ProviderRegistry reg;
  auto groq = std::make_shared<GroqAPIProvider>(server_.URL() + "/openai/v1");
  auto managed = std::make_shared<ManagedOpenRouterProvider>(server_.URL() + "/api/v1");
  reg.Register(groq);
  reg.Register(managed);
  // A null registry and an unknown id fail before any request is made.
  EXPECT_EQ(TestProviderConnection(nullptr, "groq-api", {}).Text(), "provider registry not initialized");
  EXPECT_EQ(TestProviderConnection(&reg, "nope", {}).Text(), "provider \"nope\" not found");
  EXPECT_EQ(TestProviderConnection(&reg, "groq-api", {}).Text(),
            "missing GROQ_API_KEY \xE2\x80\x94 add it in Settings \xE2\x86\x92 Keys");
  // The managed provider names no environment key, so the gap in the message is empty.
  EXPECT_EQ(TestProviderConnection(&reg, "managed-openrouter", {}).Text(),
            "missing  \xE2\x80\x94 add it in Settings \xE2\x86\x92 Keys");

  int status = 200;
  server_.SetHandler([&](const StubRequest&, StubResponder& r) {
    r.Status(status);
    r.Header("Content-Type", "application/json");
    r.Write("{\"data\":[]}");
  });
  // With a key, the test is a GET of /models with bearer and JSON accept headers, and a 200
  // passes.
  EXPECT_TRUE(TestProviderConnection(&reg, "groq-api", {{"GROQ_API_KEY", "gk"}}).ok());
  auto req = server_.Requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/openai/v1/models");
  EXPECT_EQ(req.headers["authorization"], "Bearer gk");
  EXPECT_EQ(req.headers["accept"], "application/json");
  status = 401;
  // 401 is reported as a rejected key, while other failing codes are reported with their number.
  EXPECT_EQ(TestProviderConnection(&reg, "groq-api", {{"GROQ_API_KEY", "gk"}}).Text(),
            "Groq API rejected the API key (HTTP 401)");
  status = 500;
  managed->SetProvisionedKey("mk");
  EXPECT_EQ(TestProviderConnection(&reg, "managed-openrouter", {}).Text(), "Premium AI returned HTTP 500");
  EXPECT_EQ(server_.Requests().back().path, "/api/v1/models");

  server_.SetHandler([](const StubRequest&, StubResponder& r) { r.Hang(); });
  // The last argument limits the wait, so a hanging server gives a could-not-reach error within
  // 200 ms.
  Error e = TestProviderConnection(&reg, "groq-api", {{"GROQ_API_KEY", "gk"}}, std::chrono::milliseconds(200));
  EXPECT_TRUE(e.Text().starts_with("could not reach Groq API: ")) << e.Text();
}

TEST_F(GroqTest, HealthCheckReportsTheAnswer) {
  ProviderRegistry reg;
  auto groq = std::make_shared<GroqAPIProvider>(server_.URL() + "/openai/v1");
  reg.Register(groq);
  // With no provider selected, the result fails at once with empty identity fields.
  EXPECT_EQ(
      ToJson(HealthCheck(reg, {})).dump(),
      R"({"success":false,"providerName":"","providerId":"","providerType":"","model":"","error":"No provider selected"})");
  ASSERT_TRUE(reg.SetSelected("groq-api").ok());
  server_.SetHandler([](const StubRequest&, StubResponder& r) {
    r.Event(Piece("  Hello, ready! "));
    r.Event("[DONE]");
  });
  auto res = HealthCheck(reg, {{"GROQ_API_KEY", "k"}});
  // The streamed answer is trimmed of surrounding spaces before it is reported.
  EXPECT_EQ(ToJson(res).dump(),
            R"({"success":true,"providerName":"Groq API","providerId":"groq-api","providerType":"api",)"
            R"("model":"meta-llama/llama-4-scout-17b-16e-instruct","response":"Hello, ready!"})");
  EXPECT_EQ(Json::parse(server_.Requests().back().body)["messages"][0]["content"], kHealthCheckPrompt);

  server_.SetHandler([](const StubRequest&, StubResponder& r) { r.Event(Piece("   ", "stop")); });
  // An answer that is only whitespace counts as no response.
  EXPECT_EQ(HealthCheck(reg, {}).Err, "No response received from provider");

  server_.SetHandler([](const StubRequest&, StubResponder& r) {
    r.Event(Piece("slow"));
    r.Hang();
  });
  // An answer that stalls after one piece hits the given 300 ms limit and reports the timeout
  // error.
  EXPECT_EQ(HealthCheck(reg, {}, SystemClock(), std::chrono::milliseconds(300)).Err,
            "Health check timed out (30 seconds)");
}

// The host name is resolved inside a network namespace that has only loopback, so no query
// leaves the machine.
TEST(GroqDNS, UnresolvableHost) {
  // Inside the namespace, the child run sees only loopback, so the name cannot resolve and the
  // resolve error is checked.
  if (std::getenv("CW_IN_NETNS")) {
    GroqAPIProvider g("http://no-such-host.invalid/openai/v1");
    g.SetAPIKey("k");
    PrintCapture out;
    auto q = g.SendPrompt(Context::Background(), "x", {});
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Text(), "[network] Could not resolve API server. Check your network connection.");
    return;
  }
  // Without permission to create a network namespace, the test is skipped rather than failed.
  if (::system("unshare -n true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "creating a network namespace (unshare -n) is not permitted here";
  char exe[4096];
  // readlink does not add a terminator, so one byte is kept spare and exe[n] ends the string.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The test binary reruns only this test inside a new network namespace, with CW_IN_NETNS marking
  // the child run.
  std::string cmd =
      std::string("CW_IN_NETNS=1 unshare -n '") + exe + "' --gtest_filter=GroqDNS.UnresolvableHost >/dev/null 2>&1";
  int rc = ::system(cmd.c_str());
  // The child's assertions show up here only through its exit status.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the run inside the namespace failed";
}

}  // namespace
}  // namespace cw::providers
