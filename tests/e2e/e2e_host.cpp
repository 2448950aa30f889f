// The program for the browser suite: the application object and the browser shell serving the
// embedded page, as in the shipped program, but with scripted audio and the outside services
// replaced by stand-ins in this process. The suite steers it over stdin, one command a line:
//
//   say <text>        the interviewer speaks for 1.5 s; the stand-in transcribes it as <text>
//                     (a partial of its first words, then the committed text after a pause)
//   answer <json>     the next answer or chat reply (a JSON string, so markdown keeps its lines)
//   pace <ms>         delay between streamed answer pieces
//   approve           approve the pending sign-in codes, once the page has polled for one
//   manifest <json>   serve {"body", "sig"} as the release manifest and its signature
//   quit              shut down as the program does
//
// The backend stand-in approves every device code, so sign-in completes without a browser;
// with --hold-sign-in the codes stay pending until "approve". Until "manifest", the release
// manifest's address answers 404.
//
// Audio runs in real time: one 20 ms block per source every 20 ms, so level events arrive at
// their real rate. With --pulse-capture both sources are captured from the audio server's default
// devices as in the shipped program instead ("say" then only sets what the stand-in hears;
// sound played into the default sink is the speech).
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/pipeline_fakes.h"
#include "backend_double.h"
#include "base/embedded.h"
#include "base/json.h"
#include "base/printer.h"
#include "filestub.h"
#include "infrastructure/audio/capturers.h"
#include "infrastructure/audio/pulse_session.h"
#include "live/capture.h"
#include "shell/browser_shell.h"
#include "sse_stub.h"
#include "wsstub.h"

namespace cw {
extern const EmbeddedFile kUIFiles[];
}

namespace cw {
namespace {

using namespace std::chrono_literals;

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

std::string FirstWords(const std::string& s, int n) {
  size_t pos = 0;
  for (int i = 0; i < n && pos != std::string::npos; ++i) pos = s.find(' ', pos + 1);
  return pos == std::string::npos ? s : s.substr(0, pos);
}

// What the suite scripted. mu guards every field.
struct Script {
  std::mutex mu;
  std::deque<std::string> questions;
  std::deque<std::string> answers;
  std::chrono::steady_clock::time_point loudUntil{};
  int paceMs = 60;

  std::string NextQuestion() {
    std::lock_guard lk(mu);
    if (questions.empty()) return "Could you say that again?";
    auto q = questions.front();
    questions.pop_front();
    return q;
  }
  std::string NextAnswer() {
    std::lock_guard lk(mu);
    if (answers.empty()) return "Here is a **short** answer you can say out loud.";
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Transcribes like the service with its own voice detection: a partial at the first speech, the
// committed text once 0.8 s of silence followed it; then ready for the next utterance.
struct Transcriber {
  explicit Transcriber(Script& s) : script(s) {}
  void OnFrame(wsstub::Conn& c, const wsstub::Frame& f) {
    auto j = Json::parse(f.data, nullptr, false);
    if (!j.is_object() || !j.contains("audio_base_64") || !j["audio_base_64"].is_string()) return;
    std::string pcm = Base64Decode(j["audio_base_64"].get<std::string>());
    std::lock_guard lk(mu);
    auto& s = conns[c.Index()];
    if (Loud(pcm)) {
      if (!s.heard) {
        s.text = script.NextQuestion();
        c.SendText(OJson{{"message_type", "partial_transcript"}, {"text", FirstWords(s.text, 3)}}.dump());
      }
      s.heard = true;
      s.silentBytes = 0;
      return;
    }
    if (!s.heard) return;
    s.silentBytes += pcm.size();
    if (s.silentBytes >= 25600) {
      c.SendText(OJson{{"message_type", "committed_transcript"}, {"text", s.text}}.dump());
      s = State{};
    }
  }
  struct State {
    bool heard = false;
    size_t silentBytes = 0;
    std::string text;
  };
  Script& script;
  std::mutex mu;
  std::map<int, State> conns;
};

std::string Piece(const std::string& text) {
  OJson choice;
  choice["index"] = 0;
  choice["delta"] = OJson{{"content", text}};
  return OJson{{"choices", OJson::array({choice})}}.dump();
}

// Splits an answer into pieces of a few words, as a service streams them.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  int words = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && ++words % 3 == 0) {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace
}  // namespace cw

int main(int argc, char** argv) {
  using namespace cw;
  using namespace std::chrono_literals;
  bool holdSignIn = false, pulseCapture = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--hold-sign-in") {
      holdSignIn = true;
    } else if (std::string(argv[i]) == "--pulse-capture") {
      pulseCapture = true;
    } else {
      Printf("e2e host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  Script script;
  Transcriber transcriber(script);

  auto cert = wsstub::MakeTestCert(CW_E2E_CERT_DIR);
  if (!cert) {
    Printf("e2e host: %v\n", cert.error());
    return 1;
  }
  wsstub::Server::Options wo;
  wo.cert_file = cert->cert_file;
  wo.key_file = cert->key_file;
  wo.port = CW_E2E_WS_PORT;
  auto ws = wsstub::Server::Start(wo);
  if (!ws) {
    Printf("e2e host: %v\n", ws.error());
    return 1;
  }
  (*ws)->SetOnConnect([](wsstub::Conn& c) { c.SendText(R"({"message_type":"session_started","session_id":"e2e"})"); });
  (*ws)->SetOnFrame([&](wsstub::Conn& c, const wsstub::Frame& f) { transcriber.OnFrame(c, f); });
  testing::SseStubServer chat(
      [&](const testing::StubRequest& req, testing::StubResponder& r) {
        r.Header("Content-Type", "text/event-stream");
        if (req.body.find("Response Decision Task") != std::string::npos) {
          r.Event(Piece("YES"));
        } else {
          int pace;
          {
            std::lock_guard lk(script.mu);
            pace = script.paceMs;
          }
          for (auto& p : Pieces(script.NextAnswer())) {
            if (!r.Event(Piece(p))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(pace));
          }
        }
        r.Event("[DONE]");
        r.End();
      },
      CW_E2E_SSE_PORT);

  // The maker's backend: device codes are approved at once, so the page signs in by itself,
  // unless the suite holds them for "approve".
  backend::BackendDouble::Options bo;
  bo.port = CW_E2E_BACKEND_PORT;
  backend::BackendDouble accounts(bo);
  accounts.SetAutoApprove(!holdSignIn);

  // Where the built-in configuration looks for release manifests.
  testing::FileServer releases(CW_E2E_UPDATE_PORT);
  if (!releases.ok()) {
    Printf("e2e host: cannot listen on port %d\n", CW_E2E_UPDATE_PORT);
    return 1;
  }

  auto speakerCap = std::make_shared<testing::ScriptedCapturer>();
  auto micCap = std::make_shared<testing::ScriptedCapturer>();
  AppOptions o;
  o.speakerCapturer = speakerCap;
  o.micCapturer = micCap;
  if (pulseCapture) {
    auto backend = audio::NewPulseBackend(SystemClock());
    o.speakerCapturer = std::make_shared<CapturerAdapter<audio::PulseMonitorCapturer>>(
        std::make_unique<audio::PulseMonitorCapturer>(backend, SystemClock()));
    o.micCapturer = std::make_shared<CapturerAdapter<audio::MicrophoneCapturer>>(
        std::make_unique<audio::MicrophoneCapturer>(backend, SystemClock()));
  }
  App app(std::move(o));
  shell::OperationTable ops;
  app.Bind(ops);
  shell::BrowserShell::Options so;
  so.ui = kUIFiles;
  shell::BrowserShell sh(so);

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    if (pulseCapture) return;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      int16_t amp;
      {
        std::lock_guard lk(script.mu);
        amp = std::chrono::steady_clock::now() < script.loudUntil ? 8000 : 0;
      }
      if (speakerCap->IsCapturing()) speakerCap->Push(testing::Block(640, amp));
      if (micCap->IsCapturing()) {
        auto m = testing::Block(640, 0);
        m.Source = "mic";
        micCap->Push(std::move(m));
      }
    }
  });
  // Commands arrive on stdin; its end (the suite went away) stops the program too.
  auto handle = [&](const std::string& line) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "approve") {
      // Only after a poll was answered "pending", so the page is seen to wait for the approval.
      bool polled = accounts.WaitForPendingPolls(1, 30s);
      accounts.ApproveDevice();
      Printf("e2e host: sign-in approved (%s)\n", polled ? "after a pending poll" : "no poll seen");
      return true;
    }
    if (cmd == "manifest") {
      auto j = Json::parse(arg, nullptr, false);
      if (!j.is_object() || !j.contains("body") || !j["body"].is_string() || !j.contains("sig") ||
          !j["sig"].is_string()) {
        Printf("e2e host: manifest wants {\"body\", \"sig\"}\n");
        return true;
      }
      releases.Put("/manifest.json", j["body"].get<std::string>());
      releases.Put("/manifest.json.sig", j["sig"].get<std::string>());
      Printf("e2e host: serving manifest (%d bytes)\n", j["body"].get<std::string>().size());
      return true;
    }
    std::lock_guard lk(script.mu);
    if (cmd == "say") {
      script.questions.push_back(arg);
      script.loudUntil = std::chrono::steady_clock::now() + 1500ms;
    } else if (cmd == "answer") {
      auto j = Json::parse(arg, nullptr, false);
      if (j.is_string()) script.answers.push_back(j.get<std::string>());
    } else if (cmd == "pace") {
      script.paceMs = std::atoi(arg.c_str());
    }
    return cmd != "quit";
  };
  std::thread commands([&] {
    std::string buf;
    char chunk[4096];
    bool more = true;
    while (more && !stop) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; more && (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
        more = handle(buf.substr(0, nl));
    }
    if (!stop) sh.Quit();
  });

  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err = sh.Run(
      ops, [&] { app.startup(ctx, &sh); }, [&] { app.shutdown(ctx); });
  cancel();
  stop = true;
  feeder.join();
  commands.join();
  chat.Stop();
  accounts.Stop();
  releases.Stop();
  if (err) {
    Printf("Error: %v\n", err);
    return 1;
  }
  return 0;
}
