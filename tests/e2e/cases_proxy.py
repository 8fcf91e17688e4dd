"""Forwards through proxies chosen from the environment: a scripted HTTP proxy that records
the exact request target and credentials, tinyproxy as a real HTTP proxy, microsocks as a
real SOCKS5 proxy, the exclusion list, and the refusal of a plain-HTTP proxy in a CGI program.

tinyproxy and microsocks come from scripts/install-deps.sh test; a case that needs one that is
missing fails and says so.

Each test starts its own server, since the proxy settings are read once per process.
"""

import base64
import os
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Dict, List, Optional

from backends import Backend, Reply
from harness import Caller, Fanout, Failure, Group, check, equal, request

proxy = Group("proxy", starts_server=False)
GROUPS = [proxy]

LOOPBACK = "127.0.0.1"
SCRIPTED_PORT = 3128
TINYPROXY_PORT = 3129
SOCKS_PORT = 1080
SOCKS_AUTH_PORT = 1081
# microsocks opens its onward connections from this address, so the backends can tell them
# from the server's own.
SOCKS_SOURCE = "127.0.0.2"
DAEMON_START_TIMEOUT = 3.0
NO_CONNECTION_WAIT = 0.5  # how long the CGI case watches for connections that must not come
CGI_REFUSAL = "refusing to use HTTP_PROXY value in CGI environment"


class ProxyFanout(Fanout):
    """The server with proxy variables of the test's choosing; Fanout.start removes them."""

    def __init__(self, binary: str, env: Dict[str, str]):
        super().__init__(binary)
        self.extra_env = env

    def start(self) -> None:
        real_popen = subprocess.Popen
        extra = self.extra_env

        def popen(args, **kw):
            kw["env"] = dict(kw.get("env") or os.environ, **extra)
            return real_popen(args, **kw)

        # Redirected for the length of this call only; the tests run one at a time and
        # nothing else starts a process meanwhile.
        subprocess.Popen = popen
        try:
            super().start()
        finally:
            subprocess.Popen = real_popen


class Daemon:
    """A server program run in the foreground for one test, ready once `address`:`port`
    accepts."""

    def __init__(self, argv: List[str], port: int, scratch: Optional[str] = None,
                 address: str = LOOPBACK):
        self.scratch = scratch  # a file of the daemon's, removed when it stops
        if shutil.which(argv[0]) is None:
            raise Failure(f"{argv[0]} is not installed (scripts/install-deps.sh test)")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + DAEMON_START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.stop()
                raise Failure(f"{argv[0]} exited with status {self.proc.returncode}: "
                              f"{self.proc.stderr.read()[-300:]!r}")
            try:
                with socket.create_connection((address, port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise Failure(f"{argv[0]} not listening on {port} within {DAEMON_START_TIMEOUT} s")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(2)
        if self.scratch:
            os.unlink(self.scratch)
            self.scratch = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def tinyproxy(extra: str = "") -> Daemon:
    """tinyproxy with the settings of every test here and `extra` config lines."""
    conf = tempfile.NamedTemporaryFile("w", prefix="fanout-tinyproxy-", suffix=".conf",
                                       delete=False)
    conf.write(f"Port {TINYPROXY_PORT}\nListen {LOOPBACK}\nAllow {LOOPBACK}\nTimeout 30\n"
               "MaxClients 50\nLogLevel Error\n" + extra)
    conf.close()
    return Daemon(["tinyproxy", "-d", "-c", conf.name], TINYPROXY_PORT, scratch=conf.name)


def microsocks(port: int, user: Optional[str] = None, password: Optional[str] = None) -> Daemon:
    argv = ["microsocks", "-i", LOOPBACK, "-p", str(port), "-b", SOCKS_SOURCE]
    if user is not None:
        argv += ["-u", user, "-P", password or ""]
    return Daemon(argv, port)


def scripted_proxy() -> Backend:
    """An HTTP proxy that answers every request itself, naming the target it was asked for."""
    p = Backend("proxy", LOOPBACK, SCRIPTED_PORT)
    p.listen()
    p.reply(lambda req: Reply(body=f"proxied {req.target}".encode()))
    return p


def backend_peers() -> List[str]:
    """The peer addresses of the backends' open connections (port 80 on this side)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :80 )"],
                         capture_output=True, text=True, timeout=5, check=True).stdout
    # Columns: Recv-Q Send-Q Local:Port Peer:Port
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in out.splitlines() if line.strip())


def fan_out(ctx, env: Dict[str, str]):
    """Starts the server with env, sends one GET and returns the sorted result lines and the
    peers of the backends' connections while the server still holds its pooled ones."""
    server = ProxyFanout(ctx.binary, env)
    try:
        server.start()
        with Caller() as c:
            r = c.request(request("GET", "/x?y=1"))
        equal(r.status, 200, "status")
        return sorted(r.body.decode("latin-1").splitlines()), backend_peers()
    finally:
        server.stop()


def direct_lines(ctx, names=None) -> List[str]:
    return [f"Response from {b.url}: from {b.name}" for b in ctx.backends
            if names is None or b.name in names]


def proxied_lines(ctx, names=None) -> List[str]:
    return [f"Response from {b.url}: proxied {b.url}" for b in ctx.backends
            if names is None or b.name in names]


def check_via_scripted(ctx, env: Dict[str, str], auth: Optional[str] = None) -> None:
    p = scripted_proxy()
    try:
        lines, _ = fan_out(ctx, env)
        equal(lines, sorted(proxied_lines(ctx)), "result lines")
        got = sorted((q.target, q.header("Host"), q.header("Proxy-Authorization"))
                     for q in p.requests)
        equal(got, sorted((b.url, b.name, auth) for b in ctx.backends),
              "targets, Host and Proxy-Authorization at the proxy")
        for b in ctx.backends:
            equal(len(b.requests), 0, f"requests reaching {b.name} directly")
    finally:
        p.shut()


PROXY_URL = f"http://{LOOPBACK}:{SCRIPTED_PORT}"


@proxy.table("http-proxy-gets-whole-url", [
    ("upper-case", ({"HTTP_PROXY": PROXY_URL},)),
    ("lower-case-when-upper-empty", ({"HTTP_PROXY": "", "http_proxy": PROXY_URL},)),
    ("value-without-scheme", ({"HTTP_PROXY": f"{LOOPBACK}:{SCRIPTED_PORT}"},)),
    ("no-proxy-naming-other-host", ({"HTTP_PROXY": PROXY_URL, "NO_PROXY": "backend9,other"},)),
    ("no-proxy-entry-on-other-port", ({"HTTP_PROXY": PROXY_URL, "NO_PROXY": "backend1:8080,"
                                       "backend2:8080,backend3:8080"},)),
])
def via_scripted(ctx, env):
    check_via_scripted(ctx, env)


@proxy.test("http-proxy-gets-basic-credentials")
def proxy_credentials(ctx):
    want = "Basic " + base64.b64encode(b"alice:open sesame").decode()
    check_via_scripted(ctx, {"HTTP_PROXY": f"http://alice:open%20sesame@{LOOPBACK}:"
                                           f"{SCRIPTED_PORT}"}, auth=want)


@proxy.table("no-proxy-bypasses", [
    ("star", ("*", ["backend1", "backend2", "backend3"])),
    ("one-name", ("backend2", ["backend2"])),
    ("names-with-default-port-and-spaces", (" BACKEND1:80 , backend3 ", ["backend1", "backend3"])),
    ("lower-case-variable", (None, ["backend1"])),
])
def bypass(ctx, no_proxy, direct):
    env = {"HTTP_PROXY": PROXY_URL}
    if no_proxy is None:
        env.update(NO_PROXY="", no_proxy="backend1")
    else:
        env["NO_PROXY"] = no_proxy
    p = scripted_proxy()
    try:
        lines, _ = fan_out(ctx, env)
        proxied = [b.name for b in ctx.backends if b.name not in direct]
        equal(lines, sorted(direct_lines(ctx, direct) + proxied_lines(ctx, proxied)),
              "result lines")
        equal(sorted(q.header("Host") for q in p.requests), proxied, "hosts asked of the proxy")
        for b in ctx.backends:
            equal(len(b.requests), 1 if b.name in direct else 0, f"requests at {b.name}")
    finally:
        p.shut()



@proxy.table("refused-before-any-connection", [
    ("cgi-environment-refuses-http-proxy",
     ({"HTTP_PROXY": PROXY_URL, "REQUEST_METHOD": "GET", "NO_PROXY": "backend1"},
      CGI_REFUSAL, [])),
])
def refused(ctx, env, cause, direct):
    """Every forward not in `direct` fails at once with `cause`; the proxy sees nothing."""
    p = scripted_proxy()
    before = {b.name: b.connections_opened for b in ctx.backends}
    server = ProxyFanout(ctx.binary, env)
    try:
        server.start()
        with Caller() as c:
            r = c.request(request("GET", "/"))
        equal(r.status, 200, "status")
        lines = r.body.decode("latin-1").splitlines()
        equal(len(lines), 3, f"result lines {lines!r}")
        refused = [b for b in ctx.backends if b.name not in direct]
        for b in refused:
            prefix = f'Error: Get "{b.url}": {cause}'
            check(any(line.startswith(prefix) for line in lines),
                  f"no line starting {prefix!r} in {lines!r}")
        logged = server.wait_log(
            lambda ls: sum("Error forwarding to" in x for x in ls) >= len(refused))
        for b in refused:
            check(any(f"Error forwarding to {b.url}: Get \"{b.url}\": {cause}" in x
                      for x in logged), f"no log line for {b.name} in {logged!r}")
        for line in direct_lines(ctx, direct):
            check(line in lines, f"no line {line!r} in {lines!r}")
        time.sleep(NO_CONNECTION_WAIT)
        equal(p.connections_opened, 0, "connections at the proxy")
        for b in refused:
            equal(b.connections_opened - before[b.name], 0, f"connections at {b.name}")
    finally:
        server.stop()
        p.shut()


@proxy.test("through-tinyproxy")
def through_tinyproxy(ctx):
    with tinyproxy():
        lines, _ = fan_out(ctx, {"HTTP_PROXY": f"http://{LOOPBACK}:{TINYPROXY_PORT}"})
    equal(lines, sorted(direct_lines(ctx)), "result lines")
    for b in ctx.backends:
        reqs = b.requests
        equal(len(reqs), 1, f"requests at {b.name}")
        equal(reqs[0].target, "/api", f"target the proxy sent to {b.name}")
        check(reqs[0].header("Via") is not None,
              f"{b.name} got no Via field, so the request did not pass the proxy: "
              f"{reqs[0].head!r}")


@proxy.table("through-microsocks", [
    ("socks5", ("socks5", None)),
    ("socks5h", ("socks5h", None)),
    ("socks5-with-credentials", ("socks5", ("alice", "s3cret"))),
])
def through_microsocks(ctx, scheme, creds):
    port = SOCKS_AUTH_PORT if creds else SOCKS_PORT
    userinfo = f"{creds[0]}:{creds[1]}@" if creds else ""
    with microsocks(port, *(creds or ())):
        lines, peers = fan_out(ctx, {"HTTP_PROXY": f"{scheme}://{userinfo}{LOOPBACK}:{port}"})
    equal(lines, sorted(direct_lines(ctx)), "result lines")
    # Counted rather than compared whole: connections of the previous test's server may
    # still be closing.
    equal(peers.count(SOCKS_SOURCE), len(ctx.backends),
          f"backend connections from the proxy among {peers!r}")
    for b in ctx.backends:
        reqs = b.requests
        equal(len(reqs), 1, f"requests at {b.name}")
        equal(reqs[0].target, "/api", f"target tunnelled to {b.name}")


@proxy.test("microsocks-wrong-password")
def microsocks_wrong_password(ctx):
    before = {b.name: b.connections_opened for b in ctx.backends}
    with microsocks(SOCKS_AUTH_PORT, "alice", "s3cret"):
        lines, _ = fan_out(ctx, {"HTTP_PROXY": f"socks5://alice:wrong@{LOOPBACK}:"
                                               f"{SOCKS_AUTH_PORT}"})
    for b in ctx.backends:
        want = (f'Error: Get "{b.url}": socks connect tcp {LOOPBACK}:{SOCKS_AUTH_PORT}->'
                f'{b.name}:80: username/password authentication failed')
        check(want in lines, f"no line {want!r} in {lines!r}")
        equal(b.connections_opened - before[b.name], 0, f"connections at {b.name}")


@proxy.test("socks-proxy-not-listening")
def socks_down(ctx):
    before = {b.name: b.connections_opened for b in ctx.backends}
    lines, _ = fan_out(ctx, {"HTTP_PROXY": f"socks5://{LOOPBACK}:{SOCKS_PORT}"})
    for b in ctx.backends:
        check(any(line.startswith(f'Error: Get "{b.url}": ') and
                  line.endswith("connection refused") for line in lines),
              f"no refused line for {b.name} in {lines!r}")
        equal(b.connections_opened - before[b.name], 0, f"connections at {b.name}")
