#pragma once
// The capture engine shared by both capturers: the capturer's state machine (initialised,
// capturing, closed), the capture loop that keeps re-opening sessions with a growing back-off,
// per-packet conversion to 16 kHz mono PCM and the non-blocking 500-block queue.
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "infrastructure/audio/audio_chunk.h"
#include "infrastructure/audio/backend.h"

namespace cw::audio {

inline constexpr size_t kAudioQueueCapacity = 500;
inline constexpr Duration kPollInterval = std::chrono::milliseconds(50);
inline constexpr Duration kInitialBackoff = std::chrono::milliseconds(500);
inline constexpr Duration kMaxBackoff = std::chrono::seconds(5);

using AudioQueue = ChanPtr<AudioChunk>;

struct CaptureParams {
  DataFlow Flow = DataFlow::kRender;
  bool Loopback = false;
  AudioSource BlockLabel;  // stamped on every block
  std::string LogLabel;    // "loopback" or "mic" in the retry log lines
};

// Thread-safe. mu_ guards initialized_, capturing_, queue_ and cancel_; Start, Stop and Close take
// it exclusively, IsCapturing shares it. The capture loop never takes it, so Stop may hold it while
// it waits for the loop to end.
class CaptureEngine {
 public:
  CaptureEngine(BackendPtr backend, Clock& clock, CaptureParams params);
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  void MarkInitialized();
  // Fails with "already capturing" or "capturer not initialized".
  Expected<AudioQueue> Start(const ContextPtr& ctx);
  // Ends the capture loop, waits for it and closes the queue; nothing to do when idle.
  Error Stop();
  bool IsCapturing() const;
  // Stop, then refuse any further Start.
  Error Close();

 private:
  void runCaptureLoop(const ContextPtr& ctx, const AudioQueue& queue);
  // Runs one session until ctx ends (nil) or the session fails. *delivered tells whether the
  // device produced any audio before it ended.
  Error runCaptureSession(const ContextPtr& ctx, const AudioQueue& queue, bool* delivered);
  // Waits for d on the clock; false when ctx ended first.
  bool sleep(const ContextPtr& ctx, Duration d);

  const BackendPtr backend_;
  Clock& clock_;
  const CaptureParams params_;

  mutable std::shared_mutex mu_;
  bool initialized_ = false;
  bool capturing_ = false;
  AudioQueue queue_;
  CancelFunc cancel_;
  // The capture loop's thread; declared last so it is joined before the members above go away.
  TaskGroup tasks_;
};

}  // namespace cw::audio
