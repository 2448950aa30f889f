#!/usr/bin/env python3
"""Start-up of the program in browser mode: time from exec to the "[BRIDGE]" line and the
idle resident size 2 s later, as medians over N runs, each with a fresh temporary HOME and
no display.

  bench/startup/startup.py path/to/cuewise [runs=10]
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mapped_libraries(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in parts[5]:
                libs.add(parts[5])
    return len(libs)


def one_run(binary):
    with tempfile.TemporaryDirectory(prefix="cw-startup-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = home
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
        start = time.monotonic()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        buf = b""
        to_line = None
        deadline = start + 30
        while to_line is None and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.05)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            if b"[BRIDGE]" in buf:
                to_line = (time.monotonic() - start) * 1000
        if to_line is None:
            proc.kill()
            proc.wait()
            raise SystemExit("no [BRIDGE] line; output:\n" + buf.decode(errors="replace"))
        # Keep reading so the program never blocks on a full pipe while it idles.
        idle_end = time.monotonic() + 2
        while time.monotonic() < idle_end:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready and not os.read(proc.stdout.fileno(), 65536):
                break
        rss = status_kb(proc.pid, "VmRSS")
        rss_file = status_kb(proc.pid, "RssFile")
        libs = mapped_libraries(proc.pid)
        proc.terminate()
        proc.wait()
        return to_line, rss, rss_file, libs


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    results = [one_run(binary) for _ in range(runs)]
    med = lambda i: statistics.median(r[i] for r in results)
    print(f"runs: {runs}")
    print(f"exec to [BRIDGE] line: median {med(0):.1f} ms (min {min(r[0] for r in results):.1f}, "
          f"max {max(r[0] for r in results):.1f})")
    print(f"idle resident after 2 s: median {med(1) / 1024:.1f} MB ({med(2) / 1024:.1f} MB file-backed)")
    print(f"shared libraries mapped: {int(med(3))}")


if __name__ == "__main__":
    main()
