/*
 * Binds each capturer to its own CaptureEngine with fixed parameters: loopback of the render flow
 * labelled speaker, or the capture flow labelled microphone. Starting, stopping and closing are
 * passed to that engine.
 */
#include "infrastructure/audio/capturers.h"

namespace cw::audio {

PulseMonitorCapturer::PulseMonitorCapturer(BackendPtr backend, Clock& clock)
    : engine_(std::move(backend), clock, CaptureParams{DataFlow::kRender, true, kSourceSpeaker, "loopback"}) {}

Expected<AudioQueue> PulseMonitorCapturer::Start(const ContextPtr& ctx, const std::string& source) {
  return engine_.Start(ctx);
}

Expected<std::vector<Device>> PulseMonitorCapturer::ListDevices() const {
  // There is one fixed entry, since capture follows whichever output is the default.
  Device d;
  d.ID = "system-audio";
  d.Name = "System Audio (Loopback)";
  d.IsInput = true;
  d.IsDefault = true;
  return std::vector<Device>{d};
}

MicrophoneCapturer::MicrophoneCapturer(BackendPtr backend, Clock& clock)
    : engine_(std::move(backend), clock, CaptureParams{DataFlow::kCapture, false, kSourceMicrophone, "mic"}) {}

}  // namespace cw::audio
