#!/usr/bin/env python3
"""Memory of the desktop window with the page: proportional set size of the program's process
tree (program, web process, network process) on a private Xvfb display, first on the home view,
then on the interview view (reached with Ctrl+K, "interview", Enter sent through XTest). The
program starts signed in (tokens that expire in a day, which it only checks when it calls the
backend) with the introduction done, so it shows home without any network.
With --bare, the same figure for bench/webkit's almost empty WebKitGTK window comes first (as
WebKitGTK sets it up, then painted without GL as the program's is), and the differences to the
program. Figures of a sanitizer build are not the shipped program's: measure
a Release build (cmake -DCMAKE_BUILD_TYPE=Release), or compare the web processes only.
A measurement, not a test.
Usage: bench_webkit_pss.py <path to cuewise> [display] [--bare <path to cw_webkit_bare>]"""
import base64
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


def by_process(pids):
    out = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[name] = round(out.get(name, 0) + pss_kb([p]) / 1024, 1)
    return out


def jwt(kind, exp):
    part = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).rstrip(b"=").decode()
    return ".".join([part({"alg": "HS256", "typ": "JWT"}),
                     part({"sub": "bench", "exp": exp, "iat": int(time.time()), "type": kind}), "c2lnbmF0dXJl"])


def keys(display, sequence):
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    d = x11.XOpenDisplay(display.encode())
    # No window manager: keys go to the window under the pointer, so put it over the page.
    xtst.XTestFakeMotionEvent(d, -1, 250, 300, 0)
    x11.XFlush(d)
    time.sleep(0.2)
    for combo in sequence:
        codes = [x11.XKeysymToKeycode(d, x11.XStringToKeysym(k.encode())) for k in combo.split("+")]
        for c in codes:
            xtst.XTestFakeKeyEvent(d, c, 1, 0)
        for c in reversed(codes):
            xtst.XTestFakeKeyEvent(d, c, 0, 0)
        x11.XFlush(d)
        time.sleep(0.15)


def mappings(pids, name):
    # CW_PSS_MAPS=<dir> keeps the web process's PSS by mapping (library, anonymous, heap, shared
    # memory), to see which kind of memory a page adds.
    d = os.environ.get("CW_PSS_MAPS")
    if not d:
        return
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            by, cur = {}, "[anon]"
            with open(f"/proc/{p}/smaps") as f:
                for line in f:
                    head = line.split(None, 5)
                    if "-" in head[0] and not head[0].endswith(":"):
                        cur = head[5].strip() if len(head) > 5 else "[anon]"
                    elif head[0] == "Pss:":
                        by[cur] = by.get(cur, 0) + int(head[1])
        except OSError:
            continue
        with open(os.path.join(d, f"{name}.txt"), "w") as out:
            for k, v in sorted(by.items(), key=lambda kv: -kv[1])[:30]:
                out.write(f"{v / 1024:8.1f} {k}\n")


def shot(display, name):
    # CW_PSS_SHOTS=<dir> keeps a picture of each measured screen, to see what was measured.
    d = os.environ.get("CW_PSS_SHOTS")
    if d:
        subprocess.run(["import", "-display", display, "-window", "root", "-crop", "960x720+0+0",
                        os.path.join(d, f"{name}.png")], check=False)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def measure_bare(bare, display, env, name, args=()):
    proc = subprocess.Popen([bare, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(12)
        shot(display, name)
        pids = tree(proc.pid)
        mappings(pids, name)
        return round(pss_kb(pids) / 1024, 1), by_process(pids)
    finally:
        stop(proc)


def main():
    args = sys.argv[1:]
    bare = None
    if "--bare" in args:
        i = args.index("--bare")
        bare = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    program = os.path.abspath(args[0])
    display = args[1] if len(args) > 1 else ":93"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    home = tempfile.mkdtemp(prefix="cuewise-pss-")
    os.makedirs(f"{home}/.cuewise")
    with open(f"{home}/.cuewise/config.json", "w") as f:
        json.dump({"onboardingCompleted": True}, f)
    exp = int(time.time()) + 86400
    with open(f"{home}/.cuewise/auth.json", "w") as f:
        json.dump({"access_token": jwt("access", exp), "refresh_token": jwt("refresh", exp),
                   "refresh_token_expires_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(exp)),
                   "user": {"id": "bench", "email": "bench@example.com"}}, f)
    os.chmod(f"{home}/.cuewise/auth.json", 0o600)
    env = dict(os.environ, HOME=home, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    # A sanitizer build of the program: the web view's script engine trips the dynamic-type
    # check through libstdc++ (suppressed as in the desktop tests), and its leaks are by design.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env.setdefault("UBSAN_OPTIONS", f"print_stacktrace=1:suppressions={root}/scripts/ubsan.supp")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    time.sleep(1.5)
    result = {}
    try:
        if bare:
            result["barePssMB"], result["bareByProcess"] = measure_bare(bare, display, env, "pss-bare")
            # The program paints its page without GL; the same bare window painted that way.
            result["bareSoftwarePssMB"], result["bareSoftwareByProcess"] = measure_bare(
                bare, display, env, "pss-bare-software", ["--software"])
        app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(12)
            shot(display, "pss-home")
            pids = tree(app.pid)
            mappings(pids, "pss-home")
            result["processes"] = len(pids)
            result["homePssMB"] = round(pss_kb(pids) / 1024, 1)
            result["homeByProcess"] = by_process(pids)
            keys(display, ["Control_L+k"] + list("interview") + ["Return"])
            time.sleep(8)
            shot(display, "pss-interview")
            pids = tree(app.pid)
            mappings(pids, "pss-interview")
            result["interviewPssMB"] = round(pss_kb(pids) / 1024, 1)
            result["interviewByProcess"] = by_process(pids)
            if bare:
                result["interviewOverBareMB"] = round(result["interviewPssMB"] - result["barePssMB"], 1)
                result["interviewOverBareSoftwareMB"] = round(result["interviewPssMB"] - result["bareSoftwarePssMB"], 1)
            print(json.dumps(result))
        finally:
            stop(app)
    finally:
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
