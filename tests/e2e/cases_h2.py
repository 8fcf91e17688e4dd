"""HTTP/2 towards https backends: nginx with TLS and http2 on port 443 of the backend
addresses, reached through redirects from the plain backends. The protocol each request came
in is nginx's own record of it ($server_protocol); a port without http2 shows the fallback to
HTTP/1.1 on the same TLS. Concurrent callers share one HTTP/2 connection per backend, and
GOAWAY under load (nginx ends each connection after a few requests) loses no request, sends
none twice and opens no more connections than the requests need.

A request body cannot reach an https backend here (the backends are plain-HTTP URLs, and a
redirect does not carry a body stream), so the client's integration tests cover bodies over
HTTP/2.
"""

import itertools
import threading
from collections import Counter
from typing import Callable, Dict, List

from backends import BACKEND_ADDRESSES, Reply
from cases_tls import HTTPS_PORT, Nginx as TlsNginx, Run, pki, redirect_to
from harness import Caller, Group, equal

h2 = Group("h2", starts_server=False)
GROUPS = [h2]

HTTP1_ONLY_PORT = 8447
CALLERS = 12
LOAD_CALLERS = 8
LOAD_ROUNDS = 6
# nginx ends an HTTP/2 connection with GOAWAY after this many requests.
REQUESTS_PER_CONNECTION = 4

H2_LOG = "$server_addr:$server_port|$connection|$server_protocol|$request_uri"

NGINX_SERVER = """    server {{
        listen {address}:{port} ssl{http2};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ return 200 "$server_protocol $host $request_uri"; }}
    }}
"""


class Nginx(TlsNginx):
    """nginx with http2 on port 443 of every backend address, and with HTTP/1.1 only on one
    more port of backend1's."""

    FIELDS = ("server", "connection", "protocol", "uri")

    def __init__(self, requests: int = 1000):
        self.requests = requests
        super().__init__()

    def config(self) -> str:
        p = pki()
        listeners = [(a, HTTPS_PORT, " http2") for _, a in BACKEND_ADDRESSES] + [
            (BACKEND_ADDRESSES[0][1], HTTP1_ONLY_PORT, "")]
        servers = "".join(NGINX_SERVER.format(address=a, port=port, http2=v2, cert=p.good,
                                              key=p.key(p.good))
                          for a, port, v2 in listeners)
        return self.conf(log=H2_LOG, extra=f"    keepalive_requests {self.requests};\n",
                         servers=servers)


def by_backend(ctx, lines: List[str]) -> Dict[str, str]:
    """What each backend's result line says after its URL."""
    out = {}
    for line in lines:
        for b in ctx.backends:
            prefix = f"Response from {b.url}: "
            if line.startswith(prefix):
                out[b.name] = line[len(prefix):]
            elif line.startswith("Error: "):
                out.setdefault("errors", []).append(line)
    return out


def in_parallel(count: int, fn: Callable[[], object]) -> List[object]:
    """Runs `fn` on `count` threads at once; a failure is a result to compare."""
    results: List[object] = []
    lock = threading.Lock()

    def run():
        try:
            got = fn()
        except Exception as e:
            got = repr(e)
        with lock:
            results.append(got)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    return results


def connections_per_server(seen: List[Dict[str, str]]) -> Dict[str, int]:
    conns: Dict[str, set] = {}
    for e in seen:
        conns.setdefault(e["server"], set()).add(e["connection"])
    return {s: len(c) for s, c in sorted(conns.items())}


@h2.test("h2-negotiated-and-http1-fallback")
def negotiated(ctx):
    ctx.b1.reply(redirect_to(f"https://backend1:{HTTP1_ONLY_PORT}/one"))
    ctx.b2.reply(redirect_to("https://backend2/two"))
    ctx.b3.reply(redirect_to("https://backend3/three"))
    with Nginx() as nginx, Run(ctx) as run:
        lines = run.get_once()
        seen = nginx.access(3)
    equal(by_backend(ctx, lines), {"backend1": "HTTP/1.1 backend1 /one",
                                   "backend2": "HTTP/2.0 backend2 /two",
                                   "backend3": "HTTP/2.0 backend3 /three"}, "result lines")
    equal(sorted((e["uri"], e["protocol"]) for e in seen),
          [("/one", "HTTP/1.1"), ("/three", "HTTP/2.0"), ("/two", "HTTP/2.0")],
          "protocols in nginx's log")


@h2.test("concurrent-callers-share-one-connection-per-backend")
def shared(ctx):
    for b in ctx.backends:
        b.reply(redirect_to(f"https://{b.name}/shared"))
    want = {b.name: f"HTTP/2.0 {b.name} /shared" for b in ctx.backends}
    with Nginx() as nginx, Run(ctx) as run:
        results = in_parallel(CALLERS, lambda: by_backend(ctx, run.get_once()))
        seen = nginx.access(CALLERS * len(ctx.backends))
    equal(results, [want] * CALLERS, "result lines of every caller")
    equal(list(connections_per_server(seen).values()), [1] * len(ctx.backends),
          "HTTP/2 connections per backend")


@h2.test("goaway-under-load-loses-nothing-and-sends-nothing-twice", timeout=40)
def goaway_load(ctx):
    # Each plain backend numbers its redirects, so that every request nginx serves names the
    # fan-out it belongs to.
    for b in ctx.backends:
        numbers = itertools.count()
        b.reply(lambda req, b=b, n=numbers: redirect_to(f"https://{b.name}/load?n={next(n)}"))

    def caller():
        with Caller(timeout=10) as c:
            return [by_backend(ctx, run.get(c)) for _ in range(LOAD_ROUNDS)]

    with Nginx(requests=REQUESTS_PER_CONNECTION) as nginx, Run(ctx) as run:
        results = in_parallel(LOAD_CALLERS, caller)
        total = LOAD_CALLERS * LOAD_ROUNDS
        seen = nginx.access(total * len(ctx.backends))
    failures = [r for r in results if not isinstance(r, list)]
    equal(failures, [], "callers that failed")
    lines = [line for r in results for rounds in r for line in rounds.values()]
    equal(sum(1 for line in lines if not isinstance(line, str)), 0,
          f"error lines ({[l for l in lines if not isinstance(l, str)][:3]})")
    for b in ctx.backends:
        served = Counter(e["uri"] for e in seen if e["uri"].startswith("/load")
                         and e["server"].startswith(dict(BACKEND_ADDRESSES)[b.name] + ":"))
        equal(sorted(served.values()), [1] * total, f"times each request reached {b.name}")
    conns = connections_per_server(seen)
    equal(all(n >= total // REQUESTS_PER_CONNECTION for n in conns.values()), True,
          f"connections nginx ended with GOAWAY ({conns})")
    # The requests a GOAWAY left unprocessed share the next connection rather than open one
    # each: every connection but perhaps one carries its full share.
    equal(all(n <= total // REQUESTS_PER_CONNECTION + 1 for n in conns.values()), True,
          f"connections per backend, at most {total // REQUESTS_PER_CONNECTION + 1} ({conns})")
