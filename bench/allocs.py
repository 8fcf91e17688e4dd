"""Heap allocations per request: builds the counting library (alloc_count.cpp), which a server
started for the purpose loads with LD_PRELOAD, and reads its counters from the file it maps."""

import ctypes.util
import os
import struct
import subprocess
from typing import Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "alloc_count.cpp")
CHECK_SOURCE = os.path.join(HERE, "alloc_count_check.cpp")
CHECK_ROUNDS = 1000
CHECK_PER_ROUND = 10  # two threads, five allocations each
COUNT_FILE_ENV = "ALLOC_COUNT_FILE"
# The layout written by the library: a text line in the first HEADER_BYTES, the count of slots
# handed out at USED_OFFSET, then one row of 64-bit words per thread.
HEADER_BYTES = 256
USED_OFFSET = 240
MAGIC = "allocation counts v1 "


def compile(argv: List[str], what: str) -> None:
    try:
        r = subprocess.run([os.environ.get("CXX", "g++"), "-std=c++17", "-O2", "-Wall", "-Wextra",
                            "-Werror"] + argv, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.SubprocessError) as e:
        raise RuntimeError(f"building {what}: {e}")
    if r.returncode != 0:
        raise RuntimeError(f"building {what} failed: {r.stderr[-500:]}")


def build(outDir: str) -> str:
    """Compiles the library into outDir, checks it on a known load and returns its path; raises
    RuntimeError when either fails."""
    out = os.path.join(outDir, "alloc_count.so")
    compile(["-shared", "-fPIC", "-o", out, SOURCE, "-ldl"], "the allocation counter")
    check(out, outDir)
    return out


def check(library: str, outDir: str) -> None:
    """Runs a program of known allocations with the library loaded, linked like fanout with
    tcmalloc when that is installed, and compares the counts."""
    probe = os.path.join(outDir, "alloc_count_check")
    tcmalloc = ctypes.util.find_library("tcmalloc_minimal")
    compile(["-pthread", "-o", probe, CHECK_SOURCE]
            + ([f"-l:{tcmalloc}"] if tcmalloc else []), "the allocation counter's check")
    countFile = os.path.join(outDir, "alloc-check.bin")
    p = subprocess.Popen([probe, str(CHECK_ROUNDS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         env=dict(os.environ, **environment(library, countFile)))
    try:
        p.stdout.readline()  # the library has mapped its file before main runs
        before = read(countFile)
        p.stdin.write(b"\n")
        p.stdin.flush()
        p.stdout.readline()
        after = read(countFile)
        p.stdin.write(b"\n")
        p.stdin.close()
        p.wait(10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    got = perRequest(before, after, CHECK_ROUNDS)
    # The two threads' own start adds a few allocations to the rounds' exact count.
    if not CHECK_PER_ROUND <= got["per_request"] <= CHECK_PER_ROUND + 0.05:
        raise RuntimeError(f"the allocation counter counted {got['per_request']:.3f} per round of "
                           f"a program making {CHECK_PER_ROUND} ({breakdown(got)})")


def environment(library: str, countFile: str) -> Dict[str, str]:
    return {"LD_PRELOAD": library, COUNT_FILE_ENV: countFile}


def read(path: str) -> Dict[str, int]:
    """The counters summed over every thread: one per allocation entry point, 'bytes', the
    'total' of calls and the 'threads' that allocated."""
    with open(path, "rb") as f:
        data = f.read()
    line = data[:HEADER_BYTES].split(b"\n", 1)[0].decode("ascii", "replace")
    if not line.startswith(MAGIC):
        raise RuntimeError(f"{path} holds no allocation counts (header {line[:80]!r})")
    fields = dict(kv.split("=", 1) for kv in line[len(MAGIC):].split())
    slots, words = int(fields["slots"]), int(fields["words"])
    names = fields["counters"].split(",")
    rows = data[HEADER_BYTES:HEADER_BYTES + slots * words * 8]
    if len(rows) < slots * words * 8:
        raise RuntimeError(f"{path} is shorter than its header says")
    values = struct.unpack(f"<{slots * words}Q", rows)
    sums = [sum(values[s * words + i] for s in range(slots)) for i in range(len(names))]
    out = dict(zip(names, sums))
    out["total"] = sum(v for k, v in out.items() if k != "bytes")
    out["threads"] = struct.unpack_from("<I", data, USED_OFFSET)[0]
    return out


def perRequest(before: Dict[str, int], after: Dict[str, int], requests: int) -> Dict:
    """The counters' growth between two readings, divided by the requests answered."""
    n = max(1, requests)
    grown = {k: after[k] - before.get(k, 0) for k in after if k != "threads"}
    return {"requests": requests, "calls": grown["total"], "per_request": grown["total"] / n,
            "bytes_per_request": grown["bytes"] / n,
            "by_function": {k: v / n for k, v in grown.items()
                            if k not in ("total", "bytes") and v},
            "threads": after["threads"]}


def breakdown(figure: Dict, names: Optional[List[str]] = None) -> str:
    parts = sorted(figure["by_function"].items(), key=lambda kv: -kv[1])
    return ", ".join(f"{k} {v:.1f}" for k, v in parts if names is None or k in names)
