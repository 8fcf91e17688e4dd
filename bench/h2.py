"""Requests per second of fanout against https backends that speak HTTP/2, next to the same
backends over HTTP/1.1 with TLS, the TLS connections each opens per request, and the share of
those that resumed a TLS session.

Usage: python3 bench/h2.py /path/to/fanout [--baseline /path/to/other/fanout] [--duration S]
                           [--rounds N] [--connections C]

Runs itself again inside a private network and mount namespace. nginx serves the three
backend names: on port 80 every request is redirected to the same nginx over https, on port
443 with http2 or on port 8443 with HTTP/1.1 only (the variant of the run), so each fan-out
is three plain hops and three TLS hops. wrk loads fanout on port 8080; the variants take turns,
round after round; with --baseline the other binary takes its turn next to this one in each
round. nginx's log gives the protocol and the connection of every TLS request, and whether
the connection resumed a session. It measures; it asserts nothing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, List

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
sys.path.insert(0, HERE)

import netns  # noqa: E402
import procs  # noqa: E402
from backends import BACKEND_ADDRESSES  # noqa: E402
from cases_tls import NGINX_PRIVATE, pki  # noqa: E402
from procs import CpuPlan, Proc  # noqa: E402

RUN_TIMEOUT = 10 * 60.0
VARIANTS = {"h2": "", "http1.1-tls": ":8443"}  # the redirect's port, by variant
WARMUP = 1.0

NGINX_CONF = """daemon off;
master_process on;
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    log_format tls '$server_port|$connection|$server_protocol|$connection_requests|'
                   '$ssl_session_reused';
    access_log off;
{private}    keepalive_requests 100000;
    http2_max_concurrent_streams 128;
    server {{
        listen 80 reuseport;
        location / {{ return 302 https://$host{port}/x; }}
    }}
    server {{
        listen 443 ssl http2;
        listen 8443 ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        access_log {dir}/tls.log tls;
        location / {{ return 200 "ok"; }}
    }}
}}
"""


def tlsLog(path: str) -> List[List[str]]:
    """nginx's TLS requests: port, connection number, protocol, the connection's how-manieth
    request, "r" when the connection resumed a session."""
    try:
        with open(path) as f:
            return [line.strip().split("|") for line in f if line.strip()]
    except FileNotFoundError:
        return []


def runOnce(args, binary: str, plan: CpuPlan, variant: str, work: str) -> Dict[str, object]:
    ndir = tempfile.mkdtemp(prefix="nginx-", dir=work)
    p = pki()
    with open(os.path.join(ndir, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(dir=ndir, port=VARIANTS[variant], cert=p.good,
                                  key=p.key(p.good), private=NGINX_PRIVATE.format(dir=ndir)))
    nginx = Proc("nginx " + variant, ["nginx", "-p", ndir, "-e", os.path.join(ndir, "start.log"),
                                      "-c", os.path.join(ndir, "nginx.conf")], plan.backends, work)
    server = None
    try:
        for _, address in BACKEND_ADDRESSES:
            procs.waitAccepting(address, 80, nginx)
        procs.waitPortFree(8080)
        server = Proc("fanout " + variant, [binary], plan.server(2) or plan.all, work,
                      env={"SSL_CERT_FILE": p.ca})
        procs.waitAccepting("127.0.0.1", 8080, server)
        wrk = ["taskset", "-c", procs.cpuList(plan.load), "wrk", "-t", "4", "-c",
               str(args.connections), "--timeout", "5s"]
        url = ["http://127.0.0.1:8080/"]
        subprocess.run(wrk + ["-d", f"{WARMUP:g}s"] + url, capture_output=True, timeout=60)
        # What the warm-up left in the log is not counted; its connections stay open for the
        # run and are no new ones.
        before = tlsLog(os.path.join(ndir, "tls.log"))
        cpu0 = procs.cpuSeconds([server.pid])
        done = subprocess.run(wrk + ["-d", f"{args.duration:g}s"] + url, capture_output=True, text=True,
                             timeout=args.duration + 60)
        out = done.stdout
        if "Requests/sec" not in out:
            raise RuntimeError(f"wrk: {done.stdout[-300:]} {done.stderr[-300:]}")
        cpu = procs.cpuSeconds([server.pid]) - cpu0
    finally:
        if server:
            server.stop()
        nginx.stop()
    run = tlsLog(os.path.join(ndir, "tls.log"))[len(before):]
    warm = {e[1] for e in before}
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    fanouts = rps * args.duration
    tlsRequests = len(run)
    newConns = len({e[1] for e in run} - warm)
    resumed = len({e[1] for e in run if e[1] not in warm and e[3] == "1" and e[4] == "r"})
    shutil.rmtree(ndir, True)
    return {"variant": variant, "rps": rps, "cpu_us": cpu / fanouts * 1e6 if fanouts else 0,
            "tls_requests": tlsRequests, "tls_connections": newConns,
            "conns_per_request": newConns / tlsRequests if tlsRequests else 0,
            "resumed": resumed / newConns if newConns else 0,
            "protocols": sorted({e[2] for e in run}), "errors": errors.group(0) if errors else ""}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--baseline", help="another fanout binary, run in turn with this one")
    ap.add_argument("--duration", type=float, default=5.0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--connections", type=int, default=64)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    binaries = [("this", args.binary)]
    if args.baseline:
        binaries.append(("baseline", os.path.abspath(args.baseline)))
    if not netns.inside():
        return netns.reexec(RUN_TIMEOUT)
    work = netns.setup()
    plan = CpuPlan()
    rows: List[Dict[str, object]] = []
    for r in range(args.rounds):
        for v in VARIANTS:
            # Each binary goes first in every other round.
            for name, binary in binaries if r % 2 == 0 else binaries[::-1]:
                row = runOnce(args, binary, plan, v, work)
                row["round"] = r + 1
                rows.append(row)
                label = f"{name:8} " if args.baseline else ""
                print(f"round {r + 1} {label}{v:14} {row['rps']:9.0f} fan-outs/s  "
                      f"cpu {row['cpu_us']:6.0f} us/fan-out  "
                      f"TLS requests {row['tls_requests']:7}  "
                      f"TLS connections {row['tls_connections']:6}  "
                      f"per request {row['conns_per_request']:.4f}  "
                      f"resumed {row['resumed']:6.1%}  {row['protocols']} {row['errors']}",
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
