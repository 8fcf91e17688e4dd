"""The work of one fan-out with nothing else going on: machine instructions (valgrind's
callgrind), heap allocations (the counting library of alloc_count.cpp) and system calls
(strace -f -c) per request, for GET and for POST bodies of a few sizes.

    python3 bench/per_fanout.py build/bin/fanout [--baseline [LABEL=]PATH ...]
                                [--what instructions,allocations,syscalls] [--bodies 16,16384]
                                [--requests 300,1300]

In a private network namespace (the end-to-end tests' set-up, with their scripted keep-alive
backends, which also decode chunked request bodies), one caller sends its requests one after
another on one kept-alive connection. Each figure is the difference between a run of the larger
and one of the smaller count, divided by the difference of the counts: what the process does
at start-up, at its first requests and at its end falls out. Allocations and system calls are
counted after a warm-up, over the larger count alone. Every read has a timeout; it asserts
nothing about speed.
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
sys.path.insert(0, HERE)

import allocs  # noqa: E402
import backends  # noqa: E402
import netns  # noqa: E402
import procs  # noqa: E402

SERVER = ("127.0.0.1", 8080)
READ_TIMEOUT = 60.0  # generous: under valgrind a request takes a hundred times as long
START_TIMEOUT = 60.0
WARM_REQUESTS = 200
RUN_LIMIT = 3600.0


def caller_request(body: Optional[bytes]) -> bytes:
    head = b"Host: localhost:8080\r\nUser-Agent: per-fanout/1\r\nAccept: */*\r\n"
    if body is None:
        return b"GET / HTTP/1.1\r\n" + head + b"\r\n"
    return (b"POST / HTTP/1.1\r\n" + head + b"Content-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


class Caller:
    def __init__(self):
        self.sock = socket.create_connection(SERVER, timeout=READ_TIMEOUT)
        self.buf = b""

    def _more(self) -> None:
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("the server closed the connection")
        self.buf += data

    def exchange(self, request: bytes) -> bytes:
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        if not head.startswith(b"HTTP/1.1 200 ") or not m:
            raise RuntimeError(f"unexpected reply head {head[:200]!r}")
        n = int(m.group(1))
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        lines = out.split(b"\n")[:-1]
        if len(lines) != 3 or not all(line.startswith(b"Response from ") for line in lines):
            raise RuntimeError(f"unexpected reply body {out[:300]!r}")
        return out

    def close(self) -> None:
        self.sock.close()


def start(cmd: List[str], env: Dict[str, str]) -> subprocess.Popen:
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        try:
            socket.create_connection(SERVER, timeout=1).close()
            return p
        except OSError:
            if p.poll() is not None or time.monotonic() > deadline:
                stop(p)
                raise RuntimeError(f"{cmd[0]} did not start: {p.stderr.read()[-500:]!r}")
            time.sleep(0.2)


def stop(p: subprocess.Popen) -> str:
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return p.stderr.read().decode(errors="replace")


def instructions(binary: str, request: bytes, n: int, tmp: str) -> int:
    """Instructions the whole process executed: start-up, n requests and the end."""
    out = os.path.join(tmp, "callgrind.out")
    p = start(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary],
              dict(os.environ))
    try:
        c = Caller()
        for _ in range(n):
            c.exchange(request)
        c.close()
        time.sleep(0.3)
    finally:
        log = stop(p)
    m = re.search(r"Collected : (\d+)", log)
    if not m:
        raise RuntimeError(f"callgrind gave no total: {log[-500:]!r}")
    return int(m.group(1))


def allocations(binary: str, request: bytes, n: int, tmp: str, library: str) -> float:
    countFile = os.path.join(tmp, "alloc-counts.bin")
    p = start([binary], dict(os.environ, **allocs.environment(library, countFile)))
    try:
        c = Caller()
        for _ in range(WARM_REQUESTS):
            c.exchange(request)
        time.sleep(0.3)
        before = allocs.read(countFile)
        for _ in range(n):
            c.exchange(request)
        time.sleep(0.3)  # the forwards' last frees and the backends' connections settle
        after = allocs.read(countFile)
        c.close()
    finally:
        stop(p)
    return allocs.perRequest(before, after, n)["per_request"]


def syscalls(binary: str, request: bytes, n: int, tmp: str) -> Tuple[float, Dict[str, float]]:
    out = os.path.join(tmp, "strace.txt")
    p = start([binary], dict(os.environ))
    try:
        c = Caller()
        for _ in range(WARM_REQUESTS):
            c.exchange(request)
        st = procs.attachStrace(p.pid, out)
        for _ in range(n):
            c.exchange(request)
        time.sleep(0.3)
        st.send_signal(signal.SIGINT)
        st.wait(30)
        c.close()
    finally:
        stop(p)
    calls: Dict[str, int] = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    return sum(calls.values()) / n, {k: v / n for k, v in sorted(calls.items())}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--baseline", action="append", default=[], metavar="[LABEL=]PATH")
    ap.add_argument("--what", default="instructions,allocations,syscalls")
    ap.add_argument("--bodies", default="16,16384", help="POST body sizes besides GET")
    ap.add_argument("--requests", default="300,1300", help="the two request counts")
    args = ap.parse_args()
    if not netns.inside():
        return netns.reexec(RUN_LIMIT)

    builds = [("fanout", os.path.abspath(args.binary))]
    for b in args.baseline:
        label, _, path = b.rpartition("=")
        builds.append((label or "baseline", os.path.abspath(path)))
    small, large = (int(x) for x in args.requests.split(","))
    kinds = [("GET", None)] + [(f"POST {int(s)} B", b"b" * int(s))
                               for s in args.bodies.split(",") if s]
    what = args.what.split(",")

    netns.setup()
    served = backends.make_backends()
    for b in served:
        b.listen()
    tmp = tempfile.mkdtemp(prefix="per-fanout-")
    library = allocs.build(tmp) if "allocations" in what else ""
    print(f"{'build':<12} {'request':<14} {'instructions':>13} {'allocations':>12} "
          f"{'syscalls':>9}  calls per fan-out", flush=True)
    for label, binary in builds:
        for name, body in kinds:
            req = caller_request(body)
            ir = al = sc = None
            detail = ""
            if "instructions" in what:
                ir = (instructions(binary, req, large, tmp) -
                      instructions(binary, req, small, tmp)) / (large - small)
            if "allocations" in what:
                al = allocations(binary, req, large, tmp, library)
            if "syscalls" in what:
                sc, each = syscalls(binary, req, large, tmp)
                detail = ", ".join(f"{k} {v:.2f}" for k, v in each.items())
            show = [f"{ir:13.0f}" if ir is not None else f"{'':13}",
                    f"{al:12.2f}" if al is not None else f"{'':12}",
                    f"{sc:9.2f}" if sc is not None else f"{'':9}"]
            print(f"{label:<12} {name:<14} {' '.join(show)}  {detail}", flush=True)
    for b in served:
        b.shut()
        if b.errors:
            print(f"{b.name}: {b.errors[:3]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
