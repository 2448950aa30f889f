#!/usr/bin/env python3
"""Memory of the desktop window with the page: proportional set size of the program's process
tree (program, web process, network process) on a private Xvfb display, first on the home view,
then on the interview view (reached with Ctrl+K, "interview", Enter sent through XTest).
A measurement, not a test. Usage: bench_webkit_pss.py <path to cuewise> [display]"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def keys(display, sequence):
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    for combo in sequence:
        codes = [x11.XKeysymToKeycode(d, x11.XStringToKeysym(k.encode())) for k in combo.split("+")]
        for c in codes:
            xtst.XTestFakeKeyEvent(d, c, 1, 0)
        for c in reversed(codes):
            xtst.XTestFakeKeyEvent(d, c, 0, 0)
        x11.XFlush(d)
        time.sleep(0.15)


def main():
    program = os.path.abspath(sys.argv[1])
    display = sys.argv[2] if len(sys.argv) > 2 else ":93"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    home = tempfile.mkdtemp(prefix="cuewise-pss-")
    os.makedirs(f"{home}/.cuewise")
    with open(f"{home}/.cuewise/config.json", "w") as f:
        json.dump({"onboardingCompleted": True}, f)
    env = dict(os.environ, HOME=home, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    time.sleep(1.5)
    app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(12)
        home_kb = pss_kb(tree(app.pid))
        keys(display, ["Control_L+k"] + list("interview") + ["Return"])
        time.sleep(8)
        interview_kb = pss_kb(tree(app.pid))
        print(json.dumps({"processes": len(tree(app.pid)), "homePssMB": round(home_kb / 1024, 1),
                          "interviewPssMB": round(interview_kb / 1024, 1)}))
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
