# Sourced by scripts/test: the PulseAudio daemon the audio platform tests capture from. Its default
# sink is the null sink "loop" (the loopback capturer records its monitor); its default source is
# "virtmic", a remap of the monitor of the null sink "micfeed" (play into "micfeed" to speak into
# the microphone). Idempotent; does not block. Exports CUEWISE_TEST_PULSE=1 once the daemon is up.
start_audio_services() {
  if ! command -v pulseaudio >/dev/null 2>&1 || ! command -v pactl >/dev/null 2>&1; then
    echo "audio: pulseaudio/pactl not installed; audio platform tests will be skipped" >&2
    return 0
  fi
  if ! pulseaudio --check >/dev/null 2>&1; then
    pulseaudio -D --exit-idle-time=-1 >/dev/null 2>&1 || true
  fi
  local i
  for i in $(seq 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "audio: the PulseAudio daemon did not come up; audio platform tests will be skipped" >&2
    return 0
  fi
  _cw_has() { pactl list short "$1" 2>/dev/null | awk -v n="$2" '$2 == n { f = 1 } END { exit !f }'; }
  _cw_has sinks loop ||
    pactl load-module module-null-sink sink_name=loop sink_properties=device.description=Loopback >/dev/null || true
  _cw_has sinks micfeed ||
    pactl load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed >/dev/null || true
  _cw_has sources virtmic ||
    pactl load-module module-remap-source master=micfeed.monitor source_name=virtmic >/dev/null || true
  unset -f _cw_has
  if pactl set-default-sink loop 2>/dev/null && pactl set-default-source virtmic 2>/dev/null; then
    export CUEWISE_TEST_PULSE=1
  else
    echo "audio: could not set up the test devices; audio platform tests will be skipped" >&2
  fi
}
