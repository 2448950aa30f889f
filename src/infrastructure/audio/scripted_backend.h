#pragma once
// A capture backend driven by a script, for tests and demos without an audio system: each Open
// takes the next scripted step (a failure or a device with a format), and the test feeds the open
// device packets of any format, silent packets and device loss. With nothing scripted, Open
// fails as on a machine without the device.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infrastructure/audio/backend.h"

namespace cw::audio {

// The feeding end of one scripted session. Thread-safe: mu_ guards everything below it.
class ScriptedDevice {
 public:
  explicit ScriptedDevice(MixFormat format) : format_(format) {}
  const MixFormat& Format() const { return format_; }

  void Push(std::vector<uint8_t> data, uint32_t frames);
  // A packet the device flags as silent (its data is not looked at).
  void PushSilent(uint32_t frames);
  // Device loss: the drain after the packets pushed so far ends the session with err.
  void Fail(Error err);
  // Whether the engine has opened the session and whether it has released it again.
  bool Opened() const;
  bool Released() const;
  // Waits (really, bounded) until the engine has released the session.
  bool WaitReleased(std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  friend class ScriptedSession;
  struct Item {
    std::vector<uint8_t> data;
    uint32_t frames = 0;
    bool silent = false;
    Error failure;
  };
  const MixFormat format_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  std::deque<Item> items_;
  bool opened_ = false;
  bool released_ = false;
};

// Thread-safe: mu_ guards the script and the counters.
class ScriptedBackend : public CaptureBackend {
 public:
  explicit ScriptedBackend(std::string name = "wasapi") : name_(std::move(name)) {}

  // The next Open fails with err.
  void QueueOpenFailure(Error err);
  // The next Open succeeds with a device of this format.
  std::shared_ptr<ScriptedDevice> QueueDevice(MixFormat format);
  // Open calls so far, per flow.
  int Opens(DataFlow flow) const;
  // Waits (really, bounded) until Open has been called n times in all.
  bool WaitForOpens(int n, std::chrono::milliseconds bound = std::chrono::seconds(5));

  std::string Name() const override { return name_; }
  Expected<std::unique_ptr<CaptureSession>> Open(const ContextPtr& ctx, DataFlow flow, bool loopback) override;

 private:
  struct Step {
    Error failure;
    std::shared_ptr<ScriptedDevice> device;
  };
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  int opens_render_ = 0;
  int opens_capture_ = 0;
};

}  // namespace cw::audio
