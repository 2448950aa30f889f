// The PulseAudio session against a live daemon: the one scripts/test-audio.sh starts (default sink
// "loop", default source "virtmic" fed through the sink "micfeed"), and for device loss a private
// daemon of the test's own, so unloading its only sink leaves no device at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "infrastructure/audio/capturers.h"
#include "infrastructure/audio/pulse_session.h"
#include "support/log_waiter.h"

extern char** environ;

namespace cw::audio {
namespace {

namespace fs = std::filesystem;

// GTEST_SKIP returns from the enclosing function, so this macro must be used directly in a test
// body; do/while(0) lets it stand as a single statement.
#define REQUIRE_PULSE()                                                                            \
  do {                                                                                             \
    if (!std::getenv("CUEWISE_TEST_PULSE"))                                                        \
      GTEST_SKIP() << "CUEWISE_TEST_PULSE is not set: no PulseAudio daemon with the test devices " \
                      "(source scripts/test-audio.sh and run start_audio_services)";               \
  } while (0)

// `command -v` exits with 0 only when the shell can find the tool, so a missing program turns into
// a skip rather than a failure.
bool Have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }
// Returns the raw std::system status, which is 0 only when the command ran and exited with 0;
// output is discarded, so a failure shows only as a nonzero value.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Gives each test a unique directory under /tmp and deletes it, with its contents, when the object
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cw-audio-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // The error_code overload stops removal from throwing inside the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns a plain string so the path can be pasted into shell commands.
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// Waits (really, bounded) for a condition that a live peer brings about and cannot announce,
// such as the daemon answering on its socket: polled.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  // pred is tested before the deadline, so a condition that already holds returns true at once;
  // otherwise it is polled every 20 ms, about 500 times for a 10 s bound.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Mono 16-bit samples of a WAV file (first channel) and its rate.
struct Wav {
  int rate = 0;
  std::vector<int16_t> samples;
};
// Walks the RIFF chunks, taking channels and rate from "fmt " and one 16-bit sample per frame from
// "data". A missing or empty file leaves rate at 0, which the callers assert against.
Wav ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav w;
  // The top byte is widened to uint32_t before the 24-bit shift so a byte of 0x80 or more cannot
  // overflow int.
  auto u32 = [&](size_t o) { return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24); };
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); };
  int channels = 1;
  // Offset 12 skips the 12-byte RIFF header with its "WAVE" tag. Each chunk then has an 8-byte
  // header: a 4-byte id and a little-endian size.
  for (size_t o = 12; o + 8 <= b.size();) {
    const uint32_t size = u32(o + 4);
    // In "fmt " the channel count sits 10 bytes into the chunk and the sample rate 12 bytes in. If
    // "data" came first, channels would stay at its default of 1.
    if (!std::memcmp(&b[o], "fmt ", 4)) {
      channels = u16(o + 10);
      w.rate = static_cast<int>(u32(o + 12));
    } else if (!std::memcmp(&b[o], "data", 4)) {
      // A data chunk whose size runs past the end of the file is cut at the file's end.
      const size_t end = std::min(b.size(), o + 8 + size);
      for (size_t p = o + 8; p + 2 * channels <= end; p += 2 * channels)
        w.samples.push_back(static_cast<int16_t>(u16(p)));
    }
    // Chunks of odd size are followed by one pad byte. For example, a size of 9 advances 8 + 9 + 1
    // = 18 bytes.
    o += 8 + size + (size & 1);
  }
  return w;
}

// First and last sample louder than the threshold; {-1,-1} when none is.
std::pair<long, long> LoudSpan(const std::vector<int16_t>& s, int threshold) {
  // Strictly louder than the threshold. For {0, 700, -800, 10} with a threshold of 650 it returns
  // {1, 2}.
  long first = -1, last = -1;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > threshold) {
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
    }
  return {first, last};
}

// RMS over the half-open range [from, to). For {3, -4} it is sqrt((9 + 16) / 2) ≈ 3.54.
double Rms(const std::vector<int16_t>& s, long from, long to) {
  double sum = 0;
  for (long i = from; i < to; ++i) sum += double(s[i]) * s[i];
  // An empty or reversed range gives 0 rather than dividing by zero.
  return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// Reads a capturer's queue on a task of its own, as the pipeline does.
class Collector {
 public:
  // The collecting task runs until Recv returns nothing. Every chunk is appended and counted under
  // mu_, then waiters are woken.
  explicit Collector(const AudioQueue& q) {
    tasks_.Go("collect", [this, q](const ContextPtr& ctx) {
      while (auto c = q->Recv(ctx)) {
        std::lock_guard lk(mu_);
        // bad_ stays set once any chunk is not 16 kHz mono with an even number of bytes.
        if (c->SampleRate != 16000 || c->Channels != 1 || c->Data.size() % 2) bad_ = true;
        source_ = c->Source;
        // Bytes are read as little-endian 16-bit pairs; a trailing odd byte is dropped, and bad_
        // has already been set for it.
        for (size_t i = 0; i + 1 < c->Data.size(); i += 2)
          samples_.push_back(static_cast<int16_t>(static_cast<uint16_t>(c->Data[i] | (c->Data[i + 1] << 8))));
        ++chunks_;
        // Wakes WaitForChunks and WaitForQuietAfterLoud, which re-check their conditions only when
        // a chunk arrives or their time runs out.
        arrived_.notify_all();
      }
    });
  }
  size_t Chunks() {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  // Returns a copy, so callers can scan it without holding mu_ while the task keeps appending.
  std::vector<int16_t> Samples() {
    std::lock_guard lk(mu_);
    return samples_;
  }
  bool Bad() {
    std::lock_guard lk(mu_);
    return bad_;
  }
  std::string Source() {
    std::lock_guard lk(mu_);
    return source_;
  }
  // The predicate form copes with spurious wakeups and returns at once if n chunks have already
  // arrived.
  bool WaitForChunks(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return arrived_.wait_for(lk, bound, [&] { return chunks_ >= n; });
  }
  // Waits until the stream has been quiet for `quiet` after something loud was heard.
  bool WaitForQuietAfterLoud(int threshold, size_t quiet, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return arrived_.wait_for(lk, bound, [&] {
      auto [first, last] = LoudSpan(samples_, threshold);
      // quiet is counted in samples: 8000 is 0.5 s at 16 kHz. first >= 0 keeps leading silence
      // from counting.
      return first >= 0 && samples_.size() - static_cast<size_t>(last) > quiet;
    });
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable arrived_;
  std::vector<int16_t> samples_;
  size_t chunks_ = 0;
  bool bad_ = false;
  std::string source_;
  TaskGroup tasks_;  // last: joined before the members above go away
};

// Plays synthesized speech into the default sink and checks that the monitor capturer hears it
// with the same loud span and a usable level.
TEST(PulseCapture, LoopbackCapturesSpeechPlayedIntoTheDefaultSink) {
  REQUIRE_PULSE();
  if (!Have("espeak-ng") || !Have("paplay")) GTEST_SKIP() << "espeak-ng or paplay is not installed";
  TempDir dir;
  const std::string wav = dir / "speech.wav";
  // espeak-ng writes the speech to a WAV file whose rate is read back below rather than assumed.
  ASSERT_EQ(Shell("espeak-ng -w " + wav +
                  " 'Tell me about a project you are proud of, and what you would do differently next time.'"),
            0);
  const Wav src = ReadWav(wav);
  ASSERT_GT(src.rate, 0);
  const int threshold = 650;  // 2 % of full scale
  auto [src_first, src_last] = LoudSpan(src.samples, threshold);
  ASSERT_GE(src_first, 0);
  // The source span is in seconds at the file's own rate, so it can be compared with the captured
  // span at 16 kHz.
  const double src_span = double(src_last - src_first) / src.rate;

  // Uses the default PulseAudio server and the real clock. Every test here calls MarkInitialized
  // before Start.
  PulseMonitorCapturer cap(NewPulseBackend(SystemClock()), SystemClock());
  cap.MarkInitialized();
  auto q = cap.Start(Context::Background());
  ASSERT_TRUE(q);
  // The collector starts right after Start so the queue is read from the first chunk.
  Collector col(*q);
  // An idle monitor starts delivering about 2 s after the stream opens.
  ASSERT_TRUE(col.WaitForChunks(1, std::chrono::seconds(10))) << "no audio from the default sink's monitor";
  // Shell waits for paplay to exit, so by now all of the speech has been sent to the sink.
  ASSERT_EQ(Shell("paplay " + wav), 0);
  // Half a second of quiet after the last loud sample marks the end of the speech.
  ASSERT_TRUE(col.WaitForQuietAfterLoud(threshold, 8000, std::chrono::seconds(10)));
  EXPECT_TRUE(cap.Stop().ok());

  auto got = col.Samples();
  auto [first, last] = LoudSpan(got, threshold);
  // Collector rejects other rates by setting Bad, so the samples are converted to seconds at 16000
  // per second.
  const double span = double(last - first) / 16000;
  const double rms = Rms(got, first, last);
  std::printf("speech: source span %.3f s, captured span %.3f s, captured RMS %.0f\n", src_span, span, rms);
  // Within 5 %: a 4.0 s utterance has to capture between 3.8 s and 4.2 s.
  EXPECT_NEAR(span, src_span, 0.05 * src_span);
  EXPECT_GT(rms, 1000);
  EXPECT_FALSE(col.Bad());
  // "speaker" is the source name the monitor capturer puts on its chunks.
  EXPECT_EQ(col.Source(), "speaker");
}

TEST(PulseCapture, MicrophoneReturnsKnownTone) {
  REQUIRE_PULSE();
  if (!Have("sox") || !Have("paplay")) GTEST_SKIP() << "sox or paplay is not installed";
  TempDir dir;
  const std::string wav = dir / "tone.wav";
  // One second of a 440 Hz sine at half of full scale, 48 kHz, mono, 16-bit. The capture resamples
  // it to 16 kHz.
  ASSERT_EQ(Shell("sox -n -r 48000 -c 1 -b 16 " + wav + " synth 1.0 sine 440 vol 0.5"), 0);

  MicrophoneCapturer cap(NewPulseBackend(SystemClock()), SystemClock());
  cap.MarkInitialized();
  auto q = cap.Start(Context::Background());
  ASSERT_TRUE(q);
  Collector col(*q);
  ASSERT_TRUE(col.WaitForChunks(1, std::chrono::seconds(10))) << "no audio from the default source";
  // Played into micfeed so that it reaches the default source.
  ASSERT_EQ(Shell("paplay --device=micfeed " + wav), 0);
  // A threshold of 1600 sits well below the tone's peak of about 16384.
  ASSERT_TRUE(col.WaitForQuietAfterLoud(1600, 8000, std::chrono::seconds(10)));
  EXPECT_TRUE(cap.Stop().ok());

  auto got = col.Samples();
  auto [first, last] = LoudSpan(got, 1600);
  const double span = double(last - first) / 16000;
  // Measure the steady middle of the tone.
  const long from = first + 800, to = last - 800;
  // Dropping 800 samples, which is 50 ms, at each end keeps the onset and tail out of the RMS and
  // frequency measurements.
  const double rms = Rms(got, from, to);
  int crossings = 0;
  // A crossing is a change of sign between neighbors; 0 counts as non-negative.
  for (long i = from + 1; i < to; ++i) crossings += (got[i - 1] < 0) != (got[i] < 0);
  // A sine crosses zero twice per cycle: 792 crossings over 0.9 s gives 792 / 2 / 0.9 = 440 Hz.
  const double freq = crossings / 2.0 / (double(to - from) / 16000);
  std::printf("tone: span %.3f s, RMS %.0f, frequency %.1f Hz\n", span, rms, freq);
  EXPECT_NEAR(span, 1.0, 0.05);
  // The RMS of a sine is its amplitude divided by √2: 0.5 × 32767 / √2 ≈ 11585, with a tolerance
  // of 5 % of that, about 579.
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0) * 32767, 0.05 * 11585);
  EXPECT_NEAR(freq, 440, 5);
  EXPECT_FALSE(col.Bad());
  EXPECT_EQ(col.Source(), "microphone");
}

// A PulseAudio daemon of the test's own with one null sink and nothing else, on a private socket.
class PrivateDaemon {
 public:
  // The runtime directory is created up front because the daemon's socket and its state are placed
  // inside it.
  explicit PrivateDaemon(const TempDir& dir) : runtime_(dir / "pulse"), socket_(dir / "pulse/native") {
    fs::create_directories(runtime_);
  }
  // Kill is idempotent, so a test that already killed the daemon is not killed twice.
  ~PrivateDaemon() { Kill(); }
  // The "unix:" form is what both pactl -s and PulseOptions::Server are given.
  std::string Server() const { return "unix:" + socket_; }

  bool Start() {
    // -n skips the default configuration, so only the two -L modules load: the native protocol on
    // the private socket and a null sink named probe. --daemonize=no keeps pid_ pointing at the
    // daemon itself so it can be signalled and reaped. --exit-idle-time=-1 keeps it running while
    // it has no sink or no client.
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--use-pid-file=no",
                                     "--exit-idle-time=-1",
                                     "--log-target=stderr",
                                     "--log-level=error",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                                     "-L",
                                     "module-null-sink sink_name=probe"};
    // A fresh environment keeps the daemon away from the shared daemon's runtime and state. PATH
    // is carried over from the test's own environment.
    std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + runtime_, "PULSE_STATE_PATH=" + runtime_,
                                    "HOME=" + runtime_, "PATH=" + std::string(std::getenv("PATH"))};
    // argv and envp point into the strings in args and env, which stay alive until posix_spawnp
    // returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On a failed spawn pid_ is reset so Kill does nothing.
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      return false;
    }
    // The daemon gives no signal when it is ready, so `pactl info` is polled until it succeeds.
    return Eventually([&] { return Pactl("info") == 0; }, std::chrono::seconds(10));
  }
  // SIGTERM followed by waitpid reaps the child. Resetting pid_ lets Start spawn a new daemon on
  // the same socket later.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Returns pactl's status against the private server only, never the shared one.
  int Pactl(const std::string& args) const { return Shell("pactl -s " + Server() + " " + args); }

 private:
  std::string runtime_, socket_;
  pid_t pid_ = -1;
};

// Removes the only sink, then the whole server, and checks that the monitor capturer logs one
// error per loss, warns with a growing back-off while it keeps failing, and resumes delivering
// audio each time the device returns.
TEST(PulseCapture, SinkUnloadAndServerLossAreRetriedUntilTheDeviceReturns) {
  REQUIRE_PULSE();
  if (!Have("pulseaudio") || !Have("pactl")) GTEST_SKIP() << "pulseaudio or pactl is not installed";
  TempDir dir;
  PrivateDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start()) << "private PulseAudio daemon did not come up";
  // logs is searched by text with Find; counted waits until a message has been seen a given number
  // of times.
  LogCapture logs;
  testing::LogWaiter counted;

  // The backend is pointed at the private daemon, whose default sink is probe.
  PulseMonitorCapturer cap(NewPulseBackend(SystemClock(), PulseOptions{.Server = daemon.Server()}), SystemClock());
  cap.MarkInitialized();
  auto q = cap.Start(Context::Background());
  ASSERT_TRUE(q);
  Collector col(*q);
  ASSERT_TRUE(col.WaitForChunks(1, std::chrono::seconds(10)));

  // The sink goes away and nothing replaces it: one error, then warnings with the back-off.
  ASSERT_EQ(daemon.Pactl("unload-module module-null-sink"), 0);
  // Both texts are matched exactly against the capturer's log messages.
  const std::string ended = "pulse loopback session ended; retrying";
  const std::string failing = "pulse loopback session still failing; retrying";
  ASSERT_TRUE(logs.WaitFor(ended, std::chrono::seconds(5)));
  // Two "still failing" warnings are needed before the back-off values can be checked.
  ASSERT_TRUE(counted.WaitCount(failing, 2, std::chrono::seconds(10)));
  auto errors = logs.Find(ended);
  // Only the first failure after working audio is an error; repeats are warnings.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, LogLevel::kError);
  EXPECT_EQ(errors[0].Attr("component"), "audio");
  std::printf("sink unloaded: %s\n", errors[0].Attr("err").c_str());
  auto warns = logs.Find(failing);
  // failures counts the whole streak, error included, so the first warning has 2. The back-off
  // doubles: 1s at 2 failures, 2s at 3.
  EXPECT_EQ(warns[0].Attr("err"), "no default sink");
  EXPECT_EQ(warns[0].Attr("failures"), "2");
  EXPECT_EQ(warns[0].Attr("backoff"), "1s");
  EXPECT_EQ(warns[1].Attr("failures"), "3");
  EXPECT_EQ(warns[1].Attr("backoff"), "2s");

  // The sink comes back: capture resumes on its own.
  size_t before = col.Chunks();
  // Loading the same sink name again restores the default sink; the capturer is not restarted.
  ASSERT_EQ(daemon.Pactl("load-module module-null-sink sink_name=probe"), 0);
  // The 15 s bound leaves room for the back-off the retries have reached by now.
  ASSERT_TRUE(col.WaitForChunks(before + 1, std::chrono::seconds(15))) << "capture did not recover";

  // The server goes away: a new failure (the device had worked), then recovery once it is back.
  daemon.Kill();
  // A second "ended" error follows because the device had worked since the first one.
  ASSERT_TRUE(counted.WaitCount(ended, 2, std::chrono::seconds(5)));
  std::printf("server gone: %s\n", logs.Find(ended)[1].Attr("err").c_str());
  // Three warnings in total: the two from the sink outage and at least one from the server outage.
  ASSERT_TRUE(counted.WaitCount(failing, 3, std::chrono::seconds(10)));
  std::printf("server still gone: %s\n", logs.Find(failing).back().Attr("err").c_str());
  // The new daemon loads probe again through its -L option, on the same socket.
  ASSERT_TRUE(daemon.Start());
  before = col.Chunks();
  // Chunks arriving after the restart show the capturer reconnected on its own.
  ASSERT_TRUE(col.WaitForChunks(before + 1, std::chrono::seconds(15))) << "capture did not recover";
  EXPECT_TRUE(cap.IsCapturing());
  EXPECT_TRUE(cap.Stop().ok());
  // Stop closes the queue, which also ends the Collector's receive loop.
  EXPECT_TRUE((*q)->Closed());
}

}  // namespace
}  // namespace cw::audio
