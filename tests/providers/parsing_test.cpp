/*
 * Table-driven tests of the parsing helpers the providers share. They cover error categorization
 * from HTTP status or transport failure, SSE line handling, buffered line splitting with a length
 * limit, the per-agent JSON line handlers and child environment building. PrintCapture checks the
 * diagnostic lines the helpers print.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/printer.h"
#include "providers/cli_provider.h"
#include "providers/errors.h"
#include "providers/sse.h"

namespace cw::providers {
namespace {

// With no underlying error, each status yields an APIError with that code and nothing to unwrap.
// Unlisted codes fall into three groups: 4xx becomes "Client error", 5xx becomes "Server error",
// and anything else becomes "Unexpected response".
TEST(CategorizeError, StatusRows) {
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
    Error e = CategorizeError(c.status, {});
    EXPECT_EQ(e.Text(), c.text);
    ASSERT_NE(e.As<APIError>(), nullptr);
    EXPECT_EQ(e.As<APIError>()->StatusCode, c.status);
    EXPECT_FALSE(e.Unwrap());
  }
  // No status and no error means no response arrived.
  EXPECT_EQ(CategorizeError(std::nullopt, {}).Text(), "[unknown] No response received");
}

// A kNetwork error wrapping ErrDeadlineExceeded is reported as a timeout. Connection refused is
// recognized from the message text. A non-transport error falls back to "Network error: <text>".
TEST(CategorizeError, TransportRows) {
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {NewTransportError(TransportKind::kTimeout, "t"),
       "[timeout] Request timed out. The server took too long to respond."},
      {NewTransportError(TransportKind::kNetwork, "ctx", ErrDeadlineExceeded()),
       "[timeout] Request timed out. The server took too long to respond."},
      {NewTransportError(TransportKind::kIODeadline, "io"), "[timeout] Request timed out."},
      {NewTransportError(TransportKind::kDNS, "dns"),
       "[network] Could not resolve API server. Check your network connection."},
      {NewTransportError(TransportKind::kNetwork, "dial: connect: connection refused"),
       "[network] Connection refused. The API server may be down."},
      {NewTransportError(TransportKind::kConnTimeout, "c"),
       "[timeout] Connection timed out. Check your network connection."},
      {NewTransportError(TransportKind::kNetwork, "reset"), "[network] Network error. Check your internet connection."},
      {NewError("odd"), "[network] Network error: odd"},
  };
  for (const auto& c : cases) {
    Error e = CategorizeError(std::nullopt, c.err);
    EXPECT_EQ(e.Text(), c.text);
    // The categorized error wraps the original error object itself.
    EXPECT_TRUE(e.Unwrap() == c.err);
  }
  // A cancelled transfer is a plain network error that still leads to the cancellation.
  Error cancelled = CategorizeError(std::nullopt, NewTransportError(TransportKind::kNetwork, "x", ErrCanceled()));
  EXPECT_EQ(cancelled.Text(), "[network] Network error. Check your internet connection.");
  EXPECT_TRUE(cancelled.Is(ErrCanceled()));
}

// "data:[DONE]" without the space is skipped, and only "data: [DONE]" ends the stream. A
// finish_reason with content gives text and then done. A finish_reason with null content gives
// done alone. Error payloads and empty choices are skipped, and malformed JSON is logged and
// skipped.
TEST(SSELines, EventRules) {
  PrintCapture out;
  using K = SSELineAction;
  struct Case {
    std::string line;
    SSELineAction::Kind kind;
    std::string text;
  } cases[] = {
      {"", K::kSkip, ""},
      {"event: message", K::kSkip, ""},
      {": comment", K::kSkip, ""},
      {"data:[DONE]", K::kSkip, ""},
      {"data: [DONE]", K::kDone, ""},
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", K::kText, "Hi"},
      {R"(data: {"choices":[{"delta":{"content":"end"},"finish_reason":"stop"}]})", K::kTextThenDone, "end"},
      {R"(data: {"choices":[{"delta":{"content":null},"finish_reason":"length"}]})", K::kDone, ""},
      {R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":null}]})", K::kSkip, ""},
      {R"(data: {"error":{"message":"overloaded"}})", K::kSkip, ""},
      {R"(data: {"choices":[]})", K::kSkip, ""},
      {"data: {not json", K::kSkip, ""},
  };
  for (const auto& c : cases) {
    auto a = HandleSSELine(c.line);
    EXPECT_EQ(a.kind, c.kind) << c.line;
    EXPECT_EQ(a.text, c.text) << c.line;
  }
  EXPECT_TRUE(out.Contains("[API] SSE parse error: "));
  EXPECT_TRUE(out.Contains(", data: {not json\n"));
}

TEST(LineSplitter, CarriageReturnsPartialFeedsAndLimit) {
  // Limit of 10. "ab\r\ncd" yields "ab" with the \r stripped, and "cd" is held until "e\n"
  // completes "cde". Eleven characters with no newline then exceed the limit.
  LineSplitter s(10);
  s.buffer() += "ab\r\ncd";
  std::string_view l;
  ASSERT_EQ(s.Next(&l), LineSplitter::Result::kLine);
  EXPECT_EQ(l, "ab");
  EXPECT_EQ(s.Next(&l), LineSplitter::Result::kNeedMore);
  s.buffer() += "e\n";
  ASSERT_EQ(s.Next(&l), LineSplitter::Result::kLine);
  EXPECT_EQ(l, "cde");
  s.buffer() += std::string(11, 'x');
  EXPECT_EQ(s.Next(&l), LineSplitter::Result::kTooLong);
}

struct AgentCase {
  std::string line;
  AgentLineAction::Kind kind;
  std::string text;
};

// Runs one line handler over a table and reports the failing line with each mismatch.
void Check(AgentLineAction (*fn)(std::string_view), const std::vector<AgentCase>& cases) {
  for (const auto& c : cases) {
    auto a = fn(c.line);
    EXPECT_EQ(a.kind, c.kind) << c.line;
    EXPECT_EQ(a.text, c.text) << c.line;
  }
}

// Only text parts of an assistant message count. Top-level content wins over delta, giving "c"
// rather than "d". The result event is skipped, and so are user messages and thinking. An error
// event becomes kError only when it has content. Any type carrying an assistant message yields its
// text.
TEST(AgentEvents, Claude) {
  PrintCapture out;
  using K = AgentLineAction;
  Check(
      HandleClaudeLine,
      {
          {R"({"type":"system","subtype":"init"})", K::kSkip, ""},
          {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","text":"no"},{"type":"text","text":"Yes"}]}})",
           K::kText, "Yes"},
          {R"({"type":"assistant","content":"c","delta":"d"})", K::kText, "c"},
          {R"({"type":"result","result":"Yes"})", K::kSkip, ""},
          {R"({"type":"delta","delta":"d"})", K::kText, "d"},
          {R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"q"}]}})", K::kSkip, ""},
          {R"({"type":"error","content":"quota"})", K::kError, "quota"},
          {R"({"type":"error"})", K::kSkip, ""},
          {R"({"type":"thinking","text":"hmm"})", K::kSkip, ""},
          {R"({"type":"other","message":{"role":"assistant","content":[{"type":"text","text":"o"}]}})", K::kText, "o"},
          {"plain words", K::kSkip, ""},
      });
  EXPECT_TRUE(out.Contains("[STREAM] Claude: skipping result event (already got content from assistant)\n"));
  EXPECT_TRUE(out.Contains("[STREAM] Claude: non-JSON line skipped: plain words\n"));
  EXPECT_TRUE(out.Contains("[STREAM] Claude: event type=system subtype=init\n"));
}

// User and tool roles are skipped, while the model role counts. Unlike Claude, a result event
// emits its text here. A broken line is logged with its length.
TEST(AgentEvents, Gemini) {
  PrintCapture out;
  using K = AgentLineAction;
  Check(HandleGeminiLine, {
                              {R"({"type":"init"})", K::kSkip, ""},
                              {R"({"type":"message","role":"user","content":"q"})", K::kSkip, ""},
                              {R"({"type":"message","role":"assistant","content":"a","delta":true})", K::kText, "a"},
                              {R"({"type":"message","role":"tool","content":"t"})", K::kSkip, ""},
                              {R"({"type":"model","message":{"role":"model","content":"m"}})", K::kText, "m"},
                              {R"({"type":"result","result":"r"})", K::kText, "r"},
                              {R"({"type":"x","message":{"role":"model","content":"z"}})", K::kText, "z"},
                              {"{broken", K::kSkip, ""},
                          });
  EXPECT_TRUE(out.Contains("[STREAM] Gemini: skipping user role message\n"));
  EXPECT_TRUE(out.Contains("[STREAM] Gemini: skipping message with role=tool\n"));
  EXPECT_TRUE(out.Contains("[STREAM] Gemini: line length=7, first 200 chars: {broken\n"));
}

// Among completed items, only agent_message text counts directly, and reasoning is dropped. Error
// items are logged, not emitted. Content arrays are concatenated, so "1" and "2" give "12".
// Unknown event types are searched for assistant content.
TEST(AgentEvents, Codex) {
  PrintCapture out;
  using K = AgentLineAction;
  Check(HandleCodexLine,
        {
            {R"({"type":"thread.started"})", K::kSkip, ""},
            {R"({"type":"item.completed","item":{"type":"reasoning","text":"think"}})", K::kSkip, ""},
            {R"({"type":"item.completed","item":{"type":"agent_message","text":"Answer"}})", K::kText, "Answer"},
            {R"({"type":"item.completed","item":{"type":"error","message":"bad"}})", K::kSkip, ""},
            {R"({"type":"item.completed","item":{"type":"x","content":[{"type":"a","text":"1"},{"text":"2"}]}})",
             K::kText, "12"},
            {R"({"type":"result","content":"c"})", K::kText, "c"},
            {R"({"type":"weird","item":{"role":"assistant","content":[{"text":"w"}]}})", K::kText, "w"},
            {"nope", K::kSkip, ""},
        });
  EXPECT_TRUE(out.Contains("[STREAM] Codex: item error: bad\n"));
  EXPECT_TRUE(out.Contains("[STREAM] Codex: item.completed - itemType=agent_message textLen=6\n"));
  EXPECT_TRUE(out.Contains("[STREAM] Codex: unknown event type, checking for content...\n"));
}

// The log shows the full count, 150, but only the first 100 characters followed by "...".
TEST(AgentEvents, LongTextIsCutInTheLog) {
  PrintCapture out;
  std::string t(150, 'a');
  HandleClaudeLine(R"({"type":"text","text":")" + t + "\"}");
  EXPECT_TRUE(out.Contains("[STREAM] Claude: emitting text (150 chars): " + std::string(100, 'a') + "...\n"));
}

// Starts from the process environment and overlays the given entries. An overlaid name replaces
// the old value, and a value containing '=' is kept whole after the first '='.
TEST(BuildEnvironment, OverlaysKeyEntries) {
  ::setenv("CW_TEST_BASE", "base", 1);
  ::setenv("CW_TEST_OVER", "old", 1);
  auto plain = BuildEnvironment({});
  EXPECT_NE(std::find(plain.begin(), plain.end(), "CW_TEST_OVER=old"), plain.end());
  auto env = BuildEnvironment({{"CW_TEST_OVER", "new=v"}, {"GROQ_API_KEY", "k"}});
  EXPECT_NE(std::find(env.begin(), env.end(), "CW_TEST_BASE=base"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CW_TEST_OVER=new=v"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "CW_TEST_OVER=old"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "GROQ_API_KEY=k"), env.end());
  // A name that would change how the agent starts never reaches it, whatever handed it over.
  env = BuildEnvironment({{"BASH_ENV", "/tmp/x.sh"}, {"LD_PRELOAD", "/tmp/x.so"}, {"A=B", "c"}, {"GROQ_API_KEY", "k"}});
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("BASH_ENV=") || e.starts_with("LD_PRELOAD=") || e.starts_with("A=B=")) << e;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "GROQ_API_KEY=k"), env.end());
}

}  // namespace
}  // namespace cw::providers
