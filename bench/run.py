"""Load benchmark of fanout next to two other fan-out servers, and fanout's own figures.

Usage: python3 bench/run.py /path/to/fanout [--quick] [--rounds N] [--duration S] [--out FILE]
       [--backend-delay-ms MS] [--skip-syscalls] [--skip-peers] [--skip-extras] [--skip-allocs]
       [--baseline [LABEL=]PATH ...]

Runs itself again inside a private network and mount namespace (lo up, backend1-3 mapped to
127.0.0.11-13 by a private hosts file), starts backends on port 80 there, first answering at once
and then after a delay, and loads each server on port 8080 in turn, on 1, 2 and 4 CPUs. Prints
one table per backend scenario and CPU count and writes the same figures as JSON. It measures;
it asserts nothing about speed. bench/README.md says what each figure means.
"""

import argparse
import contextlib
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List, Optional

sys.dont_write_bytecode = True  # leave no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
sys.path.insert(0, HERE)

import allocs  # noqa: E402
import netns  # noqa: E402
import procs  # noqa: E402
from procs import CpuPlan, MemorySampler, Proc  # noqa: E402

RUN_TIMEOUT_MIN = 45 * 60.0  # the whole run inside the namespace is bounded by the larger of
RUN_TIMEOUT_FACTOR = 3.0     # this and 3 times its estimate: a bound, not a target
WRK_TIMEOUT = "5s"       # a request slower than this counts as a timeout error
FULL_DURATION, FULL_WARMUP, FULL_ROUNDS = 10.0, 2.0, 2
QUICK_DURATION, QUICK_WARMUP, QUICK_ROUNDS = 2.0, 1.0, 1
POST_BODY = 16 * 1024
LARGE_UPLOAD = 1 << 30
UPLOAD_BLOCK = 256 * 1024
IDLE_CONNECTIONS = 10_000
NOFILE_WANTED = 200_000
FILE_MARGIN = 1000  # descriptors the server and the driver need besides idle callers
IDLE_SETTLE = 11.0  # past the server's release of free heap memory, which runs every 10 s
PEER_A_KEEPALIVES = (2, 1024)
BASELINE = "peer A, keepalive 2"
CPU_REFERENCE = "peer A, keepalive 1024"  # the reference of the CPU-per-request ratio
BASELINE_LABEL = "fanout baseline"  # a --baseline build without a label of its own
SCALING_CPUS = (1, 2, 4)
SCALING_LOAD = "GET c=256"
TABLE_CPUS = 2  # every load point runs with the server on this many CPUs
# and these load points also with the server on each of VARIANT_CPUS
VARIANT_CPUS = (1, 4)
VARIANT_LOADS = ("GET c=16", "GET c=256", "POST c=256 16KiB")
BACKEND_DELAY_MS = 2.0  # the delayed scenario's default
MIN_BACKEND_DELAY_MS = 1.0
DELAY_CHECK_SHARE = 0.75  # no delayed answer may come sooner than this share of the delay
BACKENDS_BUSY = 90.0  # backends above this share of their CPUs may be what holds a run back
NOISY_SPREAD = 1.2  # rounds whose req/s differ by more than this factor get a mark

SYSCTLS = procs.SYSCTLS
log = procs.log


# ---------------------------------------------------------------------------------------------
# Servers


def fillTemplate(path: str, out: str, values: Dict[str, str]) -> None:
    with open(path) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace(f"@{k}@", v)
    with open(out, "w") as f:
        f.write(text)


def startNginx(name: str, template: str, values: Dict[str, str], cpus: List[int],
               tmp: str) -> Proc:
    conf = os.path.join(tmp, name.replace(" ", "_").replace(",", "") + ".conf")
    fillTemplate(os.path.join(HERE, template), conf, dict(values, DIR=tmp))
    return Proc(name, ["nginx", "-p", tmp, "-e", os.path.join(tmp, "nginx-start.log"), "-c", conf],
                cpus, tmp)


class Server:
    """A fan-out server under test: how to start it on port 8080 on given CPUs."""

    def __init__(self, name: str, start):
        self.name = name
        self._start = start

    def start(self, cpus: List[int], tmp: str, env: Optional[Dict[str, str]] = None) -> Proc:
        procs.waitPortFree(procs.SERVER_PORT)
        p = self._start(cpus, tmp, env) if env else self._start(cpus, tmp)
        try:
            procs.waitAccepting("127.0.0.1", procs.SERVER_PORT, p)
        except RuntimeError:
            p.stop()
            raise
        return p


def fanoutServer(name: str, binary: str) -> Server:
    s = Server(name, lambda cpus, tmp, env=None: Proc(name, [binary], cpus, tmp, env=env))
    s.binary = binary  # marks a fanout build: only those can carry the allocation counter
    return s


def makeServers(binary: str, withPeers: bool, baselines=()) -> List[Server]:
    """fanout first, then the other fanout builds given as (label, path), then the peers."""
    servers = [fanoutServer("fanout", binary)]
    servers += [fanoutServer(label, path) for label, path in baselines]
    if not withPeers:
        return servers
    for ka in PEER_A_KEEPALIVES:
        servers.append(Server(f"peer A, keepalive {ka}",
                              lambda cpus, tmp, ka=ka: startNginx(
                                  f"peer A, keepalive {ka}", "peer-a.nginx.conf",
                                  {"KEEPALIVE": str(ka), "WORKERS": str(len(cpus))}, cpus, tmp)))
    servers.append(Server("peer B", lambda cpus, tmp: Proc(
        "peer B", ["node", os.path.join(HERE, "peer-b.js"), str(len(cpus))], cpus, tmp)))
    return servers


class Scenario:
    """How the backends answer: at once, or after a delay."""

    def __init__(self, delayMs: float = 0.0):
        self.delayMs = delayMs
        self.name = f"delay {delayMs:g}ms" if delayMs else "fast"
        self.title = (f"backends answering after {delayMs:g} ms" if delayMs
                      else "backends answering at once")


FAST = Scenario()
LUA_MODULES = ("load_module /usr/lib/nginx/modules/ndk_http_module.so;\n"
               "load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;")


def backendReply(scenario: Scenario) -> str:
    """The backends' location body. The delay is a timer of the worker's event loop
    (ngx.sleep, millisecond resolution): a waiting request holds a little memory and no thread
    nor CPU, so thousands can wait at once and the backends' CPU goes on answering."""
    if not scenario.delayMs:
        return f"return 200 '{procs.BACKEND_BODY}';"
    return ("content_by_lua_block {\n"
            "                ngx.req.discard_body()\n"
            f"                ngx.sleep({scenario.delayMs / 1000:g})\n"
            f"                local body = [[{procs.BACKEND_BODY}]]\n"
            "                ngx.header.content_length = #body\n"
            "                ngx.print(body)\n"
            "            }")


def startBackends(plan: CpuPlan, tmp: str, scenario: Scenario = FAST) -> Proc:
    p = startNginx("backends", "backends.nginx.conf",
                   {"WORKERS": str(len(plan.backends)), "REPLY": backendReply(scenario),
                    "MODULES": LUA_MODULES if scenario.delayMs else ""},
                   plan.backends, tmp)
    for addr in procs.BACKEND_ADDRS:
        procs.waitAccepting(addr, 80, p)
    procs.waitAccepting(procs.STATUS_ADDR, procs.STATUS_PORT, p)
    return p


def checkBackends(scenario: Scenario) -> float:
    """Checks the backends' answers to GET and POST on each address; returns the quickest in
    ms. In the delayed scenario none may come before most of the delay (the event loop's clock
    can lag the real one by a fraction of a millisecond)."""
    quickest = None
    for addr in procs.BACKEND_ADDRS:
        for method, body in (("GET", b""), ("POST", b"x" * 100)):
            t0 = time.monotonic()
            st, text = procs.request(method, body, addr, procs.BACKEND_PORT)
            ms = 1000 * (time.monotonic() - t0)
            quickest = ms if quickest is None else min(quickest, ms)
            if st != 200 or text != procs.BACKEND_BODY:
                raise RuntimeError(f"backend {addr} answers {method} with {st} {text!r}")
    if quickest < DELAY_CHECK_SHARE * scenario.delayMs:
        raise RuntimeError(f"backends answered in {quickest:.2f} ms, before their "
                           f"{scenario.delayMs:g} ms delay")
    return quickest


# ---------------------------------------------------------------------------------------------
# Load


class LoadPoint:
    def __init__(self, method: str, conns: int, body: int = 0):
        self.method, self.conns, self.body = method, conns, body
        self.name = f"{method} c={conns}" + (f" {body // 1024}KiB" if body else "")


LOAD_POINTS = [LoadPoint("GET", 16), LoadPoint("GET", 256), LoadPoint("GET", 2048),
               LoadPoint("POST", 256, POST_BODY)]
# Counted for allocations besides the table's points: one caller at a time, whose requests share
# no batching with others, so the figure is that of one warm request.
ALLOC_ONLY_POINTS = [LoadPoint("GET", 1), LoadPoint("POST", 1, POST_BODY)]
RESULT_LINE = re.compile(r"^BENCH-RESULT (\{.*\})$", re.M)


class Cell:
    """One place of the matrix that every server runs: a backend scenario, the CPUs given to
    the server, a load point."""

    def __init__(self, scenario: Scenario, cpus: int, point: LoadPoint):
        self.scenario, self.cpus, self.point = scenario, cpus, point

    def key(self) -> Dict:
        return {"backends": self.scenario.name, "cpus": self.cpus, "load": self.point.name}


def sameCell(a: Dict, b: Dict) -> bool:
    return all(a.get(k) == b.get(k) for k in ("backends", "cpus", "load"))


def cellsOf(scenario: Scenario, points: List[LoadPoint]) -> List[Cell]:
    """Every load point on TABLE_CPUS, and the VARIANT_LOADS among them on each of VARIANT_CPUS,
    ordered by CPUs."""
    cells = [Cell(scenario, TABLE_CPUS, p) for p in points]
    cells += [Cell(scenario, k, p) for k in VARIANT_CPUS for p in points
              if p.name in VARIANT_LOADS]
    return sorted(cells, key=lambda c: c.cpus)


def wrkThreads(conns: int, cpus: int) -> int:
    """wrk gives each thread conns // threads connections, so a count that does not divide
    would load fewer callers than asked (14 of 16 on 7 threads): the most threads up to one per
    load CPU that divide the count."""
    return next(t for t in range(max(1, min(conns, cpus)), 0, -1) if conns % t == 0)


def wrk(point: LoadPoint, seconds: float, plan: CpuPlan) -> Dict:
    threads = wrkThreads(point.conns, len(plan.load))
    argv = ["taskset", "-c", procs.cpuList(plan.load), "wrk", "-t", str(threads),
            "-c", str(point.conns), "-d", f"{max(1, round(seconds))}s", "--timeout", WRK_TIMEOUT,
            "-s", os.path.join(HERE, "report.lua"), f"http://127.0.0.1:{procs.SERVER_PORT}/",
            "--", point.method, str(point.body), str(procs.expectedBodySize())]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    m = RESULT_LINE.search(r.stdout)
    if not m:
        raise RuntimeError(f"wrk gave no result (status {r.returncode}): "
                           f"{(r.stdout + r.stderr)[-500:]}")
    res = json.loads(m.group(1))
    res["rps"] = res["requests"] / (res["duration_us"] / 1e6) if res["duration_us"] else 0.0
    res["socket_errors"] = res["connect"] + res["read"] + res["write"] + res["timeout"]
    res["errors"] = res["socket_errors"] + res["non2xx"]
    return res


def loadOnce(server: Server, point: LoadPoint, cpus: List[int], seconds: float, warm: float,
             plan: CpuPlan, tmp: str, counters: bool = True,
             allocHook: Optional[str] = None, backends: Optional[Proc] = None,
             countSyscalls: bool = False) -> Dict:
    """Starts the server, checks its answers, warms it up, measures one run and stops it. With
    allocHook (the counting library) the server carries it and the run counts allocations; with
    backends the run measures their CPU too; with countSyscalls perf counts the server's system
    calls."""
    countFile = os.path.join(tmp, "alloc-counts.bin") if allocHook else None
    p = server.start(cpus, tmp, allocs.environment(allocHook, countFile) if allocHook else None)
    try:
        return measure(p, point, seconds, warm, plan, counters, countFile, backends,
                       tmp if countSyscalls else None)
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        state = "running" if p.alive() else f"exited with {p.p.returncode}"
        raise RuntimeError(f"{e}; {server.name} {state}, its output ends {p.logTail(300)!r}")
    finally:
        p.stop()


def measure(p: Proc, point: LoadPoint, seconds: float, warm: float, plan: CpuPlan,
            counters: bool, countFile: Optional[str] = None, backends: Optional[Proc] = None,
            syscallTmp: Optional[str] = None) -> Dict:
    body = b"x" * point.body
    check = procs.checkFanout(point.method, body)
    wrk(point, warm, plan)
    before = procs.backendCounters() if counters else None
    allocs0 = allocs.read(countFile) if countFile else None
    backendTree = procs.processTree(backends.pid) if backends else []
    with contextlib.ExitStack() as stack:
        syscallCount = (stack.enter_context(procs.SyscallCounter(p.pid, syscallTmp))
                        if syscallTmp else None)
        tcp0 = procs.tcpCounters()
        backendCpu0, t0 = procs.cpuSeconds(backendTree), time.monotonic()
        with MemorySampler(p.pid) as mem:
            res = wrk(point, seconds, plan)
        backendCpu, wall = procs.cpuSeconds(backendTree) - backendCpu0, time.monotonic() - t0
        tcp1 = procs.tcpCounters()
    res["tcp"] = {k: tcp1[k] - tcp0.get(k, 0) for k in tcp1}
    # The namespace's connects in the run, less wrk's own: one trial connect when it starts,
    # one per caller, and a new one after each connect, read or write error.
    res["wrk_connects"] = 1 + point.conns + res["connect"] + res["read"] + res["write"]
    res["dials"] = res["tcp"].get("active_opens", 0) - res["wrk_connects"]
    res["dials_per_request"] = max(0, res["dials"]) / max(1, res["requests"])
    if syscallCount is not None:
        res["syscalls"] = syscallCount.calls
        if syscallCount.calls is None:
            res["syscalls_error"] = syscallCount.error
        else:
            res["syscalls_per_request"] = syscallCount.calls / max(1, res["requests"])
    if backends:
        res["backend_cpu_seconds"] = backendCpu
        res["backend_cpu_percent"] = 100 * backendCpu / wall
        # 100 when every backend CPU was busy the whole run
        res["backend_busy_percent"] = res["backend_cpu_percent"] / len(plan.backends)
    time.sleep(0.3)  # lets forwards still in flight at the end reach the backends
    if countFile:
        res["allocations"] = allocs.perRequest(allocs0, allocs.read(countFile), res["requests"])
    if counters:
        after = procs.backendCounters()
        # Each reading of the counters is one accepted connection and one request.
        res["backend_accepts"] = after["accepts"] - before["accepts"] - 1
        res["backend_requests"] = after["requests"] - before["requests"] - 1
    res["peak_rss_kb"] = mem.peak["rss_kb"]
    res["peak_pss_kb"] = mem.peak["pss_kb"]
    res["cpu_percent"] = mem.cpuPercent
    res["cpu_seconds"] = mem.cpuSeconds
    res["cpu_us_per_request"] = 1e6 * mem.cpuSeconds / max(1, res["requests"])
    res["threads"] = mem.threads
    res["answer_check"] = check or "ok"
    res["alive_after"] = p.alive()
    return res


def runMatrix(servers: List[Server], plan: CpuPlan, args, tmp: str, scenario: Scenario,
              backends: Proc):
    """Every cell of the scenario for every server; returns the runs and the cells the machine
    cannot give CPUs for."""
    runs, skipped = [], []
    for cell in cellsOf(scenario, args.points):
        cpus = plan.server(cell.cpus)
        where = f"{cell.point.name:<16} {cell.cpus} CPU"
        if cpus is None:
            reason = f"the machine cannot give {cell.cpus} CPUs to the server apart"
            log(f"  {where}: skipped, {reason}")
            skipped.append(dict(cell.key(), skipped=reason))
            continue
        for rnd in range(args.rounds):
            # Round-robin, starting one server further on each round, so that slow drifts of
            # the machine spread over every server.
            shift = rnd % len(servers)
            for server in servers[shift:] + servers[:shift]:
                tag = dict(cell.key(), server=server.name, round=rnd + 1,
                           cpu_list=procs.cpuList(cpus))
                try:
                    res = loadOnce(server, cell.point, cpus, args.duration, args.warmup, plan,
                                   tmp, backends=backends, countSyscalls=not args.skip_syscalls)
                except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                    log(f"  {server.name:<22} {where} round {rnd + 1}: FAILED {e}")
                    runs.append(dict(tag, failed=str(e)))
                    continue
                res.update(tag)
                runs.append(res)
                note = "" if res["answer_check"] == "ok" else f"  answer check: {res['answer_check']}"
                lost = res["tcp"].get("syn_retransmits", 0) + res["tcp"].get("listen_drops", 0)
                if lost:
                    note += f"  (TCP: {lost} connects retried or dropped)"
                if "syscalls_error" in res:
                    note += f"  (system calls not counted: {res['syscalls_error']})"
                sysText = (f"  {res['syscalls_per_request']:.1f} calls/req"
                           if "syscalls_per_request" in res else "")
                log(f"  {server.name:<22} {where} round {rnd + 1}: "
                    f"{res['rps']:>9.0f} req/s  p99 {res['p99_us'] / 1000:7.2f} ms  "
                    f"errors {res['errors']}  bad {res['bad_body']}  "
                    f"cpu {res['cpu_percent']:.0f}% {res['cpu_us_per_request']:.1f} us/req  "
                    f"dials {res['dials_per_request']:.3f}/req{sysText}  "
                    f"backends {res['backend_busy_percent']:.0f}% busy{note}")
    return runs, skipped


def allocationRuns(servers: List[Server], plan: CpuPlan, args, tmp: str) -> List[Dict]:
    """One run per fanout build and load point with the counting library loaded, apart from the
    throughput runs because the counting slows the server down."""
    try:
        hook = allocs.build(tmp)
    except RuntimeError as e:
        log(f"  allocations per request: {e}")
        return [{"failed": str(e)}]
    runs = []
    cpus = plan.server(TABLE_CPUS) or plan.all
    for point in ALLOC_ONLY_POINTS + args.points:
        for server in (s for s in servers if getattr(s, "binary", None)):
            try:
                res = loadOnce(server, point, cpus, args.duration, args.warmup, plan, tmp,
                               counters=False, allocHook=hook)
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                log(f"  {server.name:<22} {point.name:<16} allocations: FAILED {e}")
                runs.append({"server": server.name, "load": point.name, "failed": str(e)})
                continue
            a = res["allocations"]
            runs.append({"server": server.name, "load": point.name, "rps": res["rps"],
                         "answer_check": res["answer_check"], "errors": res["errors"], **a})
            log(f"  {server.name:<22} {point.name:<16} allocations: {a['per_request']:6.1f} "
                f"per request, {a['bytes_per_request']:.0f} bytes ({allocs.breakdown(a)}; "
                f"{res['rps']:.0f} req/s with the counter)")
    return runs


def summarise(runs: List[Dict], servers: List[Server], reference: Optional[str],
              cells: List[Cell]) -> List[Dict]:
    rows = []
    for cell in cells:
        key = cell.key()
        for s in servers:
            rs = [r for r in runs if r["server"] == s.name and sameCell(r, key)]
            if not rs:
                continue  # a cell the machine could not give CPUs for
            rs = [r for r in rs if "failed" not in r]
            if not rs:
                rows.append(dict(key, server=s.name, failed=True))
                continue
            dur = sum(r["duration_us"] for r in rs) / 1e6
            requests = sum(r["requests"] for r in rs)
            counted = [r for r in rs if "syscalls_per_request" in r]
            row = dict(key, **{
                "server": s.name, "rounds": len(rs), "cpu_list": rs[0]["cpu_list"],
                "rps": sum(r["requests"] for r in rs) / dur,
                "rps_min": min(r["rps"] for r in rs), "rps_max": max(r["rps"] for r in rs),
                "p50_ms": sum(r["p50_us"] for r in rs) / len(rs) / 1000,
                "p99_ms": sum(r["p99_us"] for r in rs) / len(rs) / 1000,
                "errors": sum(r["errors"] for r in rs),
                "bad_body": sum(r["bad_body"] for r in rs),
                "peak_rss_mib": max(r["peak_rss_kb"] for r in rs) / 1024,
                "peak_pss_mib": max(r["peak_pss_kb"] for r in rs) / 1024,
                "threads": max(r["threads"] for r in rs),
                "cpu_percent": sum(r["cpu_percent"] for r in rs) / len(rs),
                # Over all rounds: their CPU time together over their requests together.
                "cpu_us_per_request": 1e6 * sum(r["cpu_seconds"] for r in rs) / max(1, requests),
                "cpu_us_per_request_min": min(r["cpu_us_per_request"] for r in rs),
                "cpu_us_per_request_max": max(r["cpu_us_per_request"] for r in rs),
                "tcp": {k: sum(r["tcp"].get(k, 0) for r in rs) for k in rs[0]["tcp"]},
                "backend_conns_per_request": (sum(r.get("backend_accepts", 0) for r in rs)
                                              / max(1, requests)),
                "dials_per_request": max(0, sum(r["dials"] for r in rs)) / max(1, requests),
                "backend_busy_percent": max(r.get("backend_busy_percent", 0) for r in rs),
            })
            if counted:
                row["syscalls_per_request"] = (sum(r["syscalls"] for r in counted)
                                               / max(1, sum(r["requests"] for r in counted)))
            rows.append(row)
    for key, name, figure in (("vs_baseline", BASELINE, "rps"),
                              ("vs_reference", reference, "rps"),
                              ("cpu_vs_peer_a_ka1024", CPU_REFERENCE, "cpu_us_per_request"),
                              ("cpu_vs_baseline", BASELINE, "cpu_us_per_request"),
                              ("cpu_vs_reference", reference, "cpu_us_per_request")):
        for row in rows:
            base = next((b for b in rows if b["server"] == name and sameCell(b, row)
                         and not b.get("failed")), None)
            if base and not row.get("failed") and base[figure]:
                row[key] = row[figure] / base[figure]
    return rows


def attachAllocations(rows: List[Dict], runs: List[Dict]) -> None:
    """The allocation runs are made with the fast backends on TABLE_CPUS."""
    for row in rows:
        if row["backends"] != FAST.name or row["cpus"] != TABLE_CPUS:
            continue
        a = next((r for r in runs if r.get("server") == row["server"]
                  and r.get("load") == row["load"] and "failed" not in r), None)
        if a:
            row["allocs_per_request"] = a["per_request"]


def printTable(rows: List[Dict], reference: Optional[str], scenarios: List[Scenario],
               skipped: List[Dict]) -> None:
    """One section per backend scenario and CPU count, in it one line per server and load
    point; with a reference build (the first --baseline), columns of req/s and of CPU per request
    relative to it."""
    withPeerA = any(r["server"] == CPU_REFERENCE for r in rows)
    withAllocs = any("allocs_per_request" in r for r in rows)
    withSyscalls = any("syscalls_per_request" in r for r in rows)

    def ratio(r, key, width, digits=2):
        return (f"{r[key]:.{digits}f}" if key in r else "-").rjust(width)

    head = (f"{'server':<22} {'load':<16} {'req/s':>9} {'p50 ms':>7} {'p99 ms':>8} "
            f"{'errors':>7} {'bad':>5} {'peak RSS':>10} {'thr':>4} {'vs A/ka2':>8}"
            + (f" {'vs base':>8}" if reference else "")
            + f" {'cpu%':>5} {'cpu µs/req':>10}"
            + (f" {'cpu/A1024':>9}" if withPeerA else "")
            + (f" {'cpu/base':>8}" if reference else "")
            + f" {'dials/fan':>9}"
            + (f" {'sys/fan':>7}" if withSyscalls else "")
            + f" {'back%':>5}"
            + (f" {'allocs/req':>10}" if withAllocs else ""))
    noted = cpuNoted = busy = False
    names = {s.name: s.title for s in scenarios}
    sections = list(dict.fromkeys((r["backends"], r["cpus"]) for r in rows))
    for backends, cpus in sections:
        part = [r for r in rows if r["backends"] == backends and r["cpus"] == cpus]
        cpuList = next((r["cpu_list"] for r in part if "cpu_list" in r), "")
        log("")
        log(f"{names.get(backends, backends)}; server on {cpus} CPU{'s' if cpus > 1 else ''}"
            + (f" [{cpuList}]" if cpuList else ""))
        log(head)
        log("-" * len(head))
        last = None
        for r in part:
            if last is not None and r["load"] != last:
                log("")
            last = r["load"]
            if r.get("failed"):
                log(f"{r['server']:<22} {r['load']:<16} {'failed':>9}")
                continue
            noisy = "*" if r["rps_max"] > NOISY_SPREAD * r["rps_min"] else " "
            cpuNoisy = ("*" if r["cpu_us_per_request_max"]
                        > NOISY_SPREAD * r["cpu_us_per_request_min"] else " ")
            backBusy = "!" if r["backend_busy_percent"] > BACKENDS_BUSY else " "
            line = (f"{r['server']:<22} {r['load']:<16} {r['rps']:>9.0f}{noisy}"
                    f"{r['p50_ms']:>8.2f} {r['p99_ms']:>8.2f} {r['errors']:>7} "
                    f"{r['bad_body']:>5} {r['peak_rss_mib']:>6.1f} MiB {r['threads']:>4} "
                    f"{ratio(r, 'vs_baseline', 8)}"
                    + (f" {ratio(r, 'vs_reference', 8, 3)}" if reference else "")
                    + f" {r['cpu_percent']:>5.0f} {r['cpu_us_per_request']:>9.1f}{cpuNoisy}"
                    + (f" {ratio(r, 'cpu_vs_peer_a_ka1024', 9)}" if withPeerA else "")
                    + (f" {ratio(r, 'cpu_vs_reference', 8, 3)}" if reference else "")
                    + f" {r['dials_per_request']:>9.3f}"
                    + (f" {ratio(r, 'syscalls_per_request', 7, 1)}" if withSyscalls else "")
                    + f" {r['backend_busy_percent']:>4.0f}{backBusy}")
            if withAllocs:
                line += " " + (f"{r['allocs_per_request']:.1f}" if "allocs_per_request" in r
                               else "-").rjust(10)
            log(line)
            noted = noted or noisy == "*"
            cpuNoted = cpuNoted or cpuNoisy == "*"
            busy = busy or backBusy == "!"
    for e in skipped:
        log(f"{names.get(e['backends'], e['backends'])}; {e['load']} on {e['cpus']} CPUs: "
            f"skipped, {e['skipped']}")
    if noted or cpuNoted:
        log(f"* its rounds differ by more than {100 * (NOISY_SPREAD - 1):.0f}% in req/s (after "
            "req/s) or in CPU per request (after cpu µs/req): the load on the machine changed "
            "between them; see the single runs in the JSON")
    if busy:
        log(f"! the backends were busy over {BACKENDS_BUSY:.0f}% of their CPUs' time in a "
            "round: they, not the server, may have held the run back")


def printAllocations(runs: List[Dict]) -> None:
    if not runs:
        return
    log("")
    log("heap allocations per request (a separate run with the counting library loaded):")
    for r in runs:
        if "failed" in r:
            log(f"      {r.get('server', '')} {r.get('load', '')}: failed {r['failed']}")
            continue
        log(f"      {r['server']:<22} {r['load']:<16} {r['per_request']:6.1f}  "
            f"{r['bytes_per_request']:7.0f} bytes  ({allocs.breakdown(r)})")


# ---------------------------------------------------------------------------------------------
# fanout's own figures


STRACE_LINE = re.compile(r"^\s*([\d.]+)\s+([\d.]+)\s+(\d+)\s+(\d+)\s+(?:(\d+)\s+)?(\S+)\s*$")


def parseStraceSummary(text: str) -> Dict[str, Dict[str, int]]:
    out = {}
    for line in text.splitlines():
        m = STRACE_LINE.match(line)
        if m and m.group(6) != "total":
            out[m.group(6)] = {"calls": int(m.group(4)), "errors": int(m.group(5) or 0)}
    return out


def syscallsPerRequest(binary: str, plan: CpuPlan, tmp: str, n: int, warm: int) -> Dict:
    """Every system call the server makes, over n sequential requests on one warm connection."""
    p = makeServers(binary, False)[0].start(plan.server(2) or plan.all, tmp)
    try:
        c = http.client.HTTPConnection("127.0.0.1", procs.SERVER_PORT, timeout=10)

        def get():
            c.request("GET", "/")
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise RuntimeError(f"status {r.status}")

        for _ in range(warm):
            get()
        out = os.path.join(tmp, "strace.txt")
        st = procs.attachStrace(p.pid, out, ["taskset", "-c", procs.cpuList(plan.load)])
        t0 = time.monotonic()
        for _ in range(n):
            get()
        elapsed = time.monotonic() - t0
        st.send_signal(signal.SIGINT)
        st.wait(30)
        c.close()
        with open(out) as f:
            calls = parseStraceSummary(f.read())
    finally:
        p.stop()
    total = sum(v["calls"] for v in calls.values())
    return {"requests": n, "total_calls": total, "per_request": total / n,
            "traced_seconds": elapsed,
            "by_syscall": {k: {"per_request": v["calls"] / n, "calls": v["calls"],
                               "errors": v["errors"]}
                           for k, v in sorted(calls.items(), key=lambda kv: -kv[1]["calls"])}}


def idleConnectionMemory(binary: str, plan: CpuPlan, tmp: str, count: int) -> Dict:
    """Memory the server holds for each caller connection left idle after one request: the
    resident anonymous memory that the second half of `count` such connections adds, both
    readings taken after the server's periodic release of free heap memory (bench/README.md,
    figure (c), tells why each part of this is needed)."""
    p = makeServers(binary, False)[0].start(plan.server(2) or plan.all, tmp)
    conns = []

    def reading() -> Dict[str, int]:
        if not p.alive():
            raise RuntimeError("the server ended")
        return procs.memoryKb(procs.processTree(p.pid))

    def openIdle(n: int) -> float:
        t0 = time.monotonic()
        for _ in range(n):
            c = http.client.HTTPConnection("127.0.0.1", procs.SERVER_PORT, timeout=10)
            c.request("GET", "/")
            r = c.getresponse()
            r.read()
            conns.append(c)
        return time.monotonic() - t0

    half = count // 2
    try:
        time.sleep(0.5)
        fresh = reading()
        for _ in range(100):
            procs.request()
        time.sleep(0.5)
        warm = reading()
        opened = openIdle(half)
        time.sleep(IDLE_SETTLE)
        halfOpen = reading()
        opened += openIdle(count - half)
        time.sleep(1.0)
        allOpen = reading()
        time.sleep(IDLE_SETTLE)
        allSettled = reading()
        for c in conns:
            c.close()
        conns = []
        time.sleep(1.0)
        closed = reading()
    finally:
        for c in conns:
            c.close()
        p.stop()
    second = count - half
    return {"connections": count, "counted": second,
            "bytes_per_connection": (allSettled["anon_kb"] - halfOpen["anon_kb"]) * 1024 / second,
            "rss_bytes_per_connection": (allSettled["rss_kb"] - halfOpen["rss_kb"]) * 1024 / second,
            "outside_bytes_per_connection": (allOpen["rss_kb"] - fresh["rss_kb"]) * 1024 / count,
            "from_warm_bytes_per_connection": (allOpen["rss_kb"] - warm["rss_kb"]) * 1024 / count,
            "rss_fresh_kb": fresh["rss_kb"], "rss_before_kb": warm["rss_kb"],
            "rss_open_kb": allSettled["rss_kb"], "anon_half_kb": halfOpen["anon_kb"],
            "anon_open_kb": allSettled["anon_kb"], "rss_after_close_kb": closed["rss_kb"],
            "seconds_to_open": opened, "server_alive": True}


def responseBody(data: bytes) -> Optional[bytes]:
    """The body of a complete response in data, or None while it is incomplete."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    if m:
        n = int(m.group(1))
        return rest[:n] if len(rest) >= n else None
    if not re.search(rb"(?im)^transfer-encoding:.*chunked", head):
        return None
    body = b""
    while True:
        line, sep, rest = rest.partition(b"\r\n")
        if not sep:
            return None
        n = int(line.split(b";")[0], 16)
        if n == 0:
            return body
        if len(rest) < n + 2:
            return None
        body, rest = body + rest[:n], rest[n + 2:]


def largeUploadMemory(binary: str, plan: CpuPlan, tmp: str, size: int) -> Dict:
    """Peak RSS above the idle baseline while one large POST body streams to all three backends,
    which read it to the end before they answer."""
    sinks = [Proc(f"discard {a}", [sys.executable, os.path.join(HERE, "discard_backend.py"), a, "80"],
                  plan.backends, tmp) for a in procs.BACKEND_ADDRS]
    p = None
    try:
        for s, a in zip(sinks, procs.BACKEND_ADDRS):
            procs.waitAccepting(a, 80, s)
        p = makeServers(binary, False)[0].start(plan.server(2) or plan.all, tmp)
        for _ in range(10):
            procs.request("POST", b"x" * 1024)
        time.sleep(0.5)
        base = procs.memoryKb(procs.processTree(p.pid))["rss_kb"]

        def blocks():
            block = bytes(UPLOAD_BLOCK)
            left = size
            while left > 0:
                yield memoryview(block)[:min(left, UPLOAD_BLOCK)]
                left -= UPLOAD_BLOCK

        sock = socket.create_connection(("127.0.0.1", procs.SERVER_PORT), timeout=120)
        answer = bytearray()

        def read():
            try:
                while True:
                    d = sock.recv(65536)
                    if not d:
                        return
                    answer.extend(d)
                    if responseBody(bytes(answer)) is not None:
                        return
            except OSError:
                return

        with MemorySampler(p.pid, interval=0.02) as mem:
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            t0 = time.monotonic()
            sock.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                         b"Content-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n\r\n" % size)
            for b in blocks():
                sock.sendall(b)
            reader.join(120)
            elapsed = time.monotonic() - t0
        sock.close()
        text = responseBody(bytes(answer)) or bytes(answer)
        got = sorted(text.decode("utf-8", "replace").splitlines())
        want = sorted(f"Response from {u}: received {size}" for u in procs.BACKEND_URLS)
        return {"bytes": size, "rss_baseline_kb": base, "rss_peak_kb": mem.peak["rss_kb"],
                "rss_peak_above_baseline_kb": mem.peak["rss_kb"] - base, "seconds": elapsed,
                "mib_per_second": size / (1 << 20) / elapsed if elapsed else 0.0,
                "answer_ok": got == want,
                "answer": text.decode("utf-8", "replace")[:400] if got != want else ""}
    finally:
        if p:
            p.stop()
        for s in sinks:
            s.stop()


def cpuScaling(servers: List[Server], plan: CpuPlan, args, tmp: str,
               rounds: int = 1) -> List[Dict]:
    """GET c=256 with the server on 1, 2 and 4 CPUs; with several builds, they take turns at
    each count, round after round, like the load table."""
    point = next(p for p in LOAD_POINTS if p.name == SCALING_LOAD)
    out = []
    for k in SCALING_CPUS:
        cpus = plan.server(k)
        if cpus is None or (not plan.shared and k > len(plan.serverPool)):
            out.append({"cpus": k, "skipped": "the machine cannot give this many CPUs apart"})
            continue
        for rnd in range(rounds):
            shift = rnd % len(servers)
            for server in servers[shift:] + servers[:shift]:
                res = loadOnce(server, point, cpus, args.duration, args.warmup, plan, tmp,
                               counters=False)
                out.append({"server": server.name, "cpus": k, "round": rnd + 1,
                            "cpu_list": procs.cpuList(cpus), "rps": res["rps"],
                            "requests": res["requests"], "cpu_seconds": res["cpu_seconds"],
                            "cpu_percent": res["cpu_percent"],
                            "cpu_us_per_request": res["cpu_us_per_request"],
                            "p50_ms": res["p50_us"] / 1000, "p99_ms": res["p99_us"] / 1000,
                            "errors": res["errors"], "bad_body": res["bad_body"],
                            "peak_rss_mib": res["peak_rss_kb"] / 1024})
                log(f"  {server.name:<22} {k} CPU(s) round {rnd + 1}: {res['rps']:9.0f} req/s  "
                    f"cpu {res['cpu_percent']:.0f}% {res['cpu_us_per_request']:.1f} us/req")
    return out


def printScaling(scaling: List[Dict]) -> None:
    """Per build and CPU count over its rounds: req/s, CPU per request, and both relative to
    the same build on 1 CPU (4 CPUs at 4x and CPU per request at 1.00 would be perfect)."""
    names = list(dict.fromkeys(e["server"] for e in scaling if "server" in e))
    for e in scaling:
        if "skipped" in e:
            log(f"      {e['cpus']} CPU(s): skipped, {e['skipped']}")
    for name in names:
        one = None
        for k in SCALING_CPUS:
            rs = [e for e in scaling if e.get("server") == name and e["cpus"] == k]
            if not rs:
                continue
            rps = sum(r["rps"] for r in rs) / len(rs)
            cpu = 1e6 * sum(r["cpu_seconds"] for r in rs) / max(1, sum(r["requests"] for r in rs))
            one = one or (rps, cpu)
            where = f"[{rs[0]['cpu_list']}]:"
            log(f"      {name:<22} {k} CPU(s) {where:<10} {rps:9.0f} req/s "
                f"({rps / one[0]:.2f}x)  cpu {cpu:6.1f} us/req ({cpu / one[1]:.2f})  "
                f"p99 {sum(r['p99_ms'] for r in rs) / len(rs):.2f} ms  "
                f"errors {sum(r['errors'] for r in rs)}  ({len(rs)} round(s))")


def scalingFromRuns(runs: List[Dict], skipped: List[Dict], scenario: Scenario) -> List[Dict]:
    """The load matrix's GET c=256 runs of one scenario on SCALING_CPUS, as cpuScaling gives
    its own."""
    out = [{"cpus": e["cpus"], "skipped": e["skipped"]} for e in skipped
           if e["backends"] == scenario.name and e["load"] == SCALING_LOAD
           and e["cpus"] in SCALING_CPUS]
    for r in runs:
        if (r["backends"] == scenario.name and r["load"] == SCALING_LOAD
                and r["cpus"] in SCALING_CPUS and "failed" not in r):
            out.append({"server": r["server"], "cpus": r["cpus"], "round": r["round"],
                        "cpu_list": r["cpu_list"], "rps": r["rps"], "requests": r["requests"],
                        "cpu_seconds": r["cpu_seconds"], "p99_ms": r["p99_us"] / 1000,
                        "errors": r["errors"]})
    return out


def printExtras(fx: Dict, rows: List[Dict], scenarios: List[Scenario], withFanout: bool) -> None:
    if withFanout:
        printFanoutFigures(fx)
    if not any(r["load"] == SCALING_LOAD for r in rows):
        return
    log("")
    log("every server")
    log(f"(b) backend connections opened per fan-out request at {SCALING_LOAD} on "
        f"{TABLE_CPUS} CPUs: counted by the backends / connects in the namespace less wrk's")
    for sc in scenarios:
        log(f"    {sc.title}:")
        for r in rows:
            if (r["backends"] == sc.name and r["cpus"] == TABLE_CPUS
                    and r["load"] == SCALING_LOAD and not r.get("failed")):
                log(f"      {r['server']:<22} {r['backend_conns_per_request']:.4f} / "
                    f"{r['dials_per_request']:.4f}")
    log(f"(e) {SCALING_LOAD} by CPUs given to the server:")
    for sc in scenarios:
        log(f"    {sc.title}:")
        printScaling(fx.get("cpu_scaling", {}).get(sc.name, []))


def printFanoutFigures(fx: Dict) -> None:
    log("")
    log("fanout alone")
    s = fx.get("syscalls")
    if isinstance(s, dict):
        log(f"(a) system calls per fan-out request, one caller, warm connections "
            f"({s['requests']} requests): {s['per_request']:.1f}")
        for name, v in s["by_syscall"].items():
            if v["per_request"] >= 0.005:
                err = f"  ({v['errors']} failed)" if v["errors"] else ""
                log(f"      {name:<18} {v['per_request']:7.2f}{err}")
    else:
        log(f"(a) system calls: {s}")
    c = fx.get("idle_connections")
    if isinstance(c, dict):
        log(f"(c) memory per idle caller connection: {c['bytes_per_connection'] / 1024:.2f} KiB "
            f"resident anonymous ({c['rss_bytes_per_connection'] / 1024:.2f} KiB RSS) added by "
            f"each of the last {c['counted']} of {c['connections']}, after the release of free "
            f"memory (RSS {c['rss_before_kb'] / 1024:.1f} -> {c['rss_open_kb'] / 1024:.1f} MiB, "
            f"{c['rss_after_close_kb'] / 1024:.1f} MiB after closing; counted from a fresh start "
            f"over all {c['connections']}: {c['outside_bytes_per_connection'] / 1000:.2f} KB RSS)")
    else:
        log(f"(c) idle connections: {c}")
    u = fx.get("large_upload")
    if isinstance(u, dict):
        log(f"(d) resident memory while {u['bytes'] >> 20} MiB streams to three backends: "
            f"peak {u['rss_peak_above_baseline_kb'] / 1024:.1f} MiB above a baseline of "
            f"{u['rss_baseline_kb'] / 1024:.1f} MiB ({u['mib_per_second']:.0f} MiB/s, "
            f"answer {'ok' if u['answer_ok'] else 'WRONG: ' + repr(u['answer'])})")
    else:
        log(f"(d) large upload: {u}")


# ---------------------------------------------------------------------------------------------
# Set-up and main


def raiseFileLimit() -> int:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        with open("/proc/sys/fs/nr_open") as f:
            ceiling = int(f.read())
    except (OSError, ValueError):
        ceiling = hard
    want = min(NOFILE_WANTED, ceiling)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def setSysctls() -> Dict[str, str]:
    done = {}
    for k, v in SYSCTLS.items():
        try:
            with open(f"/proc/sys/{k}", "w") as f:
                f.write(v)
            done[k] = v
        except OSError as e:
            done[k] = f"unchanged ({e.strerror})"
    return done


def versions() -> Dict[str, str]:
    def first(argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "missing"
    return {"nginx": first(["nginx", "-v"]), "node": first(["node", "--version"]),
            "wrk": first(["wrk", "-v"]), "strace": first(["strace", "-V"]),
            "kernel": os.uname().release}


def scenariosOf(args) -> List[Scenario]:
    return [FAST] + ([Scenario(args.backend_delay_ms)] if args.backend_delay_ms > 0 else [])


RUN_OVERHEAD = 0.75  # seconds a run takes besides its warm-up and measurement: start, check, stop
EXTRAS_SECONDS = 70  # the strace run, the idle connections (two waits of 11 s) and the large upload


def estimateSeconds(args, plan: CpuPlan) -> float:
    builds = 1 + len(args.baseline)
    servers = builds + (0 if args.skip_peers else len(PEER_A_KEEPALIVES) + 1)
    perRun = args.duration + args.warmup + RUN_OVERHEAD
    if args.scaling_only:
        return perRun * len(SCALING_CPUS) * args.rounds * builds
    cells = sum(1 for sc in scenariosOf(args) for c in cellsOf(sc, args.points)
                if plan.server(c.cpus))
    estimate = perRun * cells * args.rounds * servers
    if not args.skip_allocs:
        estimate += perRun * (len(ALLOC_ONLY_POINTS) + len(args.points)) * builds
    if not args.skip_extras:
        estimate += EXTRAS_SECONDS
    return estimate


def mainInside(args) -> int:
    for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
              "ALL_PROXY", "all_proxy", "REQUEST_METHOD"):
        os.environ.pop(k, None)
    netns.setup()
    plan = CpuPlan()
    os.sched_setaffinity(0, plan.load)  # the driver and its clients stay off the server's CPUs
    nofile = raiseFileLimit()
    sysctls = setSysctls()
    tmp = tempfile.mkdtemp(prefix="fanout-bench-")
    servers = makeServers(args.binary, not args.skip_peers, args.baseline)
    reference = args.baseline[0][0] if args.baseline else None
    scenarios = [FAST] if args.scaling_only else scenariosOf(args)
    n = len(plan.all)
    log(f"CPUs: {n}; server {plan.describe()['server']} (pool {plan.describe()['server_pool']}), "
        f"backends {procs.cpuList(plan.backends)}, load {procs.cpuList(plan.load)}; "
        f"open files {nofile}")
    for note in plan.notes:
        log(f"NOTE: {note}")
    log(f"runs of {args.duration:g} s after {args.warmup:g} s warm-up, {args.rounds} round(s), "
        f"backends: {', '.join(sc.name for sc in scenarios)}; "
        f"about {estimateSeconds(args, plan) / 60:.0f} min")
    results = {"machine": {"cpus": n, "plan": plan.describe(), "notes": plan.notes,
                           "open_files": nofile, "sysctls": sysctls, "versions": versions()},
               "builds": {"fanout": args.binary, **{label: path for label, path in args.baseline}},
               "settings": {"duration_s": args.duration, "warmup_s": args.warmup,
                            "rounds": args.rounds, "backend_body": procs.BACKEND_BODY,
                            "post_body_bytes": POST_BODY,
                            "backends": {sc.name: {"delay_ms": sc.delayMs} for sc in scenarios},
                            "table_cpus": TABLE_CPUS, "variant_cpus": list(VARIANT_CPUS),
                            "variant_loads": list(VARIANT_LOADS)}}
    backends = None
    try:
        if args.scaling_only:
            backends = startBackends(plan, tmp)
            checkBackends(FAST)
            log("CPU scaling:")
            builds = [sv for sv in servers if getattr(sv, "binary", None)]
            results["cpu_scaling"] = cpuScaling(builds, plan, args, tmp, args.rounds)
            log("")
            log(f"{SCALING_LOAD} by CPUs given to the server:")
            printScaling(results["cpu_scaling"])
            return 0
        runs: List[Dict] = []
        skipped: List[Dict] = []
        allocationsRun: List[Dict] = []
        fx: Dict = {}
        for sc in scenarios:
            backends = startBackends(plan, tmp, sc)
            quickest = checkBackends(sc)
            log(f"load runs, {sc.title} (one request answered in {quickest:.2f} ms):")
            more, moreSkipped = runMatrix(servers, plan, args, tmp, sc, backends)
            runs += more
            skipped += moreSkipped
            if sc is FAST and not args.skip_allocs:
                log("allocation counts:")
                allocationsRun = allocationRuns(servers, plan, args, tmp)
            if sc is FAST and not args.skip_extras:
                log("fanout alone:")
                for key, fn in (("syscalls", lambda: syscallsPerRequest(
                                    args.binary, plan, tmp, args.strace_requests, 200)),
                                ("idle_connections", lambda: idleConnectionMemory(
                                    args.binary, plan, tmp,
                                    min(IDLE_CONNECTIONS, nofile - FILE_MARGIN)))):
                    log(f"  {key} ...")
                    try:
                        fx[key] = fn()
                    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                        fx[key] = f"failed: {e}"
            backends.stop()
            backends = None
        if not args.skip_extras:
            log("  large_upload ...")
            try:
                fx["large_upload"] = largeUploadMemory(args.binary, plan, tmp, LARGE_UPLOAD)
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                fx["large_upload"] = f"failed: {e}"
        cells = [c for sc in scenarios for c in cellsOf(sc, args.points)]
        rows = summarise(runs, servers, reference, cells)
        attachAllocations(rows, allocationsRun)
        fx["cpu_scaling"] = {sc.name: scalingFromRuns(runs, skipped, sc) for sc in scenarios}
        fx["backend_connections_at_256"] = {
            sc.name: {r["server"]: {"counted_by_backends": r["backend_conns_per_request"],
                                    "namespace_connects": r["dials_per_request"]}
                      for r in rows if r["backends"] == sc.name and r["cpus"] == TABLE_CPUS
                      and r["load"] == SCALING_LOAD and not r.get("failed")}
            for sc in scenarios}
        results["runs"] = runs
        results["skipped"] = skipped
        results["allocations"] = allocationsRun
        results["table"] = rows
        results["fanout"] = fx
        for note in plan.notes:
            log(f"NOTE: {note}")
        printTable(rows, reference, scenarios, skipped)
        printAllocations(allocationsRun)
        printExtras(fx, rows, scenarios, not args.skip_extras)
    finally:
        if backends:
            backends.stop()
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
        log(f"\nresults written to {args.out}")
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def reexec(timeout: float) -> int:
    cmd = ["unshare", "--net", "--mount"]
    if os.geteuid() != 0:
        cmd += ["--user", "--map-root-user"]
    cmd += [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    env = dict(os.environ, **{netns.MARKER: "1"})
    p = subprocess.Popen(cmd, env=env)
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        print(f"benchmark did not end within {timeout / 60:.0f} min", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        p.send_signal(signal.SIGINT)
        return p.wait()


def parseArgs():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary", help="the fanout executable (a Release build)")
    ap.add_argument("--quick", action="store_true",
                    help=f"{QUICK_DURATION:g} s runs after {QUICK_WARMUP:g} s warm-ups, "
                         f"{QUICK_ROUNDS} round")
    ap.add_argument("--rounds", type=int,
                    help=f"rounds over the servers per load point (default {FULL_ROUNDS})")
    ap.add_argument("--duration", type=float, help="seconds per measured run (default 10)")
    ap.add_argument("--warmup", type=float, help="seconds of warm-up before each run (default 2)")
    ap.add_argument("--strace-requests", type=int, default=5000,
                    help="sequential requests counted under strace")
    ap.add_argument("--backend-delay-ms", type=float, default=BACKEND_DELAY_MS, metavar="MS",
                    help="the delayed scenario's backends answer after MS milliseconds "
                         f"(default {BACKEND_DELAY_MS:g}, at least {MIN_BACKEND_DELAY_MS:g}, "
                         "to the millisecond; 0 leaves the scenario out)")
    ap.add_argument("--skip-syscalls", action="store_true",
                    help="no system-call counting (perf) during the load runs")
    ap.add_argument("--skip-peers", action="store_true",
                    help="load fanout alone (and the --baseline builds)")
    ap.add_argument("--baseline", action="append", default=[], metavar="[LABEL=]PATH",
                    help="another fanout executable (e.g. the build before a change), loaded in "
                         "the same rounds as a server of its own; repeatable; the first one is "
                         "the reference of the 'vs base' column. The extra figures are "
                         "fanout's alone")
    ap.add_argument("--skip-extras", action="store_true", help="only the load table")
    ap.add_argument("--scaling-only", action="store_true",
                    help="only the CPU scaling figure, for fanout and every --baseline build, "
                         "taking turns over --rounds rounds")
    ap.add_argument("--skip-allocs", action="store_true",
                    help="no allocation-counting runs of the fanout builds")
    ap.add_argument("--load", action="append", default=[], metavar="NAME",
                    help="only this load point of the table (e.g. 'GET c=256'); repeatable; "
                         f"one of: {', '.join(p.name for p in LOAD_POINTS)}")
    ap.add_argument("--out", help="JSON results (default: BUILD/bench/results.json beside bin/)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    baselines = []
    for i, given in enumerate(args.baseline):
        label, sep, path = given.partition("=")
        if os.path.exists(given) or not sep or not label:
            label, path = "", given
        if not label:
            label = BASELINE_LABEL if len(args.baseline) == 1 else f"{BASELINE_LABEL} {i + 1}"
        if "/" in label:
            ap.error(f"a label names a log file and may hold no '/': {label!r}")
        baselines.append((label, os.path.abspath(path)))
    labels = ["fanout"] + [label for label, _ in baselines]
    if len(set(labels)) != len(labels):
        ap.error(f"server labels must differ: {labels}")
    args.baseline = baselines
    known = {p.name: p for p in LOAD_POINTS}
    unknown = [n for n in args.load if n not in known]
    if unknown:
        ap.error(f"unknown load point(s) {unknown}; known: {list(known)}")
    args.points = [known[n] for n in args.load] if args.load else list(LOAD_POINTS)
    if args.backend_delay_ms and args.backend_delay_ms < MIN_BACKEND_DELAY_MS:
        ap.error(f"--backend-delay-ms must be 0 or at least {MIN_BACKEND_DELAY_MS:g}: the "
                 "backends' timers count whole milliseconds")
    if args.duration is None:
        args.duration = QUICK_DURATION if args.quick else FULL_DURATION
    if args.warmup is None:
        args.warmup = QUICK_WARMUP if args.quick else FULL_WARMUP
    if args.rounds is None:
        args.rounds = QUICK_ROUNDS if args.quick else FULL_ROUNDS
    if args.quick:
        args.strace_requests = min(args.strace_requests, 1000)
    if args.out is None:
        args.out = os.path.join(os.path.dirname(os.path.dirname(args.binary)), "bench",
                                "results.json")
    args.out = os.path.abspath(args.out)
    return args


def main() -> int:
    args = parseArgs()
    for path in [args.binary] + [path for _, path in args.baseline]:
        if not os.access(path, os.X_OK):
            print(f"{path} is not an executable file", file=sys.stderr)
            return 1
    tools = ["wrk", "nginx", "strace", "taskset", "unshare", "ip"]
    if not args.skip_allocs:
        tools.append(os.environ.get("CXX", "g++"))
    if not args.skip_peers:
        tools.append("node")
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print(f"missing tools: {' '.join(missing)} (scripts/install-deps.sh bench installs them)",
              file=sys.stderr)
        return 1
    if not netns.inside():
        return reexec(max(RUN_TIMEOUT_MIN, RUN_TIMEOUT_FACTOR * estimateSeconds(args, CpuPlan())))
    return mainInside(args)


if __name__ == "__main__":
    sys.exit(main())
