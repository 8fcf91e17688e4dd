"""The executable under test, a raw-socket caller, reply parsing and the test registry."""

import datetime
import os
import re
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Tuple

START_LINE = b"Starting server on :8080...\n"
PORT = 8080
START_TIMEOUT = 5.0
IO_TIMEOUT = 5.0
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
IMF_FIXDATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d{4} \d{2}:\d{2}:\d{2} GMT$")


class Failure(Exception):
    pass


class Skip(Exception):
    """Raised by a test that this machine cannot run (say, no writable memory cgroup); the
    run reports it as skipped, with the reason."""


def check(cond: bool, reason: str) -> None:
    if not cond:
        raise Failure(reason)


def equal(got, want, what: str) -> None:
    if got != want:
        raise Failure(f"{what}: got {_show(got)}, want {_show(want)}")


def _show(v) -> str:
    r = repr(v)
    return r if len(r) <= 600 else r[:300] + f" ...({len(r)} chars)... " + r[-200:]


# --- the executable ---------------------------------------------------------------------------

class Fanout:
    """The executable, run directly or under a wrapper command (the executable's path is its
    last argument, and the wrapper must exec it, so that proc.pid is the server's); host is the
    address its port 8080 is reached on from here."""

    def __init__(self, binary: str, wrapper: Tuple[str, ...] = (), host: str = "127.0.0.1"):
        self.binary = binary
        self.wrapper = tuple(wrapper)
        self.host = host
        self.proc: Optional[subprocess.Popen] = None
        self._stdout = b""
        self._stderr = b""
        self._lock = threading.Lock()
        self._threads: List[threading.Thread] = []

    def start(self, setup: Optional[Callable[[int], None]] = None) -> None:
        """Starts the server and waits until it serves; setup(pid), when given, runs first
        (for example to give the server's network namespace its links)."""
        env = dict(os.environ, TZ="")
        for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                  "no_proxy", "REQUEST_METHOD", "LOCALDOMAIN", "RES_OPTIONS", "HOSTALIASES"):
            env.pop(k, None)
        self.proc = subprocess.Popen([*self.wrapper, self.binary], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, "_stdout"),
                                          daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, "_stderr"),
                                          daemon=True)]
        for t in self._threads:
            t.start()
        if setup is not None:
            setup(self.proc.pid)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                time.sleep(0.05)
                raise Failure(f"exited with status {self.proc.returncode} at start; "
                              f"stdout {self.stdout!r}, stderr {self.stderr[-500:]!r}")
            if self.stdout.startswith(START_LINE) and _accepts(self.host):
                return
            time.sleep(0.02)
        raise Failure(f"not serving within {START_TIMEOUT} s; stdout {self.stdout!r}, "
                      f"stderr {self.stderr[-500:]!r}")

    def _pump(self, stream, attr: str) -> None:
        while True:
            data = os.read(stream.fileno(), 65536)
            if not data:
                return
            with self._lock:
                setattr(self, attr, getattr(self, attr) + data)

    @property
    def stdout(self) -> bytes:
        with self._lock:
            return self._stdout

    @property
    def stderr(self) -> bytes:
        with self._lock:
            return self._stderr

    def log_lines(self) -> List[str]:
        return self.stderr.decode("utf-8", "replace").splitlines()

    def wait_log(self, pred: Callable[[List[str]], bool], timeout: float = 2.0) -> List[str]:
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines()
            if pred(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self) -> None:
        if self.proc is None:
            return
        end_process(self.proc)
        for t in self._threads:
            t.join(1)


def end_process(proc: subprocess.Popen, grace: float = 2.0) -> None:
    """SIGTERM, and SIGKILL when the process has not ended within grace seconds."""
    if proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(grace)


def _accepts(host: str) -> bool:
    try:
        with socket.create_connection((host, PORT), timeout=0.5):
            return True
    except OSError:
        return False


# --- the caller -------------------------------------------------------------------------------

@dataclass
class Response:
    version: str
    status: int
    reason: str
    head: bytes  # status line through the empty line
    headers: List[Tuple[str, str]]
    body: bytes = b""
    chunks: Optional[List[int]] = None  # chunk sizes when the body was chunked

    def header(self, name: str) -> Optional[str]:
        vals = self.all(name)
        return vals[0] if vals else None

    def all(self, name: str) -> List[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def names(self) -> List[str]:
        return [k for k, _ in self.headers]


class Caller:
    """One TCP connection to the server, bytes in and replies out."""

    def __init__(self, host: str = "127.0.0.1", timeout: float = IO_TIMEOUT, port: int = PORT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.eof = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        self.sock.close()

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send_in_background(self, data: bytes) -> threading.Thread:
        """Sends without blocking the reader; a server that stops reading does not hang us."""
        def run():
            try:
                self.sock.sendall(data)
            except OSError:
                pass
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def _fill(self) -> bool:
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise Failure(f"no reply data within {self.sock.gettimeout()} s "
                          f"(have {_show(self.buf)})")
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def _until(self, marker: bytes) -> bytes:
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                out, self.buf = self.buf[: i + len(marker)], self.buf[i + len(marker):]
                return out
            if not self._fill():
                raise Failure(f"connection closed before {marker!r}; have {_show(self.buf)}")

    def _exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self._fill():
                raise Failure(f"connection closed {n - len(self.buf)} bytes short of {n}")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self) -> bytes:
        """The raw bytes of the next head, through its empty line."""
        return self._until(b"\r\n\r\n")

    def read_to_close(self) -> bytes:
        while self._fill():
            pass
        out, self.buf = self.buf, b""
        return out

    def response(self, head_request: bool = False) -> Response:
        """Reads one final reply (interim 1xx replies are skipped) framed as HTTP/1.1 says."""
        while True:
            head = self._until(b"\r\n\r\n")
            resp = parse_response_head(head)
            if not 100 <= resp.status < 200:
                break
        if head_request or resp.status in (204, 304):
            return resp
        te = resp.header("Transfer-Encoding")
        if te is not None and "chunked" in te.lower():
            resp.chunks = []
            while True:
                line = self._until(b"\r\n")
                size = int(line[:-2].split(b";")[0], 16)
                if size == 0:
                    trailer = self._until(b"\r\n")
                    check(trailer == b"\r\n", f"trailer after last chunk: {trailer!r}")
                    return resp
                resp.chunks.append(size)
                resp.body += self._exact(size)
                check(self._exact(2) == b"\r\n", "chunk data not followed by CRLF")
        cl = resp.header("Content-Length")
        if cl is not None:
            resp.body = self._exact(int(cl))
        else:
            resp.body = self.read_to_close()
        return resp

    def request(self, data: bytes, head_request: bool = False) -> Response:
        self.send(data)
        return self.response(head_request)

    def closed_by_peer(self, wait: float = 1.0) -> bool:
        """True when the server ends the connection within wait seconds and sends nothing."""
        if self.eof:
            return True
        old = self.sock.gettimeout()
        self.sock.settimeout(wait)
        try:
            data = self.sock.recv(1)
            if data:
                self.buf += data
                return False
            return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        finally:
            self.sock.settimeout(old)


def parse_response_head(head: bytes) -> Response:
    lines = head[:-4].decode("latin-1").split("\r\n")
    m = re.match(r"^(HTTP/\d\.\d) (\d{3}) (.*)$", lines[0])
    check(m is not None, f"bad status line {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(": ")
        check(bool(sep), f"bad header line {line!r}")
        headers.append((name, value))
    return Response(m.group(1), int(m.group(2)), m.group(3), head, headers)


def check_date(value: Optional[str]) -> None:
    check(value is not None, "no Date line")
    check(IMF_FIXDATE.match(value) is not None, f"Date {value!r} is not an IMF-fixdate")
    when = datetime.datetime.strptime(value, "%a, %d %b %Y %H:%M:%S GMT").replace(
        tzinfo=datetime.timezone.utc)
    skew = abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds())
    check(skew < 10, f"Date {value!r} is {skew:.0f} s away from now")


def check_head(resp: Response, status_line: str, fields: List[Tuple[str, str]]) -> None:
    """The reply head, byte for byte; a Date field in fields stands for any current date."""
    date = resp.header("Date")
    if any(k == "Date" for k, _ in fields):
        check_date(date)
    want = status_line + "\r\n" + "".join(
        f"{k}: {date if k == 'Date' else v}\r\n" for k, v in fields) + "\r\n"
    equal(resp.head.decode("latin-1"), want, "reply head")


def request(method: str, target: str = "/", version: str = "HTTP/1.1",
            headers: Optional[List[Tuple[str, str]]] = None, body: bytes = b"",
            host: Optional[str] = "fanout.test") -> bytes:
    lines = [f"{method} {target} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{k}: {v}" for k, v in (headers or [])]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


# --- the registry -----------------------------------------------------------------------------

@dataclass
class Test:
    name: str
    fn: Callable
    timeout: float = 15.0


@dataclass
class Group:
    """Tests that share one run of the executable. backends_up says whether the scripted
    backends listen when the group starts."""
    name: str
    tests: List[Test] = field(default_factory=list)
    backends_up: bool = True
    starts_server: bool = True  # False: the tests start the executable themselves

    def test(self, name: Optional[str] = None, timeout: float = 15.0):
        def deco(fn):
            self.tests.append(Test(name or fn.__name__, fn, timeout))
            return fn
        return deco

    def table(self, name: str, rows, timeout: float = 15.0):
        """One test per row: rows are (id, args) pairs, the function takes (ctx, *args)."""
        def deco(fn):
            for rid, args in rows:
                self.tests.append(Test(f"{name}/{rid}", lambda ctx, a=args: fn(ctx, *a), timeout))
            return fn
        return deco


@dataclass
class Context:
    backends: list
    fanout: Optional[Fanout]
    binary: str

    def caller(self) -> Caller:
        return Caller()

    @property
    def sanitized(self) -> bool:
        """Whether the executable was built with a sanitizer, whose allocator keeps freed
        memory in quarantine and pads every block: its memory use says nothing of ours."""
        with open(self.binary, "rb") as f:
            image = f.read()
        return b"__asan_init" in image or b"__tsan_init" in image

    @property
    def b1(self):
        return self.backends[0]

    @property
    def b2(self):
        return self.backends[1]

    @property
    def b3(self):
        return self.backends[2]

    def each(self, fn: Callable) -> None:
        for b in self.backends:
            fn(b)
