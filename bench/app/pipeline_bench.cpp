// The live pipeline's hot paths, measured through the application object:
//  - one 20 ms device packet converted and run through levels, turn rules and buffering;
//  - a committed transcript arriving from the provider's reader until the decision request
//    reaches the AI provider (the event loop's thread hop and the answer-check task included);
//  - an answer piece pushed by the provider until its "response:stream" event reaches the shell.
// Each iteration is timed by hand; p50_us/p99_us are the spread within one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "api/client.h"
#include "app/app.h"
#include "app/app_test_peer.h"
#include "auth/device_flow.h"
#include "auth/manager.h"
#include "backend_double.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/printer.h"
#include "bench_fakes.h"
#include "infrastructure/audio/conversion.h"
#include "infrastructure/platform/secret.h"
#include "support/temp_home.h"

namespace cw {
namespace {

using namespace std::chrono_literals;
using bench::SteadyTime;

// One App wired to the benchmark's collaborators, started and past its window set-up.
struct BenchApp {
  BenchApp() { SetStderrLogEnabled(false); }
  ~BenchApp() {
    if (app) app->shutdown(Context::Background());
  }

  // An interview needs a signed-in user: sign in through the backend double as the page does.
  Error SignIn() {
    auto dir = HomeDir();
    if (!dir) return dir.error();
    api::Client client(backend.URL(), std::chrono::seconds(5));
    auth::Manager mgr(*dir / ".cuewise" / "auth.json");
    client.SetTokenProvider(&mgr);
    auth::DeviceFlow flow(client, mgr, backend.URL() + "/device", [](const std::string&) { return Error(); });
    if (auto started = flow.Start(); !started) return started.error();
    backend.ApproveDevice();
    if (auto tokens = flow.Check(); !tokens) return tokens.error();
    return {};
  }

  Error Start() {
    if (auto e = SignIn()) return e;
    secrets = platform::NewFileKeyProtector((home.path() / "k" / "secret.key").string());
    AppOptions o;
    o.clock = &clock;
    o.secrets = secrets.get();
    o.speakerCapturer = speakerCap;
    o.micCapturer = micCap;
    app = std::make_unique<App>(std::move(o));
    app->Bind(ops);
    app->startup(Context::Background(), &shell);
    peer = std::make_unique<AppTestPeer>(*app);
    peer->sttRegistry().Register(stt);
    if (auto e = peer->sttRegistry().SetSelected("elevenlabs")) return e;
    peer->providerRegistry().Register(ai);
    if (auto e = peer->providerRegistry().SetSelected("groq-api")) return e;
    if (!clock.WaitForTimers(1)) return NewError("window set-up timer never armed");
    clock.Advance(500ms);
    return {};
  }

  stt::TranscriptionEvent Final(const std::string& source, const std::string& text) {
    stt::TranscriptionEvent e;
    e.source = source;
    e.text = text;
    e.is_final = true;
    e.timestamp = clock.Now();
    e.confidence = 0.93;
    return e;
  }

  testing::TempHome home;
  backend::BackendDouble backend;
  ManualClock clock;
  PrintCapture printed;  // keeps the pipeline's diagnostic lines out of the report
  std::unique_ptr<platform::SecretProtector> secrets;
  std::shared_ptr<testing::ScriptedCapturer> speakerCap = std::make_shared<testing::ScriptedCapturer>();
  std::shared_ptr<testing::ScriptedCapturer> micCap = std::make_shared<testing::ScriptedCapturer>();
  std::shared_ptr<bench::DiscardingSTT> stt = std::make_shared<bench::DiscardingSTT>();
  std::shared_ptr<bench::BenchAI> ai = std::make_shared<bench::BenchAI>();
  bench::BenchShell shell;
  shell::OperationTable ops;
  std::unique_ptr<App> app;
  std::unique_ptr<AppTestPeer> peer;
};

double Seconds(SteadyTime a, SteadyTime b) { return std::chrono::duration<double>(b - a).count(); }

// Records each iteration's time and reports the run's 50th and 99th percentile in µs.
class Samples {
 public:
  explicit Samples(benchmark::State& state) : state_(state) { s_.reserve(static_cast<size_t>(state.max_iterations)); }
  void Add(double secs) {
    state_.SetIterationTime(secs);
    s_.push_back(secs);
  }
  void Report() {
    if (s_.empty()) return;
    std::sort(s_.begin(), s_.end());
    state_.counters["p50_us"] = s_[s_.size() / 2] * 1e6;
    state_.counters["p99_us"] = s_[std::min(s_.size() - 1, s_.size() * 99 / 100)] * 1e6;
  }

 private:
  benchmark::State& state_;
  std::vector<double> s_;
};

// One 20 ms packet of 48 kHz stereo float: a tone for speech, faint noise for silence.
std::vector<uint8_t> Packet48kStereo(bool speech, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
  std::vector<uint8_t> out(960 * 2 * sizeof(float));
  for (uint32_t f = 0; f < 960; ++f) {
    const float v = speech ? 0.3f * std::sin(2 * static_cast<float>(M_PI) * 220 * f / 48000) : noise(rng);
    for (int c = 0; c < 2; ++c) std::memcpy(&out[(f * 2 + c) * sizeof(float)], &v, sizeof(float));
  }
  return out;
}

// The interviewer speaks 1.5 s, then is silent 5.5 s: the silence covers the 3 s of trailing
// audio still sent, the quiet blocks after it, and the 5 s fallback that ends the utterance.
// The 100 ms check of the audio loop runs between blocks, untimed.
void BM_AudioBlock(benchmark::State& state) {
  BenchApp b;
  if (auto e = b.Start()) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  constexpr int kSpeechBlocks = 75, kCycleBlocks = 350;
  const auto speech = Packet48kStereo(true, 1);
  const auto quiet = Packet48kStereo(false, 2);
  const auto format = audio::CaptureFormat::FromMix({audio::kFormatTagFloat, 2, 48000, 32, 8});
  double position = 0;
  Samples samples(state);
  int64_t block = 0;
  for (auto _ : state) {
    const bool loud = block % kCycleBlocks < kSpeechBlocks;
    const SteadyTime t0 = std::chrono::steady_clock::now();
    auto pcm = audio::packFrames(loud ? speech : quiet, 960, format, &position);
    audio::AudioChunk chunk{std::move(pcm), audio::kSourceSpeaker, audio::kTargetSampleRate, 1, b.clock.Now()};
    b.peer->handleAudioChunk(kSourceSpeaker, chunk);
    samples.Add(Seconds(t0, std::chrono::steady_clock::now()));

    b.clock.Advance(20ms);
    if (++block % 5 == 0) b.peer->checkSilenceAndInterruptions();
    if (block % kCycleBlocks == 0) b.printed.Clear();
  }
  samples.Report();
  if (b.stt->sentBytes == 0) state.SkipWithError("no audio reached the transcription provider");
  // Each full cycle starts and ends one utterance; fewer means a path was not exercised.
  if (b.shell.Count("speaking") < static_cast<size_t>(2 * (block / kCycleBlocks)))
    state.SkipWithError("the turn rules did not start and end the utterances");
}
BENCHMARK(BM_AudioBlock)
    ->Iterations(3500)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A final interviewer event published on the provider's subscription while an interview runs:
// the App's event loop takes it, records it and starts the answer check, whose decision prompt
// is the end point. The reply is "NO"; afterwards a send without a session record marks the
// entry processed, so every iteration decides on exactly one fresh entry.
void BM_CommitToDecision(benchmark::State& state) {
  BenchApp b;
  if (auto e = b.Start()) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  b.ai->SetDecision("NO");
  if (auto e = b.app->StartInterviewSession()) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  if (!b.printed.WaitFor("[DEBUG] Microphone capture started\n") || b.stt->Subscribers() == 0) {
    state.SkipWithError("the interview session did not start listening");
    return;
  }
  Samples samples(state);
  size_t n = 0;
  for (auto _ : state) {
    ++n;
    auto ev = b.Final("speaker", "Question " + std::to_string(n) + ": how would you size a thread pool?");
    const SteadyTime t0 = std::chrono::steady_clock::now();
    b.stt->Publish(ev);
    auto entered = b.ai->WaitDecision(n);
    if (!entered) {
      state.SkipWithError("the decision request never reached the provider");
      break;
    }
    samples.Add(Seconds(t0, *entered));

    if (!b.shell.WaitCount("ai:decision-complete", n)) {
      state.SkipWithError("the decision never completed");
      break;
    }
    b.app->live().SendToAI();
    b.printed.Clear();
  }
  samples.Report();
}
BENCHMARK(BM_CommitToDecision)
    ->Iterations(300)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One answer in flight: the benchmark plays the provider's reader, pushing one piece at a time
// into the answer queue and waiting for its "response:stream" event before the next.
void BM_AnswerPieceToEvent(benchmark::State& state) {
  BenchApp b;
  if (auto e = b.Start()) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  b.ai->SetDecision("YES");
  b.peer->setSessionRecordRunning(true);
  b.peer->processSTTEvent(b.Final("speaker", "How do you find a memory leak in a long-running service?"));
  auto q = b.ai->WaitAnswerQueue(1);
  if (!q) {
    state.SkipWithError("no answer was requested");
    return;
  }
  Samples samples(state);
  size_t n = 0;
  for (auto _ : state) {
    ++n;
    const SteadyTime t0 = std::chrono::steady_clock::now();
    q->Send(providers::StreamChunk{"piece" + std::to_string(n) + " ", false, {}});
    auto emitted = b.shell.WaitStream(n);
    if (!emitted) {
      state.SkipWithError("an answer piece never reached the shell");
      break;
    }
    samples.Add(Seconds(t0, *emitted));
  }
  q->Send(providers::StreamChunk{"", true, {}});
  if (!b.shell.WaitCount("response:done", 1)) state.SkipWithError("the answer never finished");
  b.app->waitForBackgroundTasks();
  samples.Report();
}
BENCHMARK(BM_AnswerPieceToEvent)
    ->Iterations(500)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cw
