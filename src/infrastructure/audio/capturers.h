#pragma once
// The two capturers the application owns: system playback by loopback ("speaker") and the
// default microphone ("microphone"). Both follow the default device of the moment and keep
// capturing across device loss; see CaptureEngine. Thread-safe.
#include <string>
#include <vector>

#include "infrastructure/audio/engine.h"

namespace cw::audio {

// Records what the speakers play, from the PulseAudio monitor of the default output.
class PulseMonitorCapturer {
 public:
  PulseMonitorCapturer(BackendPtr backend, Clock& clock);

  // The application marks a capturer initialised once it has created it; Close undoes it.
  void MarkInitialized() { engine_.MarkInitialized(); }
  // source is not used: there is one system playback.
  Expected<AudioQueue> Start(const ContextPtr& ctx, const std::string& source = "");
  Error Stop(const std::string& source = "") { return engine_.Stop(); }
  bool IsCapturing(const std::string& source = "") const { return engine_.IsCapturing(); }
  Error Close() { return engine_.Close(); }

  Expected<std::vector<Device>> ListDevices() const;
  // Capture always follows the default device.
  Error SetDevice(const std::string& source, const std::string& device_id) { return {}; }
  bool HasPermission() const { return true; }
  bool RequestPermission() { return true; }

 private:
  CaptureEngine engine_;
};

class MicrophoneCapturer {
 public:
  MicrophoneCapturer(BackendPtr backend, Clock& clock);

  void MarkInitialized() { engine_.MarkInitialized(); }
  Expected<AudioQueue> Start(const ContextPtr& ctx) { return engine_.Start(ctx); }
  Error Stop() { return engine_.Stop(); }
  bool IsCapturing() const { return engine_.IsCapturing(); }
  Error Close() { return engine_.Close(); }

  bool HasPermission() const { return true; }
  bool RequestPermission() { return true; }

 private:
  CaptureEngine engine_;
};

}  // namespace cw::audio
