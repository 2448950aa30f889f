// Runs both capturers against the audio system for a while (60 s unless given) with the queues read
// as the pipeline reads them, then prints the process's CPU use. Needs a running PulseAudio server.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "infrastructure/audio/capturers.h"
#include "infrastructure/audio/pulse_session.h"

namespace {
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace cw;
  using namespace cw::audio;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  auto backend = NewPulseBackend(SystemClock());
  PulseMonitorCapturer speaker(backend, SystemClock());
  MicrophoneCapturer mic(backend, SystemClock());
  speaker.MarkInitialized();
  mic.MarkInitialized();
  auto qs = speaker.Start(Context::Background());
  auto qm = mic.Start(Context::Background());
  if (!qs || !qm) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  std::atomic<long> blocks{0}, bytes{0};
  {
    TaskGroup readers;
    for (const auto& q : {*qs, *qm})
      readers.Go("reader", [&, q](const ContextPtr&) {
        while (auto c = q->Recv()) {
          blocks++;
          bytes += static_cast<long>(c->Data.size());
        }
      });
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    speaker.Stop();
    mic.Stop();  // closes the queues, which ends the readers
    std::printf("both capturers for %.1f s: CPU %.3f s = %.2f %% of one core; %ld blocks, %.1f s of 16 kHz audio\n",
                wall, cpu, 100 * cpu / wall, blocks.load(), bytes.load() / 2 / 16000.0);
  }
  return 0;
}
