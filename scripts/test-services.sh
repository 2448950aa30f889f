# Sourced by scripts/test: starts the local peers the platform tests need, once.
start_test_services() {
  if command -v Xvfb >/dev/null 2>&1 && [ -z "${CUEWISE_TEST_DISPLAY:-}" ]; then
    export CUEWISE_TEST_DISPLAY=":97"
    if ! xdpyinfo -display "$CUEWISE_TEST_DISPLAY" >/dev/null 2>&1; then
      Xvfb "$CUEWISE_TEST_DISPLAY" -screen 0 3840x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      for _ in $(seq 50); do xdpyinfo -display "$CUEWISE_TEST_DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
    fi
  fi
}
