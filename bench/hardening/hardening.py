#!/usr/bin/env python3
"""Figures for the bridge and start-up hardening, measured against the program in browser
mode (no display), each case with fresh temporary homes.

  bench/hardening/hardening.py path/to/cuewise [case ...]

Cases: deep, race[:starts], fds, slow, twin[:rounds], checks (all when none is given).
"""
import base64
import json
import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

BIN = None


# ---- the program ----

class Program:
    def __init__(self, home, extra_env=None, nofile=None, wait=True):
        self.home = home
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = home
        env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
        env.update(extra_env or {})

        def limit():
            if nofile:
                soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))

        self.started = time.monotonic()
        self.proc = subprocess.Popen([BIN], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=limit)
        self.out = b""
        self.lock = threading.Lock()
        self.bridge = threading.Event()
        self.port = 0
        self.token = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait:
            self.wait_bridge()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            with self.lock:
                self.out += chunk
                if not self.bridge.is_set():
                    i = self.out.find(b"[BRIDGE] UI available at ")
                    if i >= 0 and b"\n" in self.out[i:]:
                        line = self.out[i:self.out.index(b"\n", i)].decode()
                        self.port = int(line.split("127.0.0.1:")[1].split("/")[0])
                        self.token = line.split("token=")[1].strip()
                        self.bridge.set()
        self.bridge.set()

    def wait_bridge(self, timeout=60):
        self.bridge.wait(timeout)
        if not self.port:
            raise RuntimeError("no bridge line; output:\n" + self.output())

    def output(self):
        with self.lock:
            return self.out.decode(errors="replace")

    def connect(self, timeout=10):
        return Ws(self.port, self.token, timeout)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        return self.proc.returncode

    def status_kb(self, key):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


# ---- a minimal WebSocket client (text frames, client-masked) ----

class Ws:
    def __init__(self, port, token, timeout=10):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s.settimeout(timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET /bridge?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n")
        self.s.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            c = self.s.recv(4096)
            if not c:
                raise RuntimeError("closed during handshake")
            head += c
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise RuntimeError("handshake refused: " + status.decode())
        self.buf = head.split(b"\r\n\r\n", 1)[1]
        self.sendlock = threading.Lock()

    def send(self, text):
        data = text.encode() if isinstance(text, str) else text
        n = len(data)
        if n < 126:
            hdr = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            hdr = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            hdr = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        mask = os.urandom(4)
        # Masking with a zero key keeps big frames cheap to build; any key is valid.
        mask = b"\0\0\0\0"
        with self.sendlock:
            self.s.sendall(hdr + mask + data)

    def _need(self, n):
        while len(self.buf) < n:
            c = self.s.recv(1 << 20)
            if not c:
                raise RuntimeError("connection closed")
            self.buf += c
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        msg = b""
        while True:
            b0, b1 = self._need(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._need(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._need(8))[0]
            payload = self._need(n)
            op = b0 & 0x0F
            if op == 8:
                raise RuntimeError("closed by peer")
            if op in (9, 10):
                continue
            msg += payload
            if b0 & 0x80:
                return json.loads(msg)

    def answer(self, id_):
        while True:
            m = self.recv()
            if "id" in m and m["id"] == id_:
                return m

    def call(self, id_, method, args=()):
        self.send(json.dumps({"id": id_, "method": method, "args": list(args)}))
        return self.answer(id_)

    def close(self):
        self.s.close()


def tmp():
    return tempfile.mkdtemp(prefix="cw-harden-")


def env_vars(ws, id_=900):
    """Names and masked values (the last four characters show) of the stored variables."""
    r = ws.call(id_, "GetEnvVars")
    return {v["name"]: v["maskedValue"] for v in (r.get("result") or [])}


def env_names(ws, id_=900):
    return set(env_vars(ws, id_))


# ---- cases ----

def case_deep():
    home = tmp()
    p = Program(home)
    try:
        for depth in (200_000, 1_000_000, 2_000_000):
            ws = p.connect(60)
            msg = '{"id":1,"method":"GetVersion","args":[' + "[" * depth + "]" * depth + "]}"
            size = len(msg)
            try:
                ws.send(msg)
                ans = ws.recv()
                while "id" not in ans:  # events the program sends on its own
                    ans = ws.recv()
            except Exception as e:  # noqa: BLE001
                ans = f"<{e}>"
            ws.close()
            time.sleep(0.2)
            up = p.alive()
            after = None
            if up:
                w2 = p.connect()
                after = w2.call(2, "GetVersion")
                w2.close()
            print(f"deep {depth}: {size/1048576:.2f} MiB, answer={ans}, alive={up}, then GetVersion={after}")
    finally:
        print("deep exit code", p.stop())
        shutil.rmtree(home, ignore_errors=True)


def case_race(starts=10, keys=200, value_size=100_000):
    home = tmp()
    try:
        p = Program(home)
        ws = p.connect(120)
        t = time.monotonic()
        for i in range(keys):
            r = ws.call(i + 1, "SetEnvVar", [f"STORED_KEY_{i}", chr(ord("a") + i % 26) * value_size])
            if "error" in r:
                raise RuntimeError(f"SetEnvVar {i}: {r}")
            if (i + 1) % 50 == 0:
                print(f"race: {i+1} keys stored after {time.monotonic()-t:.0f} s", flush=True)
        print(f"race: stored {keys} keys in {time.monotonic()-t:.1f} s")
        ws.close()
        p.stop()
        cfg = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(home, ".cuewise")) for f in fs]
        print("race: files", [(os.path.relpath(c, home), os.path.getsize(c)) for c in cfg if os.path.isfile(c)])
        lost = 0
        for n in range(starts):
            p = Program(home)
            t0 = time.monotonic()
            ws = p.connect(120)
            ws.send(json.dumps({"id": 1, "method": "SetEnvVar", "args": [f"RACED_KEY_{n}", f"v{n}"]}))
            a = ws.answer(1)
            took = time.monotonic() - t0
            ws.close()
            p.stop()
            p = Program(home)
            ws = p.connect(120)
            names = env_names(ws)
            ws.close()
            p.stop()
            stored = sum(1 for i in range(keys) if f"STORED_KEY_{i}" in names)
            raced = sum(1 for k in range(n + 1) if f"RACED_KEY_{k}" in names)
            bad = stored != keys or raced != n + 1
            lost += bad
            print(f"race start {n}: answer={a} after {took:.2f} s; read back {stored}/{keys} stored, "
                  f"{raced}/{n+1} raced{'  LOST' if bad else ''}")
        print(f"race: {lost} of {starts} starts lost a key")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def case_fds(strangers=300):
    home = tmp()
    p = Program(home, nofile=48)
    socks = []
    try:
        for _ in range(strangers):
            try:
                socks.append(socket.create_connection(("127.0.0.1", p.port), timeout=2))
            except OSError:
                pass
        time.sleep(0.5)
        c0 = p.cpu_seconds()
        time.sleep(5)
        cpu = p.cpu_seconds() - c0
        t = time.monotonic()
        try:
            ws = p.connect(30)
            a = ws.call(1, "GetVersion")
            took = time.monotonic() - t
            ws.close()
        except Exception as e:  # noqa: BLE001
            a, took = f"<{e}>", time.monotonic() - t
        print(f"fds: {len(socks)} idle connections open; CPU over 5 s = {cpu:.2f} s ({cpu/5*100:.0f} %); "
              f"GetVersion = {a} in {took*1000:.0f} ms; alive={p.alive()}")
        if not p.alive():
            print("fds: program output tail:\n" + p.output()[-1500:])
    finally:
        for s in socks:
            s.close()
        print("fds exit code", p.stop())
        shutil.rmtree(home, ignore_errors=True)


def case_slow():
    home = tmp()
    bindir = os.path.join(home, "fakebin")
    os.makedirs(bindir)
    for name in ("claude", "gemini", "codex", "copilot"):
        path = os.path.join(bindir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nsleep 25\n")
        os.chmod(path, 0o755)
    p = Program(home, {"PATH": bindir + ":" + os.environ.get("PATH", "")})
    try:
        ws = p.connect(60)
        print("slow: select claude-cli:", ws.call(1, "SelectProvider", ["claude-cli"]))
        # Four health checks, each waiting on an agent that takes 25 s: every slow worker busy.
        for i in range(4):
            ws.send(json.dumps({"id": 100 + i, "method": "HealthCheck", "args": []}))
        t_hc = time.monotonic()
        time.sleep(1)
        lat = []
        for i in range(200):
            t = time.monotonic()
            r = ws.call(1000 + i, "GetVersion")
            lat.append((time.monotonic() - t) * 1000)
            assert r.get("result"), r
        lat.sort()
        print(f"slow: GetVersion over {len(lat)} calls: median {statistics.median(lat):.2f} ms, "
              f"p99 {lat[int(len(lat)*0.99)-1]:.2f} ms, max {lat[-1]:.2f} ms")

        # Sixty ~3 MB slow calls at once, while the slow workers are busy with fresh checks.
        hc = {}
        while len(hc) < 4:
            m = ws.recv()
            if m.get("id") in (100, 101, 102, 103):
                hc[m["id"]] = m
        print(f"slow: the four health checks answered after {time.monotonic()-t_hc:.1f} s: "
              f"{[str(m.get('result', m.get('error')))[:120] for m in hc.values()][:1]}")
        for i in range(4):
            ws.send(json.dumps({"id": 200 + i, "method": "HealthCheck", "args": []}))
        time.sleep(0.5)
        rss0 = p.status_kb("VmRSS")
        peak = [rss0]
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                peak[0] = max(peak[0], p.status_kb("VmRSS"))
                time.sleep(0.01)

        th = threading.Thread(target=poll, daemon=True)
        th.start()
        big = "x" * (3 << 20)
        payload = [json.dumps({"id": 2000 + i, "method": "TestProviderConnection", "args": [big]})
                   for i in range(60)]
        answers = {}

        def collect():
            while len(answers) < 60:
                m = ws.recv()
                if isinstance(m.get("id"), int) and 2000 <= m["id"] < 2060:
                    answers[m["id"]] = (m, time.monotonic() - t)

        t = time.monotonic()
        rd = threading.Thread(target=collect, daemon=True)
        rd.start()
        for m in payload:
            ws.send(m)
        sent = time.monotonic() - t
        rd.join()
        stop.set()
        th.join()
        print(f"slow: 60 calls sent in {sent:.2f} s, all answered after {time.monotonic()-t:.2f} s")
        kinds = {}
        for m, _ in answers.values():
            k = m.get("error", "result")[:80]
            kinds[k] = kinds.get(k, 0) + 1
        print(f"slow: VmRSS before {rss0/1024:.0f} MB, peak {peak[0]/1024:.0f} MB; 60 answers: {kinds}")
        fast_busy = [d for m, d in answers.values() if "too many" in m.get("error", "")]
        if fast_busy:
            print(f"slow: busy answers came {min(fast_busy):.2f}..{max(fast_busy):.2f} s after the first send")
        ws.close()
    finally:
        print("slow exit code", p.stop())
        shutil.rmtree(home, ignore_errors=True)


def case_twin(rounds=40):
    second_refused = 0
    key_ok = 0
    notes = []
    for n in range(rounds):
        home = tmp()
        try:
            a = Program(home, wait=False)
            b = Program(home, wait=False)
            # Whichever gets the lock serves; the other must end with the message.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if a.port or b.port:
                    if (a.proc.poll() is not None) or (b.proc.poll() is not None):
                        break
                time.sleep(0.02)
            time.sleep(0.3)
            pair = [a, b]
            ended = [x for x in pair if x.proc.poll() is not None]
            running = [x for x in pair if x.proc.poll() is None]
            ok = (len(ended) == 1 and len(running) == 1 and ended[0].proc.returncode != 0
                  and "Cuewise is already running" in ended[0].output())
            second_refused += ok
            if not ok:
                notes.append(f"round {n}: ended={[x.proc.returncode for x in ended]} "
                             f"running={len(running)} outputs={[x.output()[-200:] for x in ended]}")
            if running:
                r = running[0]
                r.wait_bridge()
                ws = r.connect(60)
                res = ws.call(1, "SetEnvVar", ["TWIN_KEY", f"secret-{n:04d}"])
                ws.close()
            for x in pair:
                x.stop()
            c = Program(home)
            ws = c.connect(60)
            stored = env_vars(ws)
            ws.close()
            c.stop()
            # The value decrypted back: its shown tail is the one written.
            got = stored.get("TWIN_KEY", "").endswith(f"{n:04d}")
            key_ok += got
            if not got:
                notes.append(f"round {n}: key missing or wrong after restart ({stored.get('TWIN_KEY')}); "
                             f"set answer {res}")
        finally:
            shutil.rmtree(home, ignore_errors=True)
    print(f"twin: {second_refused}/{rounds} rounds one start refused with the message and non-zero exit; "
          f"key read back with its value after restart in {key_ok}/{rounds}")
    for line in notes[:10]:
        print("  ", line)


def case_checks():
    home = tmp()
    try:
        cw = os.path.join(home, ".cuewise")
        os.makedirs(os.path.join(cw, "sessions"))
        old = time.time() - 3600
        # The atomic writer's names are "." + target + ".tmp-" + pid + "-" + n. Expected to go:
        # a dead writer's, and an old one of a live pid. Expected to stay: a fresh one of a
        # live writer (this script), and a name the writer never makes.
        live = os.getpid()
        for rel, age in ((".config.json.tmp-999999-1", 0), (f"sessions/.abc.json.tmp-{live}-2", old),
                         (f".config.json.tmp-{live}-3", 0), ("notes.tmp1", old)):
            path = os.path.join(cw, rel)
            with open(path, "w") as f:
                f.write("x")
            if age:
                os.utime(path, (age, age))
        print("checks: *.tmp* before start:", sorted(
            os.path.relpath(os.path.join(dp, f), cw) for dp, _, fs in os.walk(cw) for f in fs if ".tmp" in f))
        p = Program(home)
        ws = p.connect(60)
        print("checks: BASH_ENV:", ws.call(1, "SetEnvVar", ["BASH_ENV", "/tmp/x"]))
        print("checks: StartSession:", ws.call(2, "StartSession", ["measure"]))
        sdir = os.path.join(cw, "sessions")
        print(f"checks: sessions dir mode {oct(os.stat(sdir).st_mode & 0o777)}")
        for f in sorted(os.listdir(sdir)):
            print(f"checks:   {f} mode {oct(os.stat(os.path.join(sdir, f)).st_mode & 0o777)}")
        left = sorted([os.path.relpath(os.path.join(dp, f), cw) for dp, _, fs in os.walk(cw) for f in fs if ".tmp" in f])
        print("checks: *.tmp* left after start:", left)
        ws.close()
        p.stop()
    finally:
        shutil.rmtree(home, ignore_errors=True)


CASES = {"deep": case_deep, "race": case_race, "fds": case_fds, "slow": case_slow, "twin": case_twin,
         "checks": case_checks}


def main():
    global BIN
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    BIN = os.path.abspath(sys.argv[1])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    for spec in sys.argv[2:] or CASES:
        name, _, count = spec.partition(":")  # "twin:5" runs five rounds
        CASES[name](*([int(count)] if count else []))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
