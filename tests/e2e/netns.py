"""A private network and mount namespace for the run, so ports 80 and 8080 and the names
backend1-3 exist only here and no lookup leaves the machine."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

MARKER = "FANOUT_E2E_INSIDE_NAMESPACE"

HOSTS = """127.0.0.1 localhost
::1 localhost
127.0.0.11 backend1
127.0.0.12 backend2
127.0.0.13 backend3
"""

# A name server that nothing answers on: a name missing from the hosts file fails fast.
RESOLV = """nameserver 127.0.0.1
options timeout:1 attempts:1
"""

NSSWITCH = "hosts: files dns\n"


def inside() -> bool:
    return os.environ.get(MARKER) == "1"


def reexec(timeout: float) -> int:
    """Runs this script again inside fresh namespaces and returns its exit status."""
    cmd = ["unshare", "--net", "--mount"]
    if os.geteuid() != 0:
        cmd += ["--user", "--map-root-user"]
    cmd += [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    env = dict(os.environ, **{MARKER: "1"})
    try:
        return subprocess.run(cmd, env=env, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        print(f"FAIL e2e: run did not end within {timeout:.0f} s")
        print("0 passed, 1 failed")
        return 1


def _run(*args: str) -> None:
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip() or r.returncode}")


def _bind_file(content: str, target: str, tmp: str) -> None:
    path = os.path.join(tmp, os.path.basename(target))
    with open(path, "w") as f:
        f.write(content)
    # Bind-mounting onto a dangling symlink fails; the file's real location is what matters.
    real = os.path.realpath(target)
    if not os.path.exists(real):
        raise RuntimeError(f"{target} does not exist, cannot cover it")
    _run("mount", "--bind", path, real)


def setup() -> str:
    """Makes the mounts private, brings lo up and covers the name-service files. Returns the
    temporary directory holding the covering files."""
    _run("mount", "--make-rprivate", "/")
    _run("ip", "link", "set", "lo", "up")
    tmp = tempfile.mkdtemp(prefix="fanout-e2e-")
    # The covers are bound by inode, so their files may go once this process ends.
    atexit.register(shutil.rmtree, tmp, True)
    _bind_file(HOSTS, "/etc/hosts", tmp)
    _bind_file(RESOLV, "/etc/resolv.conf", tmp)
    if os.path.exists("/etc/nsswitch.conf"):
        _bind_file(NSSWITCH, "/etc/nsswitch.conf", tmp)
    return tmp
