"""Soak test of fanout: thousands of keep-alive callers for a bounded time, then an audit.

Usage: python3 bench/soak.py /path/to/fanout [--seconds S] [--connections N] [--workers W]

Runs itself again inside a private network and mount namespace (lo up, backend1-3 mapped to
127.0.0.11-13), starts three recording backends on port 80 there, the server on 8080, and load
workers that keep N caller connections busy for S seconds with GETs and POST bodies of varied
sizes, some of them chunked. Each request carries an id in X-Soak-Id; the backends record the
id and a digest of the body they received. At the end it checks that every request reached
every backend exactly once with its whole body, that every caller got three lines naming its
own request, and that the server's resident memory fell back towards its baseline once the
callers had gone. Exit status 0 when all of that holds.
"""

import argparse
import asyncio
import hashlib
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List, Optional

sys.dont_write_bytecode = True  # leave no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import netns  # noqa: E402

sys.path.insert(0, HERE)
import procs  # noqa: E402

SERVER = ("127.0.0.1", 8080)
BACKENDS = [("backend1", "127.0.0.11"), ("backend2", "127.0.0.12"), ("backend3", "127.0.0.13")]
ID_HEADER = "X-Soak-Id"
START_TIMEOUT = 10.0
DRAIN_TIMEOUT = 60.0   # replies still outstanding when the time is up may take this long
REPLY_TIMEOUT = 60.0   # one reply slower than this counts as an error
SETTLE = 12.0          # seconds after the last caller closed before the final memory sample (the
                       # server gives freed memory back every 10 s)
RSS_INTERVAL = 0.5
FLUSH_INTERVAL = 1.0   # the backends append their records this often
FD_MARGIN = 200        # descriptors the server needs besides its callers' and backends'
# Memory counts as returned when what is left above the baseline is at most this share of
# the peak's excess over the baseline.
RSS_RETURN_SHARE = 0.5
# Body sizes of the POSTs and how often each is picked; 0 goes out as Content-Length 0.
BODY_SIZES = [(0, 2), (1, 2), (100, 10), (2048, 6), (16 << 10, 4), (100 << 10, 2), (1 << 20, 1)]
CHUNKED_SHARE = 0.3
GET_SHARE = 0.4
SYSCTLS = procs.SYSCTLS
# The run's records, results and server log (some 20 MB) go into one temporary directory that
# the run outside the namespace makes and removes, whatever the end: even a run inside that is
# killed at its time limit leaves nothing behind.
WORK_DIR_ENV = "FANOUT_SOAK_DIR"
LOG_TAIL_LINES = 20    # of the server's log, shown when the soak fails
log = procs.log


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:32]


# ---------------------------------------------------------------------------------------------
# Backend: records "<id> <digest> <length>" per request and answers with the id.


async def readBody(reader: asyncio.StreamReader, fields: Dict[str, str]) -> bytes:
    if "chunked" in fields.get("transfer-encoding", "").lower():
        body = bytearray()
        while True:
            line = await reader.readuntil(b"\n")
            size = int(line.split(b";")[0].strip(), 16)
            if size == 0:
                while (await reader.readuntil(b"\n")).strip():
                    pass  # trailer fields
                return bytes(body)
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    n = int(fields.get("content-length", "0"))
    return await reader.readexactly(n) if n else b""


def parseFields(head: bytes) -> Dict[str, str]:
    fields = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, sep, value = line.partition(":")
        if sep:
            fields.setdefault(name.strip().lower(), value.strip())
    return fields


def runBackend(address: str, recordPath: str) -> None:
    records: List[str] = []

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                fields = parseFields(head)
                body = await readBody(reader, fields)
                rid = fields.get(ID_HEADER.lower(), "-")
                records.append(f"{rid} {digest(body)} {len(body)}\n")
                out = rid.encode()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(out), out))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    def flush():
        if records:
            with open(recordPath, "a") as f:
                f.writelines(records)
            records.clear()

    async def main():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        server = await asyncio.start_server(serve, address, 80, backlog=4096, reuse_address=True,
                                            limit=1 << 20)
        while not stop.is_set():
            try:
                await asyncio.wait_for(stop.wait(), FLUSH_INTERVAL)
            except asyncio.TimeoutError:
                pass
            flush()
        server.close()
        flush()
        # Open caller connections would be cancelled noisily on the way out; nothing is left
        # to clean up once the records are on disk.
        os._exit(0)

    asyncio.run(main())


# ---------------------------------------------------------------------------------------------
# Load worker: `connections` callers, each sending requests one after another until the end.


def pickSize(rng: random.Random) -> int:
    total = sum(w for _, w in BODY_SIZES)
    x = rng.uniform(0, total)
    for size, w in BODY_SIZES:
        x -= w
        if x <= 0:
            return size
    return BODY_SIZES[-1][0]


async def readReply(reader: asyncio.StreamReader) -> (int, bytes):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    fields = parseFields(head)
    if "chunked" in fields.get("transfer-encoding", "").lower():
        return status, await readBody(reader, fields)
    n = int(fields.get("content-length", "0"))
    return status, (await reader.readexactly(n) if n else b"")


def runLoad(worker: int, connections: int, until: float, resultPath: str) -> None:
    rng = random.Random(worker)
    sent: Dict[str, str] = {}  # id -> digest of the body
    stats = {"requests": 0, "replies": 0, "connections": 0, "errors": 0, "bytes_sent": 0}
    errors: List[str] = []
    payload = rng.randbytes(max(s for s, _ in BODY_SIZES) + 256)

    def fault(text: str):
        stats["errors"] += 1
        if len(errors) < 20:
            errors.append(text)

    async def caller(index: int):
        await asyncio.sleep(rng.uniform(0, 2))  # spreads the connects out
        try:
            reader, writer = await asyncio.open_connection(*SERVER, limit=1 << 20)
        except OSError as e:
            fault(f"connect: {e}")
            return
        stats["connections"] += 1
        seq = 0
        try:
            while time.time() < until:
                seq += 1
                rid = f"w{worker}c{index}n{seq}"
                if rng.random() < GET_SHARE:
                    body, head = b"", f"GET /soak HTTP/1.1\r\nHost: s\r\n{ID_HEADER}: {rid}\r\n\r\n"
                    pieces = []
                else:
                    size = pickSize(rng)
                    off = rng.randrange(0, 256)
                    body = payload[off:off + size]
                    if size and rng.random() < CHUNKED_SHARE:
                        head = (f"POST /soak HTTP/1.1\r\nHost: s\r\n{ID_HEADER}: {rid}\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n")
                        cuts = sorted(rng.sample(range(1, size), min(size - 1, 3))) if size > 1 else []
                        bounds = [0] + cuts + [size]
                        pieces = [body[a:b] for a, b in zip(bounds, bounds[1:])]
                    else:
                        head = (f"POST /soak HTTP/1.1\r\nHost: s\r\n{ID_HEADER}: {rid}\r\n"
                                f"Content-Length: {size}\r\n\r\n")
                        pieces = None
                sent[rid] = digest(body)
                stats["requests"] += 1
                writer.write(head.encode())
                if pieces is None:
                    writer.write(body)
                else:
                    for p in pieces:
                        writer.write(b"%x\r\n%s\r\n" % (len(p), p))
                        await writer.drain()
                    if pieces or head.endswith("chunked\r\n\r\n"):
                        writer.write(b"0\r\n\r\n")
                await writer.drain()
                stats["bytes_sent"] += len(body)
                status, reply = await asyncio.wait_for(readReply(reader), REPLY_TIMEOUT)
                lines = sorted(reply.decode("latin-1").splitlines())
                want = sorted(f"Response from http://{n}/api: {rid}" for n, _ in BACKENDS)
                if status != 200 or lines != want:
                    fault(f"{rid}: status {status}, lines {lines[:3]!r}")
                else:
                    stats["replies"] += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError) as e:
            fault(f"connection {index}: {type(e).__name__}: {e}")
        finally:
            writer.close()

    async def main():
        await asyncio.gather(*(caller(i) for i in range(connections)))

    asyncio.run(main())
    with open(resultPath, "w") as f:
        json.dump({"stats": stats, "errors": errors, "sent": sent}, f)


# ---------------------------------------------------------------------------------------------
# The run, inside the namespace.


def rssKb(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssSampler:
    def __init__(self, pid: int):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop.wait(RSS_INTERVAL):
            self.peak = max(self.peak, rssKb(self.pid))

    def stop(self):
        self._stop.set()
        self._thread.join()


def child(args: List[str], **kw) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + args,
                            stdin=subprocess.DEVNULL, **kw)


def stopProcess(p: subprocess.Popen, timeout: float = 5.0) -> None:
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def waitAccepting(addr, p: subprocess.Popen, what: str) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise RuntimeError(f"{what} exited with status {p.returncode}")
        try:
            socket.create_connection(addr, timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} not accepting on {addr[0]}:{addr[1]}")


def audit(sent: Dict[str, str], recordPaths: List[str]) -> Dict[str, int]:
    out = {"lost": 0, "duplicates": 0, "body_mismatches": 0, "unknown": 0}
    for path in recordPaths:
        seen: Dict[str, List[str]] = {}
        try:
            with open(path) as f:
                for line in f:
                    rid, dig, _ = line.split()
                    seen.setdefault(rid, []).append(dig)
        except FileNotFoundError:
            pass
        for rid, want in sent.items():
            got = seen.get(rid, [])
            if not got:
                out["lost"] += 1
                continue
            out["duplicates"] += len(got) - 1
            out["body_mismatches"] += sum(1 for d in got if d != want)
        out["unknown"] += sum(1 for rid in seen if rid not in sent)
    return out


def raiseFileLimit(wanted: int) -> int:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    new = hard if hard != resource.RLIM_INFINITY else max(soft, wanted)
    resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
    return new


def inside(opts) -> int:
    tmp = os.environ.get(WORK_DIR_ENV) or tempfile.mkdtemp(prefix="fanout-soak-")
    try:
        return soak(opts, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def logTail(path: str, lines: int) -> None:
    try:
        with open(path, "rb") as f:
            tail = f.read().decode(errors="replace").splitlines()[-lines:]
    except OSError as e:
        log(f"no server log: {e}")
        return
    log(f"last {len(tail)} lines of the server's log:")
    for line in tail:
        log(f"  {line}")


def soak(opts, tmp: str) -> int:
    netns.setup()
    for key, value in SYSCTLS.items():
        try:
            with open(f"/proc/sys/{key}", "w") as f:
                f.write(value)
        except OSError as e:
            log(f"note: cannot set {key}: {e}")
    # Each caller costs the server one descriptor, and a request in flight three more.
    limit = raiseFileLimit(opts.connections * 4 + FD_MARGIN)
    connections = opts.connections
    if connections * 4 + FD_MARGIN > limit:
        connections = (limit - FD_MARGIN) // 4
        log(f"note: RLIMIT_NOFILE {limit} allows {connections} connections, not "
            f"{opts.connections}")
    procs: List[subprocess.Popen] = []
    recordPaths = [os.path.join(tmp, f"{name}.records") for name, _ in BACKENDS]
    server: Optional[subprocess.Popen] = None
    serverLogPath = os.path.join(tmp, "fanout.log")
    serverLog = None
    try:
        for (name, addr), path in zip(BACKENDS, recordPaths):
            p = child(["--backend", addr, path])
            procs.append(p)
            waitAccepting((addr, 80), p, name)
        serverLog = open(serverLogPath, "wb")
        server = subprocess.Popen([opts.binary], stdin=subprocess.DEVNULL, stdout=serverLog,
                                  stderr=subprocess.STDOUT, env=dict(os.environ, TZ=""))
        waitAccepting(SERVER, server, "fanout")
        time.sleep(0.5)
        baseline = rssKb(server.pid)
        sampler = RssSampler(server.pid)
        log(f"soak: {connections} connections, {opts.workers} workers, {opts.seconds:.0f} s; "
            f"server RSS baseline {baseline / 1024:.1f} MiB")

        until = time.time() + opts.seconds
        results = [os.path.join(tmp, f"load{w}.json") for w in range(opts.workers)]
        share = [connections // opts.workers + (1 if w < connections % opts.workers else 0)
                 for w in range(opts.workers)]
        loads = [child(["--load", str(w), str(share[w]), repr(until), results[w]])
                 for w in range(opts.workers)]
        started = time.monotonic()
        for p in loads:
            try:
                p.wait(max(1.0, until - time.time()) + DRAIN_TIMEOUT)
            except subprocess.TimeoutExpired:
                log(f"load worker {p.pid} still running after the drain time; ended")
                stopProcess(p)
        elapsed = time.monotonic() - started
        time.sleep(SETTLE)
        sampler.stop()
        final = rssKb(server.pid)
        alive = server.poll() is None
        # The backends write what they still hold when they stop.
        for p in procs:
            stopProcess(p)
        procs = []

        stats = {"requests": 0, "replies": 0, "connections": 0, "errors": 0, "bytes_sent": 0}
        errors: List[str] = []
        sent: Dict[str, str] = {}
        for path in results:
            try:
                with open(path) as f:
                    r = json.load(f)
            except (OSError, ValueError):
                stats["errors"] += 1
                errors.append(f"no result from {os.path.basename(path)}")
                continue
            for k in stats:
                stats[k] += r["stats"][k]
            errors += r["errors"]
            sent.update(r["sent"])
        a = audit(sent, recordPaths)
    finally:
        for p in procs:
            stopProcess(p)
        if server is not None:
            stopProcess(server)
        if serverLog is not None:
            serverLog.close()

    peak = max(sampler.peak, final, baseline)
    excess = peak - baseline
    returned = final - baseline <= RSS_RETURN_SHARE * excess or final - baseline <= 1024
    log(f"requests          {stats['requests']} ({stats['requests'] / elapsed:.0f}/s, "
        f"{stats['bytes_sent'] / (1 << 20):.0f} MiB of bodies)")
    log(f"connections       {stats['connections']}")
    log(f"replies ok        {stats['replies']}")
    log(f"errors            {stats['errors']}")
    for e in errors[:10]:
        log(f"  {e}")
    log(f"lost requests     {a['lost']} (request-backend pairs never recorded)")
    log(f"duplicates        {a['duplicates']}")
    log(f"body mismatches   {a['body_mismatches']}")
    log(f"unknown ids       {a['unknown']}")
    log(f"server RSS        baseline {baseline / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
        f"final {final / 1024:.1f} MiB ({'returned' if returned else 'NOT returned'} "
        f"towards the baseline)")
    log(f"server            {'running' if alive else 'EXITED'}")
    ok = (alive and returned and stats["errors"] == 0 and stats["requests"] > 0
          and a["lost"] == 0 and a["duplicates"] == 0 and a["body_mismatches"] == 0
          and a["unknown"] == 0)
    if not ok:
        logTail(serverLogPath, LOG_TAIL_LINES)
    log("soak: " + ("ok" if ok else "FAILED"))
    return 0 if ok else 1


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--backend":
        runBackend(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--load":
        runLoad(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=float, default=120.0)
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--workers", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    opts = ap.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    if not os.access(opts.binary, os.X_OK):
        log(f"soak: {opts.binary} is not an executable file")
        return 2
    if not netns.inside():
        sys.argv = [sys.argv[0], opts.binary, "--seconds", repr(opts.seconds), "--connections",
                    str(opts.connections), "--workers", str(opts.workers)]
        os.environ[WORK_DIR_ENV] = tempfile.mkdtemp(prefix="fanout-soak-")
        try:
            return netns.reexec(opts.seconds + DRAIN_TIMEOUT + 120)
        finally:
            shutil.rmtree(os.environ[WORK_DIR_ENV], ignore_errors=True)
    return inside(opts)


if __name__ == "__main__":
    sys.exit(main())
