"""Start-up when serving cannot begin."""

import re
import socket
import subprocess

from harness import START_LINE, Failure, Group, check, equal

GROUPS = []
startup = Group("startup", starts_server=False)
GROUPS.append(startup)


@startup.test("port-in-use-exits-1")
def port_in_use(ctx):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 8080))
    holder.listen(1)
    try:
        try:
            p = subprocess.run([ctx.binary], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=5)
        except subprocess.TimeoutExpired:
            raise Failure("still running 5 s after start with port 8080 taken")
    finally:
        holder.close()
    equal(p.returncode, 1, "exit status")
    equal(p.stdout, START_LINE, "standard output")
    lines = p.stderr.decode("utf-8", "replace").splitlines()
    want = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
                      r"Server failed: listen tcp :8080: bind: address already in use$")
    check(len(lines) == 1 and want.match(lines[0]) is not None, f"standard error {lines!r}")
