"""Faults around a fan-out: a backend that breaks off its reply, one that goes silent, one that
dies between requests, a caller that leaves mid-request, and a process out of descriptors."""

import os
import resource
import socket
import struct
import threading
import time

from backends import Reply
from cases_front_end import Launched
from harness import Caller, Failure, Group, check, equal, request

GROUPS = []
faults = Group("faults")
GROUPS.append(faults)
descriptors = Group("faults-descriptors", starts_server=False)
GROUPS.append(descriptors)

HANG_BOUND = 2.0  # how long a caller whose backend is silent is watched for a premature reply
PROMPT = 1.0  # a caller whose backends all answer at once is served within this
RESET_LINGER = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close sends a reset


def lines_of(r):
    return r.body.decode("latin-1").splitlines()


def served_line(b):
    return f"Response from {b.url}: from {b.name}"


def line_of(lines, backend_url):
    """The one line for a backend; an error line is recognised as the line no other backend
    claims."""
    mine = [x for x in lines if x.startswith(f"Response from {backend_url}: ")]
    return mine[0] if mine else next((x for x in lines if x.startswith("Error: ")), None)


# --- a backend that breaks off mid-body --------------------------------------------------------

class RawPeer:
    """A listener on one backend address that reads each request head and hands the
    connection to `act`; used where the scripted backends cannot misbehave enough."""

    def __init__(self, address, act, read_head=True):
        self.act = act
        self.read_head = read_head
        self.stop = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 80))
        self.listener.listen(512)
        self.listener.settimeout(0.1)
        self.conns = set()
        self.clients = []  # the far end of each connection, "host:port", in accept order
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(5)
        with self.lock:
            self.conns.add(c)
            self.clients.append("%s:%d" % c.getpeername()[:2])
        try:
            head = b"" if self.read_head else b"\r\n\r\n"
            while b"\r\n\r\n" not in head:
                data = c.recv(4096)
                if not data:
                    return
                head += data
            self.act(c)
        except OSError:
            pass
        finally:
            with self.lock:
                self.conns.discard(c)
            c.close()

    def close(self):
        """Stops listening and ends the connections still open, so that the server's pool
        keeps none of them for a later test."""
        self.stop.set()
        self.thread.join(2)
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


PARTIAL = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"


def ends_with_fin(c):
    c.sendall(PARTIAL)
    time.sleep(0.2)  # the head has been read and the body read is under way


def ends_with_reset(c):
    ends_with_fin(c)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_LINGER)


MID_BODY = [
    # id, what the backend does after part of the body, its result line ("{conn}": the
    # server's end of the connection, "->" and the backend's)
    ("closes", (ends_with_fin, "Error: unexpected EOF")),
    ("resets", (ends_with_reset, "Error: read tcp {conn}: read: connection reset by peer")),
]


@faults.table("backend-breaks-off-mid-body", MID_BODY)
def breaks_off(ctx, act, want):
    ctx.b2.shut()
    peer = RawPeer(ctx.b2.address, act)
    try:
        with Caller() as c:
            lines = lines_of(c.request(request("GET", "/")))
    finally:
        peer.close()
        ctx.b2.listen()
    equal(len(lines), 3, f"result lines {lines!r}")
    for b in (ctx.b1, ctx.b3):
        check(served_line(b) in lines, f"no line for {b.name} in {lines!r}")
    bad = line_of(lines, ctx.b2.url)
    check(bad is not None and bad.startswith("Error: ") and "partial" not in bad,
          f"line for backend2 {bad!r}")
    with peer.lock:
        conn = f"{peer.clients[-1]}->{ctx.b2.address}:80" if peer.clients else "?"
    equal(bad, want.format(conn=conn), "line for backend2")
    # The log holds the earlier cases' lines too: wait for this one's own.
    expected = " Error reading response from http://backend2/api: " + bad[7:]
    logged = ctx.fanout.wait_log(lambda ls: any(x.endswith(expected) for x in ls))
    check(any(x.endswith(expected) for x in logged), f"log lines {logged[-5:]!r}")


# --- a backend that accepts and never answers -------------------------------------------------

SILENT = "X-Test-Silent"


@faults.test("silent-backend-holds-only-its-caller", timeout=20)
def silent_backend(ctx):
    release = threading.Event()

    def script(q):
        if q.header(SILENT):
            release.wait(10)  # holds this backend connection only
        return Reply(body=b"from backend3")

    ctx.b3.reply(script)
    waiting = Caller(timeout=HANG_BOUND)
    try:
        sent = time.monotonic()
        waiting.send(request("GET", "/", headers=[(SILENT, "1")]))
        for b in ctx.backends:
            equal(len(b.wait_requests(1)), 1, f"requests at {b.name}")
        # Every backend but one has answered; the caller still gets nothing.
        with Caller(timeout=PROMPT) as other:
            t0 = time.monotonic()
            r = other.request(request("GET", "/"))
            took = time.monotonic() - t0
        equal(sorted(lines_of(r)), sorted(served_line(b) for b in ctx.backends),
              "lines of the caller without the marker")
        check(took < PROMPT, f"the caller without the marker waited {took:.2f} s")
        try:
            got = waiting.read_head()
            raise Failure(f"reply {time.monotonic() - sent:.2f} s after the request while a "
                          f"backend was silent: {got!r}")
        except Failure as e:
            check(str(e).startswith("no reply data within"), str(e))
        # The held forward finishes once its backend answers, and only then is the reply made.
        release.set()
        waiting.sock.settimeout(3)
        waiting.buf = b""
        r = waiting.response()
        equal(sorted(lines_of(r)), sorted(served_line(b) for b in ctx.backends),
              "lines once the silent backend answered")
    finally:
        release.set()
        waiting.close()


# --- a backend connection that dies between requests ------------------------------------------

def closes_old_connections(b, old):
    """Requests on connections opened before now are read and answered by a close; newer
    connections are served."""
    served = Reply(body=f"from {b.name}".encode())
    b.reply(lambda q: Reply(raw=b"", keep_alive=False) if q.conn <= old else served)


RESEND = [
    # id, caller's request, how backend2 breaks the pooled connection, the request is resent
    ("get-after-backend-restart", request("GET", "/"), "restart", True),
    ("get-closed-unanswered", request("GET", "/"), "close", True),
    ("head-closed-unanswered", request("HEAD", "/"), "close", True),
    ("post-without-body-not-resent", request("POST", "/"), "close", False),
    ("post-with-idempotency-key", request("POST", "/", headers=[("Idempotency-Key", "k1")]),
     "close", True),
    ("post-with-x-idempotency-key", request("POST", "/", headers=[("X-Idempotency-Key", "k2")]),
     "close", True),
    ("post-with-body-not-resent", request("POST", "/", headers=[("Content-Length", "5")],
                                          body=b"hello"), "close", False),
    ("get-with-body-not-resent", request("GET", "/", headers=[("Content-Length", "5")],
                                         body=b"hello"), "close", False),
]


@faults.table("pooled-connection-gone", [(r[0], r[1:]) for r in RESEND])
def pooled_gone(ctx, data, how, resent):
    b2 = ctx.b2
    with Caller() as c:
        # Leaves an idle connection to every backend in the pool.
        equal(c.request(request("GET", "/warm")).status, 200, "status of the warm-up")
        before = len(b2.requests)
        old = b2.connections_opened
        if how == "restart":
            b2.shut()
            b2.listen()
        else:
            closes_old_connections(b2, old)
        head_only = data.startswith(b"HEAD ")
        r = c.request(data, head_request=head_only)
    equal(r.status, 200, "status")
    reqs = b2.requests[before:]
    method = data.split(b" ", 1)[0].decode()
    check(all(q.method == method for q in reqs), f"methods at backend2 {[q.method for q in reqs]}")
    on_old = [q for q in reqs if q.conn <= old]
    on_new = [q for q in reqs if q.conn > old]
    if how == "close":
        equal(len(on_old), 1, "requests on a pooled connection at backend2")
    if resent:
        equal(len(on_new), 1, "requests on a new connection at backend2")
        if not head_only:
            equal(sorted(lines_of(r)), sorted(served_line(b) for b in ctx.backends), "lines")
        return
    equal(on_new, [], "requests sent again on a new connection")
    lines = lines_of(r)
    for b in (ctx.b1, ctx.b3):
        check(served_line(b) in lines, f"no line for {b.name} in {lines!r}")
    bad = line_of(lines, b2.url)
    word = method[0] + method[1:].lower()
    check(bad is not None and bad.startswith(f'Error: {word} "{b2.url}": '),
          f"line for backend2 {bad!r}")
    if b"hello" in data:
        equal(on_old[0].body, b"hello", "body of the one request at backend2")


# --- a caller that leaves during the fan-out --------------------------------------------------

LEAVING = [
    # id, the caller resets instead of closing once every live backend has the request
    ("closes-right-after-sending", (False,)),
    ("resets-while-backends-work", (True,)),
]


@faults.table("caller-gone-during-fan-out", LEAVING)
def caller_gone(ctx, reset):
    ctx.b1.reply(Reply(body=b"late", delay=0.5))
    ctx.b2.reply(Reply(body=b"late", delay=0.5))
    ctx.b3.shut()  # refuses: its forward fails, and must still be logged
    before = len(ctx.fanout.log_lines())
    try:
        c = Caller()
        c.send(request("POST", "/", headers=[("Content-Length", "5")], body=b"hello"))
        if not reset:
            c.close()
        for b in (ctx.b1, ctx.b2):
            equal([q.body for q in b.wait_requests(1)], [b"hello"], f"bodies at {b.name}")
        if reset:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_LINGER)
            c.close()
        logged = ctx.fanout.wait_log(lambda ls: any(
            " Error forwarding to http://backend3/api: " in x for x in ls[before:]))
        check(any(" Error forwarding to http://backend3/api: " in x for x in logged[before:]),
              f"the failed forward was not logged; log ends {logged[-3:]!r}")
        time.sleep(0.7)  # the forwards end and the reply is written to nobody
        check(ctx.fanout.alive(), "server exited")
        ctx.each(lambda b: b.reset())
        ctx.b3.listen()
        with Caller() as n:
            r = n.request(request("GET", "/"))
        equal(sorted(lines_of(r)), sorted(served_line(b) for b in ctx.backends),
              "lines of the next caller")
    finally:
        ctx.b3.listen()


# --- out of file descriptors ------------------------------------------------------------------

FD_LIMIT = 32  # the server's own descriptors on one CPU, a caller and a few to spare


def _few_descriptors():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one executor: few descriptors
    resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))


@descriptors.test("forwards-without-descriptors-fail-and-server-recovers", timeout=40)
def out_of_descriptors(ctx):
    f = Launched(ctx.binary, preexec=_few_descriptors)
    held = []
    try:
        f.start()
        # The backends close each connection: none waits in the pool, and the next forwards
        # must open new ones, while their addresses are still known from this fan-out.
        ctx.each(lambda b: b.reply(Reply(body=f"from {b.name}".encode(), keep_alive=False)))
        with Caller() as c:
            # The caller is accepted while descriptors remain.
            equal(sorted(lines_of(c.request(request("GET", "/")))),
                  sorted(served_line(b) for b in ctx.backends), "lines with descriptors")
            held = [socket.create_connection(("127.0.0.1", 8080), timeout=2)
                    for _ in range(FD_LIMIT + 4)]
            lines = f.wait_log(lambda ls: any("too many open files" in x for x in ls), 5)
            check(any("too many open files" in x for x in lines),
                  f"descriptors not used up; log {lines[-3:]!r}")
            r = c.request(request("GET", "/"))
            equal(r.status, 200, "status without descriptors")
            got = lines_of(r)
            equal(len(got), 3, f"result lines {got!r}")
            # The failure names the call that failed: the socket could not be made (or, when
            # the name had to be looked up again, the lookup could not open its files).
            for b in ctx.backends:
                quoted = f'Error: Get "{b.url}": dial tcp'
                check(any(x in (f"{quoted} {b.address}:80: socket: too many open files",
                                f"{quoted}: lookup {b.name}: too many open files")
                          for x in got),
                      f"result line for {b.name} without descriptors in {got!r}")
        check(f.alive(), f"server exited with status {f.proc.returncode}")
        # The log is read by another thread: wait until every failed forward's line is in.
        logged = f.wait_log(lambda ls: all(
            any(f" Error forwarding to {b.url}: " in x for x in ls) for b in ctx.backends))
        for b in ctx.backends:
            check(any(f" Error forwarding to {b.url}: " in x for x in logged),
                  f"no log line for the failed forward to {b.name}")
        for s in held:
            s.close()
        held = []
        time.sleep(1.5)  # the accept back-off is at most 1 s
        with Caller() as c:
            r = c.request(request("GET", "/"))
        equal(sorted(lines_of(r)), sorted(served_line(b) for b in ctx.backends),
              "lines once descriptors are free")
        check(f.alive(), f"server exited with status {f.proc.returncode}")
    finally:
        for s in held:
            s.close()
        f.stop()


# --- backends that answer before they read the body, under concurrent uploads ------------------

def strict_early_answer(c, problems):
    """Answers each request as soon as its head is in, then reads the chunked body strictly;
    any byte out of place (say, stray body bytes ahead of a request line) is a problem."""
    buf = b""

    def need(n):
        nonlocal buf
        while len(buf) < n:
            data = c.recv(65536)
            if not data:
                raise EOFError
            buf += data

    def line():
        nonlocal buf
        while b"\r\n" not in buf:
            data = c.recv(65536)
            if not data:
                raise EOFError
            buf += data
        out, _, buf = buf.partition(b"\r\n")
        return out

    try:
        while True:
            start = line()
            if not start.startswith(b"POST /api HTTP/1.1"):
                problems.append(start[:80])
                return
            head = b""
            while True:
                h = line()
                if not h:
                    break
                head += h + b"\r\n"
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            while True:
                size = int(line().split(b";")[0], 16)
                need(size + 2)
                if buf[size:size + 2] != b"\r\n":
                    problems.append(b"chunk end " + buf[size:size + 8])
                    return
                buf = buf[size + 2:]
                if size == 0:
                    break
    except (EOFError, OSError, ValueError):
        pass


@faults.test("early-answers-under-concurrent-uploads", timeout=60)
def early_answers_under_uploads(ctx):
    problems = []
    backends = (ctx.b1, ctx.b2, ctx.b3)
    for b in backends:
        b.shut()
    peers = [RawPeer(b.address, lambda c: strict_early_answer(c, problems), read_head=False)
             for b in backends]
    failures = []
    try:
        body = b"x" * 16384

        def caller():
            try:
                with Caller() as c:
                    for _ in range(15):
                        r = c.request(request("POST", "/", headers=[
                            ("Content-Length", str(len(body)))]) + body)
                        lines = lines_of(r)
                        if len(lines) != 3 or any(not x.endswith(": ok") for x in lines):
                            failures.append(lines)
            except Exception as e:  # a caller that fails is a failure of the run
                failures.append(repr(e))

        threads = [threading.Thread(target=caller) for _ in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(50)
    finally:
        for p in peers:
            p.close()
        for b in backends:
            b.listen()
    equal(problems, [], "bytes out of place at the backends")
    equal(failures[:3], [], "callers whose reply was not three ok lines")


# --- callers that hold requests with very large heads open ------------------------------------

HELD_CALLERS = 10
# What the server may grow by per held request, as a multiple of the request head's size: the
# fields kept once and shared by the three forwards, plus what parsing and writing them used
# for a moment and the allocator has not handed back yet.
HELD_PER_HEAD_BYTE = 6
# The smaller cost first: memory that the allocator keeps from one row serves the next without
# growing the process, which would hide what a later row holds if it cost less.
LARGE_HEADS = [
    ("one-field-of-1MB", (b"X-Large: " + b"v" * 1_000_000 + b"\r\n",)),
    ("150000-short-fields", (b"X: y\r\n" * 150000,)),
]


def rss_anon_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise Failure("no RssAnon line")


@faults.table("held-large-heads-cost-a-few-times-their-size", LARGE_HEADS, timeout=30)
def held_large_heads(ctx, fields):
    # Each caller declares a one-byte body it never sends, so its request and the three
    # forwards stay open, their heads written, for as long as the caller keeps the connection.
    head = b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n" + fields + b"\r\n"
    received = [0, 0, 0]
    lock = threading.Lock()

    def drain(i):
        def act(c):
            c.settimeout(20)
            while True:
                data = c.recv(65536)
                if not data:
                    return
                with lock:
                    received[i] += len(data)
        return act

    for b in ctx.backends:
        b.shut()
    peers = [RawPeer(b.address, drain(i), read_head=False) for i, b in enumerate(ctx.backends)]
    callers = []
    try:
        before = rss_anon_bytes(ctx.fanout.proc.pid)
        # One after another, so that what parsing and writing a head uses for a moment is
        # counted about once, not once per caller.
        deadline = time.monotonic() + 15
        for n in range(1, HELD_CALLERS + 1):
            callers.append(Caller())
            callers[-1].send(head)
            while min(received) < n * len(fields) and time.monotonic() < deadline:
                time.sleep(0.02)
        check(min(received) >= HELD_CALLERS * len(fields),
              f"bytes at the backends {received}, want {HELD_CALLERS * len(fields)} each")
        per_caller = (rss_anon_bytes(ctx.fanout.proc.pid) - before) / HELD_CALLERS
    finally:
        for c in callers:
            c.close()
        for p in peers:
            p.close()
        for b in ctx.backends:
            b.listen()
    if ctx.sanitized:
        return
    check(per_caller < HELD_PER_HEAD_BYTE * len(head),
          f"{per_caller / 2**20:.1f} MiB held per request with a head of "
          f"{len(head) / 2**20:.1f} MiB")
