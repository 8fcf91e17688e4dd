"""Name resolution of the backends as the namespace's name-service files say: the hosts file
and a scripted DNS server asked directly, or every name through getaddrinfo (RES_OPTIONS set);
the failure texts of both, a name whose DNS server never answers delaying no other name, the
dial's time limit bounding the lookup, and edits of the files taking effect without a restart.

Each test rewrites /etc/hosts and /etc/resolv.conf (the namespace's private copies) in place,
starts its own server and puts the files back afterwards.
"""

import os
import threading
import time
from typing import Dict, List, Optional

import netns
from backends import Reply
from cases_proxy import ProxyFanout
from dns import NONEXISTENT, SILENT, TYPE_A, TYPE_AAAA, DnsServer
from harness import Caller, Failure, Group, Skip, check, equal, request

resolver = Group("resolver", starts_server=False)
GROUPS = [resolver]

HOSTS_PATH = "/etc/hosts"
RESOLV_PATH = "/etc/resolv.conf"
NSSWITCH_PATH = "/etc/nsswitch.conf"
DNS_SERVER = "127.0.0.1:53"
# The getaddrinfo path: RES_OPTIONS in the environment sends every name there.
PATHS = [("direct", (False,)), ("getaddrinfo", (True,))]
DIAL_LIMIT = 30.0
RELOAD_WAIT = 5.5  # the files are looked at again at most every 5 s


class NameFiles:
    """Hosts file entries for some backends only, resolver options and, when given, the
    "hosts" line of nsswitch.conf; restored on exit."""

    def __init__(self, ctx, in_hosts: List[str], options: str, nsswitch: Optional[str] = None):
        lines = ["127.0.0.1 localhost", "::1 localhost"]
        lines += [f"{b.address} {b.name}" for b in ctx.backends if b.name in in_hosts]
        self.hosts = "\n".join(lines) + "\n"
        self.resolv = f"nameserver 127.0.0.1\noptions {options}\n"
        self.nsswitch = nsswitch
        if nsswitch is not None and not os.path.exists(NSSWITCH_PATH):
            raise Skip(f"no {NSSWITCH_PATH} on this machine to cover")

    def __enter__(self):
        self.write(self.hosts, self.resolv, self.nsswitch)
        return self

    def write(self, hosts: str, resolv: str, nsswitch: Optional[str] = None) -> None:
        # In place: the paths are bind mounts of the namespace's own files.
        with open(HOSTS_PATH, "w") as f:
            f.write(hosts)
        with open(RESOLV_PATH, "w") as f:
            f.write(resolv)
        if nsswitch is not None:
            with open(NSSWITCH_PATH, "w") as f:
                f.write(nsswitch)

    def __exit__(self, *exc):
        self.write(netns.HOSTS, netns.RESOLV, netns.NSSWITCH if self.nsswitch else None)


def server_env(via_getaddrinfo: bool, options: str) -> Dict[str, str]:
    return {"RES_OPTIONS": options} if via_getaddrinfo else {}


def lookup_failure(b, via_getaddrinfo: bool, reason: str) -> str:
    on = "" if via_getaddrinfo else f" on {DNS_SERVER}"
    return f'Error: Get "{b.url}": dial tcp: lookup {b.name}{on}: {reason}'


def success(b) -> str:
    return f"Response from {b.url}: from {b.name}"


def fan_out(timeout: float = 5.0) -> List[str]:
    with Caller(timeout=timeout) as c:
        r = c.request(request("GET", "/"))
    equal(r.status, 200, "status")
    return sorted(r.body.decode("latin-1").splitlines())


@resolver.table("dns-answers-and-no-such-host", PATHS)
def answers(ctx, via_getaddrinfo):
    options = "timeout:1 attempts:1"
    with NameFiles(ctx, ["backend1"], options), \
            DnsServer({"backend2": ctx.b2.address, "backend3": NONEXISTENT}):
        server = ProxyFanout(ctx.binary, server_env(via_getaddrinfo, options))
        try:
            server.start()
            lines = fan_out()
        finally:
            server.stop()
    equal(lines, sorted([success(ctx.b1), success(ctx.b2),
                         lookup_failure(ctx.b3, via_getaddrinfo, "no such host")]), "lines")


@resolver.table("silent-dns-server-delays-no-other-name", PATHS)
def slow_name(ctx, via_getaddrinfo):
    """backend2's name goes to a server that never answers; backend1 is in the hosts file and
    backend3 is answered by DNS. Two requests at once reach backend1 and backend3 while
    backend2's lookup, shared by both, is still waiting."""
    options = "timeout:3 attempts:1"
    with NameFiles(ctx, ["backend1"], options), \
            DnsServer({"backend2": SILENT, "backend3": ctx.b3.address}) as dns:
        server = ProxyFanout(ctx.binary, server_env(via_getaddrinfo, options))
        replies: List[Optional[List[str]]] = [None, None]

        def call(i):
            try:
                replies[i] = fan_out(timeout=10.0)
            except Failure:
                pass

        try:
            server.start()
            callers = [threading.Thread(target=call, args=(i,)) for i in range(2)]
            for t in callers:
                t.start()
            for b in (ctx.b1, ctx.b3):
                got = b.wait_requests(2, timeout=2.0)
                check(len(got) == 2, f"{b.name} got {len(got)} of 2 requests while backend2's "
                                     f"name was being looked up")
            check(all(r is None for r in replies), "a reply came before backend2's lookup ended")
            for t in callers:
                t.join(12)
        finally:
            server.stop()
        for qtype in (TYPE_A, TYPE_AAAA):
            asked = [q for q in dns.asked("backend2") if q[1] == qtype]
            equal(len(asked), 1, f"queries of type {qtype} for backend2 (one shared lookup)")
    reason = "Temporary failure in name resolution" if via_getaddrinfo else "i/o timeout"
    for r in replies:
        equal(r, sorted([success(ctx.b1), success(ctx.b3),
                         lookup_failure(ctx.b2, via_getaddrinfo, reason)]), "lines")


@resolver.table("lookup-bounded-by-dial-limit", PATHS, timeout=DIAL_LIMIT + 15)
def bounded(ctx, via_getaddrinfo):
    """The resolver's own retries would last minutes; the forward fails when the 30 s for
    opening the connection are spent."""
    options = "timeout:30 attempts:5"
    with NameFiles(ctx, ["backend1", "backend3"], options), DnsServer({"backend2": SILENT}):
        server = ProxyFanout(ctx.binary, server_env(via_getaddrinfo, options))
        try:
            server.start()
            started = time.monotonic()
            lines = fan_out(timeout=DIAL_LIMIT + 10)
            took = time.monotonic() - started
        finally:
            server.stop()
    equal(lines, sorted([success(ctx.b1), success(ctx.b3),
                         lookup_failure(ctx.b2, via_getaddrinfo, "i/o timeout")]), "lines")
    check(took >= DIAL_LIMIT - 1, f"gave up after {took:.1f} s, before the dial's limit")


@resolver.test("edited-files-take-effect-without-restart", timeout=20)
def reload(ctx):
    """A name added to the hosts file resolves, and an option the direct path does not know
    sends the next lookups to getaddrinfo, both within 5 s."""
    options = "timeout:1 attempts:1"
    with NameFiles(ctx, ["backend1"], options) as files, DnsServer({}):
        server = ProxyFanout(ctx.binary, {})
        try:
            server.start()
            first = fan_out()
            more = NameFiles(ctx, ["backend1", "backend2"], options + " edns0")
            files.write(more.hosts, more.resolv)
            time.sleep(RELOAD_WAIT)
            second = fan_out()
        finally:
            server.stop()
    equal(first, sorted([success(ctx.b1), lookup_failure(ctx.b2, False, "no such host"),
                         lookup_failure(ctx.b3, False, "no such host")]), "lines before")
    equal(second, sorted([success(ctx.b1), success(ctx.b2),
                          lookup_failure(ctx.b3, True, "no such host")]), "lines after")


@resolver.table("hosts-file-alone-names-no-server", PATHS)
def files_only(ctx, via_getaddrinfo):
    """With the hosts file as the only source, a name it lacks fails without a server in the
    text, and no query goes out."""
    options = "timeout:1 attempts:1"
    with NameFiles(ctx, ["backend1", "backend2"], options, "hosts: files\n"), \
            DnsServer({"backend3": ctx.b3.address}) as dns:
        server = ProxyFanout(ctx.binary, server_env(via_getaddrinfo, options))
        try:
            server.start()
            lines = fan_out()
        finally:
            server.stop()
        equal(dns.asked("backend3"), [], "queries for backend3")
    equal(lines, sorted([success(ctx.b1), success(ctx.b2),
                         f'Error: Get "{ctx.b3.url}": dial tcp: lookup backend3: no such host']),
          "lines")


@resolver.test("redirect-to-mixed-case-host")
def mixed_case_redirect(ctx):
    """A redirect's host is used as written: in the failure text and in the next hop's Host
    line, while the hosts file and DNS are asked without regard to letter case."""
    options = "timeout:1 attempts:1"
    gone = "http://NoSuch.Example:8081/P"
    ctx.b1.reply(Reply(status=302, headers=[("Location", gone)]))
    ctx.b2.reply(lambda q: Reply(status=302, headers=[("Location", "http://Backend3/api?hop")]))
    with NameFiles(ctx, ["backend1", "backend2", "backend3"], options), DnsServer({}) as dns:
        server = ProxyFanout(ctx.binary, {})
        try:
            server.start()
            lines = fan_out()
        finally:
            server.stop()
        check(len(dns.asked("nosuch.example")) > 0, "NoSuch.Example was not looked up in DNS")
    equal(lines, sorted([f'Error: Get "{gone}": dial tcp: lookup NoSuch.Example on {DNS_SERVER}: '
                         'no such host',
                         f"Response from {ctx.b2.url}: from backend3", success(ctx.b3)]), "lines")
    hop = [q for q in ctx.b3.wait_requests(2) if q.target == "/api?hop"]
    equal([q.header("Host") for q in hop], ["Backend3"], "Host of the redirected hop")

