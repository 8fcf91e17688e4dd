"""Two servers behind nginx's stream balancer: both serve, and losing one loses no request.

Every server listens on port 8080 of all its addresses, so each instance runs in a network and
mount namespace of its own, nested in the run's namespace and joined to it by a veth pair:
instance N is 10.231.N.2 on its side and 10.231.N.1 on this side. Its hosts file maps
backend1-3 to 10.231.N.1, where a scripted backend answers with the instance's name, so every
reply tells which instance served it. nginx listens on 127.0.0.1:8000 here and balances the
callers' connections over the two instances round robin.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from backends import Backend, Reply
from harness import Caller, Failure, Fanout, Group, check, end_process, equal, request

GROUPS = []
scale_out = Group("scale-out", starts_server=False)
GROUPS.append(scale_out)

BALANCER_PORT = 8000
INSTANCES = (1, 2)
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
START_TIMEOUT = 5.0
REPLY_LINE = re.compile(r"^Response from http://backend[123]/api: (instance\d)$")

# Each caller connection is balanced on its own, so every request closes its connection.
# A connection to an instance that has gone fails at connect time, and nginx tries the next one
# (proxy_next_upstream); the instance then rests for fail_timeout.
NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
load_module {module};

events {{
    worker_connections 256;
}}

stream {{
    upstream fanouts {{
{servers}
    }}
    server {{
        listen 127.0.0.1:{port};
        proxy_pass fanouts;
        proxy_next_upstream on;
        proxy_next_upstream_tries {tries};
        proxy_connect_timeout 2s;
        proxy_timeout 10s;
    }}
}}
"""

# The instance's own hosts file is bind-mounted in its new mount namespace before the server
# starts; exec keeps the pid, so the pid the test holds is the server's.
NEST = ("unshare", "--net", "--mount", "sh", "-c",
        'mount --bind "$0" /etc/hosts && exec "$1"')


def ip(*args, pid=None):
    cmd = ["ip", *args] if pid is None else ["nsenter", "--target", str(pid), "--net", "ip", *args]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=5)
    if r.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: {r.stderr.strip() or r.returncode}")


class Instance:
    def __init__(self, n, binary, scratch):
        self.name = f"instance{n}"
        self.outer = f"10.231.{n}.1"
        self.inner = f"10.231.{n}.2"
        self.link = f"fo{n}"
        hosts = os.path.join(scratch, f"hosts-{n}")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n" +
                    "".join(f"{self.outer} backend{b}\n" for b in (1, 2, 3)))
        self.fanout = Fanout(binary, wrapper=NEST + (hosts,), host=self.inner)
        self.backend = Backend(self.name, self.outer)

    def start(self):
        self.fanout.start(setup=self._wire)
        self.backend.listen()
        self.backend.reply(Reply(body=self.name.encode()))

    def _wire(self, pid):
        # unshare has exec'd before it made the namespace: wait until the pid is in its own.
        mine = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + START_TIMEOUT
        while os.readlink(f"/proc/{pid}/ns/net") == mine:
            if time.monotonic() > deadline:
                raise Failure(f"{self.name}: no network namespace of its own")
            time.sleep(0.01)
        ip("link", "add", f"{self.link}o", "type", "veth", "peer", "name", f"{self.link}i")
        ip("link", "set", f"{self.link}i", "netns", str(pid))
        ip("addr", "add", f"{self.outer}/24", "dev", f"{self.link}o")
        ip("link", "set", f"{self.link}o", "up")
        ip("link", "set", "lo", "up", pid=pid)
        ip("addr", "add", f"{self.inner}/24", "dev", f"{self.link}i", pid=pid)
        ip("link", "set", f"{self.link}i", "up", pid=pid)

    def stop(self):
        self.fanout.stop()
        self.backend.shut()
        # The pair goes with the namespace; this side's end is left when the server never ran.
        subprocess.run(["ip", "link", "del", f"{self.link}o"], capture_output=True, timeout=5)


class Balancer:
    def __init__(self, instances, scratch):
        self.dir = scratch
        servers = "\n".join(f"        server {i.inner}:8080;" for i in instances)
        conf = os.path.join(scratch, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=scratch, module=NGINX_STREAM_MODULE, servers=servers,
                                      port=BALANCER_PORT, tries=len(instances)))
        self.proc = subprocess.Popen(
            ["nginx", "-p", scratch, "-e", os.path.join(scratch, "start.log"), "-c", conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                raise Failure(f"nginx exited with status {self.proc.returncode}: "
                              f"{self.proc.stderr.read().decode(errors='replace')[-500:]}"
                              f"{self.log()[-500:]}")
            try:
                Caller(port=BALANCER_PORT, timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure(f"nginx not listening within {START_TIMEOUT} s")
                time.sleep(0.02)

    def log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        end_process(self.proc)


class Cluster:
    """Both instances and the balancer in front of them, for the length of a with block."""

    def __init__(self, binary):
        self.scratch = tempfile.mkdtemp(prefix="fanout-scale-out-")
        self.instances = [Instance(n, binary, self.scratch) for n in INSTANCES]
        self.balancer = None

    def __enter__(self):
        try:
            for i in self.instances:
                i.start()
            self.balancer = Balancer(self.instances, self.scratch)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.balancer is not None:
            self.balancer.stop()
        for i in self.instances:
            i.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def served_by(self, number):
        """Sends one request through the balancer; returns the instance that answered it."""
        with Caller(port=BALANCER_PORT) as c:
            resp = c.request(request("GET", f"/{number}", headers=[("Connection", "close")]))
        equal(resp.status, 200, f"request {number}: status")
        lines = resp.body.decode("utf-8", "replace").splitlines()
        names = {m.group(1) for m in map(REPLY_LINE.match, lines) if m}
        check(len(lines) == 3 and len(names) == 1 and all(map(REPLY_LINE.match, lines)),
              f"request {number}: body {resp.body!r}")
        return names.pop()


@scale_out.test("both-instances-serve", timeout=30)
def both_serve(ctx):
    with Cluster(ctx.binary) as cluster:
        served = [cluster.served_by(n) for n in range(10)]
        for i in cluster.instances:
            count = served.count(i.name)
            check(count > 0, f"{i.name} served none of the requests: {served}")
            # Three forwards for every request it served, all to its own backend.
            equal(len(i.backend.requests), 3 * count, f"requests at {i.name}'s backend")


@scale_out.test("losing-one-loses-no-request", timeout=30)
def losing_one(ctx):
    requests_total, kill_after = 40, 10
    with Cluster(ctx.binary) as cluster:
        lost, survivor = cluster.instances
        served = []
        for n in range(requests_total):
            if n == kill_after:
                os.kill(lost.fanout.proc.pid, signal.SIGKILL)
                lost.fanout.proc.wait(5)
            served.append(cluster.served_by(n))
        before, after = served[:kill_after], served[kill_after:]
        check(lost.name in before, f"{lost.name} served nothing before it was killed: {before}")
        equal(set(after), {survivor.name}, "instances serving after the kill")
        # The balancer did try the killed instance again, and put the request on the other.
        failed = [line for line in cluster.balancer.log().splitlines()
                  if "while connecting to upstream" in line and f"{lost.inner}:8080" in line]
        check(len(failed) >= 1, "nginx never tried the killed instance: "
                                f"{cluster.balancer.log()[-600:]!r}")
