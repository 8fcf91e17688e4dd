"""Backend connections are kept and reused between forwards. Runs on a server of its own so
that no connection from earlier tests sits in its pool."""

import threading
import time

from backends import Reply
from harness import Caller, Group, equal, request

GROUPS = []
pool = Group("pool")
GROUPS.append(pool)

ROUNDS = 10


def connections_used(b):
    return sorted({q.conn for q in b.requests})


@pool.test("one-caller-connection-one-backend-connection-each")
def sequential_one_caller(ctx):
    with ctx.caller() as c:
        for i in range(ROUNDS):
            equal(c.request(request("GET", f"/r{i}")).status, 200, f"status of request {i}")
    for b in ctx.backends:
        equal(len(b.requests), ROUNDS, f"requests at {b.name}")
        equal(len(connections_used(b)), 1, f"connections used at {b.name}")


@pool.test("separate-caller-connections-one-backend-connection-each")
def sequential_many_callers(ctx):
    for i in range(ROUNDS):
        with Caller() as c:
            equal(c.request(request("GET", f"/s{i}")).status, 200, f"status of request {i}")
    for b in ctx.backends:
        equal(len(b.requests), ROUNDS, f"requests at {b.name}")
        equal(len(connections_used(b)), 1, f"connections used at {b.name}")


@pool.test("backend-closing-each-connection")
def backend_closes(ctx):
    ctx.each(lambda b: b.reply(Reply(body=b"bye", keep_alive=False)))
    with ctx.caller() as c:
        for i in range(3):
            r = c.request(request("GET", "/"))
            equal(sorted(r.body.decode().splitlines()),
                  sorted(f"Response from {b.url}: bye" for b in ctx.backends),
                  f"lines of request {i}")
    for b in ctx.backends:
        equal(len(connections_used(b)), 3, f"connections used at {b.name}")


IDLE_PER_BACKEND = 2


@pool.test("at-most-two-idle-per-backend")
def idle_cap(ctx):
    ctx.each(lambda b: b.reply(Reply(body=b"slow", delay=0.3)))
    statuses = []

    def call():
        with Caller() as c:
            statuses.append(c.request(request("GET", "/")).status)

    threads = [threading.Thread(target=call, daemon=True) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    equal(statuses, [200] * 3, "statuses")
    for b in ctx.backends:
        equal(len(connections_used(b)), 3, f"connections used at once at {b.name}")
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline and any(b.open_connections > IDLE_PER_BACKEND
                                              for b in ctx.backends):
        time.sleep(0.02)
    for b in ctx.backends:
        equal(b.open_connections, IDLE_PER_BACKEND, f"connections kept open at {b.name}")
