"""Bounds on the backend reply bodies held in memory: one reply at most an eighth of the
process's memory limit, all the replies held at once at most half of it. The limit is a memory
cgroup of the test's own (cgroup v1 memory.limit_in_bytes or v2 memory.max, 1 GiB) that the
server is put in before it starts. A reply past a bound fails its forward alone, with a line
that names the bound; its backend connection is closed, not kept for the next request; the
other replies arrive whole and the process goes on serving. Without a cgroup of its own the
server's limit is the machine's memory, and a reply of a few hundred MiB arrives whole.

Large bodies are streamed from a repeated block and compared by length and digest, never held
whole here. The gzip stream that decodes to many GiB is made once and kept in the temporary
directory for later runs.

A machine without a writable memory cgroup skips the cases that need one, and so does a build
with a sanitizer: its shadow memory and quarantine are charged to the group, whose limit then
says nothing of the server's own bounds.
"""

import contextlib
import functools
import hashlib
import itertools
import os
import signal
import socket
import struct
import tempfile
import threading
import time
import zlib
from typing import Callable, Iterable, List, Optional

from backends import BACKEND_ADDRESSES, Reply
from cases_proxy import ProxyFanout
from cases_tls import HTTPS_PORT, Nginx as TlsNginx, pki, redirect_to
from harness import LOG_LINE, PORT, Failure, Fanout, Group, Skip, check, equal, request

bounds = Group("bounds", starts_server=False)
machine = Group("bounds-machine")
GROUPS = [bounds, machine]

MIB = 1 << 20
GIB = 1 << 30
GROUP_LIMIT = GIB
ONE_REPLY_BOUND = GROUP_LIMIT // 8
ALL_REPLIES_BOUND = GROUP_LIMIT // 2
ONE_REPLY = "one reply"
ALL_REPLIES = "all replies held at once"

PIECE = MIB  # what a backend sends and a caller reads at a time
BESIDE_BODY = 64 * MIB  # the whole reply of another backend in the same fan-out
MACHINE_BODY = 256 * MIB
ENDLESS_CAP = 2 * GIB  # an "endless" body stops after this many bytes or seconds
ENDLESS_SECONDS = 30.0
GZIP_DECODED = 8 * GIB
GZIP_SEGMENT = 64 * MIB
DECLARED_LENGTH = 1 << 40
DECLARED_SENT = 4096  # the part of the declared body that is sent
HOLD_SECONDS = 20.0  # then a backend that sent a part of its body ends the reply
CALLER_TIMEOUT = 40.0  # a caller's wait for the next bytes of the reply
PROMPT_TIMEOUT = 10.0  # the same for a reply that needs no body read, half of HOLD_SECONDS
# Two callers' fan-outs whose six bodies are read at once: each body below the bound for one
# reply by more than the kernel's socket buffers hold, so that together they pass the budget.
CALLERS = 2
HELD_BELOW_ONE = 4 * MIB
GATE_SECONDS = 20.0
REMOVE_SECONDS = 5.0
MAX_LINE = 65536  # a reply head line or chunk-size line longer than this is a fault
LOG_PREFIX = len("2006/01/02 15:04:05 ")


def over_bound(bound: int, scope: str) -> str:
    return f"reply body too large: over the bound of {bound} bytes for {scope}"


def small(b) -> Reply:
    return Reply(body=f"from {b.name}".encode())


def served_line(b, body: Optional[str] = None) -> str:
    return f"Response from {b.url}: {body or 'from ' + b.name}"


# --- bodies ---------------------------------------------------------------------------------

FILL = (bytes(range(0x21, 0x7f)) * (PIECE // 94 + 1))[:PIECE]  # printable, no line feed


def body_pieces(size: int, tag: str) -> Iterable[bytes]:
    """`size` bytes in pieces of PIECE, each opened by the tag and its number, so that a piece
    lost, doubled or misplaced changes the digest."""
    for i, at in enumerate(range(0, size, PIECE)):
        head = f"{tag} {i} ".encode()
        yield (head + FILL[len(head):])[:size - at]


def sized(b, size: int, pieces: Optional[Callable[[], Iterable[bytes]]] = None) -> Reply:
    return Reply(headers=[("Content-Length", str(size))],
                 stream=pieces or (lambda: body_pieces(size, b.name)))


def endless_chunks(stop: threading.Event) -> Iterable[bytes]:
    chunk = b"%x\r\n" % PIECE + FILL + b"\r\n"
    deadline = time.monotonic() + ENDLESS_SECONDS
    for _ in range(ENDLESS_CAP // PIECE):
        if stop.is_set() or time.monotonic() > deadline:
            break
        yield chunk
    yield b"0\r\n\r\n"


def endless(stop: threading.Event) -> Reply:
    return Reply(headers=[("Transfer-Encoding", "chunked")], stream=lambda: endless_chunks(stop))


def gzip_bomb(stop: threading.Event) -> Reply:
    with open(gzip_zeros(), "rb") as f:
        data = f.read()
    view = memoryview(data)
    return Reply(headers=[("Content-Encoding", "gzip"), ("Content-Length", str(len(data)))],
                 stream=lambda: (view[at:at + PIECE] for at in range(0, len(data), PIECE)))


def declared_huge(stop: threading.Event) -> Reply:
    def pieces():
        yield FILL[:DECLARED_SENT]
        stop.wait(HOLD_SECONDS)

    return Reply(headers=[("Content-Length", str(DECLARED_LENGTH))], stream=pieces)


GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"  # deflate, no name, no time


def gzip_zeros() -> str:
    """A gzip file of GZIP_DECODED zero bytes (about 8 MB), made once per machine."""
    path = os.path.join(tempfile.gettempdir(), f"fanout-e2e-zeros-{GZIP_DECODED // GIB}GiB.gz")
    if os.path.exists(path):
        return path
    zeros = bytes(GZIP_SEGMENT)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)  # raw deflate: the wrapper is ours
    # A full flush starts the compressor afresh, so every segment of zeros compresses to the
    # same bytes: one is made and written again and again.
    segment = deflate.compress(zeros) + deflate.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(GZIP_DECODED // GZIP_SEGMENT):
        crc = zlib.crc32(zeros, crc)
    part = f"{path}.{os.getpid()}.part"
    try:
        with open(part, "wb") as f:
            f.write(GZIP_HEADER)
            for _ in range(GZIP_DECODED // GZIP_SEGMENT):
                f.write(segment)
            f.write(deflate.flush())
            f.write(struct.pack("<II", crc, GZIP_DECODED & 0xffffffff))
        os.replace(part, path)  # whole or not at all, for runs side by side
    finally:
        if os.path.exists(part):
            os.unlink(part)
    return path


class Gate:
    """Holds back the last piece of each of `count` bodies until all of them have sent the rest
    (or failed), so that the server reads them all at once."""

    def __init__(self, count: int):
        self.count = count
        self.arrived = 0
        self.cond = threading.Condition()

    def arrive(self) -> None:
        with self.cond:
            self.arrived += 1
            self.cond.notify_all()

    def wait(self) -> None:
        with self.cond:
            self.cond.wait_for(lambda: self.arrived >= self.count, GATE_SECONDS)

    def pieces(self, pieces: Iterable[bytes]) -> Iterable[bytes]:
        arrived = False
        try:
            last = None
            for p in pieces:
                if last is not None:
                    yield last
                last = p
            self.arrive()
            arrived = True
            self.wait()
            yield last
        finally:
            if not arrived:  # the server closed this connection: nothing more to wait for
                self.arrive()


# --- the caller -------------------------------------------------------------------------------

class Lines:
    """The lines of a body fed in pieces: a short line kept whole, a long one as its start,
    length and digest."""

    KEEP = 4096

    def __init__(self):
        self.done: List[str] = []
        self._start()

    def _start(self) -> None:
        self.head = b""
        self.size = 0
        self.digest = hashlib.sha256()

    def feed(self, data: bytes) -> None:
        at = 0
        while True:
            nl = data.find(b"\n", at)
            part = data[at:] if nl < 0 else data[at:nl]
            if len(self.head) < self.KEEP:
                self.head += part[:self.KEEP - len(self.head)]
            self.size += len(part)
            self.digest.update(part)
            if nl < 0:
                return
            self.done.append(self._summary())
            self._start()
            at = nl + 1

    def _summary(self) -> str:
        text = self.head.decode("latin-1")
        if self.size <= self.KEEP:
            return text
        return f"{text[:80]}... ({self.size} bytes, sha256 {self.digest.hexdigest()[:16]})"

    def end(self) -> List[str]:
        if self.size:
            self.done.append(self._summary() + " (no line feed at the end)")
        return self.done


@functools.lru_cache(maxsize=None)
def whole_line(b, size: int) -> str:
    """The summary of the result line of backend b's reply of `size` body bytes."""
    lines = Lines()
    lines.feed(f"Response from {b.url}: ".encode())
    for p in body_pieces(size, b.name):
        lines.feed(p)
    lines.feed(b"\n")
    return lines.end()[0]


class Incoming:
    """A reply read from a socket in pieces, so that no body is ever held whole."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buf = b""
        self.pos = 0

    def _more(self) -> None:
        try:
            data = self.sock.recv(PIECE)
        except socket.timeout:
            raise Failure(f"no reply data within {self.sock.gettimeout():.0f} s")
        except ConnectionResetError:
            data = b""
        if not data:
            raise Failure("connection closed inside the reply")
        self.buf = self.buf[self.pos:] + data
        self.pos = 0

    def line(self) -> bytes:
        while True:
            nl = self.buf.find(b"\r\n", self.pos)
            if nl >= 0:
                out, self.pos = self.buf[self.pos:nl], nl + 2
                return out
            check(len(self.buf) - self.pos <= MAX_LINE, "reply line without an end")
            self._more()

    def pass_on(self, n: int, sink: Callable[[bytes], None]) -> None:
        while n > 0:
            if self.pos == len(self.buf):
                self._more()
            piece = self.buf[self.pos:self.pos + n]
            self.pos += len(piece)
            n -= len(piece)
            sink(piece)


def reply_lines(inc: Incoming) -> List[str]:
    status = inc.line()
    check(status.startswith(b"HTTP/1.1 200 "), f"status line {status!r}")
    fields = {}
    while True:
        field = inc.line()
        if not field:
            break
        name, _, value = field.partition(b":")
        fields[name.strip().lower()] = value.strip()
    lines = Lines()
    if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
        while True:
            size = int(inc.line().split(b";")[0], 16)
            if size == 0:
                while inc.line():
                    pass
                break
            inc.pass_on(size, lines.feed)
            check(inc.line() == b"", "chunk data not followed by CRLF")
    else:
        check(b"content-length" in fields, f"reply framed by neither length nor chunks {fields}")
        inc.pass_on(int(fields[b"content-length"]), lines.feed)
    return lines.end()


def fan_out(server: Fanout, group: Optional["MemoryGroup"] = None,
            timeout: float = CALLER_TIMEOUT) -> List[str]:
    """One GET through the server: its result lines, sorted. A server that died meanwhile is
    named as the cause."""
    try:
        with socket.create_connection((server.host, PORT), timeout=timeout) as s:
            s.sendall(request("GET", "/"))
            return sorted(reply_lines(Incoming(s)))
    except (Failure, OSError) as e:
        try:
            server.proc.wait(1)
        except Exception:
            pass
        if server.alive():
            raise
        killed = ""
        if group is not None and group.oom_kills():
            killed = ", killed by its memory cgroup's out-of-memory killer"
        raise Failure(f"the server died during the fan-out (exit status "
                      f"{server.proc.returncode}{killed}); the caller saw: {e}")


def in_parallel(count: int, fn: Callable[[], List[str]]) -> List[List[str]]:
    results: List[object] = [None] * count

    def run(i):
        try:
            results[i] = fn()
        except Exception as e:
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(2 * CALLER_TIMEOUT)
    failed = [r for r in results if not isinstance(r, list)]
    if failed:
        raise Failure(f"caller failed: {failed[0]}")
    return results


def logged(server: Fanout, message: str, count: int = 1) -> List[str]:
    """The server's log lines that say `message` after their date and time, once `count` are
    there or a short wait has passed."""
    def mine(lines):
        return [x for x in lines if LOG_LINE.match(x) and x[LOG_PREFIX:] == message]

    return mine(server.wait_log(lambda ls: len(mine(ls)) >= count))


def check_logged_once(server: Fanout, message: str) -> None:
    got = logged(server, message)
    equal(len(got), 1, f"log lines {message!r} (the log ends {server.log_lines()[-3:]!r})")


def check_recovers(ctx, server: Fanout, group: "MemoryGroup", b1_body: Optional[str] = None,
                   b1_reply: Optional[Reply] = None) -> None:
    """The next request is served whole, and backend1's arrives on a new connection."""
    failed = ctx.b1.requests
    ctx.each(lambda b: b.reply(small(b)))
    if b1_reply is not None:
        ctx.b1.reply(b1_reply)
    equal(fan_out(server, group), sorted([served_line(ctx.b1, b1_body), served_line(ctx.b2),
                                          served_line(ctx.b3)]), "result lines of the next request")
    check(server.alive(), f"server exited with status {server.proc.returncode}")
    if b1_reply is not None:
        return
    after = ctx.b1.requests
    equal(len(after), len(failed) + 1, "requests at backend1")
    check(after[-1].conn not in {q.conn for q in failed},
          "backend1's next request came on the connection of the reply past the bound")


# --- a memory cgroup of the test's own --------------------------------------------------------

GROUP_PREFIX = "fanout-e2e-"
_serial = itertools.count(1)


def memory_hierarchy():
    """(1, mount point) of cgroup v1's memory controller, else (2, mount point) of the cgroup
    v2 hierarchy when its children can have the memory controller."""
    v2 = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            mount = left.split()[4]
            fstype, _, options = right.split()[:3]
            if fstype == "cgroup" and "memory" in options.split(","):
                return 1, mount
            if fstype == "cgroup2" and v2 is None:
                v2 = mount
    if v2 is None:
        raise Skip("no memory cgroup: neither cgroup v1's memory controller nor cgroup v2 "
                   "is mounted")
    try:
        with open(os.path.join(v2, "cgroup.subtree_control")) as f:
            enabled = f.read().split()
    except OSError as e:
        raise Skip(f"cannot read {v2}/cgroup.subtree_control: {e.strerror}")
    if "memory" not in enabled:
        raise Skip(f"cgroup v2 at {v2} does not give its children the memory controller")
    return 2, v2


class MemoryGroup:
    """A memory cgroup made for one server, at the top of the hierarchy so that no limit above
    it is smaller, with the server's swap barred too."""

    def __init__(self, limit: int):
        self.version, root = memory_hierarchy()
        _remove_stale(root)
        self.name = f"{GROUP_PREFIX}{os.getpid()}-{next(_serial)}"
        self.path = os.path.join(root, self.name)
        try:
            os.mkdir(self.path)
        except OSError as e:
            raise Skip(f"cannot make a memory cgroup in {root}: {e.strerror}")
        try:
            if self.version == 1:
                self._write("memory.limit_in_bytes", limit)
                self._write("memory.memsw.limit_in_bytes", limit, optional=True)
            else:
                self._write("memory.max", limit)
                self._write("memory.swap.max", 0, optional=True)
        except OSError as e:
            self.remove()
            raise Skip(f"cannot limit the memory cgroup {self.path}: {e.strerror}")

    def _write(self, name: str, value: int, optional: bool = False) -> None:
        path = os.path.join(self.path, name)
        if optional and not os.path.exists(path):
            return
        try:
            with open(path, "w") as f:
                f.write(str(value))
        except OSError:
            if not optional:
                raise

    @property
    def wrapper(self):
        """A command that joins the group and then becomes the executable (its last word)."""
        return ("sh", "-c", 'echo $$ > "$0" && exec "$@"', os.path.join(self.path, "cgroup.procs"))

    def check_holds(self, pid: int) -> None:
        with open(f"/proc/{pid}/cgroup") as f:
            entries = [line.rstrip("\n").split(":", 2) for line in f]
        paths = [p for hierarchy, controllers, p in entries
                 if ("memory" in controllers.split(",") if self.version == 1 else hierarchy == "0")]
        check(any(p.endswith("/" + self.name) for p in paths),
              f"the server is not in {self.path}: {entries}")

    def oom_kills(self) -> int:
        name = "memory.oom_control" if self.version == 1 else "memory.events"
        try:
            with open(os.path.join(self.path, name)) as f:
                for line in f:
                    key, _, value = line.partition(" ")
                    if key == "oom_kill":
                        return int(value)
        except OSError:
            pass
        return 0

    def remove(self) -> None:
        """Ends what is left in the group (only the server's process can be) and removes it."""
        remove_group(self.path)


def remove_group(path: str) -> None:
    deadline = time.monotonic() + REMOVE_SECONDS
    while True:
        try:
            with open(os.path.join(path, "cgroup.procs")) as f:
                pids = [int(x) for x in f.read().split()]
        except FileNotFoundError:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.rmdir(path)
            return
        except FileNotFoundError:
            return
        except OSError as e:
            if time.monotonic() > deadline:
                raise Failure(f"cannot remove the memory cgroup {path}: {e.strerror}")
            time.sleep(0.05)


def _remove_stale(root: str) -> None:
    """Removes the empty groups that runs since ended (say, killed by a time-out) left."""
    for name in os.listdir(root):
        if not name.startswith(GROUP_PREFIX):
            continue
        pid = name[len(GROUP_PREFIX):].split("-")[0]
        if not pid.isdigit() or os.path.exists(f"/proc/{pid}"):
            continue
        path = os.path.join(root, name)
        try:
            with open(os.path.join(path, "cgroup.procs")) as f:
                if f.read().strip():
                    continue
            os.rmdir(path)
        except OSError:
            pass


@contextlib.contextmanager
def in_group(ctx, server: Optional[Fanout] = None):
    """The server (by default a plain one) started inside a memory cgroup of its own limited
    to GROUP_LIMIT; the group is removed when the block ends, however it ends."""
    if ctx.sanitized:
        raise Skip("built with a sanitizer, whose shadow memory and quarantine the memory "
                   "cgroup would be charged for")
    group = MemoryGroup(GROUP_LIMIT)
    try:
        server = server or Fanout(ctx.binary)
        server.wrapper = group.wrapper
        try:
            server.start()
            group.check_holds(server.proc.pid)
            yield server, group
        finally:
            server.stop()
    finally:
        group.remove()


# --- one reply past its bound -----------------------------------------------------------------

ONE_REPLY_CASES = [
    # id, backend1's reply (given an event that ends it), the caller's wait for reply bytes
    ("endless-chunked-body", (endless, CALLER_TIMEOUT)),
    ("gzip-body-decoding-to-8GiB", (gzip_bomb, CALLER_TIMEOUT)),
    ("declared-length-2^40-not-read", (declared_huge, PROMPT_TIMEOUT)),
]


@bounds.table("one-reply-past-its-bound-fails-alone", ONE_REPLY_CASES, timeout=100)
def one_reply_past(ctx, make, wait):
    stop = threading.Event()
    try:
        with in_group(ctx) as (server, group):
            ctx.b1.reply(make(stop))
            ctx.b2.reply(sized(ctx.b2, BESIDE_BODY))
            text = over_bound(ONE_REPLY_BOUND, ONE_REPLY)
            equal(fan_out(server, group, wait),
                  sorted([f"Error: {text}", whole_line(ctx.b2, BESIDE_BODY), served_line(ctx.b3)]),
                  "result lines")
            check_logged_once(server, f"Error reading response from {ctx.b1.url}: {text}")
            check_recovers(ctx, server, group)
    finally:
        stop.set()


# --- all replies past their budget ------------------------------------------------------------

@bounds.test("replies-held-at-once-past-the-budget-fail-alone", timeout=150)
def all_replies_past(ctx):
    size = ONE_REPLY_BOUND - HELD_BELOW_ONE
    with in_group(ctx) as (server, group):
        gate = Gate(CALLERS * len(ctx.backends))
        for b in ctx.backends:
            b.reply(sized(b, size, lambda b=b: gate.pieces(body_pieces(size, b.name))))
        results = in_parallel(CALLERS, lambda: fan_out(server, group))
        text = over_bound(ALL_REPLIES_BOUND, ALL_REPLIES)
        lines = [x for r in results for x in r]
        whole = {whole_line(b, size): b for b in ctx.backends}
        wrong = [x for x in lines if x != f"Error: {text}" and x not in whole]
        equal(wrong, [], "result lines neither whole nor failed on the budget")
        equal([len(r) for r in results], [len(ctx.backends)] * CALLERS, "result lines per caller")
        failed = [b for b in ctx.backends for _ in range(CALLERS)]
        for x in lines:
            if x in whole:
                failed.remove(whole[x])
        check(failed, f"no forward failed, with {CALLERS * len(ctx.backends)} replies of "
                      f"{size} bytes held at once")
        for b in ctx.backends:
            message = f"Error reading response from {b.url}: {text}"
            equal(len(logged(server, message, failed.count(b))), failed.count(b),
                  f"log lines {message!r}")
        ctx.each(lambda b: b.reply(small(b)))
        equal(fan_out(server, group), sorted(served_line(b) for b in ctx.backends),
              "result lines of the next request")


# --- over HTTP/2 ------------------------------------------------------------------------------

NGINX_GZIP_FILE = """    server {{
        listen {address}:{port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location = /bomb {{
            alias {file};
            default_type application/octet-stream;
            add_header Content-Encoding gzip;
        }}
        location / {{ return 200 "small"; }}
    }}
"""


class GzipNginx(TlsNginx):
    """nginx with TLS and HTTP/2 on backend1's port 443, serving the gzip file as /bomb with
    "Content-Encoding: gzip"."""

    FIELDS = ("protocol", "uri")

    def config(self) -> str:
        p = pki()
        server = NGINX_GZIP_FILE.format(address=BACKEND_ADDRESSES[0][1], port=HTTPS_PORT,
                                        cert=p.good, key=p.key(p.good), file=gzip_zeros())
        return self.conf(log="$server_protocol|$request_uri", extra="", servers=server)


@bounds.test("gzip-body-over-http2-past-its-bound-fails-alone", timeout=100)
def gzip_over_h2(ctx):
    server = ProxyFanout(ctx.binary, {"SSL_CERT_FILE": pki().ca})
    with in_group(ctx, server) as (server, group), GzipNginx() as nginx:
        ctx.b1.reply(redirect_to("https://backend1/bomb"))
        ctx.b2.reply(sized(ctx.b2, BESIDE_BODY))
        text = over_bound(ONE_REPLY_BOUND, ONE_REPLY)
        equal(fan_out(server, group),
              sorted([f"Error: {text}", whole_line(ctx.b2, BESIDE_BODY), served_line(ctx.b3)]),
              "result lines")
        check_logged_once(server, f"Error reading response from {ctx.b1.url}: {text}")
        check_recovers(ctx, server, group, "small", redirect_to("https://backend1/small"))
        equal(nginx.access(2), [{"protocol": "HTTP/2.0", "uri": "/bomb"},
                                {"protocol": "HTTP/2.0", "uri": "/small"}], "requests at nginx")


# --- the machine's memory ---------------------------------------------------------------------

@machine.test("256MiB-reply-arrives-whole-beside-small-ones", timeout=60)
def large_reply_whole(ctx):
    ctx.b1.reply(sized(ctx.b1, MACHINE_BODY))
    equal(fan_out(ctx.fanout), sorted([whole_line(ctx.b1, MACHINE_BODY), served_line(ctx.b2),
                                       served_line(ctx.b3)]), "result lines")
