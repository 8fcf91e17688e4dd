"""Replies the server gives on its own, before anything reaches the backends: malformed heads,
unsupported versions, the target "*", and the redirect to the canonical path."""

from backends import Reply
from harness import Caller, Group, check, equal, check_date, request

GROUPS = []
heads = Group("server-replies")
GROUPS.append(heads)

HEAD_BUDGET = 1_052_672


def raw_reply(code: int, reason: str, detail: str = None, body: str = None) -> bytes:
    status = f"{code} {reason}" + (f": {detail}" if detail else "")
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Connection: close\r\n\r\n{status if body is None else body}").encode()


BAD_REQUEST = raw_reply(400, "Bad Request")
NO_HOST = raw_reply(400, "Bad Request", "missing required Host header")
BAD_HOST = raw_reply(400, "Bad Request", "malformed Host header")
BAD_NAME = raw_reply(400, "Bad Request", "invalid header name")
BAD_TE = raw_reply(501, "Not Implemented", body="Unsupported transfer encoding")
BAD_VERSION = raw_reply(505, "HTTP Version Not Supported", "unsupported protocol version")

MALFORMED = [
    ("no-host-1.1", b"GET / HTTP/1.1\r\nUser-Agent: t\r\n\r\n", NO_HOST),
    ("host-with-space", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", BAD_HOST),
    ("host-with-caret", b"GET / HTTP/1.1\r\nHost: a^b\r\n\r\n", BAD_HOST),
    ("name-with-space", b"GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", BAD_NAME),
    ("te-gzip-1.1", b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", BAD_TE),
    ("te-chunked-twice", b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", BAD_TE),
    ("version-2.0", b"GET / HTTP/2.0\r\nHost: h\r\n\r\n", BAD_VERSION),
    ("version-0.9", b"GET / HTTP/0.9\r\nHost: h\r\n\r\n", BAD_VERSION),
    ("version-1.10", b"GET / HTTP/1.10\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("version-garbled", b"GET / HTTQ/1.1\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("request-line-no-version", b"GET /\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("request-line-one-word", b"GET\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("method-not-token", b"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("empty-method", b" / HTTP/1.1\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("target-relative", b"GET x HTTP/1.1\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("control-in-target", b"GET /a\x01b HTTP/1.1\r\nHost: h\r\n\r\n", BAD_REQUEST),
    ("control-in-value", b"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01b\r\n\r\n", BAD_REQUEST),
    ("header-without-colon", b"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", BAD_REQUEST),
    ("two-hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BAD_REQUEST),
    ("content-lengths-differ", b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n"
                               b"Content-Length: 2\r\n\r\nab", BAD_REQUEST),
    ("content-length-hex", b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\nhello",
     BAD_REQUEST),
    ("content-length-negative", b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
     BAD_REQUEST),
    ("content-length-trailing-letter", b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5a\r\n"
                                       b"\r\nhello", BAD_REQUEST),
]


@heads.table("malformed-head", [(rid, (data, want)) for rid, data, want in MALFORMED])
def malformed_head(ctx, data, want):
    with Caller(timeout=3) as c:
        c.send(data)
        equal(c.read_to_close(), want, "reply up to the close")
    check(all(not b.requests for b in ctx.backends), "a backend received the request")


@heads.test("head-over-budget-431")
def head_over_budget(ctx):
    data = b"GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + b"a" * (HEAD_BUDGET + 8192) + b"\r\n\r\n"
    with ctx.caller() as c:
        c.send_in_background(data)
        equal(c.read_to_close(), b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
              b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              b"431 Request Header Fields Too Large", "reply up to the close")
    check(all(not b.requests for b in ctx.backends), "a backend received the request")


# Heads that look odd but are valid: they reach every backend.
SERVED = [
    ("no-host-1.0", b"GET / HTTP/1.0\r\nUser-Agent: t\r\n\r\n"),
    ("te-gzip-1.0-ignored", b"GET / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"),
    ("version-1.2", b"GET / HTTP/1.2\r\nHost: h\r\n\r\n"),
    ("empty-host", b"GET / HTTP/1.1\r\nHost: \r\n\r\n"),
    ("host-with-port-and-brackets", b"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"),
    ("same-content-length-twice", b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
                                  b"Content-Length: 2\r\nConnection: close\r\n\r\nab"),
    ("large-head-within-budget", b"GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + b"b" * 1_000_000
                                 + b"\r\n\r\n"),
]


@heads.table("served", [(rid, (data,)) for rid, data in SERVED])
def served(ctx, data):
    with ctx.caller() as c:
        c.send_in_background(data)
        r = c.response()
    equal(r.status, 200, "status")
    for b in ctx.backends:
        equal(len(b.wait_requests(1)), 1, f"requests at {b.name}")
    lines = sorted(r.body.decode("latin-1").splitlines())
    equal(lines, [f"Response from {b.url}: from {b.name}" for b in ctx.backends], "lines")


@heads.test("options-star")
def options_star(ctx):
    with ctx.caller() as c:
        r = c.request(b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n")
        equal((r.version, r.status, r.reason), ("HTTP/1.1", 200, "OK"), "status line")
        check_date(r.header("Date"))
        equal(sorted(r.names()), ["Content-Length", "Date"], "header names")
        equal(r.header("Content-Length"), "0", "Content-Length")
        check(not c.closed_by_peer(0.3), "connection closed after OPTIONS *")
        # Still usable: a second one on the same connection.
        equal(c.request(b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n").status, 200, "second status")
    check(all(not b.requests for b in ctx.backends), "a backend received the request")


@heads.test("get-star-400")
def get_star(ctx):
    with ctx.caller() as c:
        r = c.request(b"GET * HTTP/1.1\r\nHost: h\r\n\r\n")
        equal((r.status, r.reason), (400, "Bad Request"), "status")
        check_date(r.header("Date"))
        equal(sorted(r.names()), ["Connection", "Content-Length", "Date"], "header names")
        equal((r.header("Content-Length"), r.header("Connection"), r.body), ("0", "close", b""),
              "Content-Length, Connection and body")
        check(c.closed_by_peer(2), "connection left open")
    check(all(not b.requests for b in ctx.backends), "a backend received the request")


def moved_body(location_html: str) -> bytes:
    return f'<a href="{location_html}">Moved Permanently</a>.\n\n'.encode()


REDIRECTS = [
    # id, method, target, Location, body (None: none, and no Content-Type)
    ("double-slash-query", "GET", "/a//b?x=1", "/a/b?x=1", moved_body("/a/b?x=1")),
    ("post-no-body", "POST", "/a//b?x=1", "/a/b?x=1", None),
    ("dot-segments", "GET", "/a/./b/../d/", "/a/d/", moved_body("/a/d/")),
    ("dot-dot-at-root", "GET", "/../x", "/x", moved_body("/x")),
    ("escapes-kept", "GET", "/a//b%20x", "/a/b%20x", moved_body("/a/b%20x")),
    ("href-escaped", "GET", "/p//q?a=1&b=<x>&c=\"d\"&e='f'", "/p/q?a=1&b=<x>&c=\"d\"&e='f'",
     moved_body("/p/q?a=1&amp;b=&lt;x&gt;&amp;c=&#34;d&#34;&amp;e=&#39;f&#39;")),
    ("empty-query-dropped", "GET", "//a?", "/a", moved_body("/a")),
    ("absolute-without-path", "GET", "http://example.test", "/", moved_body("/")),
    ("connect-authority", "CONNECT", "example.test:443", "/", None),
]


@heads.table("redirect", [(r[0], r[1:]) for r in REDIRECTS])
def redirect(ctx, method, target, location, body):
    with ctx.caller() as c:
        r = c.request(request(method, target))
        equal((r.version, r.status, r.reason), ("HTTP/1.1", 301, "Moved Permanently"),
              "status line")
        equal(r.all("Location"), [location], "Location")
        check_date(r.header("Date"))
        want_body = body or b""
        equal(r.header("Content-Length"), str(len(want_body)), "Content-Length")
        equal(r.body, want_body, "body")
        names = ["Content-Length", "Date", "Location"]
        if body is not None:
            equal(r.header("Content-Type"), "text/html; charset=utf-8", "Content-Type")
            names.append("Content-Type")
        equal(sorted(r.names()), sorted(names), "header names")
        check(not c.closed_by_peer(0.3), "connection closed after the redirect")
    check(all(not b.requests for b in ctx.backends), "a backend received the request")


@heads.test("connect-path-not-cleaned")
def connect_path(ctx):
    # A closed backend connection ends the reply whatever framing the client expects after a
    # 200 to CONNECT.
    ctx.each(lambda b: b.reply(Reply(body=b"tunnel", keep_alive=False)))
    with ctx.caller() as c:
        r = c.request(request("CONNECT", "/a//b"))
    equal(r.status, 200, "status")
    for b in ctx.backends:
        reqs = b.wait_requests(1)
        equal([q.method for q in reqs], ["CONNECT"], f"methods at {b.name}")


@heads.test("expect-100-continue")
def expect_continue(ctx):
    with ctx.caller() as c:
        c.send(request("POST", "/", headers=[("Expect", "100-continue"),
                                             ("Content-Length", "5")]))
        equal(c.read_head(), b"HTTP/1.1 100 Continue\r\n\r\n", "interim reply")
        c.send(b"hello")
        r = c.response()
    equal(r.status, 200, "status")
    for b in ctx.backends:
        equal([q.body for q in b.wait_requests(1)], [b"hello"], f"bodies at {b.name}")


@heads.test("expect-other-417")
def expect_other(ctx):
    with ctx.caller() as c:
        r = c.request(request("GET", "/", headers=[("Expect", "something-else")]))
        equal((r.status, r.reason), (417, "Expectation Failed"), "status")
        check_date(r.header("Date"))
        equal(sorted(r.names()), ["Connection", "Content-Length", "Date"], "header names")
        equal((r.header("Connection"), r.header("Content-Length"), r.body), ("close", "0", b""),
              "Connection, Content-Length and body")
        check(c.closed_by_peer(2), "connection left open")
    check(all(not b.requests for b in ctx.backends), "a backend received the request")
