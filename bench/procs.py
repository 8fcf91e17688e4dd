"""Processes of a benchmark run: CPU placement, start and stop, memory sampling, the backends'
counters and small HTTP helpers."""

import http.client
import os
import select
import signal
import socket
import subprocess
import threading
import time
from typing import Dict, List, Optional, Sequence

SERVER_PORT = 8080
STATUS_ADDR, STATUS_PORT = "127.0.0.1", 8081
BACKEND_PORT = 80
# Private to the benchmark's namespace: they let connection churn and thousands of
# simultaneous connects proceed the same way for every server.
SYSCTLS = {
    "net/ipv4/ip_local_port_range": "1024 65535",
    "net/ipv4/tcp_tw_reuse": "1",
    "net/core/somaxconn": "65535",
    "net/ipv4/tcp_max_syn_backlog": "65535",
    # With the wide port range an outgoing connection could otherwise take a port a server is
    # about to listen on, and its TIME_WAIT would keep the next server from binding it.
    "net/ipv4/ip_local_reserved_ports": f"{BACKEND_PORT},{SERVER_PORT},{STATUS_PORT}",
}


def log(text: str = "") -> None:
    print(text, flush=True)


BACKEND_BODY = '{"ok":true}'
BACKEND_URLS = ["http://backend1/api", "http://backend2/api", "http://backend3/api"]
BACKEND_ADDRS = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]
START_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0


def cpuList(cpus: List[int]) -> str:
    return ",".join(str(c) for c in cpus)


class CpuPlan:
    """Which CPUs the server under test, the backends and the load generator get. The server's
    share is a prefix of serverPool, so the scaling runs keep the others where they were."""

    def __init__(self, cpus: Optional[List[int]] = None):
        cpus = sorted(cpus if cpus is not None else os.sched_getaffinity(0))
        self.all = cpus
        self.notes: List[str] = []
        n = len(cpus)
        if n >= 6:
            reserve = 4 if n >= 10 else 2
            self.serverPool = cpus[:reserve]
            rest = cpus[reserve:]
            nb = max(1, len(rest) * 2 // 5)
            self.backends, self.load = rest[:nb], rest[nb:]
            self.shared = False
        else:
            self.serverPool = cpus
            self.backends = cpus
            self.load = cpus
            self.shared = True
            self.notes.append(f"only {n} CPUs: the server under test, the backends and the load "
                              "generator share CPUs, so each takes time from the others")

    def server(self, k: int = 2) -> Optional[List[int]]:
        if self.shared:
            return self.all[:k] if k <= len(self.all) else None
        return self.serverPool[:k] if k <= len(self.serverPool) else None

    def describe(self) -> Dict[str, str]:
        return {"server": cpuList(self.server(2) or self.all), "server_pool": cpuList(self.serverPool),
                "backends": cpuList(self.backends), "load": cpuList(self.load)}


def processTree(root: int) -> List[int]:
    children: Dict[int, List[int]] = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out = [root]
    i = 0
    while i < len(out):
        out += children.get(out[i], [])
        i += 1
    return out


def memoryKb(pids: List[int]) -> Dict[str, int]:
    """Resident and proportional set sizes, and the resident anonymous memory (heap, stacks:
    no file pages), summed over the processes, in KiB."""
    rss = pss = anon = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Anonymous:"):
                        anon += int(line.split()[1])
        except (OSError, ValueError):
            pass
    return {"rss_kb": rss, "pss_kb": pss, "anon_kb": anon}


def cpuSeconds(pids: List[int]) -> float:
    """User and system CPU time used so far by the processes, every thread included (a process's
    line in /proc sums its threads, ended ones too), and by their children that ended and were
    waited for (cutime and cstime), so that a worker ending between two readings keeps its
    share."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def threadCount(pids: List[int]) -> int:
    """Threads of the processes together (num_threads of /proc/PID/stat)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                total += int(f.read().rsplit(")", 1)[1].split()[17])
        except (OSError, IndexError, ValueError):
            pass
    return total


class MemorySampler:
    """Samples a process tree's memory and thread count in the background and keeps the peaks;
    also measures the CPU time the tree used meanwhile."""

    TREE_REFRESH = 1.0

    def __init__(self, root: int, interval: float = 0.1):
        self.root = root
        self.interval = interval
        self.peak = {"rss_kb": 0, "pss_kb": 0}
        self.threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def __enter__(self):
        self._cpu0 = cpuSeconds(processTree(self.root))
        self._t0 = time.monotonic()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        wall = time.monotonic() - self._t0
        self.cpuSeconds = cpuSeconds(processTree(self.root)) - self._cpu0
        self.cpuPercent = 100 * self.cpuSeconds / wall

    def _loop(self):
        pids = processTree(self.root)
        refreshed = time.monotonic()
        while True:
            if time.monotonic() - refreshed > self.TREE_REFRESH:
                pids = processTree(self.root)
                refreshed = time.monotonic()
            m = memoryKb(pids)
            for k in self.peak:
                self.peak[k] = max(self.peak[k], m[k])
            self.threads = max(self.threads, threadCount(pids))
            if self._stop.wait(self.interval):
                return


class Proc:
    """A process started by the benchmark, pinned to CPUs, its output kept in a log file."""

    def __init__(self, name: str, argv: List[str], cpus: List[int], logDir: str,
                 cwd: Optional[str] = None, env: Optional[Dict[str, str]] = None):
        self.name = name
        self.logPath = os.path.join(logDir, name.replace(" ", "_").replace(",", "") + ".log")
        self._log = open(self.logPath, "wb")
        self.p = subprocess.Popen(["taskset", "-c", cpuList(cpus)] + argv, stdin=subprocess.DEVNULL,
                                  stdout=self._log, stderr=subprocess.STDOUT, cwd=cwd,
                                  env=dict(os.environ, **env) if env else None,
                                  start_new_session=True)
        self.pid = self.p.pid  # taskset execs the program, so this is the program itself

    def alive(self) -> bool:
        return self.p.poll() is None

    def logTail(self, n: int = 600) -> str:
        try:
            with open(self.logPath, "rb") as f:
                return f.read()[-n:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self) -> None:
        """Ends the process and every process it started, each by its own id."""
        if self.p.poll() is None:
            tree = processTree(self.pid)
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
            for pid in tree:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.p.wait()
        self._log.close()


PORT_FREE_TIMEOUT = 10.0


def waitPortFree(port: int, timeout: float = PORT_FREE_TIMEOUT) -> None:
    """Waits until a listener can bind the port (the previous server's processes are gone)."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            return
        except OSError as e:
            if time.monotonic() > deadline:
                held = subprocess.run(["ss", "-tanpH", f"sport = :{port}"], capture_output=True,
                                      text=True).stdout.strip().splitlines()
                raise RuntimeError(f"port {port} still taken after {timeout:.0f} s ({e.strerror}): "
                                   f"{'; '.join(held[:5]) or 'no socket listed'}")
            time.sleep(0.05)
        finally:
            s.close()


def waitAccepting(addr: str, port: int, proc: Proc, timeout: float = START_TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.alive():
            raise RuntimeError(f"{proc.name} exited with {proc.p.returncode}: {proc.logTail()}")
        try:
            socket.create_connection((addr, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{proc.name} not accepting on {addr}:{port} within {timeout:.0f} s")


def startServer(binary: str, cpus: int = 0, env: Optional[Dict[str, str]] = None,
                timeout: float = START_TIMEOUT) -> subprocess.Popen:
    """Starts a server executable on its own (on CPUs 0 to cpus-1 when cpus is given), its
    output dropped, and returns it once it accepts on the server port."""
    cmd = ["taskset", "-c", f"0-{cpus - 1}", binary] if cpus else [binary]
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise RuntimeError(f"server exited with status {p.returncode}")
        try:
            socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=1).close()
            return p
        except OSError:
            time.sleep(0.05)
    p.kill()
    raise RuntimeError(f"server not accepting on {SERVER_PORT}")


def request(method: str = "GET", body: bytes = b"", addr: str = "127.0.0.1",
            port: int = SERVER_PORT, timeout: float = 10.0):
    c = http.client.HTTPConnection(addr, port, timeout=timeout)
    try:
        c.request(method, "/", body=body or None)
        r = c.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        c.close()


def expectedLines(body: str = BACKEND_BODY) -> List[str]:
    return sorted(f"Response from {u}: {body}" for u in BACKEND_URLS)


def expectedBodySize() -> int:
    return sum(len(line) + 1 for line in expectedLines())


def checkFanout(method: str = "GET", body: bytes = b"") -> Optional[str]:
    """None when the server on :8080 answers like a fan-out over the three backends."""
    try:
        status, text = request(method, body)
    except OSError as e:
        return f"{method}: {e}"
    if status != 200 or sorted(text.splitlines()) != expectedLines():
        return f"{method}: status {status}, body {text[:300]!r}"
    return None


TCP_COUNTERS = {("Tcp", "ActiveOpens"): "active_opens",
                ("Tcp", "RetransSegs"): "retransmitted_segments",
                ("TcpExt", "ListenOverflows"): "listen_overflows",
                ("TcpExt", "ListenDrops"): "listen_drops",
                ("TcpExt", "TCPSynRetrans"): "syn_retransmits"}


STRACE_ATTACH_TIMEOUT = 10.0


def attachStrace(pid: int, out: str, prefix: Sequence[str] = ()) -> subprocess.Popen:
    """Counts the system calls of `pid` and its threads into `out` (strace -c -f), from when
    every thread is traced; `prefix` goes before strace (say, taskset)."""
    st = subprocess.Popen([*prefix, "strace", "-c", "-f", "-p", str(pid), "-o", out],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    attached = threading.Event()

    def watch():
        for line in st.stderr:
            if "attached" in line:
                attached.set()
    threading.Thread(target=watch, daemon=True).start()
    if not attached.wait(STRACE_ATTACH_TIMEOUT):
        st.kill()
        raise RuntimeError("strace did not attach")
    time.sleep(0.5)  # every thread is traced before the first counted request
    return st


def tcpCounters() -> Dict[str, int]:
    """The namespace's TCP counters that show connects made (ActiveOpens: every connect() that
    sent a SYN, answered or not), lost connects and dropped segments."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for names, values in zip(lines[0::2], lines[1::2]):
            group, _, keys = names.partition(": ")
            for k, v in zip(keys.split(), values.partition(": ")[2].split()):
                if (group, k) in TCP_COUNTERS:
                    out[TCP_COUNTERS[(group, k)]] = int(v)
    return out


def backendCounters() -> Dict[str, int]:
    """The backends' accepted connections and requests so far (the status request included)."""
    c = http.client.HTTPConnection(STATUS_ADDR, STATUS_PORT, timeout=5)
    try:
        c.request("GET", "/status")
        lines = c.getresponse().read().decode().splitlines()
    finally:
        c.close()
    accepts, handled, requests = (int(x) for x in lines[2].split())
    return {"accepts": accepts, "requests": requests}


SYSCALL_EVENT = "raw_syscalls:sys_enter"  # the kernel's tracepoint at the entry of every call
PERF_TIMEOUT = 10.0


class SyscallCounter:
    """Counts the system calls of a process tree's threads between enter and exit: perf counts
    the kernel's system-call entry tracepoint for those threads, started with its counters off
    and switched on and off through its control pipe, each switch acknowledged, so the count
    covers exactly the span of the with block. Unlike strace it does not stop the threads at each
    call; the tracepoint costs each call a little, about 1-3% of the CPU per request measured
    here. When perf cannot count, calls is None and error says why; the block runs all the same."""

    def __init__(self, root: int, tmp: str):
        self.root = root
        self.out = os.path.join(tmp, "perf-syscalls.csv")
        self.errPath = os.path.join(tmp, "perf-syscalls.log")
        self.calls: Optional[int] = None
        self.error: Optional[str] = None
        self._p = None

    def __enter__(self):
        pids = processTree(self.root)
        ctlRead, self._ctl = os.pipe()
        self._ack, ackWrite = os.pipe()
        try:
            with open(self.errPath, "wb") as err:
                self._p = subprocess.Popen(
                    ["perf", "stat", "-x", ",", "-e", SYSCALL_EVENT, "-D", "-1",
                     "--control", f"fd:{ctlRead},{ackWrite}", "-o", self.out,
                     "-p", ",".join(str(p) for p in pids)],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                    pass_fds=(ctlRead, ackWrite))
        except OSError as e:
            self.error = f"perf: {e.strerror}"
        finally:
            os.close(ctlRead)
            os.close(ackWrite)
        if self._p and not self._command(b"enable"):
            self.error = f"perf did not start counting: {self._errText()}"
            self._end()
        return self

    def __exit__(self, *exc):
        if self._p is None:
            self._closePipes()
            return
        counted = self._command(b"disable")
        self._end()
        if not counted:
            self.error = f"perf did not stop counting: {self._errText()}"
            return
        try:
            with open(self.out) as f:
                lines = [ln for ln in f.read().splitlines() if SYSCALL_EVENT in ln]
            self.calls = int(lines[-1].split(",")[0])
        except (OSError, IndexError, ValueError):
            self.error = f"no count from perf: {self._errText()}"

    def _command(self, word: bytes) -> bool:
        try:
            os.write(self._ctl, word + b"\n")
            ready, _, _ = select.select([self._ack], [], [], PERF_TIMEOUT)
            return bool(ready) and os.read(self._ack, 16).startswith(b"ack")
        except OSError:  # perf has gone: the pipe is broken
            return False

    def _end(self) -> None:
        if self._p.poll() is None:
            self._p.send_signal(signal.SIGINT)
            try:
                self._p.wait(PERF_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._p.kill()
                self._p.wait()
        self._p = None
        self._closePipes()

    def _closePipes(self) -> None:
        for fd in (self._ctl, self._ack):
            try:
                os.close(fd)
            except OSError:
                pass
        self._ctl = self._ack = -1

    def _errText(self) -> str:
        try:
            with open(self.errPath, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return "no output"
        lines = [ln for ln in text.splitlines() if ln.strip() and not ln.startswith("Events ")]
        return " ".join(lines)[-300:] or "no output"
