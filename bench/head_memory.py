"""Memory that fanout holds per request for very large request heads.

Usage: python3 bench/head_memory.py /path/to/fanout [--callers N] [--settle S] [--heads NAME,...]

Runs itself again inside a private network and mount namespace (lo up, backend1-3 mapped to
127.0.0.11-13). For each kind of head it starts the server afresh against three backends that
accept, read and drop whatever arrives and never answer, reads the server's VmRSS and RssAnon
from /proc/PID/status, then opens N caller connections that each send one POST head declaring a
one-byte body and never send the body: every request stays open, with its three forwards
waiting for the body, for as long as the caller keeps its connection. Once every backend has
received every forwarded head, and after the server's periodic release of free memory has run,
it reads the two figures again and prints the growth per caller next to the head's size.
"""

import argparse
import os
import socket
import sys
import threading
import time
from typing import Dict, List

sys.dont_write_bytecode = True  # leave no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import netns  # noqa: E402
import procs  # noqa: E402

SERVER = ("127.0.0.1", 8080)
BACKEND_ADDRS = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]
START_TIMEOUT = 10.0
ARRIVAL_TIMEOUT = 60.0  # for every forwarded head to reach the backends
# The server hands freed memory back to the system every 10 s: sampling after that shows what
# the open requests hold, not what parsing them used for a moment.
DEFAULT_SETTLE = 11.0


def requestLine() -> bytes:
    return b"POST /upload HTTP/1.1\r\nHost: fanout\r\nContent-Length: 1\r\n"


def repeatedName() -> bytes:
    return requestLine() + b"X: y\r\n" * 150_000 + b"\r\n"


def distinctNames() -> bytes:
    return requestLine() + b"".join(b"X%05x: y\r\n" % i for i in range(90_000)) + b"\r\n"


def oneLargeField() -> bytes:
    return requestLine() + b"X-Large: " + b"v" * 1_048_000 + b"\r\n\r\n"


HEADS = {
    "150000-fields-one-name": repeatedName,
    "90000-fields-distinct-names": distinctNames,
    "one-1MB-field": oneLargeField,
}


def memoryKb(pid: int) -> Dict[str, int]:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon"):
                out[key] = int(line.split()[1])
    return out


class SilentBackend:
    """Accepts, reads and drops everything, answers nothing; counts the bytes it received."""

    def __init__(self, address: str):
        self.received = 0
        self.lock = threading.Lock()
        self.conns: List[socket.socket] = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 80))
        self.listener.listen(256)
        threading.Thread(target=self.acceptLoop, daemon=True).start()

    def acceptLoop(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)
            threading.Thread(target=self.drain, args=(c,), daemon=True).start()

    def drain(self, c: socket.socket):
        while True:
            try:
                data = c.recv(1 << 16)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.received += len(data)

    def reset(self):
        with self.lock:
            for c in self.conns:
                c.close()
            self.conns = []
            self.received = 0


def measure(binary: str, head: bytes, callers: int, settle: float,
            backends: List[SilentBackend]) -> Dict[str, float]:
    for b in backends:
        b.reset()
    server = procs.startServer(binary, timeout=START_TIMEOUT)
    try:
        time.sleep(0.5)
        before = memoryKb(server.pid)
        conns = []
        for _ in range(callers):
            c = socket.create_connection(SERVER, timeout=10)
            c.sendall(head)
            conns.append(c)
        # Every forward writes the caller's fields again, so each backend gets at least the
        # fields' bytes once per caller.
        want = callers * (len(head) - len(requestLine()))
        deadline = time.monotonic() + ARRIVAL_TIMEOUT
        while min(b.received for b in backends) < want and time.monotonic() < deadline:
            time.sleep(0.1)
        arrived = min(b.received for b in backends) >= want
        time.sleep(settle)
        if server.poll() is not None:
            raise RuntimeError(f"server exited with status {server.returncode}")
        held = memoryKb(server.pid)
        for c in conns:
            c.close()
    finally:
        server.kill()
        server.wait()
    return {
        "arrived": arrived,
        "rss": (held["VmRSS"] - before["VmRSS"]) / callers,
        "anon": (held["RssAnon"] - before["RssAnon"]) / callers,
    }


def inside(opts) -> int:
    netns.setup()
    backends = [SilentBackend(a) for a in BACKEND_ADDRS]
    names = opts.heads.split(",") if opts.heads else list(HEADS)
    print(f"{opts.binary}: {opts.callers} callers, each holding one request open")
    print(f"{'head':30} {'head KiB':>9} {'VmRSS KiB/caller':>17} {'RssAnon KiB/caller':>19}"
          f" {'x head':>7}")
    for name in names:
        head = HEADS[name]()
        m = measure(opts.binary, head, opts.callers, opts.settle, backends)
        kib = len(head) / 1024
        note = "" if m["arrived"] else "  (not every forwarded head reached its backend)"
        print(f"{name:30} {kib:9.0f} {m['rss']:17.0f} {m['anon']:19.0f}"
              f" {m['anon'] / kib:7.1f}{note}", flush=True)
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--callers", type=int, default=20)
    ap.add_argument("--settle", type=float, default=DEFAULT_SETTLE)
    ap.add_argument("--heads", default="", help="comma-separated: " + ",".join(HEADS))
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    if not netns.inside():
        return netns.reexec(len(HEADS) * (START_TIMEOUT + ARRIVAL_TIMEOUT + opts.settle + 10))
    return inside(opts)


if __name__ == "__main__":
    sys.exit(main())
