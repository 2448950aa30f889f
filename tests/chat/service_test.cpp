/*
 * Drives chat::Service::SendMessage against fake config, conversation and AI providers and a
 * ManualClock. It checks refusal of blank and overlapping questions, and the prompt built from a
 * template with language, depth-limited transcript and question. It also checks how streamed
 * chunks reach the callback and the final answer, how provider errors are wrapped, and how history
 * entries get ids, timestamps, JSON and log lines. Every test builds its own Fixture, so no
 * provider state or clock carries over. ScriptedAI announces each call on a channel, letting a
 * test act while the service is blocked reading a stream.
 */
#include "chat/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/printer.h"
#include "base/timefmt.h"

namespace cw::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Each placeholder follows a short label, so a test can find each substituted part by its prefix.
const char* kTemplate = "lang={{LANGUAGE}}\nctx:\n{{CONVERSATION_CONTEXT}}\nq={{USER_QUESTION}}";

// Chunk fields are text, done flag and error, in that order.
StreamChunk Piece(std::string text) { return {std::move(text), false, {}}; }
StreamChunk DoneItem() { return {"", true, {}}; }
StreamChunk FailItem(std::string text, bool done = false) { return {"", done, NewError(std::move(text))}; }

// The queue capacity matches the provider constant, so the short item lists here fit without
// TrySend dropping any. Leaving the queue open makes the service wait for more items unless it
// stops on its own.
StreamQueue Filled(const std::vector<StreamChunk>& items, bool close = true) {
  auto q = MakeChan<StreamChunk>(providers::kStreamQueueCapacity);
  for (const auto& it : items) q->TrySend(it);
  if (close) q->Close();
  return q;
}

class FakeConfig : public ConfigProvider {
 public:
  int GetContextDepth() override { return depth; }
  std::string GetSTTLanguage() override { return language; }
  int depth = 5;
  std::string language = "German";
};

// Follows the provider contract: the last n entries when 0 < n < their number.
class FakeConversation : public ConversationProvider {
 public:
  // Records every requested n. For example, n = 3 with 10 entries returns entries 7 to 9, and n of
  // 0, a negative value or at least the count returns them all.
  std::vector<ConversationEntry> GetProcessedEntries(int n) override {
    requested.push_back(n);
    if (n <= 0 || n >= static_cast<int>(entries.size())) return entries;
    return {entries.end() - n, entries.end()};
  }
  std::vector<ConversationEntry> entries;
  std::vector<int> requested;
};

// Hands out the queues the test prepares, or fails at once when told to. Announces every
// call on `entered` so a test can act while the service waits on the queue.
class ScriptedAI : public AIProvider {
 public:
  std::map<std::string, std::string> GetEnvVars() override { return {{"GROQ_API_KEY", "gsk-1"}}; }
  std::string GetSelectedModel() override { return "model-x"; }
  // Takes the next queue and the scripted error under the lock, then announces the call after
  // releasing it. With no queue pushed it returns an empty closed queue, so SendMessage finishes
  // at once with an empty answer.
  Expected<StreamQueue> SendPrompt(const ContextPtr& ctx, const std::string& prompt,
                                   const PromptOptions& opts) override {
    StreamQueue q;
    Error err;
    {
      std::lock_guard lk(mu);
      prompts.push_back(prompt);
      lastOpts = opts;
      lastCtx = ctx;
      err = immediate;
      if (!queues.empty()) {
        q = queues.front();
        queues.erase(queues.begin());
      }
    }
    // TrySend keeps the service from blocking when a test never reads `entered`; beyond 16 unread
    // calls the announcements are dropped.
    entered->TrySend(1);
    if (err) return Fail(err);
    return q ? q : Filled({});
  }
  void Push(StreamQueue q) {
    std::lock_guard lk(mu);
    queues.push_back(std::move(q));
  }
  std::string LastPrompt() {
    std::lock_guard lk(mu);
    return prompts.empty() ? "" : prompts.back();
  }

  std::mutex mu;  // guards everything below except entered
  std::vector<StreamQueue> queues;
  std::vector<std::string> prompts;
  PromptOptions lastOpts;
  ContextPtr lastCtx;
  Error immediate;
  ChanPtr<int> entered = MakeChan<int>(16);
};

struct Fixture {
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  std::shared_ptr<FakeConversation> conv = std::make_shared<FakeConversation>();
  std::shared_ptr<ScriptedAI> ai = std::make_shared<ScriptedAI>();
  ManualClock clock;
  // Members initialize in declaration order, so the providers and clock exist before svc is built
  // from them.
  Service svc{prompts::ChatPromptBuilder(kTemplate), config, conv, ai, clock};

  using Calls = std::vector<std::pair<std::string, bool>>;
  Expected<std::string> Ask(const std::string& q, Calls* calls = nullptr) {
    // Without a calls list the callback ignores every invocation.
    return svc.SendMessage(Context::Background(), q, [calls](const std::string& a, bool done) {
      if (calls) calls->emplace_back(a, done);
    });
  }
};

TEST(ChatService, BlankQuestionIsRefusedBeforeAnythingHappens) {
  // Each string counts as blank. The refusal must come before any prompt is sent, history is
  // written or the streaming flag is set.
  for (const std::string q : {"", "   ", "\t\r\n ", "\xC2\xA0 \xE3\x80\x80"}) {
    SCOPED_TRACE(GoQuote(q));
    Fixture f;
    auto r = f.Ask(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "question cannot be empty");
    EXPECT_TRUE(f.ai->prompts.empty());
    EXPECT_EQ(f.svc.GetHistoryCount(), 0);
    EXPECT_FALSE(f.svc.IsStreaming());
  }
}

TEST(ChatService, SecondQuestionWhileStreamingIsRefused) {
  Fixture f;
  // The queue stays open after one piece, so the first SendMessage blocks on it and holds the
  // streaming flag.
  auto q = Filled({Piece("first ")}, /*close=*/false);
  f.ai->Push(q);
  Fixture::Calls calls;
  Expected<std::string> first;
  std::thread t([&] { first = f.Ask("one?", &calls); });
  // Receiving the announcement guarantees the second Ask runs while the first is inside the
  // provider call.
  ASSERT_TRUE(f.ai->entered->Recv());  // the first question waits on its queue now

  EXPECT_TRUE(f.svc.IsStreaming());
  auto second = f.Ask("two?");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "chat is already streaming");
  EXPECT_EQ(f.svc.GetHistoryCount(), 0);

  q->TrySend(Piece("answer"));
  q->TrySend(DoneItem());
  q->Close();
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first answer");
  EXPECT_FALSE(f.svc.IsStreaming());
  EXPECT_EQ(f.ai->prompts.size(), 1u);

  // The flag is free again.
  EXPECT_TRUE(f.Ask("three?"));
  // Two entries: the first answer and "three?", whose empty closed queue gives an empty answer.
  EXPECT_EQ(f.svc.GetHistoryCount(), 2);
}

TEST(ChatService, PromptCarriesDepthLimitedTranscriptLanguageAndQuestion) {
  struct Case {
    int depth;
    int entries;
    std::vector<std::string> present, absent;
  };
  std::vector<Case> cases = {
      {3, 10, {"ctx:\n[Me]: line 7\n[Interviewer]: line 8\n[Me]: line 9\n\nq="}, {"line 6", "line 0"}},
      {0, 10, {"[Interviewer]: line 0\n[Me]: line 1\n", "[Me]: line 9\n"}, {}},
      {-1, 4, {"[Interviewer]: line 0\n", "[Me]: line 3\n"}, {}},
      {5, 0, {"ctx:\n(No conversation yet)\nq="}, {"[Interviewer]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("depth %d, %d entries", c.depth, c.entries));
    Fixture f;
    f.config->depth = c.depth;
    for (int i = 0; i < c.entries; ++i)
      f.conv->entries.push_back({i % 2 ? "Me" : "Interviewer", Sprintf("line %d", i), true});
    ASSERT_TRUE(f.Ask("  What is RAII?"));
    // The configured depth reaches the provider unchanged, with exactly one request per question.
    EXPECT_THAT(f.conv->requested, ElementsAre(c.depth));
    std::string p = f.ai->LastPrompt();
    EXPECT_THAT(p, HasSubstr("lang=German\n"));
    EXPECT_THAT(p, HasSubstr("q=  What is RAII?"));  // as typed, not trimmed
    for (const auto& s : c.present) EXPECT_THAT(p, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(p, Not(HasSubstr(s)));
  }
}

TEST(ChatService, PromptIsPrintedAndModelKeysAndTokenReachTheProvider) {
  Fixture f;
  // An empty STT language makes the prompt fall back to English.
  f.config->language = "";
  PrintCapture out;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(f.svc.SendMessage(ctx, "Why?", nullptr));
  cancel();
  std::string prompt = f.ai->LastPrompt();
  EXPECT_THAT(prompt, HasSubstr("lang=English\n"));
  EXPECT_THAT(out.Text(), HasSubstr("[CHAT] === CHAT PROMPT ===\n" + prompt + "\n[CHAT] === END PROMPT ===\n"));
  EXPECT_EQ(f.ai->lastOpts.Model, "model-x");
  EXPECT_THAT(f.ai->lastOpts.EnvVars, ElementsAre(Pair("GROQ_API_KEY", "gsk-1")));
  // The caller's context object itself reaches the provider.
  EXPECT_EQ(f.ai->lastCtx, ctx);
}

TEST(ChatService, StreamOutcomes) {
  using Calls = Fixture::Calls;
  struct Case {
    const char* name;
    std::vector<StreamChunk> items;
    bool close;
    std::string answer;  // when error is empty
    std::string error;
    Calls calls;
  };
  std::vector<Case> cases = {
      {"pieces then done",
       {Piece("Hel"), Piece("lo"), DoneItem()},
       true,
       "Hello",
       "",
       {{"Hel", false}, {"Hello", false}, {"Hello", true}}},
      {"failure before any text", {FailItem("rate limited")}, true, "", "AI error: rate limited", {}},
      {"agent failure with done flag", {FailItem("exit status 1", true)}, true, "", "AI error: exit status 1", {}},
      {"failure after text keeps the partial answer",
       {Piece("part"), FailItem("connection reset"), Piece("never")},
       false,
       "part",
       "",
       {{"part", false}}},
      {"closes without done", {Piece("a"), Piece("b")}, true, "ab", "", {{"a", false}, {"ab", false}}},
      {"done only", {DoneItem()}, true, "", "", {{"", true}}},
      {"closes at once", {}, true, "", "", {}},
      {"nothing read after done", {Piece("x"), DoneItem(), Piece("y")}, false, "x", "", {{"x", false}, {"x", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Some queues stay open, so these cases only finish if the service stops after a done item or
    // a failure.
    f.ai->Push(Filled(c.items, c.close));
    Calls calls;
    auto r = f.Ask("q", &calls);
    EXPECT_EQ(calls, c.calls);
    EXPECT_FALSE(f.svc.IsStreaming());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(f.svc.GetHistoryCount(), 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.answer);
    auto h = f.svc.GetHistory();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Answer, c.answer);
  }
}

TEST(ChatService, ImmediateProviderErrorIsWrappedAndKeepsItsCause) {
  Fixture f;
  Error cause = NewError("no provider selected");
  // An immediate provider error is wrapped with "failed to send prompt: ", and Is still finds the
  // original cause.
  f.ai->immediate = Errorf("no AI provider selected: %w", cause);
  auto r = f.Ask("hello?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to send prompt: no AI provider selected: no provider selected");
  EXPECT_TRUE(r.error().Is(cause));
  EXPECT_EQ(f.svc.GetHistoryCount(), 0);
  EXPECT_FALSE(f.svc.IsStreaming());

  // A failure item's error stays inspectable too.
  f.ai->immediate = Error();
  Error item_err = NewError("boom");
  // A failure item's own error is kept as the cause, so Is matches it.
  f.ai->Push(Filled({{"", false, item_err}}));
  auto r2 = f.Ask("again?");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(item_err));
}

TEST(ChatService, HistoryIdsKeepCountingAfterClear) {
  Fixture f;
  PrintCapture out;
  f.ai->Push(Filled({Piece("A1"), DoneItem()}));
  ASSERT_TRUE(f.Ask("Q1"));
  // Advancing 90s gives the second entry a timestamp distinct from the first.
  f.clock.Advance(std::chrono::seconds(90));
  ASSERT_TRUE(f.Ask("Q2"));
  auto h = f.svc.GetHistory();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].ID, 1);
  EXPECT_EQ(h[1].ID, 2);
  EXPECT_EQ(h[0].Question, "Q1");
  EXPECT_EQ(h[0].Answer, "A1");
  EXPECT_EQ(h[1].Timestamp, f.clock.Now());

  OJson j = ToJson(h[1]);
  EXPECT_EQ(j.dump(),
            Sprintf(R"({"id":2,"question":"Q2","answer":"","timestamp":"%s"})", FormatRFC3339Nano(f.clock.Now())));
  auto parsed = ParseRFC3339(j["timestamp"].get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, f.clock.Now());
  EXPECT_EQ(ToJson(h).size(), 2u);

  f.svc.ClearHistory();
  EXPECT_EQ(f.svc.GetHistoryCount(), 0);
  EXPECT_TRUE(out.Contains("[CHAT] History cleared\n"));
  ASSERT_TRUE(f.Ask("Q3"));
  h = f.svc.GetHistory();
  ASSERT_EQ(h.size(), 1u);
  // Ids keep counting after ClearHistory, so the third question gets 3 even though the history was
  // empty.
  EXPECT_EQ(h[0].ID, 3);
  EXPECT_TRUE(out.Contains("[CHAT] Added to history: ID=3, Q=\"Q3\"\n"));
}

TEST(ChatService, HistoryLogLineQuotesAndCutsTheQuestion) {
  const std::string fifty(50, 'x');
  struct Case {
    std::string question, logged;
  };
  std::vector<Case> cases = {
      {"short", R"("short")"},
      {fifty, "\"" + fifty + "\""},
      {fifty + "yz", "\"" + fifty + "...\""},
      {"say \"hi\"\n\tnow", R"("say \"hi\"\n\tnow")"},
      // The cut counts bytes, so it may split a character; %q then shows the stray byte.
      {std::string(49, 'a') + "\xC3\xA9" + "b", "\"" + std::string(49, 'a') + "\\xc3...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    Fixture f;
    PrintCapture out;
    ASSERT_TRUE(f.Ask(c.question));
    EXPECT_TRUE(out.Contains("[CHAT] Added to history: ID=1, Q=" + c.logged + "\n")) << out.Text();
    // Only the log line is cut; the stored question keeps every byte.
    EXPECT_EQ(f.svc.GetHistory()[0].Question, c.question);  // stored whole
  }
}

TEST(ChatService, NewLoadsTheEmbeddedTemplate) {
  Fixture f;
  PrintCapture out;
  // Service::New builds its own prompt from the embedded template, whose headings and language
  // line the checks below look for.
  auto svc = Service::New(f.config, f.conv, f.ai, f.clock);
  ASSERT_TRUE(svc) << svc.error().Text();
  EXPECT_TRUE(out.Contains("[CHAT] Chat service initialized\n"));
  ASSERT_TRUE((*svc)->SendMessage(Context::Background(), "How do I reverse a list?", nullptr));
  std::string p = f.ai->LastPrompt();
  EXPECT_THAT(p, HasSubstr("Respond in German."));
  EXPECT_THAT(p, HasSubstr("# Conversation Context\n\n(No conversation yet)"));
  EXPECT_THAT(p, HasSubstr("# User's Question\n\nHow do I reverse a list?"));
}

}  // namespace
}  // namespace cw::chat
