# Sourced by scripts/test: starts the local peers the platform tests need, once. Every
# step first checks whether its service already runs, so sourcing it again is harmless.
start_test_services() {
  if command -v Xvfb >/dev/null 2>&1 && [ -z "${CUEWISE_TEST_DISPLAY:-}" ]; then
    export CUEWISE_TEST_DISPLAY=":97"
    if ! xdpyinfo -display "$CUEWISE_TEST_DISPLAY" >/dev/null 2>&1; then
      Xvfb "$CUEWISE_TEST_DISPLAY" -screen 0 3840x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      for _ in $(seq 50); do xdpyinfo -display "$CUEWISE_TEST_DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
    fi
  fi
  start_window_manager
}

# A small window manager on the test display, for the always-on-top and dialog tests.
start_window_manager() {
  local d="${CUEWISE_TEST_DISPLAY:-}"
  [ -n "$d" ] && command -v openbox >/dev/null 2>&1 || return 0
  xdpyinfo -display "$d" >/dev/null 2>&1 || return 0
  if ! xprop -display "$d" -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    DISPLAY="$d" setsid openbox --sm-disable </dev/null >/dev/null 2>&1 &
    for _ in $(seq 50); do
      xprop -display "$d" -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
  fi
}
