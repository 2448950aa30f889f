// One interview turn end to end, driven through the bridge like the page drives it: scripted
// audio goes in, the realtime transcription client streams it to a TLS stand-in that
// transcribes like the service (partial, then a commit after a pause), the chat provider asks
// an SSE stand-in whether to answer and streams the answer, and the session file keeps it.
//
// The clock is manual, so the pipeline's own timing is exact; waits on the stand-ins and the
// bridge are bounded real-time waits.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/pipeline_fakes.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/printer.h"
#include "base/task.h"
#include "shell/browser_shell.h"
#include "sse_stub.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "wsstub.h"

namespace cw {
namespace {

using namespace std::chrono_literals;
using testing::Block;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr const char* kQuestion = "How do you avoid deadlocks?";
const std::vector<std::string> kAnswerPieces = {"Take locks ", "in one global ", "order."};

std::string Base64Decode(const std::string& in) {
  if (in.empty()) return "";
  std::string out(3 * in.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = (in.size() >= 1 && in.back() == '=') + (in.size() >= 2 && in[in.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool Loud(const std::string& pcm) {
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto v = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8));
    if (v > 1000 || v < -1000) return true;
  }
  return false;
}

// Transcribes like the service with its own voice detection: a partial at the first speech,
// the committed text once 0.8 s of silence followed it. mu guards every field.
struct Transcriber {
  void OnFrame(wsstub::Conn& c, const wsstub::Frame& f) {
    auto j = Json::parse(f.data, nullptr, false);
    if (!j.is_object() || !j.contains("audio_base_64")) return;
    std::string pcm = Base64Decode(j["audio_base_64"].get<std::string>());
    std::lock_guard lk(mu);
    auto& s = conns[c.Index()];
    if (s.committed) return;
    if (Loud(pcm)) {
      if (!s.heard) c.SendText(R"({"message_type":"partial_transcript","text":"How do you"})");
      s.heard = true;
      s.silentBytes = 0;
      return;
    }
    if (!s.heard) return;
    s.silentBytes += pcm.size();
    if (s.silentBytes >= 25600) {
      c.SendText(OJson{{"message_type", "committed_transcript"}, {"text", kQuestion}}.dump());
      s.committed = true;
      ++commits;
      committed.notify_all();
    }
  }
  int Commits() {
    std::lock_guard lk(mu);
    return commits;
  }
  // Waits until the first commit went out; false after the bound.
  bool WaitCommitted(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    return committed.wait_for(lk, bound, [&] { return commits > 0; });
  }
  struct State {
    bool heard = false, committed = false;
    size_t silentBytes = 0;
  };
  std::mutex mu;
  std::condition_variable committed;
  std::map<int, State> conns;
  int commits = 0;
};

std::string Piece(const std::string& text) {
  OJson choice;
  choice["index"] = 0;
  choice["delta"] = OJson{{"content", text}};
  return OJson{{"choices", OJson::array({choice})}}.dump();
}

class LiveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = wsstub::MakeTestCert(CW_LIVE_CERT_DIR);
    ASSERT_TRUE(cert) << cert.error().Text();
    wsstub::Server::Options wo;
    wo.cert_file = cert->cert_file;
    wo.key_file = cert->key_file;
    wo.port = CW_LIVE_WS_PORT;
    auto ws = wsstub::Server::Start(wo);
    ASSERT_TRUE(ws) << ws.error().Text();
    stt = std::move(*ws);
    stt->SetOnConnect(
        [](wsstub::Conn& c) { c.SendText(R"({"message_type":"session_started","session_id":"live-1"})"); });
    stt->SetOnFrame([this](wsstub::Conn& c, const wsstub::Frame& f) { transcriber.OnFrame(c, f); });
    chat = std::make_unique<testing::SseStubServer>(
        [](const testing::StubRequest& req, testing::StubResponder& r) {
          r.Header("Content-Type", "text/event-stream");
          if (req.body.find("Response Decision Task") != std::string::npos) {
            r.Event(Piece("YES"));
          } else {
            for (auto& p : kAnswerPieces) r.Event(Piece(p));
          }
          r.Event("[DONE]");
          r.End();
        },
        CW_LIVE_SSE_PORT);

    testing::SignInThroughDouble(backend);  // an interview needs a signed-in user
    AppOptions o;
    o.clock = &clock;
    o.speakerCapturer = speakerCap;
    o.micCapturer = micCap;
    app = std::make_unique<App>(std::move(o));
    app->Bind(ops);
    shell::BrowserShell::Options so;
    so.token = kToken;
    sh = std::make_unique<shell::BrowserShell>(so);
    runner.Go("shell", [this](const ContextPtr&) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      sh->Run(
          ops, [&, ctx = ctx] { app->startup(ctx, sh.get()); }, [&, ctx = ctx] { app->shutdown(ctx); });
      cancel();
    });
    ASSERT_TRUE(printed.WaitFor("[BRIDGE] UI available at http://127.0.0.1:"));
    auto text = printed.Text();
    int port = std::stoi(text.substr(text.find("127.0.0.1:") + 10));
    // The window set-up's, the sign-in refresher's and the upload retry schedule's timers:
    // counting all keeps the advance from running before the window set-up waits on the clock.
    ASSERT_TRUE(clock.WaitForTimers(3));
    clock.Advance(500ms);  // window set-up
    testing::WsClient::Options co;
    co.port = port;
    co.target = std::string("/bridge?token=") + kToken;
    auto c = testing::WsClient::Connect(co);
    ASSERT_TRUE(c) << c.error().Text();
    page = std::move(*c);
  }
  void TearDown() override {
    page.reset();
    if (sh) sh->Quit();
    runner.Wait();
  }

  // Calls an operation as the page does; events arriving meanwhile are kept for EventsUntil.
  Json Call(const std::string& method, const Json& args = Json::array()) {
    int id = ++callID;
    EXPECT_FALSE(page->Send(Json{{"id", id}, {"method", method}, {"args", args}}.dump()));
    for (;;) {
      auto m = page->ReadJSON(10000);
      if (!m) {
        ADD_FAILURE() << method << ": " << m.error().Text();
        return Json();
      }
      if (m->contains("event")) {
        events.push_back(*m);
        continue;
      }
      if ((*m)["id"] != id) continue;
      EXPECT_FALSE(m->contains("error")) << method << ": " << m->dump();
      return m->value("result", Json());
    }
  }
  // Events (volume levels left out) up to the first one named `last` whose arguments are
  // `args` (any when null); bounded.
  std::vector<Json> EventsUntil(const std::string& last, const Json& args = Json(), std::chrono::seconds bound = 30s) {
    std::vector<Json> out;
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      Json m;
      if (!events.empty()) {
        m = events.front();
        events.pop_front();
      } else {
        auto r = page->ReadJSON(1000);
        if (!r || !r->contains("event")) continue;
        m = *r;
      }
      std::string name = m["event"];
      if (name.starts_with("volume:")) continue;
      out.push_back(m);
      if (name == last && (args.is_null() || m["args"] == args)) return out;
    }
    ADD_FAILURE() << "no " << last << " event";
    return out;
  }
  // One 20 ms block from each source, handed over once the pipeline took the previous ones.
  void Feed(int16_t speakerAmplitude) {
    auto s = Block(640, speakerAmplitude);
    auto m = Block(640, 0);
    m.Source = "mic";
    ASSERT_TRUE(speakerCap->Push(std::move(s)));
    ASSERT_TRUE(micCap->Push(std::move(m)));
    auto queued = [](testing::ScriptedCapturer& cap) -> size_t {
      std::lock_guard lk(cap.mu);
      return cap.queue ? cap.queue->Size() : 0;
    };
    // Not pacing to real time: this waits for the pipeline to take both blocks, so the clock
    // moves only after. The capture queue tells no one outside when it empties, so its size is
    // polled, briefly.
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((queued(*speakerCap) || queued(*micCap)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200us);
    clock.Advance(20ms);
  }

  testing::TempHome home;
  ManualClock clock;
  PrintCapture printed;
  backend::BackendDouble backend;
  Transcriber transcriber;
  std::unique_ptr<wsstub::Server> stt;
  std::unique_ptr<testing::SseStubServer> chat;
  std::shared_ptr<testing::ScriptedCapturer> speakerCap = std::make_shared<testing::ScriptedCapturer>();
  std::shared_ptr<testing::ScriptedCapturer> micCap = std::make_shared<testing::ScriptedCapturer>();
  shell::OperationTable ops;
  std::unique_ptr<App> app;
  std::unique_ptr<shell::BrowserShell> sh;
  TaskGroup runner;
  std::unique_ptr<testing::WsClient> page;
  std::deque<Json> events;
  int callID = 0;
};

TEST_F(LiveEndToEnd, InterviewerQuestionIsAnsweredAndKeptInTheSessionFile) {
  Call("SetEnvVar", {"ELEVENLABS_API_KEY", "el-test-key"});
  Call("SetEnvVar", {"GROQ_API_KEY", "gsk-test-key"});
  ASSERT_EQ(Call("GetSelectedSTTProviderID"), "elevenlabs");
  Call("SelectProvider", {"groq-api"});
  Json session = Call("StartSession", {"Live check"});
  ASSERT_TRUE(session.is_object()) << session.dump();
  std::string id = session["id"];
  EXPECT_EQ(Call("StartInterviewSession"), nullptr);
  EXPECT_EQ(Call("IsSessionActive"), true);

  // Both sources stream to their own connection once capture runs.
  ASSERT_TRUE(stt->WaitConn(1));
  speakerCap->WaitCapturing(10s);
  micCap->WaitCapturing(10s);
  ASSERT_TRUE(speakerCap->IsCapturing() && micCap->IsCapturing());
  EventsUntil("status", Json::array({"listening", "Listening..."}));

  // The interviewer speaks for 1.5 s and pauses; the service commits after 0.8 s of the
  // trailing silence the pipeline sends. The clock then stands still, well before the
  // pipeline's own 5 s fallback, while the commit travels back.
  for (int i = 0; i < 75; ++i) Feed(8000);
  for (int i = 0; i < 60; ++i) Feed(0);
  transcriber.WaitCommitted(10s);
  ASSERT_EQ(transcriber.Commits(), 1);

  auto seen = EventsUntil("response:done");
  std::vector<std::string> names;
  std::string streamed;
  for (auto& e : seen) {
    std::string n = e["event"];
    if (n == "response:stream") streamed += e["args"][0].get<std::string>();
    if (names.empty() || names.back() != n) names.push_back(n);
  }
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  for (auto n : {"speaking", "transcript:provisional", "transcript:final", "ai:decision-pending",
                 "ai:decision-complete", "response", "response:stream", "response:done"})
    ASSERT_LT(pos(n), static_cast<long>(names.size())) << n << " missing; got " << ::testing::PrintToString(names);
  EXPECT_LT(pos("transcript:provisional"), pos("transcript:final"));
  EXPECT_LT(pos("transcript:final"), pos("ai:decision-pending"));
  EXPECT_LT(pos("ai:decision-complete"), pos("response:stream"));
  for (auto& e : seen) {
    if (e["event"] == "transcript:final") {
      EXPECT_EQ(e["args"][0]["speaker"], "Interviewer");
      EXPECT_EQ(e["args"][0]["text"], kQuestion);
    }
    if (e["event"] == "ai:decision-complete") {
      EXPECT_EQ(e["args"], Json::array({true}));
    }
  }
  EXPECT_EQ(streamed, "Take locks in one global order.");
  EXPECT_EQ(Call("GetHistoryCount"), 1);
  EXPECT_EQ(Call("GetHistoryEntry", {0})["response"], "Take locks in one global order.");

  // Both requests carried the key; the decision prompt quoted the interviewer.
  auto reqs = chat->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer gsk-test-key");
  EXPECT_NE(reqs[0].body.find(kQuestion), std::string::npos);
  EXPECT_NE(reqs[1].body.find(kQuestion), std::string::npos);
  EXPECT_EQ(stt->Conns()[0]->Headers()["xi-api-key"], "el-test-key");

  Call("StopInterviewSession");
  EXPECT_EQ(Call("IsSessionActive"), false);
  Json ended = Call("EndSession");
  ASSERT_TRUE(ended.is_object());
  EXPECT_EQ(ended["id"], id);

  auto file = ReadFile(home.path() / ".cuewise" / "sessions" / (id + ".json"));
  ASSERT_TRUE(file) << file.error().Text();
  Json saved = Json::parse(*file);
  EXPECT_EQ(saved["name"], "Live check");
  EXPECT_NE(saved["endTime"], "0001-01-01T00:00:00Z");
  ASSERT_EQ(saved["entries"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["entries"][0]["speaker"], "Interviewer");
  EXPECT_EQ(saved["entries"][0]["text"], kQuestion);
  EXPECT_EQ(saved["entries"][0]["aiResponse"], "Take locks in one global order.");
  EXPECT_EQ(Call("GetCurrentSession"), nullptr);
}

}  // namespace
}  // namespace cw
