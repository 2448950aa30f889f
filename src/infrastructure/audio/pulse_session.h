#pragma once
// The Linux session of the capture engine on PulseAudio (PipeWire's Pulse server too). Loopback
// records the monitor of the default sink, the microphone the default source, each at the
// device's native rate and channels in 32-bit float. A session that loses its device or the
// server fails, so the engine retries, and the next session opens the default of that moment.
#include <string>

#include "base/clock.h"
#include "infrastructure/audio/backend.h"

namespace cw::audio {

struct PulseOptions {
  std::string Server;  // "" = the standard server lookup
  std::string ClientName = "Cuewise";
  Duration OpenTimeout = std::chrono::seconds(5);  // connecting and querying the device
};

// Safe to share between capturers: each session has its own connection, used only on the thread
// that opened it.
BackendPtr NewPulseBackend(Clock& clock, PulseOptions options = {});

}  // namespace cw::audio
