"""The cost of a chunked upload made of many tiny chunks.

Usage: python3 bench/tiny_chunks.py /path/to/fanout [CHUNKS] [--strace]

In a private network namespace (the end-to-end set-up: backend1-3 are scripted backends on
127.0.0.11-13), one caller sends one POST whose body is CHUNKS (default 100000) chunks of one
byte each, and reads the reply. Printed: the server's CPU time for that upload (user + system,
from /proc/PID/stat before and after) and, with --strace, the system calls it made during the
upload (strace -c -f attached to the server), of which sendmsg is one write to a backend.
A measuring tool: it asserts nothing.
"""

import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e")
sys.path.insert(0, E2E)

import netns  # noqa: E402

RUN_TIMEOUT = 120.0
STRACE_ATTACH = 0.5  # seconds strace gets to attach to every thread


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def upload(chunks: int) -> None:
    from harness import Caller, equal

    body = b"1\r\nx\r\n" * chunks + b"0\r\n\r\n"
    head = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    with Caller(timeout=60) as c:
        c.send(head + body)
        r = c.response()
        equal(r.status, 200, "status")
        lines = r.body.decode("latin-1").splitlines()
        equal(len(lines), 3, f"result lines in {r.body[:300]!r}")


def inside(binary: str, chunks: int, use_strace: bool) -> int:
    from backends import make_backends
    from harness import Fanout

    netns.setup()
    backends = make_backends()
    for b in backends:
        b.listen()
    fanout = Fanout(binary)
    fanout.start()
    try:
        pid = fanout.proc.pid
        upload(10)  # connections to the backends are open from here on
        tracer, trace_file = None, f"/tmp/tiny-chunks-strace-{os.getpid()}.txt"
        if use_strace:
            tracer = subprocess.Popen(["strace", "-c", "-f", "-o", trace_file, "-p", str(pid)],
                                      stderr=subprocess.DEVNULL)
            time.sleep(STRACE_ATTACH)
        before = cpu_seconds(pid)
        start = time.monotonic()
        upload(chunks)
        wall = time.monotonic() - start
        cpu = cpu_seconds(pid) - before
        if tracer is not None:
            os.kill(tracer.pid, signal.SIGINT)
            tracer.wait(10)
        got = [len(q.body) for b in backends for q in b.requests[-1:]]
        print(f"{chunks} one-byte chunks: server CPU {cpu:.2f} s, wall {wall:.2f} s, "
              f"body bytes at each backend {got}")
        if tracer is not None:
            with open(trace_file) as f:
                print(f.read())
            os.unlink(trace_file)
    finally:
        fanout.stop()
        for b in backends:
            b.shut()
    return 0


def main() -> int:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(args[0])
    chunks = int(args[1]) if len(args) > 1 else 100000
    if not netns.inside():
        sys.argv[1] = binary
        return netns.reexec(RUN_TIMEOUT)
    return inside(binary, chunks, "--strace" in sys.argv)


if __name__ == "__main__":
    sys.exit(main())
