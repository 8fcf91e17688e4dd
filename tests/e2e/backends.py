"""Scripted HTTP/1.1 backends on port 80 of the loopback addresses backend1-3 resolve to.

Each backend records every request it receives (method, target, the raw head bytes, the decoded
body and the id of the TCP connection it arrived on) and answers with whatever Reply the running
test has set: a fixed Reply, or a callable that builds one from the received request.
"""

import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable, List, Optional, Tuple, Union

READ_TIMEOUT = 10.0
MAX_HEAD = 1 << 20

REASONS = {
    100: "Continue", 200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect", 404: "Not Found",
    500: "Internal Server Error",
}


class ProtocolError(Exception):
    pass


@dataclass
class Request:
    method: str
    target: str
    version: str
    head: bytes  # request line through the empty line, exactly as received
    headers: List[Tuple[str, str]]
    body: bytes
    chunked: bool  # the body came in chunked coding
    conn: int  # id of the TCP connection, unique per backend
    backend: str  # "backend1" ...
    head_at: float = 0.0  # time.monotonic() when the head had arrived

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: List[Tuple[str, str]] = field(default_factory=list)
    delay: float = 0.0  # seconds to wait after the request before answering
    keep_alive: bool = True  # False: "Connection: close" and the connection is closed after it
    chunks: Optional[List[bytes]] = None  # send the body in these chunks instead of with a length
    raw: Optional[bytes] = None  # send these bytes instead of a built reply
    # Bytes sent after the head, piece by piece as they are made: a body too large to build
    # at once, framed by the head's own fields (a Content-Length or "Transfer-Encoding:
    # chunked" in headers), or one that never ends.
    stream: Optional[Callable[[], Iterable[bytes]]] = None


Script = Union[Reply, Callable[[Request], Reply]]


class Backend:
    def __init__(self, name: str, address: str, port: int = 80):
        self.name = name
        self.address = address
        self.port = port
        self.url = f"http://{name}/api"
        self._lock = threading.Lock()
        self._requests: List[Request] = []
        self._script: Script = Reply(body=f"from {name}".encode())
        self._listener: Optional[socket.socket] = None
        self._accept_thread: Optional[threading.Thread] = None
        self._live: dict = {}
        self._next_conn = 0
        self._stop = threading.Event()
        self.errors: List[str] = []

    # --- control from the tests -----------------------------------------------------------

    def reply(self, script: Script) -> None:
        with self._lock:
            self._script = script

    def reset(self) -> None:
        with self._lock:
            self._requests = []
            self._script = Reply(body=f"from {self.name}".encode())
            self.errors = []

    @property
    def requests(self) -> List[Request]:
        with self._lock:
            return list(self._requests)

    @property
    def connections_opened(self) -> int:
        with self._lock:
            return self._next_conn

    @property
    def open_connections(self) -> int:
        with self._lock:
            return len(self._live)

    def wait_requests(self, count: int, timeout: float = 3.0) -> List[Request]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reqs = self.requests
            if len(reqs) >= count:
                return reqs
            time.sleep(0.01)
        return self.requests

    def listen(self) -> None:
        if self._listener is not None:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.address, self.port))
        s.listen(128)
        s.settimeout(0.1)
        self._listener = s
        self._stop.clear()
        self._accept_thread = threading.Thread(target=self._accept_loop, args=(s,), daemon=True)
        self._accept_thread.start()

    def shut(self) -> None:
        """Stop listening (later connects are refused) and drop every open connection."""
        if self._listener is not None:
            self._stop.set()
            if self._accept_thread:
                self._accept_thread.join(2)
            self._listener.close()
            self._listener = None
        self.drop_connections()

    def drop_connections(self) -> None:
        with self._lock:
            live = list(self._live.values())
            self._live.clear()
        for c in live:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    # --- serving ----------------------------------------------------------------------------

    def _accept_loop(self, listener: socket.socket) -> None:
        while not self._stop.is_set():
            try:
                c, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._next_conn += 1
                cid = self._next_conn
                self._live[cid] = c
            threading.Thread(target=self._serve, args=(c, cid), daemon=True).start()

    def _serve(self, c: socket.socket, cid: int) -> None:
        c.settimeout(READ_TIMEOUT)
        reader = _Reader(c)
        try:
            while True:
                req = _read_request(reader, cid, self.name, c)
                if req is None:
                    return
                with self._lock:
                    self._requests.append(req)
                    script = self._script
                rep = script(req) if callable(script) else script
                if rep.delay:
                    time.sleep(rep.delay)
                c.sendall(_build_reply(rep, req.method))
                if rep.stream is not None and req.method != "HEAD":
                    _send_stream(c, rep.stream())
                if not rep.keep_alive or _asks_close(req):
                    return
        except (OSError, ProtocolError) as e:
            if not isinstance(e, (ConnectionResetError, BrokenPipeError, socket.timeout)):
                with self._lock:
                    self.errors.append(f"{type(e).__name__}: {e}")
        finally:
            with self._lock:
                self._live.pop(cid, None)
            try:
                c.close()
            except OSError:
                pass


def _send_stream(c: socket.socket, pieces: Iterable[bytes]) -> None:
    try:
        for piece in pieces:
            c.sendall(piece)
    finally:
        # A generator learns at once that its peer has gone (and can say so to the test).
        close = getattr(pieces, "close", None)
        if close is not None:
            close()


def _asks_close(req: Request) -> bool:
    conn = req.header("Connection") or ""
    return "close" in [t.strip().lower() for t in conn.split(",")]


class _Reader:
    """Buffered reads from a socket: lines, exact counts, and the end of a head."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buf = b""

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def until(self, marker: bytes, limit: int) -> Optional[bytes]:
        """Bytes up to and including marker; None at a clean end of stream before any byte."""
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                out, self.buf = self.buf[: i + len(marker)], self.buf[i + len(marker):]
                return out
            if len(self.buf) > limit:
                raise ProtocolError("head too long")
            if not self._fill():
                if self.buf:
                    raise ProtocolError("connection ended inside a head")
                return None

    def exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self._fill():
                raise ProtocolError(f"connection ended {n - len(self.buf)} bytes short")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def parse_head(head: bytes) -> Tuple[str, List[Tuple[str, str]]]:
    lines = head[:-4].decode("latin-1").split("\r\n")
    fields = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise ProtocolError(f"header line without colon: {line!r}")
        fields.append((name, value.strip(" \t")))
    return lines[0], fields


def read_chunked(reader: _Reader) -> bytes:
    body = b""
    while True:
        line = reader.until(b"\r\n", 4096)
        if line is None:
            raise ProtocolError("connection ended inside chunked body")
        size = int(line[:-2].split(b";")[0].strip(), 16)
        if size == 0:
            while True:  # trailer section
                t = reader.until(b"\r\n", 65536)
                if t is None:
                    raise ProtocolError("connection ended inside trailers")
                if t == b"\r\n":
                    return body
        body += reader.exact(size)
        if reader.exact(2) != b"\r\n":
            raise ProtocolError("chunk not followed by CRLF")


def _read_request(reader: _Reader, cid: int, name: str, c: socket.socket) -> Optional[Request]:
    head = reader.until(b"\r\n\r\n", MAX_HEAD)
    if head is None:
        return None
    head_at = time.monotonic()
    start, fields = parse_head(head)
    parts = start.split(" ")
    if len(parts) != 3:
        raise ProtocolError(f"bad request line {start!r}")
    method, target, version = parts
    lower = {}
    for k, v in fields:
        lower.setdefault(k.lower(), v)
    expect = lower.get("expect", "")
    if "100-continue" in expect.lower():
        c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    chunked = "chunked" in lower.get("transfer-encoding", "").lower()
    if chunked:
        body = read_chunked(reader)
    elif "content-length" in lower:
        body = reader.exact(int(lower["content-length"]))
    else:
        body = b""
    return Request(method, target, version, head, fields, body, chunked, cid, name, head_at)


def _build_reply(rep: Reply, method: str) -> bytes:
    if rep.raw is not None:
        return rep.raw
    lines = [f"HTTP/1.1 {rep.status} {REASONS.get(rep.status, 'Status')}"]
    names = {k.lower() for k, _ in rep.headers}
    lines += [f"{k}: {v}" for k, v in rep.headers]
    if rep.chunks is not None:
        lines.append("Transfer-Encoding: chunked")
    elif "content-length" not in names and rep.stream is None:
        lines.append(f"Content-Length: {len(rep.body)}")
    if not rep.keep_alive:
        lines.append("Connection: close")
    out = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    if method == "HEAD":
        return out
    if rep.chunks is not None:
        for ch in rep.chunks:
            out += b"%x\r\n%s\r\n" % (len(ch), ch)
        return out + b"0\r\n\r\n"
    return out + rep.body


BACKEND_ADDRESSES = [("backend1", "127.0.0.11"), ("backend2", "127.0.0.12"),
                     ("backend3", "127.0.0.13")]


def make_backends() -> List[Backend]:
    return [Backend(n, a) for n, a in BACKEND_ADDRESSES]
