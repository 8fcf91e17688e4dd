"""https backends reached through redirects: nginx with TLS on port 443 of the backend
addresses, its certificates from a CA made here with the openssl tool and given to the server
in SSL_CERT_FILE. Redirects from http to https and back, certificates the server must refuse
(wrong name, expired, from a CA it does not trust), a peer that never answers the handshake, a
reply that runs until the close, ended with the close alert or cut off without it (a peer of
Python's ssl module),
https through tinyproxy's CONNECT and through microsocks, https through an https proxy (nginx's
stream module terminating TLS in front of tinyproxy: TLS to the backend inside TLS to the
proxy), TLS connections kept and reused, and re-dialled ones resuming their sessions.

nginx, openssl, tinyproxy and microsocks come from scripts/install-deps.sh test; a case that
needs one that is missing fails and says so.

Each test starts its own server and its own nginx, since the trust store and the proxy
settings are read once per process.
"""

import atexit
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from typing import Dict, List, Optional

from backends import BACKEND_ADDRESSES, Reply
from cases_proxy import (LOOPBACK, SOCKS_PORT, SOCKS_SOURCE, TINYPROXY_PORT, Daemon,
                         ProxyFanout, microsocks, tinyproxy)
from harness import Caller, Failure, Group, check, equal, request

tls = Group("tls", starts_server=False)
GROUPS = [tls]

HTTPS_PORT = 443
# Ports of backend1's address whose TLS servers the client must refuse.
WRONG_NAME_PORT = 8443
EXPIRED_PORT = 8444
UNTRUSTED_PORT = 8445
SILENT_PORT = 8446
CUT_PORT = 8447  # a peer that ends each connection after its reply, as the case says
# nginx's TLS in front of tinyproxy: an https proxy, reached by its address.
TLS_PROXY_PORT = 3443
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
PROXY_USER, PROXY_PASSWORD = "alice", "s3cret"
WRONG_NAME = "other.example"
HANDSHAKE_LIMIT = 10.0  # the client's limit for a TLS handshake
LOG_WAIT = 2.0
ROUNDS = 10

VERIFY = "tls: failed to verify certificate: "


# --- certificates -------------------------------------------------------------------------------

OPENSSL_CONF = """[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = CA:FALSE
subjectAltName = {san}
[ca]
default_ca = past
[past]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any
unique_subject = no
x509_extensions = leaf_ext
[any]
commonName = supplied
"""


class Pki:
    """A trusted CA, an untrusted one, and the servers' certificates, in a temporary directory
    that lives as long as the run."""

    def __init__(self):
        if shutil.which("openssl") is None:
            raise Failure("openssl is not installed (scripts/install-deps.sh test)")
        self.dir = tempfile.mkdtemp(prefix="fanout-e2e-tls-")
        atexit.register(shutil.rmtree, self.dir, True)
        with open(self.path("index.txt"), "w"):
            pass
        with open(self.path("serial"), "w") as f:
            f.write("01\n")
        self.ca = self._ca("ca", "fanout e2e CA")
        self.other_ca = self._ca("other-ca", "fanout e2e untrusted CA")
        names = ",".join(f"DNS:{n}" for n, _ in BACKEND_ADDRESSES)
        self.good = self._leaf("good", names, "ca")
        self.wrong_name = self._leaf("wrong-name", f"DNS:{WRONG_NAME}", "ca")
        self.expired = self._leaf("expired", names, "ca", past=True)
        self.untrusted = self._leaf("untrusted", names, "other-ca")
        self.proxy = self._leaf("proxy", f"IP:{LOOPBACK}", "ca")

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def _openssl(self, *args: str, san: str = "DNS:unused") -> None:
        conf = self.path("openssl.cnf")
        with open(conf, "w") as f:
            f.write(OPENSSL_CONF.format(san=san, dir=self.dir))
        r = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=10,
                           env=dict(os.environ, OPENSSL_CONF=conf))
        if r.returncode != 0:
            raise Failure(f"openssl {' '.join(args[:2])}: {r.stderr.strip()[-300:]}")

    def _key_args(self, name: str) -> List[str]:
        return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path(name + ".key")]

    def _ca(self, name: str, cn: str) -> str:
        self._openssl("req", "-x509", *self._key_args(name), "-subj", f"/CN={cn}", "-days", "2",
                      "-config", self.path("openssl.cnf"), "-extensions", "ca_ext",
                      "-out", self.path(name + ".pem"))
        return self.path(name + ".pem")

    def _leaf(self, name: str, san: str, ca: str, past: bool = False) -> str:
        """Signs a certificate for `san`; `past`: valid for one day in 2020 only."""
        csr = self.path(name + ".csr")
        self._openssl("req", "-new", *self._key_args(name), "-subj", f"/CN={name}",
                      "-out", csr)
        out = self.path(name + ".pem")
        signer = ["-cert" if past else "-CA", self.path(ca + ".pem"),
                  "-keyfile" if past else "-CAkey", self.path(ca + ".key")]
        if past:
            # A validity wholly in the past cannot be asked of "x509 -req": "ca" takes dates.
            self._openssl("ca", "-batch", "-notext", "-config", self.path("openssl.cnf"),
                          *signer, "-in", csr, "-out", out,
                          "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", san=san)
        else:
            self._openssl("x509", "-req", "-in", csr, *signer, "-set_serial",
                          str(int(time.time() * 1000)), "-days", "2",
                          "-extfile", self.path("openssl.cnf"), "-extensions", "leaf_ext",
                          "-out", out, san=san)
        return out

    def key(self, cert: str) -> str:
        return cert[:-len(".pem")] + ".key"


_pki: Optional[Pki] = None


def pki() -> Pki:
    global _pki
    if _pki is None:
        _pki = Pki()
    return _pki


# --- nginx ---------------------------------------------------------------------------------------

# nginx's temporary files in its own directory, and the defaults every test server shares.
NGINX_PRIVATE = """    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    default_type text/plain;
    keepalive_timeout 60s;
"""

# One access-log line per request: which server, which connection and its how-manieth request,
# the request target, its Referer and the peer's address.
NGINX_CONF = """{modules}daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format fields '{log}';
    access_log {dir}/access.log fields;
{private}{extra}{servers}}}
{stream}"""

# One log line per proxy session, written when it ends: the server name the client asked for
# ("-" for none).
NGINX_TLS_PROXY = """stream {{
    log_format session '$ssl_server_name';
    access_log {dir}/proxy-sessions.log session;
    server {{
        listen {address}:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        proxy_pass {address}:{upstream};
    }}
}}
"""

# The access log's fields, as nginx writes them and as access() names them.
ACCESS_LOG = "$server_addr:$server_port|$connection|$connection_requests|$request_uri|" \
             "$http_referer|$remote_addr"


NGINX_SERVER = """    server {{
        listen {address}:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location /down {{ return 302 http://backend2/landing; }}
        location / {{ return 200 "secure $host $request_uri"; }}
    }}
"""


ACCESS_FIELDS = ("server", "connection", "requests", "uri", "referer", "remote")


class Nginx:
    """nginx in the foreground with TLS on port 443 of each backend address (a certificate
    for all three names) and, on backend1's address, one port per refused certificate;
    `tls_proxy`: also TLS on a loopback port in front of tinyproxy. A variant gives its own
    configuration (config()) and access-log fields (FIELDS)."""

    FIELDS = ACCESS_FIELDS

    def __init__(self, tls_proxy: bool = False):
        self.tls_proxy = tls_proxy
        self.dir = tempfile.mkdtemp(prefix="fanout-e2e-nginx-")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.config())
        try:
            self.daemon = Daemon(["nginx", "-p", self.dir, "-e",
                                  os.path.join(self.dir, "nginx-start.log"), "-c", conf],
                                 HTTPS_PORT, address=BACKEND_ADDRESSES[0][1])
        except Failure:
            shutil.rmtree(self.dir, True)
            raise

    def config(self) -> str:
        p = pki()
        backend1 = BACKEND_ADDRESSES[0][1]
        listeners = [(a, HTTPS_PORT, p.good) for _, a in BACKEND_ADDRESSES] + [
            (backend1, WRONG_NAME_PORT, p.wrong_name), (backend1, EXPIRED_PORT, p.expired),
            (backend1, UNTRUSTED_PORT, p.untrusted)]
        servers = "".join(NGINX_SERVER.format(address=a, port=port, cert=c, key=p.key(c))
                          for a, port, c in listeners)
        return self.conf(log=ACCESS_LOG, extra="", servers=servers)

    def conf(self, log: str, extra: str, servers: str) -> str:
        """The whole configuration around the `servers` blocks, with the TLS proxy if asked."""
        p = pki()
        stream = NGINX_TLS_PROXY.format(dir=self.dir, address=LOOPBACK, port=TLS_PROXY_PORT,
                                        cert=p.proxy, key=p.key(p.proxy),
                                        upstream=TINYPROXY_PORT) if self.tls_proxy else ""
        modules = f"load_module {NGINX_STREAM_MODULE};\n" if self.tls_proxy else ""
        return NGINX_CONF.format(dir=self.dir, log=log, extra=extra, servers=servers,
                                 stream=stream, modules=modules,
                                 private=NGINX_PRIVATE.format(dir=self.dir))

    def access(self, count: int = 1) -> List[Dict[str, str]]:
        """The access log's entries, once at least `count` are there (or LOG_WAIT passed)."""
        return [dict(zip(self.FIELDS, line.split("|")))
                for line in self._log("access.log", count)]

    def proxy_sessions(self, count: int) -> List[str]:
        """The server names of the TLS proxy's ended sessions."""
        return self._log("proxy-sessions.log", count)

    def _log(self, name: str, count: int) -> List[str]:
        deadline = time.monotonic() + LOG_WAIT
        while True:
            try:
                with open(os.path.join(self.dir, name)) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                lines = []
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def stop(self) -> None:
        self.daemon.stop()
        shutil.rmtree(self.dir, True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# --- the server ----------------------------------------------------------------------------------

class Run:
    """One server trusting the test CA (and with `env` besides) and the replies it gave."""

    def __init__(self, ctx, env: Optional[Dict[str, str]] = None):
        self.server = ProxyFanout(ctx.binary, dict(env or {}, SSL_CERT_FILE=pki().ca))

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()

    def get(self, caller: Caller, target: str = "/") -> List[str]:
        r = caller.request(request("GET", target))
        equal(r.status, 200, "status")
        return sorted(r.body.decode("latin-1").splitlines())

    def get_once(self, timeout: float = 5.0) -> List[str]:
        with Caller(timeout=timeout) as c:
            return self.get(c)

    def check_logged(self, line: str) -> None:
        logged = self.server.wait_log(lambda ls: any(x.endswith(" " + line) for x in ls))
        check(any(x.endswith(" " + line) for x in logged), f"no log line {line!r} in {logged!r}")


def redirect_to(url: str, status: int = 301) -> Reply:
    return Reply(status=status, headers=[("Location", url)])


def plain_line(b) -> str:
    return f"Response from {b.url}: from {b.name}"


def https_url(port: int, path: str = "/api") -> str:
    return f"https://backend1{'' if port == HTTPS_PORT else f':{port}'}{path}"


# --- redirects across schemes ---------------------------------------------------------------------

@tls.test("http-redirect-to-https-answered-by-nginx")
def http_to_https(ctx):
    ctx.b1.reply(redirect_to("https://backend1/secure?x=1"))
    with Nginx() as nginx, Run(ctx) as run:
        lines = run.get_once()
        seen = nginx.access()
    equal(lines, sorted([f"Response from {ctx.b1.url}: secure backend1 /secure?x=1",
                         plain_line(ctx.b2), plain_line(ctx.b3)]), "result lines")
    equal([(e["uri"], e["referer"]) for e in seen], [("/secure?x=1", ctx.b1.url)],
          "requests at nginx (URI, Referer)")


@tls.test("https-redirect-to-http-without-referer")
def https_to_http(ctx):
    ctx.b3.reply(redirect_to("https://backend3/down", 302))
    ctx.b2.reply(lambda req: Reply(body=b"landed") if req.target == "/landing" else
                 Reply(body=b"from backend2"))
    with Nginx() as nginx, Run(ctx) as run:
        lines = run.get_once()
        seen = nginx.access()
    equal(lines, sorted([plain_line(ctx.b1), plain_line(ctx.b2),
                         f"Response from {ctx.b3.url}: landed"]), "result lines")
    equal([(e["uri"], e["referer"]) for e in seen], [("/down", ctx.b3.url)],
          "requests at nginx (URI, Referer)")
    landed = [q for q in ctx.b2.requests if q.target == "/landing"]
    equal(len(landed), 1, "requests for /landing at backend2")
    equal(landed[0].header("Referer"), None, f"Referer on the hop down to plain HTTP "
          f"({landed[0].head!r})")


# --- refused handshakes ---------------------------------------------------------------------------

def check_refused(ctx, run, url: str, cause: str, timeout: float = 5.0) -> None:
    """backend1 redirects to `url`, whose handshake fails with `cause`: the result line and
    the log line say so, and the other backends are served."""
    ctx.b1.reply(redirect_to(url))
    lines = run.get_once(timeout)
    failure = f'Get "{url}": {cause}'
    equal(lines, sorted([f"Error: {failure}", plain_line(ctx.b2), plain_line(ctx.b3)]),
          "result lines")
    run.check_logged(f"Error forwarding to {ctx.b1.url}: {failure}")


@tls.table("certificate-refused", [
    ("wrong-name", (WRONG_NAME_PORT, f"x509: certificate is valid for {WRONG_NAME}, not backend1")),
    ("expired", (EXPIRED_PORT, "x509: certificate has expired or is not yet valid")),
    ("untrusted-ca", (UNTRUSTED_PORT, "x509: certificate signed by unknown authority")),
])
def certificate_refused(ctx, port, cause):
    with Nginx() as nginx, Run(ctx) as run:
        check_refused(ctx, run, https_url(port), VERIFY + cause)
        equal(nginx.access(0), [], "requests nginx served")


@tls.test("handshake-never-answered-times-out", timeout=HANDSHAKE_LIMIT + 10)
def handshake_timeout(ctx):
    # Listening without ever accepting: the kernel completes the TCP handshake, nobody reads
    # the client's hello.
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind((BACKEND_ADDRESSES[0][1], SILENT_PORT))
    silent.listen(8)
    try:
        with Run(ctx) as run:
            started = time.monotonic()
            check_refused(ctx, run, https_url(SILENT_PORT), "tls: handshake timeout",
                          timeout=HANDSHAKE_LIMIT + 5)
            waited = time.monotonic() - started
    finally:
        silent.close()
    check(waited >= HANDSHAKE_LIMIT - 0.5, f"gave up after {waited:.1f} s, before the limit")


# --- the end of a TLS connection ----------------------------------------------------------------

class EndingPeer:
    """A TLS server on backend1's CUT_PORT that answers each connection's first request head
    with `reply` and then ends the connection: with its close alert (`alert`), or by shutting
    the socket down under the session, which sends none, as any cut on the path would."""

    def __init__(self, reply: bytes, alert: bool):
        self.reply, self.alert = reply, alert
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki().good, pki().key(pki().good))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((BACKEND_ADDRESSES[0][1], CUT_PORT))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(5)
        self.listener.close()

    def _accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(5)
            try:
                self._serve(c)
            except OSError:
                pass  # the client went first, or the handshake failed: the case says which
            finally:
                c.close()

    def _serve(self, c):
        t = self.ctx.wrap_socket(c, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            data = t.recv(4096)
            if not data:
                return
            head += data
        t.sendall(self.reply)
        if self.alert:
            t.unwrap()  # the close alert; fails once the client has closed in turn
        else:
            t.shutdown(socket.SHUT_RDWR)


BODY = b"all of it"
UNTIL_CLOSE = b"HTTP/1.1 200 OK\r\n\r\n" + BODY


@tls.table("tls-end-of-a-reply", [
    # id, the reply, whether the close alert ends it, whether the body reads whole
    ("until-close-cut-without-alert", (UNTIL_CLOSE, False, False)),
    ("until-close-ended-by-alert", (UNTIL_CLOSE, True, True)),
    ("length-whole-then-cut-without-alert",
     (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY), False, True)),
])
def end_of_a_reply(ctx, reply, alert, whole):
    ctx.b1.reply(redirect_to(https_url(CUT_PORT)))
    with EndingPeer(reply, alert), Run(ctx) as run:
        lines = run.get_once()
        mine = f"Response from {ctx.b1.url}: {BODY.decode()}" if whole else \
            "Error: unexpected EOF"
        equal(lines, sorted([mine, plain_line(ctx.b2), plain_line(ctx.b3)]), "result lines")
        if not whole:
            run.check_logged(f"Error reading response from {ctx.b1.url}: unexpected EOF")


# --- through proxies ------------------------------------------------------------------------------

def tinyproxy_connect():
    # CONNECT to port 443 allowed, onward connections from an address of their own.
    return tinyproxy(f"ConnectPort {HTTPS_PORT}\nBind {SOCKS_SOURCE}\n")


@tls.table("https-through-proxy", [
    ("tinyproxy-connect", (tinyproxy_connect, f"http://{LOOPBACK}:{TINYPROXY_PORT}")),
    ("microsocks", (lambda: microsocks(SOCKS_PORT), f"socks5://{LOOPBACK}:{SOCKS_PORT}")),
])
def through_proxy(ctx, daemon, proxy_url):
    ctx.b1.reply(redirect_to("https://backend1/tunnelled"))
    with daemon(), Nginx() as nginx, Run(ctx, {"HTTPS_PROXY": proxy_url}) as run:
        lines = run.get_once()
        seen = nginx.access()
    equal(lines, sorted([f"Response from {ctx.b1.url}: secure backend1 /tunnelled",
                         plain_line(ctx.b2), plain_line(ctx.b3)]), "result lines")
    # The proxy opened the connection to nginx; the plain hop went straight to backend1.
    equal([(e["uri"], e["remote"]) for e in seen], [("/tunnelled", SOCKS_SOURCE)],
          "requests at nginx (URI, peer)")
    equal(len(ctx.b1.requests), 1, "requests at backend1")


def tls_proxy_url(credentials: str = "") -> str:
    return f"https://{credentials}{LOOPBACK}:{TLS_PROXY_PORT}"


def tinyproxy_with_auth():
    return tinyproxy(f"ConnectPort {HTTPS_PORT}\nBind {SOCKS_SOURCE}\n"
                     f"BasicAuth {PROXY_USER} {PROXY_PASSWORD}\n")


@tls.test("https-through-https-proxy-pooled")
def through_https_proxy(ctx):
    # Every backend sends its forward to nginx over the https proxy, a few times: one proxy
    # session and one backend session per backend for all of them.
    rounds = 3
    for b in ctx.backends:
        b.reply(redirect_to(f"https://{b.name}/nested"))
    want = sorted(f"Response from {b.url}: secure {b.name} /nested" for b in ctx.backends)
    env = {"HTTPS_PROXY": tls_proxy_url(f"{PROXY_USER}:{PROXY_PASSWORD}@")}
    with tinyproxy_with_auth(), Nginx(tls_proxy=True) as nginx:
        with Run(ctx, env) as run, Caller() as c:
            for i in range(rounds):
                equal(run.get(c), want, f"result lines of request {i}")
        seen = nginx.access(rounds * len(ctx.backends))
        # The server has stopped: its proxy sessions have ended and are logged.
        sessions = nginx.proxy_sessions(len(ctx.backends))
    # No server name towards a proxy named by its address.
    equal(sessions, ["-"] * len(ctx.backends), "server names of the proxy sessions")
    for b, (_, address) in zip(ctx.backends, BACKEND_ADDRESSES):
        mine = [e for e in seen if e["server"] == f"{address}:{HTTPS_PORT}"]
        equal([(e["uri"], e["remote"]) for e in mine], [("/nested", SOCKS_SOURCE)] * rounds,
              f"requests at nginx for {b.name} (URI, peer)")
        equal(len({e["connection"] for e in mine}), 1, f"TLS connections to {b.name}")


@tls.test("https-proxy-refusing-connect")
def https_proxy_refuses(ctx):
    url = "https://backend1/refused"
    ctx.b1.reply(redirect_to(url))
    with tinyproxy_with_auth(), Nginx(tls_proxy=True) as nginx, \
            Run(ctx, {"HTTPS_PROXY": tls_proxy_url()}) as run:
        lines = run.get_once()
        failure = (f'Get "{url}": proxyconnect tcp: proxy refused CONNECT to backend1:443: '
                   "407 Proxy Authentication Required")
        run.check_logged(f"Error forwarding to {ctx.b1.url}: {failure}")
        equal(nginx.access(0), [], "requests nginx served")
    equal(lines, sorted([f"Error: {failure}", plain_line(ctx.b2), plain_line(ctx.b3)]),
          "result lines")


# --- pooled TLS connections -----------------------------------------------------------------------

@tls.test("ten-requests-one-tls-connection-per-backend")
def pooled(ctx):
    for b in ctx.backends:
        b.reply(redirect_to(f"https://{b.name}/pooled"))
    want = sorted(f"Response from {b.url}: secure {b.name} /pooled" for b in ctx.backends)
    with Nginx() as nginx, Run(ctx) as run:
        with Caller() as c:
            for i in range(ROUNDS):
                equal(run.get(c), want, f"result lines of request {i}")
        seen = nginx.access(ROUNDS * len(ctx.backends))
    for b, (_, address) in zip(ctx.backends, BACKEND_ADDRESSES):
        mine = [e for e in seen if e["server"] == f"{address}:{HTTPS_PORT}"]
        equal(len({e["connection"] for e in mine}), 1, f"TLS connections to {b.name}")
        equal([e["requests"] for e in mine], [str(i) for i in range(1, ROUNDS + 1)],
              f"requests on the TLS connection to {b.name}")
        equal(len({q.conn for q in b.requests}), 1, f"plain connections to {b.name}")


# --- sessions resumed on re-dials --------------------------------------------------------------

RESUME_CALLERS = 6  # callers at once, more than the pool keeps idle per backend
RESUME_DELAY = 0.3  # how long nginx holds each request, so that the callers overlap
RESUME_LOG = "$server_addr:$server_port|$connection|$connection_requests|$ssl_session_reused"

# nginx answers through the backend's plain server, which waits before it replies: each TLS
# connection stays busy for that long.
NGINX_SLOW_SERVER = """    server {{
        listen {address}:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ proxy_pass http://{address}:80; }}
    }}
"""


class ResumeNginx(Nginx):
    """nginx on port 443 of every backend address, logging whether each request's
    connection resumed a TLS session ("r") or made a new one (".")."""

    FIELDS = ("server", "connection", "requests", "reused")

    def config(self) -> str:
        p = pki()
        servers = "".join(NGINX_SLOW_SERVER.format(address=a, port=HTTPS_PORT, cert=p.good,
                                                   key=p.key(p.good))
                          for _, a in BACKEND_ADDRESSES)
        return self.conf(log=RESUME_LOG, extra="", servers=servers)


@tls.test("redials-resume-tls-sessions")
def redials_resume(ctx):
    # More callers at once than the pool keeps idle: after the first round it closes all but
    # two connections per backend, and the second round dials again. Those dials resume.
    for b in ctx.backends:
        b.reply(lambda req, b=b: redirect_to(f"https://{b.name}/slow") if req.target == "/api"
                else Reply(body=b"slow", delay=RESUME_DELAY))
    want = sorted(f"Response from {b.url}: slow" for b in ctx.backends)
    with ResumeNginx() as nginx, Run(ctx) as run:
        rounds = []
        for r in range(2):
            threads, results = [], []
            for _ in range(RESUME_CALLERS):
                t = threading.Thread(target=lambda: results.append(run.get_once()))
                threads.append(t)
                t.start()
            for t in threads:
                t.join(10)
            equal(results, [want] * RESUME_CALLERS, f"result lines of round {r + 1}")
            rounds.append(nginx.access((r + 1) * RESUME_CALLERS * len(ctx.backends)))
    first, both = rounds
    second = both[len(first):]
    for _, address in BACKEND_ADDRESSES:
        server = f"{address}:{HTTPS_PORT}"
        opened = {e["connection"]: e["reused"] for e in first
                  if e["server"] == server and e["requests"] == "1"}
        check("." in opened.values(), f"a full handshake to {server} first ({opened})")
        redialled = [e["reused"] for e in second if e["server"] == server and
                     e["requests"] == "1" and e["connection"] not in opened]
        check(redialled != [], f"connections to {server} dialled again in round 2")
        equal(redialled, ["r"] * len(redialled), f"sessions resumed by the re-dials to {server}")
