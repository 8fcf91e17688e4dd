"""End-to-end tests of the fanout executable.

Usage: python3 tests/e2e/run.py [--cases FILE] /path/to/bin/fanout [NAME-SUBSTRING ...]

Runs itself again inside a private network and mount namespace (lo up, backend1-3 on
127.0.0.11-13 through a private hosts file), starts the executable once per test group against
scripted backends on port 80, and prints "ok NAME", "skip NAME: reason" or "FAIL NAME: reason"
per test and a final "N passed, N failed" line (", N skipped" after it when some were).
Optional further arguments keep only tests whose name holds one of them.
--cases runs only the groups of one case file (tests/e2e/cases_NAME.py, or just NAME); each run
has namespaces and temporary files of its own, so several may run at once.
"""

import glob
import importlib
import os
import sys
import threading
import time
import traceback

sys.dont_write_bytecode = True  # leave no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import netns  # noqa: E402

RUN_TIMEOUT = 280.0  # the whole run, namespace set-up included
INNER_BUDGET = 250.0  # tests still to start after this are reported as not run


def run_group(group, backends, binary, deadline, selected, results):
    from harness import Context, Fanout, Failure, LOG_LINE

    tests = [t for t in group.tests if not selected or any(s in f"{group.name}/{t.name}"
                                                           for s in selected)]
    if not tests:
        return
    for b in backends:
        b.reset()
        if group.backends_up:
            b.listen()
        else:
            b.shut()
    fanout = Fanout(binary)
    if group.starts_server:
        try:
            fanout.start()
        except Failure as e:
            fanout.stop()
            for t in tests:
                report(results, f"{group.name}/{t.name}", f"server did not start: {e}")
            return
    ctx = Context(backends, fanout if group.starts_server else None, binary)
    try:
        for t in tests:
            name = f"{group.name}/{t.name}"
            if time.monotonic() > deadline:
                report(results, name, "not run: the run's time budget is spent")
                continue
            if group.starts_server and not fanout.alive():
                report(results, name, f"server exited with status {fanout.proc.returncode}")
                continue
            for b in backends:
                b.reset()
            report(results, name, run_one(t, ctx))
    finally:
        survived = fanout.alive()
        fanout.stop()
    if not group.starts_server:
        return
    report(results, f"{group.name}/server-kept-running", None if survived else
           f"exited with status {fanout.proc.returncode}; stderr ends {fanout.stderr[-300:]!r}")
    # Every line the server logged during the group, whatever the tests made it log.
    bad = [line for line in fanout.log_lines() if not LOG_LINE.match(line)]
    report(results, f"{group.name}/log-lines-have-date-and-time",
           f"{len(bad)} malformed, first {bad[0]!r}" if bad else None)


def run_one(t, ctx):
    """None when the test passed, the harness.Skip it raised, or why it failed."""
    from harness import Failure, Skip

    outcome = ["timed out after %.0f s" % t.timeout]

    def body():
        try:
            t.fn(ctx)
            outcome[0] = None
        except Skip as e:
            outcome[0] = e
        except Failure as e:
            outcome[0] = str(e)
        except Exception as e:  # a fault of the harness or an unexpected socket error
            tb = traceback.extract_tb(e.__traceback__)[-1]
            outcome[0] = f"{type(e).__name__}: {e} (at {os.path.basename(tb.filename)}:{tb.lineno})"

    th = threading.Thread(target=body, daemon=True)
    th.start()
    th.join(t.timeout)
    reason = outcome[0]
    faults = [f"{b.name}: {e}" for b in ctx.backends for e in b.errors]
    if isinstance(reason, str) and faults:
        reason += f" [backend faults: {'; '.join(faults)}]"
    return reason


def report(results, name, reason):
    from harness import Skip

    if reason is None:
        print(f"ok {name}", flush=True)
        results.append(True)
    elif isinstance(reason, Skip):
        print(f"skip {name}: {reason}", flush=True)
        results.append(None)
    else:
        print(f"FAIL {name}: {reason}", flush=True)
        results.append(False)


HERE = os.path.dirname(os.path.abspath(__file__))

# The order of a whole run: start-up first, then from the server's own replies outwards. Case
# files not named here run after these, in name order.
CASE_ORDER = ("startup", "server_replies", "reply", "forward", "pool", "front_end", "proxy",
              "resolver", "smuggling", "faults")


def case_names():
    found = sorted(os.path.basename(p)[len("cases_"):-len(".py")]
                   for p in glob.glob(os.path.join(HERE, "cases_*.py")))
    return [n for n in CASE_ORDER if n in found] + [n for n in found if n not in CASE_ORDER]


def case_name(arg):
    """The case file's NAME from a path tests/e2e/cases_NAME.py or from NAME itself."""
    base = os.path.basename(arg)
    if base.endswith(".py"):
        base = base[:-len(".py")]
    return base[len("cases_"):] if base.startswith("cases_") else base


def main_inside(binary, cases, selected):
    from backends import make_backends

    results = []
    try:
        netns.setup()
    except Exception as e:
        report(results, "namespace-setup", str(e))
    else:
        deadline = time.monotonic() + INNER_BUDGET
        backends = make_backends()
        try:
            for name in cases:
                for group in importlib.import_module(f"cases_{name}").GROUPS:
                    run_group(group, backends, binary, deadline, selected, results)
        finally:
            for b in backends:
                b.shut()
    passed = results.count(True)
    failed = results.count(False)
    skipped = results.count(None)
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""),
          flush=True)
    return 0 if failed == 0 and passed > 0 else 1


def main():
    args = sys.argv[1:]
    cases = case_names()
    if len(args) >= 2 and args[0] == "--cases":
        name = case_name(args[1])
        if name not in cases:
            print(f"FAIL e2e: no case file cases_{name}.py in {HERE}")
            print("0 passed, 1 failed")
            return 1
        cases = [name]
        args = args[2:]
    if not args or args[0].startswith("--"):
        print("usage: run.py [--cases FILE] /path/to/fanout [NAME-SUBSTRING ...]",
              file=sys.stderr)
        return 2
    binary = os.path.abspath(args[0])
    if not os.access(binary, os.X_OK):
        print(f"FAIL e2e: {binary} is not an executable file")
        print("0 passed, 1 failed")
        return 1
    if not netns.inside():
        # The inner run gets the case file by name and the executable by its full path.
        sys.argv[1:] = (["--cases", cases[0]] if len(cases) == 1 else []) + [binary] + args[1:]
        return netns.reexec(RUN_TIMEOUT)
    return main_inside(binary, cases, args[1:])


if __name__ == "__main__":
    sys.exit(main())
