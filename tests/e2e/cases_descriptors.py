"""A low descriptor limit on every CPU of the machine: the server starts and serves, and while
callers hold every descriptor the hosts file keeps answering as last read, until the callers
let go and everything is served again."""

import resource
import socket
import time

from backends import Reply
from cases_front_end import Launched
from harness import Caller, Group, check, equal, request

GROUPS = []
descriptors = Group("descriptors", starts_server=False)
GROUPS.append(descriptors)

LIMITS = [(str(n), (n,)) for n in (40, 64)]
REQUESTS = 3
RELOAD_WAIT = 5.5  # the name-service files are read again at most every 5 s
BACKOFF_WAIT = 1.5  # the accept back-off is at most 1 s


def limited(nofile):
    def preexec():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    return preexec


def served_lines(ctx):
    return sorted(f"Response from {b.url}: from {b.name}" for b in ctx.backends)


def fan_out(c):
    r = c.request(request("GET", "/"))
    equal(r.status, 200, "status")
    return sorted(r.body.decode("latin-1").splitlines())


@descriptors.table("serves-on-every-cpu", LIMITS)
def serves(ctx, nofile):
    f = Launched(ctx.binary, preexec=limited(nofile))
    try:
        f.start()
        for i in range(REQUESTS):
            with Caller() as c:
                equal(fan_out(c), served_lines(ctx), f"lines of request {i + 1}")
        check(f.alive(), f"server exited with status {f.proc.returncode}")
        accept_errors = [x for x in f.log_lines() if "Accept error" in x]
        equal(accept_errors, [], "accept errors logged")
    finally:
        f.stop()


@descriptors.table("hosts-file-answers-while-callers-hold-every-descriptor", LIMITS,
                   timeout=30)
def hosts_kept(ctx, nofile):
    """The backends close each connection, so every fan-out dials again and looks its names
    up; the files are read again while no descriptor is left. The forwards then fail at the
    socket of the address that the hosts file gave, not at a lookup sent to a name server."""
    f = Launched(ctx.binary, preexec=limited(nofile))
    held = []
    try:
        f.start()
        ctx.each(lambda b: b.reply(Reply(body=f"from {b.name}".encode(), keep_alive=False)))
        with Caller() as c:
            equal(fan_out(c), served_lines(ctx), "lines with descriptors")
            held = [socket.create_connection(("127.0.0.1", 8080), timeout=2)
                    for _ in range(nofile + 8)]
            lines = f.wait_log(lambda ls: any("too many open files" in x for x in ls), 5)
            check(any("too many open files" in x for x in lines),
                  f"descriptors not used up; log {lines[-3:]!r}")
            time.sleep(RELOAD_WAIT)
            got = fan_out(c)
            want = sorted(f'Error: Get "{b.url}": dial tcp {b.address}:80: socket: '
                          f"too many open files" for b in ctx.backends)
            equal(got, want, "lines without descriptors")
        for s in held:
            s.close()
        held = []
        time.sleep(BACKOFF_WAIT)
        for i in range(REQUESTS):
            with Caller() as c:
                equal(fan_out(c), served_lines(ctx), f"lines of request {i + 1} once let go")
        check(f.alive(), f"server exited with status {f.proc.returncode}")
    finally:
        for s in held:
            s.close()
        f.stop()
