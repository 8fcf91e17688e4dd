"""Memory that fanout holds for each idle caller connection, counted so that it agrees with an
outside count and says what one more idle caller costs.

    python3 bench/idle_memory.py build/bin/fanout [LABEL=PATH ...] [--connections N]
                                 [--requests K] [--parallel P] [--cpus C] [--settle S]
                                 [--dirty D] [--heap] [--track M]

Runs itself again inside a private network and mount namespace with the end-to-end tests'
scripted keep-alive backends. For each build, started afresh on the first C CPUs (default 2),
one client (or P at the same time) opens N connections (default 10,000) one after another;
each makes K requests (default 1) and then stays open, idle. The server's memory is read from /proc/PID/status
(VmRSS, and its parts RssAnon and RssFile) at these points:

  start      0.5 s after the server first accepts
  warm       after 100 requests, each on a connection of its own, closed again
  half       N/2 connections open, 1 s after the last one and again after S seconds (default
             11: the server hands freed heap memory back every 10 s)
  full       N connections open, the same two readings

(A connection that has been idle for 1 to 2 s gives back its read buffer: the 1 s readings may
still hold the buffers of the last connections opened.)
  closed     all closed again, after S seconds

and it prints three figures per connection:

  outside    (full at 1 s - start) VmRSS / N: what a script that counts from a fresh server
             finds. It includes every one-off cost of the first requests and connections
             (code and data pages of the executable and its libraries read in by the first
             request, the backend connections and their buffers, the allocator's first spans
             and per-thread caches, Asio's tables), so it is the largest; it is printed in KB
             (1000 bytes) as well as KiB.
  from warm  (full at 1 s - warm) VmRSS / N: what bench/run.py's figure (c) used to be;
             the code is paged in and the backends are connected, but the first connections'
             one-off growth and the allocator's free memory of the moment are still in it.
  idle       (full settled - half settled) RssAnon / (N/2): the anonymous memory that the
             second N/2 idle connections added, both readings taken after the server's
             release of free heap memory. One-off costs are paid by the first half, file pages
             are not counted and the allocator's caches are emptied alike at both readings:
             this is what one more idle caller costs, and the figure to compare builds by.

With --heap the server runs with live_heap.cpp loaded (LD_PRELOAD; it slows it down a little),
and the allocator's own count of bytes handed out and not freed is read at the same points:
the heap that an idle connection holds, whether or not its pages are resident yet (a block
that was never written to in full is only partly resident when first handed out, and fully so
once the allocator hands out memory that other requests have written to before). With
--track M, M more connections are opened after the full reading with every allocation
recorded, and what is still allocated 3 s later is printed grouped by call stack: the objects
one idle connection holds, with their sizes as asked for and as the allocator rounds them.
"""

import argparse
import collections
import os
import re
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List, Optional, Tuple

sys.dont_write_bytecode = True  # leave no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import backends  # noqa: E402
import netns  # noqa: E402
import procs  # noqa: E402

SERVER = ("127.0.0.1", 8080)
START_TIMEOUT = 10.0
READ_TIMEOUT = 10.0
WARM_REQUESTS = 100
FILE_MARGIN = 1000  # descriptors needed besides the idle connections
DIRTY_PARALLEL = 250  # clients of --dirty at once
# After the tracked connections are open: longer than a caller may keep quiet before its
# connection gives back its read buffer (twice one second).
TRACK_WAIT = 3.0
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: idle-memory/1\r\nAccept: */*\r\n\r\n"
# A head that fills most of a 16 KiB read buffer.
PADDED_REQUEST = REQUEST[:-2] + b"X-Pad: " + b"p" * 15000 + b"\r\n\r\n"
HEAP_WORDS = ["magic", "allocated", "heap_size", "pageheap_free", "unmapped", "thread_caches",
              "central_caches", "track", "dump"]
HEAP_MAGIC = 0x6865617076310000


def status(pid: int) -> Dict[str, int]:
    """VmRSS, RssAnon and RssFile (with RssShmem) in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                out[key] = int(line.split()[1])
    out["RssFile"] = out.get("RssFile", 0) + out.pop("RssShmem", 0)
    return out


class Heap:
    """The words that live_heap.cpp keeps in its mapped file."""

    def __init__(self, path: str):
        self.path = path

    def read(self) -> Dict[str, int]:
        with open(self.path, "rb") as f:
            data = f.read(8 * len(HEAP_WORDS))
        words = dict(zip(HEAP_WORDS, struct.unpack(f"<{len(HEAP_WORDS)}Q", data)))
        if words["magic"] != HEAP_MAGIC:
            raise RuntimeError("the heap library did not map its file")
        return words

    def set(self, word: str, value: int) -> None:
        with open(self.path, "r+b") as f:
            f.seek(8 * HEAP_WORDS.index(word))
            f.write(struct.pack("<Q", value))

    def dump(self, timeout: float = 30.0) -> None:
        self.set("dump", 1)
        deadline = time.monotonic() + timeout
        while self.read()["dump"] and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.read()["dump"]:
            raise RuntimeError("the heap library wrote no dump")


def exchange(sock: socket.socket, buf: bytes, request: bytes = REQUEST) -> bytes:
    """Sends one GET and reads its whole reply; returns what arrived beyond it."""
    sock.sendall(request)
    while b"\r\n\r\n" not in buf:
        buf = more(sock, buf)
    head, buf = buf.split(b"\r\n\r\n", 1)
    m = re.search(rb"\r\nContent-Length: (\d+)", head)
    if not head.startswith(b"HTTP/1.1 200 ") or not m:
        raise RuntimeError(f"unexpected reply head {head[:200]!r}")
    n = int(m.group(1))
    while len(buf) < n:
        buf = more(sock, buf)
    return buf[n:]


def more(sock: socket.socket, buf: bytes) -> bytes:
    data = sock.recv(65536)
    if not data:
        raise RuntimeError("the server closed the connection")
    return buf + data


def dirtyHeap(n: int, parallel: int) -> None:
    """n connections, `parallel` at a time, each sending one request with a head of nearly
    a whole read buffer and closing again: the memory the server freed after them has been
    written to, as it has in a server that has served for a while."""
    def client(count: int) -> None:
        for _ in range(count):
            s = socket.create_connection(SERVER, timeout=READ_TIMEOUT)
            exchange(s, b"", PADDED_REQUEST)
            s.close()

    threads = [threading.Thread(target=client, args=(n // parallel,)) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def openIdle(n: int, requests: int, parallel: int = 1) -> List[socket.socket]:
    """n connections that each make `requests` requests and stay open; `parallel` clients
    open them at the same time."""
    out: List[socket.socket] = []
    failures: List[str] = []

    def client(count: int) -> None:
        try:
            for _ in range(count):
                s = socket.create_connection(SERVER, timeout=READ_TIMEOUT)
                out.append(s)
                buf = b""
                for _ in range(requests):
                    buf = exchange(s, buf)
        except (OSError, RuntimeError) as e:
            failures.append(str(e))

    threads = [threading.Thread(target=client, args=(n // parallel + (i < n % parallel),))
               for i in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        for s in out:
            s.close()
        raise RuntimeError(f"{len(failures)} clients failed: {failures[0]}")
    return out


def compileLibrary(tmp: str) -> str:
    out = os.path.join(tmp, "live_heap.so")
    r = subprocess.run([os.environ.get("CXX", "g++"), "-std=c++17", "-O2", "-Wall", "-Wextra",
                        "-Werror", "-shared", "-fPIC", "-o", out,
                        os.path.join(HERE, "live_heap.cpp"), "-ldl", "-pthread"],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"building live_heap.cpp failed: {r.stderr[-500:]}")
    return out


def symbolize(dumpPath: str) -> List[Tuple[int, int, int, List[str]]]:
    """The dump's stacks with their frames named: (count, bytes, class bytes, [function])."""
    maps: List[Tuple[int, int, int, str]] = []
    stacks = []
    with open(dumpPath) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "map" and len(parts) >= 7 and parts[6].startswith("/"):
                lo, hi = (int(x, 16) for x in parts[1].split("-"))
                maps.append((lo, hi, int(parts[3], 16), parts[6]))
            elif parts[0] == "stack":
                stacks.append((int(parts[1]), int(parts[2]), int(parts[3]),
                               [int(x, 16) for x in parts[4:]]))
    where: Dict[int, Tuple[str, int]] = {}
    for _, _, _, frames in stacks:
        for a in frames:
            for lo, hi, off, path in maps:
                if lo <= a < hi:
                    where[a] = (path, a - lo + off - 1)  # the call, not the return
                    break
    names: Dict[int, str] = {}
    byModule: Dict[str, List[int]] = collections.defaultdict(list)
    for a, (path, off) in where.items():
        byModule[path].append(a)
    for path, addrs in byModule.items():
        offs = [f"0x{where[a][1]:x}" for a in addrs]
        try:
            r = subprocess.run(["addr2line", "-f", "-C", "-e", path] + offs, capture_output=True,
                               text=True, timeout=120)
            lines = r.stdout.splitlines()[0::2]
        except (OSError, subprocess.SubprocessError):
            lines = []
        for a, name in zip(addrs, lines):
            names[a] = name if name != "??" else f"{os.path.basename(path)}+{where[a][1]:x}"
    return [(c, b, u, [names.get(a, hex(a)) for a in frames]) for c, b, u, frames in stacks]


def shortName(frame: str) -> str:
    frame = re.sub(r"\(.*", "", frame)  # the parameter list
    while True:
        shorter = re.sub(r"<[^<>]*>", "", frame)  # template arguments
        if shorter == frame:
            return frame[-90:]
        frame = shorter


def measure(binary: str, opts, tmp: str, library: Optional[str]) -> Dict:
    env = dict(os.environ)
    heap = None
    dumpPath = os.path.join(tmp, "live-heap.txt")
    if library:
        heapPath = os.path.join(tmp, "live-heap.bin")
        env.update(LD_PRELOAD=library, LIVE_HEAP_FILE=heapPath, LIVE_HEAP_DUMP=dumpPath)
        heap = Heap(heapPath)
    p = procs.startServer(binary, opts.cpus, env, START_TIMEOUT)
    conns: List[socket.socket] = []
    points: Dict[str, Dict[str, int]] = {}

    def sample(name: str) -> None:
        if p.poll() is not None:
            raise RuntimeError(f"server exited with status {p.returncode}")
        points[name] = status(p.pid)
        if heap:
            time.sleep(0.05)  # the library's figures are 20 ms old at most
            points[name].update(heap.read())

    stacks = None
    try:
        time.sleep(0.5)
        sample("start")
        for _ in range(WARM_REQUESTS):
            s = socket.create_connection(SERVER, timeout=READ_TIMEOUT)
            exchange(s, b"")
            s.close()
        if opts.dirty:
            dirtyHeap(opts.dirty, DIRTY_PARALLEL)
            time.sleep(opts.settle)
        time.sleep(0.5)
        sample("warm")
        half = opts.connections // 2
        for name, n in (("half", half), ("full", opts.connections - half)):
            t0 = time.monotonic()
            conns += openIdle(n, opts.requests, opts.parallel)
            points[f"{name}_seconds"] = {"open": time.monotonic() - t0}
            time.sleep(1.0)
            sample(f"{name}_1s")
            time.sleep(opts.settle)
            sample(f"{name}_settled")
        if heap and opts.track:
            heap.set("track", 1)
            conns += openIdle(opts.track, opts.requests, opts.parallel)
            time.sleep(TRACK_WAIT)
            heap.dump()
            heap.set("track", 0)
            stacks = symbolize(dumpPath)
        for c in conns:
            c.close()
        conns = []
        time.sleep(opts.settle)
        sample("closed")
    finally:
        for c in conns:
            c.close()
        p.kill()
        p.wait()
    n, half = opts.connections, opts.connections // 2
    out = {"points": points, "connections": n, "requests": opts.requests,
           "parallel": opts.parallel}
    out["outside_bytes"] = (points["full_1s"]["VmRSS"] - points["start"]["VmRSS"]) * 1024 / n
    out["from_warm_bytes"] = (points["full_1s"]["VmRSS"] - points["warm"]["VmRSS"]) * 1024 / n
    second = n - half
    for key in ("RssAnon", "VmRSS", "RssFile") + (("allocated",) if heap else ()):
        scale = 1 if key == "allocated" else 1024
        out[f"idle_{key}"] = (points["full_settled"][key] - points["half_settled"][key]) * scale / second
    out["stacks"] = stacks
    return out


def report(label: str, m: Dict, track: int) -> None:
    pts = m["points"]
    print(f"\n{label}: {m['connections']} idle connections, {m['requests']} request(s) each,"
          f" opened by {m['parallel']} client(s) at once")
    print(f"  {'reading':<14} {'VmRSS MiB':>10} {'RssAnon MiB':>12} {'RssFile MiB':>12}"
          + (f" {'heap alloc MiB':>15} {'heap size MiB':>14} {'caches MiB':>11}"
             if "allocated" in pts["start"] else ""))
    for name in ("start", "warm", "half_1s", "half_settled", "full_1s", "full_settled", "closed"):
        p = pts[name]
        line = (f"  {name:<14} {p['VmRSS'] / 1024:10.1f} {p['RssAnon'] / 1024:12.1f}"
                f" {p['RssFile'] / 1024:12.1f}")
        if "allocated" in p:
            caches = p["thread_caches"] + p["central_caches"] + p["pageheap_free"]
            line += (f" {p['allocated'] / 2**20:15.1f} {(p['heap_size'] - p['unmapped']) / 2**20:14.1f}"
                     f" {caches / 2**20:11.1f}")
        print(line)
    print(f"  opening: {pts['half_seconds']['open']:.1f} s + {pts['full_seconds']['open']:.1f} s")
    o = m["outside_bytes"]
    print(f"  outside   (full at 1 s - start) VmRSS / N:   {o / 1000:6.2f} KB = {o / 1024:6.2f} KiB")
    w = m["from_warm_bytes"]
    print(f"  from warm (full at 1 s - warm) VmRSS / N:    {w / 1000:6.2f} KB = {w / 1024:6.2f} KiB")
    print(f"  idle      second half, settled, per connection: RssAnon {m['idle_RssAnon'] / 1024:.2f} KiB"
          f" (VmRSS {m['idle_VmRSS'] / 1024:.2f} KiB, RssFile {m['idle_RssFile'] / 1024:.2f} KiB)")
    if "idle_allocated" in m:
        print(f"            heap allocated per connection: {m['idle_allocated'] / 1024:.2f} KiB"
              f" ({m['idle_allocated']:.0f} bytes)")
    if m["stacks"]:
        print(f"  still allocated {TRACK_WAIT:.0f} s after {track} more connections, by call stack"
              " (per connection; asked for / size class):")
        total = totalClass = 0.0
        for count, asked, cls, frames in sorted(m["stacks"], key=lambda s: -s[2]):
            per, perCls = asked / track, cls / track
            total, totalClass = total + per, totalClass + perCls
            if perCls < 8:
                continue
            chain = [shortName(f) for f in frames
                     if not re.match(r"(operator new|malloc|__libc|\?\?)", f)][:4]
            print(f"    {count / track:6.2f} x {asked / max(count, 1):7.0f} B"
                  f" = {per:8.1f} / {perCls:8.1f} B   " + "  <- ".join(chain))
        print(f"    total {total:.0f} / {totalClass:.0f} B per connection")


def inside(opts) -> int:
    netns.setup()
    # The server (which inherits the limit) and this driver each hold one end of every
    # connection.
    need = opts.connections + opts.track + FILE_MARGIN
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    if min(need, hard) < need:
        raise SystemExit(f"{need} open files needed, the limit is {hard}")
    served = backends.make_backends()
    for b in served:
        b.listen()
    tmp = tempfile.mkdtemp(prefix="idle-memory-")
    library = compileLibrary(tmp) if opts.heap or opts.track else None
    builds = [("fanout", opts.binary)]
    for b in opts.baseline:
        label, _, path = b.rpartition("=")
        builds.append((label or "baseline", os.path.abspath(path)))
    for label, binary in builds:
        report(label, measure(binary, opts, tmp, library), opts.track)
    for b in served:
        b.shut()
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("baseline", nargs="*", metavar="LABEL=PATH")
    ap.add_argument("--connections", type=int, default=10_000)
    ap.add_argument("--requests", type=int, default=1)
    ap.add_argument("--parallel", type=int, default=1, help="clients opening connections at once")
    ap.add_argument("--cpus", type=int, default=2, help="0: every CPU")
    ap.add_argument("--settle", type=float, default=11.0)
    ap.add_argument("--dirty", type=int, default=0,
                    help="requests with large heads, closed again, before the warm reading")
    ap.add_argument("--heap", action="store_true")
    ap.add_argument("--track", type=int, default=0)
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    if not netns.inside():
        per = 60 + 3 * opts.settle + opts.connections * opts.requests / 500
        return netns.reexec(per * (1 + len(opts.baseline)))
    return inside(opts)


if __name__ == "__main__":
    sys.exit(main())
