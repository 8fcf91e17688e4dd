"""The caller's reply to a fanned-out request: line order, framing, content type, connection
handling by protocol version, HEAD, and unreachable backends."""

import re
import threading

from backends import Reply
from harness import Caller, Group, check, check_head, equal, request

GROUPS = []
fan = Group("reply")
down = Group("unreachable", backends_up=False)
GROUPS += [fan, down]

STEP = 0.25  # delay between the answers of backends that must finish in a set order
TEXT = "text/plain; charset=utf-8"
BINARY = "application/octet-stream"
RESPONSE_BUFFER = 2048


def line(b, body: bytes) -> bytes:
    return f"Response from {b.url}: ".encode() + body + b"\n"


def answer_in_order(ctx, order, bodies):
    """order: backend numbers (1-3), first to answer first; bodies: per backend, in list order."""
    for rank, n in enumerate(order):
        b = ctx.backends[n - 1]
        b.reply(Reply(body=bodies[n - 1], delay=rank * STEP))
    return b"".join(line(ctx.backends[n - 1], bodies[n - 1]) for n in order)


def fixed_head(body: bytes, content_type: str = TEXT, status: str = "HTTP/1.1 200 OK",
               connection: str = None):
    fields = [("Date", None), ("Content-Length", str(len(body))), ("Content-Type", content_type)]
    if connection:
        fields.append(("Connection", connection))
    return status, fields


@fan.table("line-order", [("third-first-second", ((3, 1, 2),)), ("second-third-first", ((2, 3, 1),))])
def line_order(ctx, order):
    want = answer_in_order(ctx, order, [b"alpha", b"beta", b"gamma"])
    with ctx.caller() as c:
        r = c.request(request("GET", "/"))
    check_head(r, *fixed_head(want))
    equal(r.body, want, "body")


@fan.test("backend-body-with-line-feeds")
def body_with_line_feeds(ctx):
    want = answer_in_order(ctx, (1, 2, 3), [b"one\ntwo\nthree", b"", b"x\ry"])
    with ctx.caller() as c:
        r = c.request(request("GET", "/"))
    equal(r.body, want, "body")
    equal(len(r.body.split(b"\n")) - 1, 5, "text lines")


def sized_bodies(ctx, total: int):
    """Bodies for backends 1-3 (answering in that order) making the reply exactly total bytes."""
    short = [b"a", b"b"]
    used = sum(len(line(ctx.backends[i], short[i])) for i in range(2))
    rest = total - used - len(line(ctx.b3, b""))
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789 -"
    return short + [bytes(alphabet[i % len(alphabet)] for i in range(rest))]


@fan.table("body-size", [
    ("2048-has-length", (2048, None)),
    ("2049-chunked", (2049, [2048, 1])),
    ("10000-chunked", (10000, [2048, 10000 - 2048])),
])
def body_size(ctx, total, chunks):
    want = answer_in_order(ctx, (1, 2, 3), sized_bodies(ctx, total))
    equal(len(want), total, "planned body length")
    with ctx.caller() as c:
        r = c.request(request("GET", "/"))
        if chunks is None:
            check_head(r, *fixed_head(want))
        else:
            check_head(r, "HTTP/1.1 200 OK", [("Date", None), ("Content-Type", TEXT),
                                              ("Transfer-Encoding", "chunked")])
            equal(r.chunks, chunks, "chunk sizes")
        equal(r.body, want, "body")
        check(not c.closed_by_peer(0.3), "connection closed after the reply")


@fan.table("content-type", [
    ("byte-1-early", (b"ab\x01cd", BINARY)),
    ("byte-0-early", (b"\x00", BINARY)),
    ("byte-1-at-511", (b"a" * (511 - 35) + b"\x01", BINARY)),
    ("byte-1-at-512", (b"a" * (512 - 35) + b"\x01", TEXT)),
    ("byte-1-at-600", (b"a" * (600 - 35) + b"\x01", TEXT)),
    ("tab-cr-esc-ff-are-text", (b"a\tb\rc\x1bd\x0ce", TEXT)),
    ("utf-8-text", ("grüße €".encode(), TEXT)),
])
def content_type(ctx, first_body, want_type):
    want = answer_in_order(ctx, (1, 2, 3), [first_body, b"two", b"three"])
    check(len(line(ctx.b1, b"")) == 35 + 1, "prefix length assumption")
    with ctx.caller() as c:
        r = c.request(request("GET", "/"))
    check_head(r, *fixed_head(want, want_type))
    equal(r.body, want, "body")


LONG = 2049


@fan.table("connection", [
    # id, version, Connection header, total body size or None (short), Connection line, stays open
    ("1.0-closes", ("HTTP/1.0", None, None, None, False)),
    ("1.0-keep-alive", ("HTTP/1.0", "keep-alive", None, "keep-alive", True)),
    ("1.0-keep-alive-token-in-list", ("HTTP/1.0", "foo, Keep-Alive", None, "keep-alive", True)),
    ("1.0-long-body-to-close", ("HTTP/1.0", None, LONG, None, False)),
    ("1.0-keep-alive-long-body-closes", ("HTTP/1.0", "keep-alive", LONG, None, False)),
    ("1.1-stays-open", ("HTTP/1.1", None, None, None, True)),
    ("1.1-close", ("HTTP/1.1", "close", None, "close", False)),
    ("1.1-close-long-body", ("HTTP/1.1", "close", LONG, "close", False)),
])
def connection(ctx, version, conn_header, size, conn_line, stays_open):
    bodies = sized_bodies(ctx, size) if size else [b"one", b"two", b"three"]
    want = answer_in_order(ctx, (1, 2, 3), bodies)
    headers = [("Connection", conn_header)] if conn_header else []
    status = f"{version} 200 OK"
    with ctx.caller() as c:
        c.send(request("GET", "/", version, headers))
        r = c.response()
        if size is None:
            check_head(r, *fixed_head(want, status=status, connection=conn_line))
        else:
            fields = [("Date", None), ("Content-Type", TEXT)]
            if conn_line:
                fields.append(("Connection", conn_line))
            if version == "HTTP/1.1":
                fields.append(("Transfer-Encoding", "chunked"))
            check_head(r, status, fields)
        equal(r.body, want, "body")
        if stays_open:
            check(not c.closed_by_peer(0.3), "connection closed after the reply")
            ctx.each(lambda b: b.reply(Reply(body=b"again")))
            r2 = c.request(request("GET", "/", version, headers))
            equal(r2.status, 200, "status of a second request on the connection")
        else:
            check(c.closed_by_peer(2), "connection left open")


@fan.test("head-gets-length-only")
def head(ctx):
    with ctx.caller() as c:
        r = c.request(request("HEAD", "/"), head_request=True)
        want = b"".join(line(b, b"") for b in ctx.backends)
        check_head(r, *fixed_head(want))
        # Nothing after the head: the next reply on the connection starts right away.
        r2 = c.request(request("GET", "/"))
        equal(r2.status, 200, "status of the next request")
        check(r2.body.startswith(b"Response from "), f"next body {r2.body[:40]!r}")
    for b in ctx.backends:
        equal([q.method for q in b.wait_requests(2)], ["HEAD", "GET"], f"methods at {b.name}")


@fan.test("caller-leaves-during-fan-out")
def caller_leaves(ctx):
    ctx.each(lambda b: b.reply(Reply(body=b"late", delay=0.5)))
    c = Caller()
    c.send(request("GET", "/"))
    c.close()
    for b in ctx.backends:
        equal(len(b.wait_requests(1)), 1, f"requests at {b.name}")
    ctx.each(lambda b: b.reply(Reply(body=b"next")))
    with ctx.caller() as c2:
        equal(c2.request(request("GET", "/")).status, 200, "status of the next caller")


@fan.test("forwards-run-at-once")
def forwards_at_once(ctx):
    # Each backend answers only once all three hold the request: forwards sent one after
    # another would leave the first waiting and give "alone" lines.
    def script(b):
        def answer(q):
            ok = all(x.wait_requests(1, timeout=3) for x in ctx.backends)
            return Reply(body=b"together" if ok else b"alone")
        return answer
    ctx.each(lambda b: b.reply(script(b)))
    with ctx.caller() as c:
        r = c.request(request("GET", "/"))
    equal(sorted(r.body.decode().splitlines()),
          sorted(f"Response from {b.url}: together" for b in ctx.backends), "lines")


CALLERS = 20


@fan.test("concurrent-callers")
def concurrent_callers(ctx):
    ctx.each(lambda b: b.reply(lambda q, b=b: Reply(body=f"{b.name} {q.header('X-Caller')}".encode(),
                                                    delay=0.2)))
    outcomes = [None] * CALLERS

    def call(i):
        try:
            with Caller() as c:
                r = c.request(request("GET", f"/c{i}", headers=[("X-Caller", str(i))]))
            want = sorted(f"Response from {b.url}: {b.name} {i}" for b in ctx.backends)
            got = sorted(r.body.decode().splitlines())
            outcomes[i] = None if (r.status, got) == (200, want) else f"got {r.status} {got!r}"
        except Exception as e:
            outcomes[i] = f"{type(e).__name__}: {e}"

    threads = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(CALLERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    bad = [(i, o) for i, o in enumerate(outcomes) if o is not None]
    check(not bad, f"{len(bad)} callers failed, first: caller {bad[0][0]}: {bad[0][1]}"
          if bad else "")
    for b in ctx.backends:
        equal(len(b.requests), CALLERS, f"requests at {b.name}")


def refused(b, op: str) -> str:
    return f'Error: {op} "{b.url}": dial tcp {b.address}:80: connect: connection refused'


@down.table("all-refused", [
    ("get", ("GET", b"", "Get")),
    ("post-with-body", ("POST", b"hello", "Post")),
    ("delete", ("DELETE", b"", "Delete")),
    ("custom-method", ("PURGE", b"", "Purge")),
])
def all_refused(ctx, method, body, op):
    before = len(ctx.fanout.log_lines())
    headers = [("Content-Length", str(len(body)))] if body else []
    with ctx.caller() as c:
        r = c.request(request(method, "/x", headers=headers, body=body))
        equal(r.status, 200, "status")
        want = sorted(refused(b, op) for b in ctx.backends)
        check(r.body.endswith(b"\n"), "body does not end in a line feed")
        equal(sorted(r.body.decode().splitlines()), want, "lines")
        equal(r.header("Content-Length"), str(len(r.body)), "Content-Length")
        check(not c.closed_by_peer(0.3), "connection closed after the reply")
    wanted = [re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + re.escape(
        f"Error forwarding to {b.url}: {refused(b, op)[len('Error: '):]}") + "$")
        for b in ctx.backends]
    lines = ctx.fanout.wait_log(lambda ls: len(ls) >= before + 3)
    new = lines[before:]
    equal(len(new), 3, f"new log lines {new!r}: count")
    for pattern in wanted:
        equal(sum(1 for x in new if pattern.match(x)), 1,
              f"log lines matching {pattern.pattern!r} among {new!r}")


@down.test("one-refused-two-answer")
def one_refused(ctx):
    try:
        ctx.b1.listen()
        ctx.b3.listen()
        ctx.b1.reply(Reply(body=b"one"))
        ctx.b3.reply(Reply(body=b"three"))
        with ctx.caller() as c:
            r = c.request(request("GET", "/"))
        equal(r.status, 200, "status")
        equal(sorted(r.body.decode().splitlines()),
              sorted([refused(ctx.b2, "Get"), "Response from http://backend1/api: one",
                      "Response from http://backend3/api: three"]), "lines")
    finally:
        ctx.b1.shut()
        ctx.b3.shut()
