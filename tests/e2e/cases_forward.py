"""What each backend receives for a caller's request, byte for byte, and what of the backend's
answer ends up in its result line."""

import gzip
import random
import re
import time

from backends import Reply
from harness import Group, check, equal, request

GROUPS = []
fwd = Group("forward")
GROUPS.append(fwd)

DEFAULT_UA = object()  # the client's own User-Agent token
DEFAULT_UA_FORM = re.compile(r"^\S+/1\.1$")


def expected_head(b, method, ua, framing, fields, gzip_added, received: bytes,
                  target: str = "/api") -> str:
    lines = [f"{method} {target} HTTP/1.1", f"Host: {b.name}"]
    if ua is DEFAULT_UA:
        m = re.search(r"\r\nUser-Agent: ([^\r]*)\r\n", received.decode("latin-1"))
        got = m.group(1) if m else "<no User-Agent line>"
        check(DEFAULT_UA_FORM.match(got) is not None,
              f"default User-Agent {got!r} is not a product token ending in /1.1")
        lines.append(f"User-Agent: {got}")
    elif ua is not None:
        lines.append(f"User-Agent: {ua}")
    if framing:
        lines.append(framing)
    lines += [f"{k}: {v}" for k, v in fields]
    if gzip_added:
        lines.append("Accept-Encoding: gzip")
    return "\r\n".join(lines) + "\r\n\r\n"


CHUNKED = "Transfer-Encoding: chunked"
LENGTH0 = "Content-Length: 0"

WIRE = [
    # id, caller's request, method, User-Agent, framing line, copied fields as sent, gzip added,
    # body every backend receives
    ("get-path-and-query-dropped",
     request("GET", "/x/y?q=1", headers=[("User-Agent", "tester/2.0")]),
     "GET", "tester/2.0", None, [], True, b""),
    ("fields-canonical-sorted-one-line-per-value",
     request("GET", "/", headers=[
         ("User-Agent", "t"), ("zeta", "  padded  "), ("x-custom-header", "one"),
         ("X-Multi", "a"), ("Accept", "*/*"), ("X-Multi", "b"), ("content-TYPE", "text/x"),
         ("Authorization", "Basic Zm9vOmJhcg=="), ("Cookie", "a=1"), ("Keep-Alive", "300"),
         ("Connection", "keep-alive"), ("Te", "trailers"), ("Upgrade", "other/1")]),
     "GET", "t", None,
     [("Accept", "*/*"), ("Authorization", "Basic Zm9vOmJhcg=="), ("Connection", "keep-alive"),
      ("Content-Type", "text/x"), ("Cookie", "a=1"), ("Keep-Alive", "300"), ("Te", "trailers"),
      ("Upgrade", "other/1"), ("X-Custom-Header", "one"), ("X-Multi", "a"), ("X-Multi", "b"),
      ("Zeta", "padded")], True, b""),
    ("pragma-adds-cache-control",
     request("GET", "/", headers=[("User-Agent", "t"), ("Pragma", "no-cache")]),
     "GET", "t", None, [("Cache-Control", "no-cache"), ("Pragma", "no-cache")], True, b""),
    ("pragma-keeps-own-cache-control",
     request("GET", "/", headers=[("User-Agent", "t"), ("Pragma", "no-cache"),
                                  ("Cache-Control", "max-age=1")]),
     "GET", "t", None, [("Cache-Control", "max-age=1"), ("Pragma", "no-cache")], True, b""),
    ("user-agent-default", request("GET", "/"), "GET", DEFAULT_UA, None, [], True, b""),
    ("user-agent-empty-omitted", request("GET", "/", headers=[("User-Agent", "")]),
     "GET", None, None, [], True, b""),
    ("user-agent-first-value",
     request("GET", "/", headers=[("User-Agent", "first"), ("User-Agent", "second")]),
     "GET", "first", None, [], True, b""),
    ("own-accept-encoding-kept",
     request("GET", "/", headers=[("User-Agent", "t"), ("Accept-Encoding", "br")]),
     "GET", "t", None, [("Accept-Encoding", "br")], False, b""),
    ("range-stops-gzip",
     request("GET", "/", headers=[("User-Agent", "t"), ("Range", "bytes=0-1")]),
     "GET", "t", None, [("Range", "bytes=0-1")], False, b""),
    ("head", request("HEAD", "/", headers=[("User-Agent", "t")]),
     "HEAD", "t", None, [], False, b""),
    ("delete-without-body", request("DELETE", "/d", headers=[("User-Agent", "t")]),
     "DELETE", "t", None, [], True, b""),
    ("method-case-kept", request("purge", "/", headers=[("User-Agent", "t")]),
     "purge", "t", None, [], True, b""),
    ("post-without-body", request("POST", "/", headers=[("User-Agent", "t")]),
     "POST", "t", LENGTH0, [], True, b""),
    ("put-without-body", request("PUT", "/", headers=[("User-Agent", "t")]),
     "PUT", "t", LENGTH0, [], True, b""),
    ("post-content-length-0", request("POST", "/", headers=[("User-Agent", "t"),
                                                           ("Content-Length", "0")]),
     "POST", "t", LENGTH0, [], True, b""),
    ("post-length-5",
     request("POST", "/", headers=[("User-Agent", "t"), ("Content-Length", "5"),
                                   ("Content-Type", "text/plain")], body=b"hello"),
     "POST", "t", CHUNKED, [("Content-Type", "text/plain")], True, b"hello"),
    ("post-chunked",
     request("POST", "/", headers=[("User-Agent", "t"), ("Transfer-Encoding", "chunked")],
             body=b"3\r\nhel\r\n2;ext=1\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n"),
     "POST", "t", CHUNKED, [], True, b"hello"),
    ("get-with-body", request("GET", "/", headers=[("User-Agent", "t"), ("Content-Length", "3")],
                              body=b"abc"),
     "GET", "t", CHUNKED, [], True, b"abc"),
    ("patch-body-binary",
     request("PATCH", "/", headers=[("User-Agent", "t"), ("Content-Length", "6")],
             body=b"\x00\r\n\xff\x01\n"),
     "PATCH", "t", CHUNKED, [], True, b"\x00\r\n\xff\x01\n"),
]


@fwd.table("wire", [(r[0], r[1:]) for r in WIRE])
def wire(ctx, data, method, ua, framing, fields, gzip_added, body):
    with ctx.caller() as c:
        r = c.request(data, head_request=(method == "HEAD"))
    equal(r.status, 200, "status")
    for b in ctx.backends:
        reqs = b.wait_requests(1)
        equal(len(reqs), 1, f"requests at {b.name}")
        q = reqs[0]
        want = expected_head(b, method, ua, framing, fields, gzip_added, q.head)
        equal(q.head.decode("latin-1"), want, f"head at {b.name}")
        equal(q.body, body, f"body at {b.name}")


def _chunked(data: bytes, rng: random.Random) -> bytes:
    out, i = b"", 0
    while i < len(data):
        n = rng.randint(1, 70000)
        out += b"%x\r\n" % len(data[i:i + n]) + data[i:i + n] + b"\r\n"
        i += n
    return out + b"0\r\n\r\n"


@fwd.table("large-body-whole-to-every-backend", [("content-length", (False,)),
                                                 ("chunked", (True,))], timeout=30)
def large_body(ctx, chunked):
    rng = random.Random(20240601)
    data = rng.randbytes(1 << 20)
    if chunked:
        head = [("Transfer-Encoding", "chunked")]
        payload = _chunked(data, rng)
    else:
        head = [("Content-Length", str(len(data)))]
        payload = data
    ctx.each(lambda b: b.reply(lambda q: Reply(body=str(len(q.body)).encode())))
    with ctx.caller() as c:
        c.send_in_background(request("POST", "/up", headers=head) + payload)
        r = c.response()
        equal(r.status, 200, "status")
        equal(sorted(r.body.decode().splitlines()),
              sorted(f"Response from {b.url}: {len(data)}" for b in ctx.backends), "lines")
        check(not c.closed_by_peer(0.3), "connection closed after the reply")
    for b in ctx.backends:
        q = b.wait_requests(1)[0]
        check(q.chunked, f"{b.name} got the body without chunked coding")
        check(q.body == data, f"{b.name} got {len(q.body)} bytes, not the 1 MiB sent"
              if len(q.body) != len(data) else f"{b.name} got different bytes")


@fwd.table("late-body-does-not-hold-the-head", [("content-length", (False,)),
                                                  ("chunked", (True,))])
def late_body(ctx, chunked):
    # The caller sends its head, then the body a while later: the backends get the head at
    # once, and the whole body once it comes.
    head = [("Transfer-Encoding", "chunked")] if chunked else [("Content-Length", "5")]
    payload = b"5\r\nhello\r\n0\r\n\r\n" if chunked else b"hello"
    ctx.each(lambda b: b.reply(lambda q: Reply(body=q.body)))
    with ctx.caller() as c:
        c.send(request("POST", "/late", headers=head))
        time.sleep(0.3)
        body_sent = time.monotonic()
        c.send(payload)
        r = c.response()
        equal(r.status, 200, "status")
        equal(sorted(r.body.decode().splitlines()),
              sorted(f"Response from {b.url}: hello" for b in ctx.backends), "lines")
    for b in ctx.backends:
        q = b.wait_requests(1)[0]
        check(q.head_at < body_sent, f"{b.name} got the head only with the body")


GZ = gzip.compress(b"plain words", mtime=0)

RESULT_LINE = [
    # id, backend reply, caller's extra headers, the text after "Response from URL: "
    ("status-500", Reply(status=500, body=b"oops"), [], b"oops"),
    ("status-404", Reply(status=404, body=b"nope"), [], b"nope"),
    ("empty-body", Reply(body=b""), [], b""),
    ("chunked-reply", Reply(chunks=[b"ab", b"c\nd", b"e" * 5000]), [], b"abc\nd" + b"e" * 5000),
    ("gzip-decoded", Reply(body=GZ, headers=[("Content-Encoding", "gzip")]), [], b"plain words"),
    ("gzip-kept-when-caller-asked", Reply(body=GZ, headers=[("Content-Encoding", "gzip")]),
     [("Accept-Encoding", "gzip")], GZ),
    ("body-to-close", Reply(raw=b"HTTP/1.1 200 OK\r\n\r\nuntil close", keep_alive=False), [],
     b"until close"),
]


@fwd.table("result-line", [(r[0], r[1:]) for r in RESULT_LINE])
def result_line(ctx, reply, headers, text):
    ctx.each(lambda b: b.reply(reply))
    with ctx.caller() as c:
        r = c.request(request("GET", "/", headers=headers))
    equal(r.status, 200, "status")
    want = sorted(f"Response from {b.url}: ".encode() + text + b"\n" for b in ctx.backends)
    got = sorted(_split_results(r.body))
    equal(got, want, "result lines")


def _split_results(body: bytes):
    parts = re.split(rb"(?=Response from http://backend\d/api: |Error: )", body)
    return [p for p in parts if p]


@fwd.test("redirect-loop-stops-after-10")
def redirect_loop(ctx):
    before = len(ctx.fanout.log_lines())
    ctx.b1.reply(Reply(status=302, headers=[("Location", "/api")]))
    with ctx.caller() as c:
        r = c.request(request("GET", "/"))
    want = 'Error: Get "/api": stopped after 10 redirects'
    check(want in r.body.decode().splitlines(), f"no line {want!r} in {r.body!r}")
    equal(len(ctx.b1.requests), 10, "requests at backend1")
    lines = ctx.fanout.wait_log(lambda ls: len(ls) > before)[before:]
    check(any(x.endswith(" Error forwarding to http://backend1/api: " + want[7:]) for x in lines),
          f"no matching log line among {lines!r}")


@fwd.test("truncated-reply-body")
def truncated(ctx):
    before = len(ctx.fanout.log_lines())
    ctx.b2.reply(Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", keep_alive=False))
    with ctx.caller() as c:
        r = c.request(request("GET", "/"))
    check("Error: unexpected EOF" in r.body.decode().splitlines(), f"body {r.body!r}")
    lines = ctx.fanout.wait_log(lambda ls: len(ls) > before)[before:]
    check(any(x.endswith(" Error reading response from http://backend2/api: unexpected EOF")
              for x in lines), f"no matching log line among {lines!r}")


CLIENT_REDIRECTS = [
    # id, caller's method and body, redirect status, the text after "Response from URL: ",
    # the second request's method and framing line (None: no second request)
    ("post-body-307-not-followed", "POST", b"data", 307, b"moved", None, None),
    ("post-body-308-not-followed", "POST", b"data", 308, b"moved", None, None),
    ("post-no-body-307-followed-as-post", "POST", b"", 307, b"final", "POST", LENGTH0),
    ("post-body-302-becomes-get", "POST", b"data", 302, b"final", "GET", None),
    ("post-303-becomes-get", "POST", b"", 303, b"final", "GET", None),
    ("delete-301-becomes-get", "DELETE", b"", 301, b"final", "GET", None),
    ("head-302-stays-head", "HEAD", b"", 302, b"", "HEAD", None),
    ("get-307-followed", "GET", b"", 307, b"final", "GET", None),
]


@fwd.table("client-redirect", [(r[0], r[1:]) for r in CLIENT_REDIRECTS])
def client_redirect(ctx, method, body, status, text, next_method, next_framing):
    ctx.each(lambda b: b.reply(lambda q: Reply(status=status, body=b"moved",
                                               headers=[("Location", "/api?next")])
                               if q.target == "/api" else Reply(body=b"final")))
    headers = [("User-Agent", "t")] + ([("Content-Length", str(len(body)))] if body else [])
    with ctx.caller() as c:
        r = c.request(request(method, "/", headers=headers, body=body),
                      head_request=(method == "HEAD"))
    equal(r.status, 200, "status")
    if method != "HEAD":
        equal(sorted(r.body.split(b"\n")[:-1]),
              sorted(f"Response from {b.url}: ".encode() + text for b in ctx.backends), "lines")
    for b in ctx.backends:
        reqs = b.wait_requests(2 if next_method else 1, timeout=1)
        equal([q.target for q in reqs], ["/api"] + (["/api?next"] if next_method else []),
              f"targets at {b.name}")
        if next_method:
            q = reqs[1]
            want = expected_head(b, next_method, "t", next_framing,
                                 [("Referer", f"http://{b.name}/api")],
                                 next_method != "HEAD", q.head, "/api?next")
            equal(q.head.decode("latin-1"), want, f"redirected head at {b.name}")
            equal(q.body, b"", f"redirected body at {b.name}")


@fwd.test("credentials-dropped-on-redirect-to-other-host")
def credentials_dropped(ctx):
    # backend1 sends its forward on to backend2, then back to backend1: once off the first
    # host the credentials stay off, even when the chain returns.
    def b1(q):
        if q.target == "/api":
            return Reply(status=302, headers=[("Location", "http://backend2/api?hop=1")])
        return Reply(body=b"back home")
    def b2(q):
        if q.target == "/api?hop=1":
            return Reply(status=302, headers=[("Location", "http://backend1/api?hop=2")])
        return Reply(body=b"two")
    ctx.b1.reply(b1)
    ctx.b2.reply(b2)
    secret = [("Authorization", "Bearer s3cret"), ("Cookie", "k=v")]
    with ctx.caller() as c:
        r = c.request(request("GET", "/", headers=[("User-Agent", "t")] + secret))
    equal(r.status, 200, "status")
    check(b"Response from http://backend1/api: back home\n" in r.body, f"body {r.body!r}")
    got = {(q.backend, q.target): q for b in (ctx.b1, ctx.b2) for q in b.wait_requests(2)}
    for key in [("backend1", "/api"), ("backend2", "/api")]:
        check(key in got, f"no request {key}")
        equal([(k, v) for k, v in got[key].headers if k in ("Authorization", "Cookie")], secret,
              f"credentials at {key}")
    for key in [("backend2", "/api?hop=1"), ("backend1", "/api?hop=2")]:
        check(key in got, f"no request {key}")
        equal([k for k, _ in got[key].headers if k in ("Authorization", "Cookie")], [],
              f"credentials at {key}")
