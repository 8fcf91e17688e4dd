"""The front end as a process: accept back-off when descriptors run out, how signals and a
vanished log reader end it, callers that vanish mid-reply, when "100 Continue" is sent, and
what becomes of a body that the backends answered without reading."""

import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import threading
import time

from backends import Reply
from harness import (PORT, START_LINE, START_TIMEOUT, Caller, Failure, Fanout, Group, check,
                     equal, request)

GROUPS = []
proc = Group("front-end-process", starts_server=False)
GROUPS.append(proc)
expect = Group("front-end-expect", backends_up=False)  # the tests run their own backends
GROUPS.append(expect)
unread = Group("front-end-unread-body", backends_up=False)  # the tests run their own backends
GROUPS.append(unread)

ACCEPT_ERROR = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: "
                          r"accept tcp \[::\]:8080: accept4: too many open files; "
                          r"retrying in (\S+)$")
BACKOFF = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]
# The server's own descriptors: 7 with one executor, and 4 more (poll set, wake-up, timer,
# listening socket) for each further executor. Callers get SPARE_FDS beyond them: fewer than a large machine has
# executors, so an executor that made its descriptors only for its first caller would find none.
OWN_FDS = 7
FDS_PER_EXECUTOR = 4
SPARE_FDS = 10
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


class Launched(Fanout):
    """The executable started with a child set-up of the test's choosing (limits, CPU set,
    signal dispositions), optionally with nobody reading its standard error."""

    def __init__(self, binary, preexec=None, stderr_unread=False):
        super().__init__(binary)
        self.preexec = preexec
        self.stderr_unread = stderr_unread

    def start(self) -> None:
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, TZ=""), preexec_fn=self.preexec)
        streams = [(self.proc.stdout, "_stdout")]
        if self.stderr_unread:
            self.proc.stderr.close()  # the server's next write to it finds no reader
        else:
            streams.append((self.proc.stderr, "_stderr"))
        self._threads = [threading.Thread(target=self._pump, args=s, daemon=True) for s in streams]
        for t in self._threads:
            t.start()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"exited with status {self.proc.returncode} at start")
            if self.stdout.startswith(START_LINE) and _connects():
                return
            time.sleep(0.02)
        raise Failure(f"not serving within {START_TIMEOUT} s; stdout {self.stdout!r}")

    def exit_status(self, timeout: float):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


def _connects() -> bool:
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
            return True
    except OSError:
        return False


def _launch(ctx, **kw) -> Launched:
    f = Launched(ctx.binary, **kw)
    try:
        f.start()
    except Failure:
        f.stop()
        raise
    return f


def _options_star(c: Caller) -> int:
    return c.request(b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n").status


# --- accept back-off --------------------------------------------------------------------------

def _fd_limit(cpus) -> int:
    return OWN_FDS + FDS_PER_EXECUTOR * (len(cpus) - 1) + SPARE_FDS


def _few_descriptors(cpus):
    def pre():
        os.sched_setaffinity(0, cpus)  # one executor per CPU
        limit = _fd_limit(cpus)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return pre


# One executor, and every CPU this run may use (a machine with many CPUs).
EXECUTORS = [("one-executor", ({min(os.sched_getaffinity(0))},)),
             ("every-executor", (set(os.sched_getaffinity(0)),))]


def _wait_no_callers(timeout: float = 3.0) -> None:
    """Waits until the server holds no caller connection (the start-up probe's included), so
    that a descriptor freed late cannot turn a failing accept into a successful one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        open_conns = 0
        for path in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(path) as t:
                    rows = t.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                local, state = row.split()[1], row.split()[3]
                # Established or half-closed by the caller: the server still has its socket.
                if local.endswith(f":{PORT:04X}") and state in ("01", "08"):
                    open_conns += 1
        if open_conns == 0:
            return
        time.sleep(0.02)
    raise Failure("the server still holds caller connections")


def _exhaust(f: Launched, count: int):
    """Idle connections, more than the server has descriptors for; the last ones wait in
    the accept queue. They come as one burst, queued while the server is stopped, so that
    the accept loop takes them one after another."""
    os.kill(f.proc.pid, signal.SIGSTOP)
    try:
        return [socket.create_connection(("127.0.0.1", PORT), timeout=2) for _ in range(count)]
    finally:
        os.kill(f.proc.pid, signal.SIGCONT)


@proc.table("accept-backoff-when-out-of-descriptors", EXECUTORS, timeout=40)
def accept_backoff(ctx, cpus):
    f = _launch(ctx, preexec=_few_descriptors(cpus))
    fd_limit = _fd_limit(cpus)
    held = []
    try:
        _wait_no_callers()
        held = _exhaust(f, fd_limit + 4)
        lines = f.wait_log(lambda ls: len(ls) >= len(BACKOFF), timeout=8)
        tenth_seen = time.monotonic()
        lines = f.wait_log(lambda ls: len(ls) >= len(BACKOFF) + 1, timeout=4)
        spread = time.monotonic() - tenth_seen
        check(all(ACCEPT_ERROR.match(l) for l in lines), f"unexpected log lines {lines[:12]!r}")
        delays = [ACCEPT_ERROR.match(l).group(1) for l in lines]
        equal(delays[:len(BACKOFF)], BACKOFF, "retry delays")
        check(all(d == "1s" for d in delays[len(BACKOFF):]), f"delays after the cap {delays!r}")
        # Waiting a second before the line after the tenth shows the delays are kept, not
        # only printed.
        check(spread >= 0.6, f"line {len(BACKOFF) + 1} came {spread:.2f} s after line 10")

        for s in held:
            s.close()
        held = []
        # Descriptors are free again: the queued connections are taken up and a fan-out
        # request (four sockets of the server's) goes through.
        time.sleep(1.2)
        with Caller() as c:
            r = c.request(request("GET", "/"))
        equal(r.status, 200, "status once descriptors are free")
        equal(len(r.body.splitlines()), 3, "result lines once descriptors are free")

        # A successful accept reset the back-off: the next run of failures starts at 5 ms.
        _wait_no_callers()
        before = len(f.log_lines())
        held = _exhaust(f, fd_limit + 4)
        lines = f.wait_log(lambda ls: len(ls) >= before + 3, timeout=5)[before:]
        delays = [m.group(1) if m else line for line, m in
                  [(l, ACCEPT_ERROR.match(l)) for l in lines]]
        equal(delays[:3], BACKOFF[:3], "retry delays after a successful accept")
        check(f.alive(), f"server exited with status {f.proc.returncode}")
    finally:
        for s in held:
            s.close()
        f.stop()


# --- signals and exit -------------------------------------------------------------------------

def _dispositions(ignored):
    def pre():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
    return pre


SIGNALS = [
    ("sigterm", (signal.SIGTERM, ())),
    ("sigint", (signal.SIGINT, ())),
    ("sighup", (signal.SIGHUP, ())),
    ("sigint-ignored-at-start", (signal.SIGINT, (signal.SIGINT,))),
    ("sighup-ignored-at-start", (signal.SIGHUP, (signal.SIGHUP,))),
]


@proc.table("signal-ends-process", SIGNALS)
def signal_ends(ctx, sig, ignored):
    # A fan-out in flight when the signal comes: it is cut off, not finished.
    ctx.each(lambda b: b.reply(Reply(body=b"late", delay=3)))
    f = _launch(ctx, preexec=_dispositions(ignored))
    try:
        with Caller(timeout=5) as pending:
            pending.send(request("GET", "/"))
            for b in ctx.backends:
                equal(len(b.wait_requests(1)), 1, f"requests at {b.name}")
            sent = time.monotonic()
            os.kill(f.proc.pid, sig)
            if ignored:
                equal(f.exit_status(0.5), None, "exit status after an ignored signal")
                with Caller() as c:
                    equal(_options_star(c), 200, "status after an ignored signal")
                return
            status = f.exit_status(2)
            check(status is not None, "still running 2 s after the signal")
            check(time.monotonic() - sent < 1.5, "the process outlived the 3 s fan-out")
            equal(status, -sig, "wait status (negative: ended by that signal)")
            equal(pending.read_to_close(), b"", "bytes the cut-off caller received")
        for t in f._threads:
            t.join(1)
        equal(f.stdout, START_LINE, "standard output")
        equal(f.stderr, b"", "standard error")
    finally:
        f.stop()


@proc.test("log-line-without-reader-ends-by-sigpipe")
def log_without_reader(ctx):
    # A reply cut short makes every forward log "Error reading response from ...".
    ctx.each(lambda b: b.reply(Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab",
                                     keep_alive=False)))
    f = _launch(ctx, stderr_unread=True)
    try:
        with Caller(timeout=5) as c:
            c.send(request("GET", "/"))
            status = f.exit_status(3)
            equal(status, -signal.SIGPIPE, "wait status")
            equal(c.read_to_close(), b"", "bytes the caller received")
    finally:
        f.stop()


@proc.test("caller-gone-mid-reply-does-not-end-process", timeout=30)
def caller_gone_mid_reply(ctx):
    big = b"z" * (4 << 20)
    ctx.each(lambda b: b.reply(Reply(body=big)))
    f = _launch(ctx)
    try:
        for _ in range(3):
            c = Caller()
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.send(request("GET", "/"))
            c.read_head()
            # Reset rather than close: the server's next write fails at once.
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
        time.sleep(0.5)
        check(f.alive(), f"exited with status {f.proc.returncode}")
        ctx.each(lambda b: b.reply(Reply(body=b"small")))
        with Caller() as c:
            r = c.request(request("GET", "/"))
        equal(r.status, 200, "status of the next caller")
        # The writes that failed are the caller's business: nothing about them is logged.
        equal(f.log_lines(), [], "log lines")
    finally:
        f.stop()


# --- "100 Continue" and the backends' reading of the body --------------------------------------

class ScriptedBackends:
    """Listeners on backend1-3 port 80 that answer each request with `answer(conn, head)`,
    and a record of when each one sent its own interim reply."""

    ADDRESSES = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]

    def __init__(self, answer):
        self.answer = answer
        self.continue_sent = []  # monotonic times
        self.heads = []
        self.errors = []
        self.lock = threading.Lock()
        self.conns = []
        self.listeners = []
        self.threads = []
        self.stop = threading.Event()
        for addr in self.ADDRESSES:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((addr, 80))
            s.listen(16)
            s.settimeout(0.1)
            self.listeners.append(s)
            t = threading.Thread(target=self._accept, args=(s,), daemon=True)
            t.start()
            self.threads.append(t)

    def _accept(self, s):
        while not self.stop.is_set():
            try:
                c, _ = s.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(5)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                data = c.recv(4096)
                if not data:
                    return
                head += data
            with self.lock:
                self.heads.append(head.split(b"\r\n\r\n")[0])
            self.answer(self, c, head)
        except OSError as e:
            with self.lock:
                self.errors.append(str(e))
        finally:
            c.close()

    def send_continue(self, c):
        with self.lock:
            self.continue_sent.append(time.monotonic())
        c.sendall(CONTINUE)

    def close(self):
        self.stop.set()
        # A listener closed while its thread still waits in accept would stay bound a little
        # longer and refuse the next test's bind.
        for t in self.threads:
            t.join(2)
        for s in self.listeners:
            s.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


def _read_body(c, head: bytes) -> bytes:
    """The request body, framed by Content-Length or chunked coding (no trailers)."""
    head, _, data = head.partition(b"\r\n\r\n")
    m = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
    chunked = re.search(rb"\r\nTransfer-Encoding: chunked", head, re.I) is not None
    done = ((lambda d: len(d) >= int(m.group(1))) if m else
            (lambda d: d.endswith(b"0\r\n\r\n")) if chunked else (lambda d: True))
    while not done(data):
        more = c.recv(4096)
        if not more:
            break
        data += more
    if m:
        return data[:int(m.group(1))]
    body = b""
    while chunked:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        body, data = body + data[:size], data[size + 2:]
    return body


def _final(c, body: bytes):
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
              % (len(body), body))


def continue_late(backends, c, head):
    time.sleep(0.6)  # within the 1 s the forward waits for it
    backends.send_continue(c)
    _final(c, b"got:" + _read_body(c, head))


def final_first(backends, c, head):
    _final(c, b"not reading")


def _stream(c: Caller, timeout: float) -> bytes:
    """Everything the server sends until it closes or goes quiet for `timeout`."""
    c.sock.settimeout(timeout)
    out = b""
    while True:
        try:
            data = c.sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return out
        if not data:
            return out
        out += data


EXPECT_HEAD = request("POST", "/", headers=[("Expect", "100-continue"), ("Content-Length", "5")])


@expect.test("continue-sent-once-after-a-backend-asks-for-the-body")
def continue_after_backend(ctx):
    bs = ScriptedBackends(continue_late)
    try:
        with Caller() as c:
            c.send(EXPECT_HEAD)
            c.sock.settimeout(3)
            interim = c.read_head()
            arrived = time.monotonic()
            equal(interim, CONTINUE, "interim reply")
            with bs.lock:
                first_asked = min(bs.continue_sent) if bs.continue_sent else None
            check(first_asked is not None and first_asked <= arrived,
                  "the interim reply came before any backend asked for the body")
            c.send(b"hello")
            rest = _stream(c, 3)
        check(rest.startswith(b"HTTP/1.1 200 OK\r\n"), f"final reply {rest[:80]!r}")
        check(CONTINUE not in rest, "a second interim reply")
        lines = sorted(rest.split(b"\r\n\r\n", 1)[1].splitlines())
        equal(lines, [b"Response from http://backend%d/api: got:hello" % i for i in (1, 2, 3)],
              "result lines")
    finally:
        bs.close()
    equal(bs.errors, [], "backend errors")


@expect.test("no-continue-when-no-backend-reads-the-body")
def no_continue_without_read(ctx):
    bs = ScriptedBackends(final_first)
    try:
        with Caller() as c:
            c.send(EXPECT_HEAD)  # and never the body
            got = _stream(c, 3)
        check(got.startswith(b"HTTP/1.1 200 OK\r\n"), f"reply {got[:80]!r}")
        check(CONTINUE not in got, "interim reply though no backend read the body")
        check(b"\r\nConnection: close\r\n" in got.split(b"\r\n\r\n", 1)[0] + b"\r\n",
              "unread body after 100-continue without Connection: close")
        equal(got.count(b"Response from "), 3, "result lines")
    finally:
        bs.close()


@expect.test("no-continue-for-http-1.0")
def no_continue_http10(ctx):
    bs = ScriptedBackends(continue_late)
    try:
        with Caller() as c:
            c.send(request("POST", "/", version="HTTP/1.0",
                           headers=[("Expect", "100-continue"), ("Content-Length", "5")])
                   + b"hello")
            got = _stream(c, 4)
        check(got.startswith(b"HTTP/1.0 200 OK\r\n"), f"reply {got[:80]!r}")
        check(CONTINUE not in got, "interim reply to a version 1.0 request")
        equal(got.count(b": got:hello"), 3, f"result lines with the body (heads {bs.heads!r})")
    finally:
        bs.close()


# --- a body the backends answered without reading ----------------------------------------------

DRAIN_LIMIT = 262_144  # body bytes the server reads and drops after a reply to keep the connection
WITHHELD_WAIT = 10.0  # how long a caller withholds a rest that the reply must not wait for
DRAIN_WAIT = 0.5  # how long a caller withholds a rest that the server is to read and drop


def answer_before_the_body(backends, c, head):
    """Answers at once, before a byte of the body, then takes whatever comes until the client
    goes: nothing holds the client's writer but the caller."""
    _final(c, b"not reading")
    try:
        while c.recv(65536):
            pass
    except OSError:
        pass


def _length_body(sent: int, unread: int):
    return [("Content-Length", str(sent + unread))], b"a" * sent, b"b" * unread


def _chunk_body(sent: int, unread: int):
    """One chunk of sent + unread bytes, cut after `sent` of them."""
    return ([("Transfer-Encoding", "chunked")], b"%x\r\n" % (sent + unread) + b"a" * sent,
            b"b" * unread + b"\r\n0\r\n\r\n")


def _between_chunks():
    """A whole chunk, then nothing: how much more will come is not known yet."""
    return ([("Transfer-Encoding", "chunked")], b"3e8\r\n" + b"a" * 1000 + b"\r\n",
            b"3e8\r\n" + b"b" * 1000 + b"\r\n0\r\n\r\n")


# id, (fields, sent with the head, the rest, whether the server reads the rest). The rest is
# what the body still declares once the forwards have read what was sent: 262,144 bytes or
# more of it are not read, the reply goes out while the caller withholds them, and the
# connection closes after it; a smaller rest is read and dropped when it comes, and the
# connection kept. "late": nothing sent with the head, the whole body comes after the reply
# or DRAIN_WAIT.
UNREAD = [
    (f"{kind}-unread-{n}", (*body(sent, n), n < DRAIN_LIMIT))
    for kind, body, sent in [("length-partly", _length_body, 1000),
                             ("length-late", _length_body, 0),
                             ("chunk-partly", _chunk_body, 1000)]
    for n in (262_143, 262_144, 262_145, 10_000_000)
] + [
    # 262,145 declared and 1,000 sent: 261,145 still to come, under the limit.
    ("length-declared-262145-sent-1000", (*_length_body(1000, 261_145), True)),
    ("chunked-between-chunks", (*_between_chunks(), True)),
]


@unread.table("rest-of-a-body-answered-unread", UNREAD, timeout=25)
def rest_of_unread_body(ctx, fields, sent, rest, read_later):
    bs = ScriptedBackends(answer_before_the_body)
    try:
        with Caller(timeout=WITHHELD_WAIT) as c:
            c.send(request("POST", "/", headers=fields) + sent)
            ready, _, _ = select.select([c.sock], [], [], DRAIN_WAIT if read_later
                                        else WITHHELD_WAIT)
            replied_while_withheld = bool(ready)
            if not replied_while_withheld:
                c.send_in_background(rest)
            r = c.response()
            equal(sorted(r.body.splitlines()),
                  [b"Response from http://backend%d/api: not reading" % i for i in (1, 2, 3)],
                  "result lines")
            closed = c.closed_by_peer(1.0)
            if not closed:
                nxt = c.request(request("GET", "/"))
                equal(nxt.body.count(b": not reading\n"), 3, "result lines of the next request")
            equal((replied_while_withheld, r.header("Connection"), closed),
                  (not read_later, None if read_later else "close", not read_later),
                  "(reply came while the rest was withheld, Connection, closed after the reply)")
    finally:
        bs.close()
