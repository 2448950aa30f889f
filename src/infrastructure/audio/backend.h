#pragma once
// What a platform audio system supplies to the capture engine: a way to open a capture session
// on the current default device, report that device's native format and hand over the packets
// captured so far. The engine owns everything else (polling, conversion, retries, the queue).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/audio/conversion.h"

namespace cw::audio {

// Render: the system's playback (captured by loopback). Capture: a recording device.
enum class DataFlow { kRender, kCapture };

// One packet as the device delivered it. When Silent is set the device marked the packet as
// silence and Data may be empty; the engine substitutes Frames frames of zeros.
struct Packet {
  std::span<const uint8_t> Data;
  uint32_t Frames = 0;
  bool Silent = false;
};

// One open device. Every call of a session, including its destruction, comes from the one thread
// that opened it, so a backend may bind its objects to that thread. Destruction releases every
// resource in reverse order of acquisition.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual MixFormat Format() const = 0;
  // Hands every packet available now to fn, in capture order, without waiting for more. Returns an
  // error when the device or the connection to the audio system is lost; the session is then over.
  virtual Error Drain(const std::function<void(const Packet&)>& fn) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Names the audio system in log lines ("pulse", "wasapi").
  virtual std::string Name() const = 0;
  // Opens the device that is the default of the flow at this moment (with loopback: the render
  // device's playback). Gives up early, with ctx's error, when ctx ends meanwhile.
  virtual Expected<std::unique_ptr<CaptureSession>> Open(const ContextPtr& ctx, DataFlow flow, bool loopback) = 0;
};

using BackendPtr = std::shared_ptr<CaptureBackend>;

}  // namespace cw::audio
