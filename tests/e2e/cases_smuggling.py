"""Request smuggling and desync: heads and bodies that two HTTP readers could frame differently.

Every case is sent raw on one caller connection with a second request pipelined right behind
it. The second request must be read where the first one really ends, or not at all: never out
of the first one's body, and never swallowed into it. The backends' records show what reached
them (method and body per request); the caller must receive exactly one reply per request it
sent that the server reads.
"""

import socket

from harness import Caller, Group, check, equal

GROUPS = []
smuggling = Group("smuggling")
GROUPS.append(smuggling)

SECOND = b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n"
# A request hidden in a body: a reader that framed the body wrongly would serve it.
HIDDEN = b"GET /hidden HTTP/1.1\r\nHost: x\r\nX-Smuggled: 1\r\n\r\n"
QUIET = 0.4  # seconds in which nothing more may arrive at the caller
SETTLE = 0.1  # a request the server forwarded has reached the backends by then


def raw_reply(code: int, reason: str, detail: str = None, body: str = None) -> bytes:
    status = f"{code} {reason}" + (f": {detail}" if detail else "")
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Connection: close\r\n\r\n{status if body is None else body}").encode()


BAD_REQUEST = raw_reply(400, "Bad Request")
BAD_NAME = raw_reply(400, "Bad Request", "invalid header name")
BAD_TE = raw_reply(501, "Not Implemented", body="Unsupported transfer encoding")


def post(fields: bytes, body: bytes, version: bytes = b"HTTP/1.1") -> bytes:
    return b"POST / " + version + b"\r\nHost: x\r\n" + fields + b"\r\n" + body


def chunked(fields: bytes, body: bytes) -> bytes:
    return post(b"Transfer-Encoding: chunked\r\n" + fields, body)


def get(target: bytes = b"/", fields: bytes = b"") -> bytes:
    return b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n"


CHUNKED_HELLO = b"5\r\nhello\r\n0\r\n\r\n"


class Served:
    """The first request is fanned out, each backend getting `body`, and SECOND after it."""

    def __init__(self, method: str, body: bytes):
        self.method, self.body = method, body


class Refused:
    """The server's own raw reply, then the close; nothing reaches a backend."""

    def __init__(self, reply: bytes):
        self.reply = reply


class BodyFails:
    """The head is fine but the chunked body is malformed: no backend gets a complete request,
    every result line is an error, and the connection ends after that reply."""


BODY_FAILS = BodyFails()


class ServedThenClosed:
    """The first request is fanned out, each backend getting `body`, and its reply ends the
    connection ("Connection: close" for HTTP/1.1): SECOND reaches no backend. For a request
    whose framing a peer in front of us may have read differently."""

    def __init__(self, method: str, body: bytes):
        self.method, self.body = method, body

CASES = [
    ("te-letter-case-and-spaces", post(b"Transfer-Encoding:  ChUnKeD \r\n", CHUNKED_HELLO),
     Served("POST", b"hello")),
    ("two-content-lengths", post(b"Content-Length: 5\r\nContent-Length: 51\r\n",
                                 b"hello" + HIDDEN), Refused(BAD_REQUEST)),
    ("content-length-list-differs", post(b"Content-Length: 5, 51\r\n", b"hello" + HIDDEN),
     Refused(BAD_REQUEST)),
    ("content-length-repeated-same", post(b"Content-Length: 5\r\nContent-Length: 5\r\n",
                                          b"hello"), Served("POST", b"hello")),
    ("te-chunked-chunked", post(b"Transfer-Encoding: chunked, chunked\r\n", CHUNKED_HELLO),
     Refused(BAD_TE)),
    ("te-gzip-chunked", post(b"Transfer-Encoding: gzip, chunked\r\n", CHUNKED_HELLO),
     Refused(BAD_TE)),
    ("te-chunked-then-identity", post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: "
                                      b"identity\r\n", CHUNKED_HELLO), Refused(BAD_TE)),
    ("te-near-chunked", post(b"Transfer-Encoding: xchunked\r\n", CHUNKED_HELLO), Refused(BAD_TE)),
    ("space-before-colon", post(b"Content-Length : 5\r\n", b"hello"), Refused(BAD_NAME)),
    # A tab before the colon is refused with the same detail as a space.
    ("tab-before-colon", post(b"Content-Length\t: 5\r\n", b"hello"), Refused(BAD_NAME)),
    ("te-space-before-colon", post(b"Transfer-Encoding : chunked\r\nContent-Length: 15\r\n",
                                   CHUNKED_HELLO), Refused(BAD_NAME)),
    # Bare LF ends the lines of a head.
    ("bare-lf-head", b"POST / HTTP/1.1\nHost: x\nContent-Length: 5\n\nhello",
     Served("POST", b"hello")),
    ("obs-fold", post(b"Content-Length: 5\r\nX-A: a\r\n b\r\n", b"hello"), Refused(BAD_REQUEST)),
    ("obs-fold-of-content-length", post(b"X-A: a\r\nContent-Length:\r\n 5\r\n", b"hello"),
     Refused(BAD_REQUEST)),
    ("obs-fold-first-field", b"POST / HTTP/1.1\r\n Host: x\r\nContent-Length: 5\r\n\r\nhello",
     Refused(BAD_REQUEST)),
    # Leading zeros do not count toward an overflow: the value is what matters.
    ("chunk-size-leading-zeros", chunked(b"", b"0000000000000000005\r\nhello\r\n0\r\n\r\n"),
     Served("POST", b"hello")),
    # 2^64 + 5: a reader that let the size wrap would take "hello" and serve HIDDEN.
    ("chunk-size-overflow", chunked(b"", b"10000000000000005\r\nhello\r\n0\r\n\r\n" + HIDDEN),
     BODY_FAILS),
    ("chunk-size-plus", chunked(b"", b"+5\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-size-minus", chunked(b"", b"-5\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-size-0x", chunked(b"", b"0x5\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-size-leading-space", chunked(b"", b" 5\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-size-empty", chunked(b"", b"\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-size-bare-cr", chunked(b"", b"5\rhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-longer-than-size", chunked(b"", b"3\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-data-bare-cr-end", chunked(b"", b"5\r\nhello\r0\r\n\r\n"), BODY_FAILS),
    ("nul-in-target", get(b"/a\x00b"), Refused(BAD_REQUEST)),
    ("tab-in-target", get(b"/a\tb"), Refused(BAD_REQUEST)),
    ("del-in-target", get(b"/a\x7fb"), Refused(BAD_REQUEST)),
    ("nul-in-value", get(fields=b"X-A: a\x00b\r\n"), Refused(BAD_REQUEST)),
    ("bare-cr-in-value", get(fields=b"X-A: a\rb\r\n"), Refused(BAD_REQUEST)),
    ("bare-cr-hides-field", get(fields=b"X-A: a\rContent-Length: 51\r\n"),
     Refused(BAD_REQUEST)),
    ("esc-in-value", get(fields=b"X-A: a\x1bb\r\n"), Refused(BAD_REQUEST)),
    ("del-in-value", get(fields=b"X-A: a\x7fb\r\n"), Refused(BAD_REQUEST)),
    ("nul-in-name", get(fields=b"X-\x00A: a\r\n"), Refused(BAD_REQUEST)),
    ("nul-in-content-length", post(b"Content-Length: 5\x00\r\n", b"hello"), Refused(BAD_REQUEST)),
    # Bytes above 127 are not control bytes: allowed in a value, passed on as they are.
    ("high-bytes-in-value", get(fields=b"X-A: caf\xe9\r\n"), Served("GET", b"")),
    ("content-length-plus", post(b"Content-Length: +5\r\n", b"hello"), Refused(BAD_REQUEST)),
    ("content-length-minus", post(b"Content-Length: -5\r\n", b"hello"), Refused(BAD_REQUEST)),
    ("content-length-inner-space", post(b"Content-Length: 1 5\r\n", b"hello" + b"x" * 10),
     Refused(BAD_REQUEST)),
    ("content-length-empty", post(b"Content-Length: \r\n", b"hello"), Refused(BAD_REQUEST)),
    ("content-length-overflow", post(b"Content-Length: 18446744073709551621\r\n", b"hello"),
     Refused(BAD_REQUEST)),
    # Spaces and tabs around a value are not part of it.
    ("content-length-outer-space", post(b"Content-Length: \t 5 \t\r\n", b"hello"),
     Served("POST", b"hello")),
    ("host-twice-same", b"GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", Refused(BAD_REQUEST)),
    ("host-twice-case", b"GET / HTTP/1.1\r\nHost: x\r\nhOST: y\r\n\r\n", Refused(BAD_REQUEST)),
    ("request-line-double-space", b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", Refused(BAD_REQUEST)),
    ("request-line-space-before-version", b"GET /  HTTP/1.1\r\nHost: x\r\n\r\n",
     Refused(BAD_REQUEST)),
    ("request-line-trailing-space", b"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", Refused(BAD_REQUEST)),
    ("request-line-leading-space", b" GET / HTTP/1.1\r\nHost: x\r\n\r\n", Refused(BAD_REQUEST)),
    ("request-line-tab", b"GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", Refused(BAD_REQUEST)),
]


KEEP_1_0 = b"Connection: keep-alive\r\n"

# How a chunked body and the request framing around it are read: where the body ends decides
# where SECOND begins.
FRAMING_CASES = [
    # Content-Length next to chunked coding: the body is chunked and the length is dropped. A
    # peer in front going by the length would have swallowed SECOND into the body (49 = 15 + 34
    # bytes) or, with 0, sent the chunks as the next request; either way what follows is not
    # known to be a request, so the connection ends with the reply.
    ("cl-covers-next-request-and-te", chunked(b"Content-Length: 49\r\n", CHUNKED_HELLO),
     ServedThenClosed("POST", b"hello")),
    ("cl-zero-and-te", chunked(b"Content-Length: 0\r\n", CHUNKED_HELLO),
     ServedThenClosed("POST", b"hello")),
    ("te-before-cl", post(b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", CHUNKED_HELLO),
     ServedThenClosed("POST", b"hello")),
    ("te-hides-request-from-cl",
     chunked(b"Content-Length: 4\r\n", b"%x\r\n%s\r\n0\r\n\r\n" % (len(HIDDEN), HIDDEN)),
     ServedThenClosed("POST", HIDDEN)),
    ("te-and-cl-asking-keep-alive", chunked(b"Connection: keep-alive\r\nContent-Length: 5\r\n",
                                            CHUNKED_HELLO), ServedThenClosed("POST", b"hello")),
    # Below 1.1 the coding is dropped and the length frames the body; the connection still ends,
    # whatever keep-alive asks: a peer may have taken the body as chunked.
    ("te-ignored-on-1.0", post(KEEP_1_0 + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
                               b"hello", b"HTTP/1.0"), ServedThenClosed("POST", b"hello")),
    # Without a length the body is empty, and the chunks must not be read as the next request.
    ("te-on-1.0-without-length", post(KEEP_1_0 + b"Transfer-Encoding: chunked\r\n",
                                      CHUNKED_HELLO, b"HTTP/1.0"), ServedThenClosed("POST", b"")),
    ("bare-lf-chunk-lines", b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n"
                            b"5\nhello\r\n0\n\n", Served("POST", b"hello")),
    # Chunk data ends in CR LF only: a bare LF there once let the rest be served on its own.
    ("chunk-data-bare-lf", chunked(b"", b"5\r\nhello\n0\r\n\r\n" + HIDDEN), BODY_FAILS),
    ("chunk-data-bare-lf-everywhere", b"POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n"
                                      b"5\nhello\n0\n\n", BODY_FAILS),
    ("chunk-extensions-ignored", chunked(b"", b"5;name=value\r\nhello\r\n2 ; a = \"q;\\\"r\"\r\n"
                                         b"!!\r\n0;last\r\n\r\n"), Served("POST", b"hello!!")),
    ("chunk-extension-without-name", chunked(b"", b"5;\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-extension-not-token", chunked(b"", b"5;a b\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-extension-quote-open", chunked(b"", b"5;a=\"b\r\nhello\r\n0\r\n\r\n"), BODY_FAILS),
    ("chunk-trailer-dropped", chunked(b"", b"5\r\nhello\r\n0\r\nX-Trailer: t\r\nB:\r\n\r\n"),
     Served("POST", b"hello")),
    # The body lacks its last empty line: SECOND's lines are no trailers, the body is malformed.
    ("trailers-meet-next-request", chunked(b"", b"5\r\nhello\r\n0\r\n"), BODY_FAILS),
    ("trailer-is-hidden-request", chunked(b"", b"5\r\nhello\r\n0\r\n" + HIDDEN), BODY_FAILS),
    ("trailer-folded", chunked(b"", b"5\r\nhello\r\n0\r\nX-A: a\r\n b\r\n\r\n"), BODY_FAILS),
    ("trailer-space-before-colon", chunked(b"", b"5\r\nhello\r\n0\r\nX-A : a\r\n\r\n"),
     BODY_FAILS),
]


def _rest(c: Caller, wait: float) -> bytes:
    """Bytes the server sends within `wait` seconds, or until it closes; c.eof tells which."""
    c.sock.settimeout(wait)
    out, c.buf = c.buf, b""
    while True:
        try:
            data = c.sock.recv(65536)
        except socket.timeout:
            return out
        except ConnectionResetError:
            data = b""
        if not data:
            c.eof = True
            return out
        out += data


def _lines(body: bytes):
    return sorted(body.decode("latin-1").splitlines())


def _check_no_hidden(ctx) -> None:
    for b in ctx.backends:
        for q in b.requests:
            check(q.header("X-Smuggled") is None, f"{b.name} was sent the hidden request")


def pipelined(ctx, data, want):
    with Caller(timeout=3) as c:
        c.send(data + SECOND)
        if isinstance(want, Refused):
            equal(c.read_to_close(), want.reply, "reply up to the close")
        elif isinstance(want, BodyFails):
            r = c.response()
            equal(r.status, 200, "status")
            lines = r.body.decode("latin-1").splitlines()
            equal(len(lines), 3, f"result lines in {r.body!r}")
            check(all(x.startswith("Error: ") for x in lines),
                  f"a result line built from a misparsed body: {r.body!r}")
            check(all(x.endswith(": malformed chunked encoding") for x in lines),
                  f"result lines {lines!r}")
            equal(_rest(c, 2), b"", "bytes after the reply")
            check(c.eof, "connection left open after a malformed body")
        elif isinstance(want, ServedThenClosed):
            r = c.response()
            equal(r.status, 200, "status")
            want_lines = [f"Response from {b.url}: from {b.name}" for b in ctx.backends]
            equal(_lines(r.body), want_lines, "lines of the reply")
            http11 = r.version == "HTTP/1.1"
            equal(r.header("Connection"), "close" if http11 else None, "Connection field")
            equal(_rest(c, 2), b"", "bytes after the reply")
            check(c.eof, "connection left open after a request of doubtful framing")
        else:
            first = c.response()
            equal(first.status, 200, "status of the first reply")
            want_lines = [f"Response from {b.url}: from {b.name}" for b in ctx.backends]
            equal(_lines(first.body), want_lines, "lines of the first reply")
            second = c.response()
            equal(second.status, 200, "status of the second reply")
            equal(_lines(second.body), want_lines, "lines of the second reply")
            extra = _rest(c, QUIET)
            equal(extra, b"", "bytes after the second reply")
    if isinstance(want, (Served, ServedThenClosed)):
        expected = [(want.method, want.body)]
        if isinstance(want, Served):
            expected.append(("GET", b""))
        for b in ctx.backends:
            got = [(q.method, q.body) for q in b.wait_requests(len(expected))]
            equal(got, expected, f"requests (method, body) at {b.name}")
            if isinstance(want, ServedThenClosed):
                b.wait_requests(2, timeout=SETTLE)
                equal(len(b.requests), 1, f"requests at {b.name}")
    else:
        # A backend that got a complete request would have recorded it by now.
        for b in ctx.backends:
            b.wait_requests(1, timeout=SETTLE)
            equal([(q.method, q.body) for q in b.requests], [], f"requests at {b.name}")
    _check_no_hidden(ctx)


smuggling.table("pipelined", [(rid, (data, want)) for rid, data, want in CASES])(pipelined)
smuggling.table("framing", [(rid, (data, want)) for rid, data, want in FRAMING_CASES])(pipelined)
