"""Resident memory of fanout while one very large backend reply passes through it, and after.

Usage: python3 bench/reply_memory.py [LABEL=]BINARY [...] [--before OLD] [--after NEW]
           [--size MIB] [--framings length,chunked,gzip,h2] [--rounds N]
           [--after-seconds 1,3,5]

Runs itself again inside a private network and mount namespace, as the end-to-end tests do (lo
up, backend1-3 mapped to 127.0.0.11-13). For each framing and each binary in turn it starts the
server afresh. backend1 answers with one body of SIZE MiB (default 256), sent block by block;
backend2 and backend3 answer a few bytes. One caller sends one GET, reads the whole fan-out reply
and checks its length (the three result lines). From /proc/PID/status of the server: VmRSS
before the request, VmHWM (the peak since the start) once the reply is read, and VmRSS at each
of the given seconds after that, while the caller keeps its connection open.

Framings of backend1's reply:
  length   Content-Length
  chunked  chunked coding, 64 KiB chunks
  gzip     Content-Encoding: gzip with Content-Length; SIZE is that of the decoded body, which
           the server decodes since it asked for gzip itself
  h2       backend1 redirects to https://backend1/big, which nginx serves over HTTP/2 (TLS, a
           test CA given to the server in SSL_CERT_FILE); needs nginx and openssl
           (scripts/install-deps.sh test)

It measures; it asserts nothing.
"""

import argparse
import os
import shutil
import socket
import sys
import time
import zlib
from typing import Dict, List, Optional, Tuple

sys.dont_write_bytecode = True  # leave no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import netns  # noqa: E402
from backends import BACKEND_ADDRESSES, Backend, Reply  # noqa: E402
from cases_proxy import ProxyFanout  # noqa: E402
from cases_tls import HTTPS_PORT, Nginx as TlsNginx, pki  # noqa: E402
from harness import Failure  # noqa: E402

MIB = 1 << 20
FRAMINGS = ("length", "chunked", "gzip", "h2")
BIG_PATH = "/big"
BLOCK = 64 << 10  # backend1's writes, and its chunks in chunked coding
MAX_HEAD = 64 << 10
SETTLE = 0.5  # after the start, before the first reading
READ_TIMEOUT = 120.0  # for the whole reply
IO_TIMEOUT = 30.0  # for any one read or write
STOP_WAIT = 5.0  # the server's and nginx's stop, the backends' threads
REQUEST = b"GET /big HTTP/1.1\r\nHost: fanout\r\n\r\n"
RESULT_PREFIX = "Response from {url}: "
KEEP = 4096  # body bytes kept to show what a wrong reply held


def pattern(size: int) -> bytes:
    """A block of text whose period is short enough for deflate to find it."""
    line = b"fanout reply memory benchmark, one large body.\n"
    return (line * (size // len(line) + 1))[:size]


_gzip: Dict[int, bytes] = {}


def gzipped(size: int) -> bytes:
    if size not in _gzip:
        z = zlib.compressobj(1, zlib.DEFLATED, 31)
        block = pattern(MIB)
        parts = [z.compress(block) for _ in range(size // MIB)]
        parts += [z.compress(block[:size % MIB]), z.flush()]
        _gzip[size] = b"".join(parts)
    return _gzip[size]


def largeReply(framing: str, size: int) -> Reply:
    """backend1's reply: one body of `size` bytes in the given framing, sent block by block."""
    if framing == "gzip":
        body = gzipped(size)
        return Reply(headers=[("Content-Type", "text/plain"), ("Content-Encoding", "gzip"),
                              ("Content-Length", str(len(body)))],
                     stream=lambda: iter([body]))
    chunked = framing == "chunked"
    block = pattern(BLOCK)

    def pieces():
        left = size
        while left:
            n = min(left, len(block))
            piece = memoryview(block)[:n]
            if chunked:
                yield b"%x\r\n" % n
                yield piece
                yield b"\r\n"
            else:
                yield piece
            left -= n
        if chunked:
            yield b"0\r\n\r\n"

    framing_field = ("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(size))
    return Reply(headers=[("Content-Type", "text/plain"), framing_field], stream=pieces)


H2_SERVER = """    server {{
        listen {address}:{port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ root {dir}; }}
    }}
"""


class LargeFileNginx(TlsNginx):
    """nginx with TLS and http2 on port 443 of backend1's address, serving one file of `size`
    bytes (sparse: it takes no disk and reads as zeros); its log gives each request's
    protocol."""

    FIELDS = ("protocol",)

    def __init__(self, size: int):
        self.size = size
        super().__init__()

    def config(self) -> str:
        with open(os.path.join(self.dir, BIG_PATH.lstrip("/")), "wb") as f:
            f.truncate(self.size)
        p = pki()
        server = H2_SERVER.format(address=BACKEND_ADDRESSES[0][1], port=HTTPS_PORT, cert=p.good,
                                  key=p.key(p.good), dir=self.dir)
        return self.conf(log="$server_protocol", extra="", servers=server)


class BodyReader:
    """The caller's side: one reply read as it comes, its body counted rather than kept."""

    def __init__(self, sock: socket.socket, deadline: float):
        self.sock = sock
        self.deadline = deadline
        self.buf = bytearray()
        self.scratch = bytearray(MIB)

    def fill(self) -> None:
        if time.monotonic() > self.deadline:
            raise Failure(f"reply not read within {READ_TIMEOUT:.0f} s")
        n = self.sock.recv_into(self.scratch)
        if n == 0:
            raise Failure("connection closed inside the reply")
        self.buf += memoryview(self.scratch)[:n]

    def until(self, marker: bytes) -> bytes:
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                out = bytes(self.buf[:i])
                del self.buf[:i + len(marker)]
                return out
            if len(self.buf) > MAX_HEAD:
                raise Failure(f"no {marker!r} in {MAX_HEAD} bytes")
            self.fill()

    def skip(self, n: int, kept: bytearray) -> None:
        """Consumes n bytes, keeping the first KEEP of the body in `kept`."""
        while n:
            if not self.buf:
                self.fill()
            take = min(n, len(self.buf))
            if len(kept) < KEEP:
                kept += self.buf[:min(take, KEEP - len(kept))]
            del self.buf[:take]
            n -= take

    def reply(self) -> Tuple[int, int, bytes]:
        """Status, body length and the body's first bytes."""
        head = self.until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        try:
            status = int(head[0].split(" ")[1])
        except (IndexError, ValueError):
            raise Failure(f"status line {head[0][:80]!r}")
        fields = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        kept = bytearray()
        length = 0
        if "chunked" in fields.get("transfer-encoding", "").lower():
            while True:
                line = self.until(b"\r\n")
                try:
                    size = int(line.split(b";")[0], 16)
                except ValueError:
                    raise Failure(f"chunk size line {line[:80]!r} after {length} body bytes, "
                                  f"then {bytes(self.buf[:40])!r}")
                if size == 0:
                    while self.until(b"\r\n"):  # trailer fields, then the empty line
                        pass
                    break
                self.skip(size, kept)
                length += size
                self.until(b"\r\n")
        else:
            length = int(fields.get("content-length", "0"))
            self.skip(length, kept)
        return status, length, bytes(kept)


def status(pid: int) -> Dict[str, float]:
    """VmRSS and VmHWM of the process, in MiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(line.split()[1]) / 1024
    return out


def expectedLength(size: int) -> int:
    """The fan-out reply's body: backend1's line with the large body, and the others' lines with
    the e2e backends' default bodies; each line ends in a line feed."""
    total = 0
    for i, (name, _) in enumerate(BACKEND_ADDRESSES):
        body = size if i == 0 else len(f"from {name}")
        total += len(RESULT_PREFIX.format(url=f"http://{name}/api")) + body + 1
    return total


def verdict(status_code: int, length: int, kept: bytes, want: int) -> str:
    if status_code == 200 and length == want:
        return "ok"
    errors = [line for line in kept.decode("latin-1").split("\n") if line.startswith("Error: ")]
    note = f": {errors[0][:160]}" if errors else ""
    return f"status {status_code}, {length} bytes, want {want}{note}"


def measureOne(binary: str, framing: str, size: int, after: List[float]) -> Dict[str, object]:
    env = {"SSL_CERT_FILE": pki().ca} if framing == "h2" else {}
    server = ProxyFanout(binary, env)
    server.start()
    try:
        time.sleep(SETTLE)
        pid = server.proc.pid
        row: Dict[str, object] = {"before": status(pid)["VmRSS"]}
        with socket.create_connection(("127.0.0.1", 8080), timeout=IO_TIMEOUT) as c:
            started = time.monotonic()
            c.sendall(REQUEST)
            code, length, kept = BodyReader(c, started + READ_TIMEOUT).reply()
            done = time.monotonic()
            row["peak"] = status(pid)["VmHWM"]
            row["seconds"] = done - started
            for s in after:
                time.sleep(max(0.0, done + s - time.monotonic()))
                row[f"+{s:g} s"] = status(pid)["VmRSS"]
        row["reply"] = verdict(code, length, kept, expectedLength(size))
        row["log"] = server.log_lines()
        return row
    finally:
        server.stop()


def measure(binary: str, framing: str, size: int, after: List[float]) -> Dict[str, object]:
    """One run: backend1 set up for the framing, the server started, measured and stopped."""
    others = [Backend(n, a) for n, a in BACKEND_ADDRESSES[1:]]
    for b in others:
        b.listen()
    nginx: Optional[LargeFileNginx] = None
    first = None
    try:
        first = Backend(*BACKEND_ADDRESSES[0])
        if framing == "h2":
            nginx = LargeFileNginx(size)
            first.reply(Reply(status=302, headers=[("Location", f"https://backend1{BIG_PATH}")]))
        else:
            first.reply(largeReply(framing, size))
        first.listen()
        row = measureOne(binary, framing, size, after)
        if nginx is not None:
            protocols = [e["protocol"] for e in nginx.access(1)]
            if protocols != ["HTTP/2.0"]:
                row["reply"] = f"{row['reply']}; backend1 saw {protocols}"
        return row
    except (Failure, OSError) as e:
        return {"reply": f"failed: {e}", "log": []}
    finally:
        if first is not None:
            first.shut()
        for b in others:
            b.shut()
        if nginx is not None:
            nginx.stop()


def figure(v) -> str:
    return f"{v:.1f}" if isinstance(v, float) else "-"


def inside(opts) -> int:
    netns.setup()
    size = opts.size * MIB
    after = [float(s) for s in opts.after_seconds.split(",") if s]
    framings = [f for f in opts.framings.split(",") if f]
    if "h2" in framings and shutil.which("nginx") is None:
        print("h2 left out: nginx is not installed (scripts/install-deps.sh test)")
        framings.remove("h2")
    if "gzip" in framings:
        gzipped(size)  # made once, before any server runs
    cols = ["before", "peak"] + [f"+{s:g} s" for s in after]
    width = max(len(label) for label, _ in opts.binaries)
    print(f"one reply of {opts.size} MiB from backend1; VmRSS in MiB before the request, VmHWM "
          f"when the reply was read, VmRSS after it")
    print(f"{'binary':{width}} {'framing':8} " + " ".join(f"{c:>7}" for c in cols)
          + f" {'read s':>6}  reply", flush=True)
    notes = []
    for r in range(opts.rounds):
        for framing in framings:
            for label, binary in opts.binaries:
                row = measure(binary, framing, size, after)
                print(f"{label:{width}} {framing:8} "
                      + " ".join(f"{figure(row.get(c)):>7}" for c in cols)
                      + f" {figure(row.get('seconds')):>6}  {row['reply']}", flush=True)
                if row["log"]:
                    notes.append(f"{label}, {framing}: {len(row['log'])} log line(s), the first: "
                                 f"{row['log'][0][:200]}")
    for n in notes:
        print(n)
    return 0


def binaries(opts) -> List[Tuple[str, str]]:
    out = []
    for i, arg in enumerate(opts.binary):
        label, sep, path = arg.partition("=")
        out.append((label, path) if sep else (f"#{i + 1}" if len(opts.binary) > 1 else "fanout",
                                              arg))
    out += [(k, v) for k, v in (("before", opts.before), ("after", opts.after)) if v]
    return [(label, os.path.abspath(path)) for label, path in out]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    ap.add_argument("binary", nargs="*", help="[LABEL=]path of a fanout executable")
    ap.add_argument("--before", help="the executable before a change")
    ap.add_argument("--after", help="the executable after it")
    ap.add_argument("--size", type=int, default=256, help="backend1's body in MiB")
    ap.add_argument("--framings", default="length", help="comma-separated: " + ",".join(FRAMINGS))
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--after-seconds", default="1,3,5")
    opts = ap.parse_args()
    opts.binaries = binaries(opts)
    if not opts.binaries:
        ap.error("no fanout executable given")
    unknown = [f for f in opts.framings.split(",") if f and f not in FRAMINGS]
    if unknown:
        ap.error(f"unknown framing {unknown}")
    missing = [path for _, path in opts.binaries if not os.access(path, os.X_OK)]
    if missing:
        ap.error(f"not an executable: {missing}")
    if not netns.inside():
        runs = opts.rounds * len(opts.framings.split(",")) * len(opts.binaries)
        last = max(float(s) for s in opts.after_seconds.split(",") if s)
        return netns.reexec(30 + runs * (READ_TIMEOUT + last + 4 * STOP_WAIT + 15))
    return inside(opts)


if __name__ == "__main__":
    sys.exit(main())
