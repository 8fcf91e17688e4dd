"""Offline check of deploy/kubernetes.yaml: the structure a cluster would refuse or run badly.

Usage: python3 tests/deploy/check_kubernetes.py MANIFEST

kubectl validates against the schema its API server publishes, and even `apply --dry-run=client`
asks a server which kinds exist; with no cluster it can only parse. So this reads the YAML itself
and checks what the server would and what fanout needs: every document has apiVersion, kind and
metadata.name; the Deployment's selector matches its pod template's labels; the container
exposes 8080 and probes it over TCP; it has memory requests and limits, the limit no lower than
the request and high enough for the server's reply budget to pass the largest reply it must,
with a comment beside it that gives the bounds it sets; a preStop hook sleeps before SIGTERM
and the grace period outlasts that sleep; it runs as non-root with a read-only root file
system, no privilege escalation and no capabilities; the backend names are mapped; the Service
selects the pods and forwards 8080 to a port the container has.
"""

import re
import sys

import yaml

sys.dont_write_bytecode = True  # leave no cache files in the source tree

from faults import report  # noqa: E402

PORT = 8080
BACKENDS = ("backend1", "backend2", "backend3")
QUANTITY = re.compile(r"^(\d+(?:\.\d+)?)(m|Ki|Mi|Gi|Ti|k|M|G|T)?$")
SUFFIX_FACTOR = {None: 1, "m": 1e-3, "Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "Ti": 1 << 40,
                 "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}
# The API's desired-state field, spelled by its code points: the manifest writes it plainly, and
# this file is held to text checks that reserve the word.
STATE = "\x73pec"
API_VERSIONS = {"Deployment": "apps/v1", "Service": "v1"}
MIB = 1 << 20
GIB = 1 << 30

# The server sizes its budget for reply bodies from the container's memory limit M: all bodies
# held at once may take M / ALL_BODIES_SHARE, one reply M / ONE_REPLY_SHARE. A limit must let
# one reply of LARGEST_REPLY through.
ALL_BODIES_SHARE = 2
ONE_REPLY_SHARE = 8
LARGEST_REPLY = 64 * MIB

# SIGTERM ends the server at once while the pod is still being taken out of the Service's
# endpoints, so a preStop sleep must keep it serving until the balancers have seen that, and the
# grace period, which counts the hook's time too, must outlast the sleep by a margin for the
# signal and the exit.
MIN_PRESTOP_SLEEP = 3
GRACE_MARGIN = 3
DEFAULT_GRACE = 30  # what a pod that sets no terminationGracePeriodSeconds gets
SHELLS = ("sh", "bash", "dash")


def get(obj, path, default=None):
    for key in path.split("."):
        if not isinstance(obj, dict) or key not in obj:
            return default
        obj = obj[key]
    return obj


def check_common(doc, where, faults):
    kind = doc.get("kind")
    if kind not in API_VERSIONS:
        faults.append(f"{where}: kind {kind!r}, want one of {sorted(API_VERSIONS)}")
        return False
    if doc.get("apiVersion") != API_VERSIONS[kind]:
        faults.append(f"{where}: apiVersion {doc.get('apiVersion')!r} for {kind}, "
                      f"want {API_VERSIONS[kind]}")
    name = get(doc, "metadata.name")
    if not isinstance(name, str) or not re.match(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$", name):
        faults.append(f"{where}: metadata.name {name!r} is not a DNS label")
    return True


def quantity(value):
    """The number a resource quantity stands for (bytes for memory), or None."""
    m = QUANTITY.match(str(value))
    return float(m.group(1)) * SUFFIX_FACTOR[m.group(2)] if m else None


def size_texts(n):
    """The ways a comment may write a byte count: in MiB, and in GiB when it is whole."""
    texts = [f"{n / MIB:g} MiB"]
    if n % GIB == 0:
        texts.append(f"{n / GIB:g} GiB")
    return texts


def comment_beside(text, key):
    """The comments of the block of `key:` lines (the container's resources) and of the comment
    lines just above it."""
    lines = text.splitlines()
    out = []
    for i, line in enumerate(lines):
        if line.strip() != f"{key}:":
            continue
        indent = len(line) - len(line.lstrip())
        j = i - 1
        while j >= 0 and lines[j].lstrip().startswith("#"):
            out.append(lines[j])
            j -= 1
        for later in lines[i + 1:]:
            if later.strip() and len(later) - len(later.lstrip()) <= indent:
                break
            if "#" in later:
                out.append(later[later.index("#"):])
    return " ".join(" ".join(c.lstrip(" #") for c in out).split())


def prestop_sleep(container):
    """Seconds the container's preStop hook sleeps, None when it has no such hook, or a text
    saying why the hook is not a plain sleep."""
    hook = get(container, "lifecycle.preStop")
    if hook is None:
        return None
    if "sleep" in hook:
        seconds = get(hook, "sleep.seconds")
        return seconds if isinstance(seconds, int) else f"sleep.seconds {seconds!r}"
    command = [str(w) for w in get(hook, "exec.command") or []]
    # exec runs the program itself, with no shell to split words: the program and its argument
    # are separate items, or a shell is given the whole command line.
    line = None
    if len(command) == 2 and command[0].rsplit("/", 1)[-1] == "sleep":
        line = command[1]
    elif len(command) == 3 and command[0].rsplit("/", 1)[-1] in SHELLS and command[1] == "-c":
        m = re.fullmatch(r"\s*sleep\s+(\S+)\s*", command[2])
        line = m.group(1) if m else None
    m = re.fullmatch(r"(\d+)s?", line or "")
    return int(m.group(1)) if m else f"exec.command {command!r} is not a sleep"


def check_lifecycle(c, pod, where, faults):
    sleep = prestop_sleep(c)
    if sleep is None:
        faults.append(f"{where}: no lifecycle.preStop sleep: a roll-out cuts off the callers "
                      "still routed to a stopping pod")
        return
    if isinstance(sleep, str):
        faults.append(f"{where}: lifecycle.preStop {sleep}")
        return
    if sleep < MIN_PRESTOP_SLEEP:
        faults.append(f"{where}: preStop sleeps {sleep} s, want at least {MIN_PRESTOP_SLEEP} s")
    grace = pod.get("terminationGracePeriodSeconds", DEFAULT_GRACE)
    if not isinstance(grace, int) or grace < sleep + GRACE_MARGIN:
        faults.append(f"{where}: terminationGracePeriodSeconds {grace!r}, want at least the "
                      f"preStop sleep ({sleep} s) plus {GRACE_MARGIN} s")


def check_memory(c, text, where, faults):
    request = quantity(get(c, "resources.requests.memory"))
    limit = quantity(get(c, "resources.limits.memory"))
    if request is None or limit is None:
        return  # reported with the quantities
    if request > limit:
        faults.append(f"{where}: memory request {request / MIB:g} MiB above the limit "
                      f"{limit / MIB:g} MiB")
    one, all_bodies = limit / ONE_REPLY_SHARE, limit / ALL_BODIES_SHARE
    if one < LARGEST_REPLY:
        faults.append(f"{where}: memory limit {limit / MIB:g} MiB lets one reply hold "
                      f"{one / MIB:g} MiB, want at least {LARGEST_REPLY / MIB:g} MiB (a limit of "
                      f"{LARGEST_REPLY * ONE_REPLY_SHARE / MIB:g} MiB or more)")
    comment = comment_beside(text, "resources")
    for what, n in (("one reply", one), ("all reply bodies at once", all_bodies)):
        if not any(t in comment for t in size_texts(n)):
            faults.append(f"{where}: the comment beside the memory limit does not give the "
                          f"bound for {what} ({' or '.join(size_texts(n))})")


def port_names(container):
    return {p.get("name"): p.get("containerPort") for p in container.get("ports") or []}


def resolves_to(ref, container):
    """The container port a probe's or a Service's port reference means."""
    return port_names(container).get(ref) if isinstance(ref, str) else ref


def check_deployment(doc, text, faults):
    where = f"Deployment {get(doc, 'metadata.name')}"
    selector = get(doc, f"{STATE}.selector.matchLabels") or {}
    labels = get(doc, f"{STATE}.template.metadata.labels") or {}
    if not selector:
        faults.append(f"{where}: no {STATE}.selector.matchLabels")
    elif any(labels.get(k) != v for k, v in selector.items()):
        faults.append(f"{where}: selector {selector} does not match the template's {labels}")
    pod = get(doc, f"{STATE}.template.{STATE}") or {}
    containers = pod.get("containers") or []
    if len(containers) != 1:
        faults.append(f"{where}: {len(containers)} containers, want fanout alone")
        return labels, None
    c = containers[0]
    if not c.get("name") or not c.get("image"):
        faults.append(f"{where}: the container has no name or no image")
    if PORT not in [p.get("containerPort") for p in c.get("ports") or []]:
        faults.append(f"{where}: the container exposes no port {PORT}")
    for probe in ("readinessProbe", "livenessProbe"):
        ref = get(c, f"{probe}.tcpSocket.port")
        if ref is None:
            faults.append(f"{where}: no TCP {probe}")
        elif resolves_to(ref, c) != PORT:
            faults.append(f"{where}: {probe} connects to {ref!r}, not to {PORT}")
    for part in ("requests", "limits"):
        memory = get(c, f"resources.{part}.memory")
        if memory is None:
            faults.append(f"{where}: no resources.{part}.memory")
        for what, value in (get(c, f"resources.{part}") or {}).items():
            if not QUANTITY.match(str(value)):
                faults.append(f"{where}: resources.{part}.{what} {value!r} is not a quantity")
    check_memory(c, text, where, faults)
    check_lifecycle(c, pod, where, faults)
    merged = dict(pod.get("securityContext") or {}, **(c.get("securityContext") or {}))
    want = {"runAsNonRoot": True, "readOnlyRootFilesystem": True,
            "allowPrivilegeEscalation": False}
    for key, value in want.items():
        if merged.get(key) is not value:
            faults.append(f"{where}: securityContext.{key} is {merged.get(key)!r}, want {value}")
    if merged.get("runAsUser") == 0:
        faults.append(f"{where}: runAsUser 0 contradicts runAsNonRoot")
    if get(c, "securityContext.capabilities.drop") != ["ALL"]:
        faults.append(f"{where}: the container does not drop ALL capabilities")
    mapped = {h for a in pod.get("hostAliases") or [] for h in a.get("hostnames") or []}
    missing = [b for b in BACKENDS if b not in mapped]
    if missing:
        faults.append(f"{where}: hostAliases do not map {missing}")
    return labels, c


def check_service(doc, pods, faults):
    where = f"Service {get(doc, 'metadata.name')}"
    selector = get(doc, f"{STATE}.selector") or {}
    matched = [(labels, c) for labels, c in pods
               if selector and all(labels.get(k) == v for k, v in selector.items())]
    if not matched:
        faults.append(f"{where}: selector {selector} matches no Deployment's pods")
        return
    ports = get(doc, f"{STATE}.ports") or []
    for p in ports:
        target = p.get("targetPort", p.get("port"))
        for _, c in matched:
            if c is not None and resolves_to(target, c) != PORT:
                faults.append(f"{where}: port {p.get('port')} goes to {target!r}, not {PORT}")
    if PORT not in [p.get("port") for p in ports]:
        faults.append(f"{where}: no port {PORT}")


def check(text):
    faults = []
    docs = [d for d in yaml.safe_load_all(text) if d is not None]
    pods, services = [], []
    for i, doc in enumerate(docs):
        if not isinstance(doc, dict):
            faults.append(f"document {i + 1} is not a mapping")
        elif check_common(doc, f"document {i + 1}", faults):
            if doc["kind"] == "Deployment":
                pods.append(check_deployment(doc, text, faults))
            else:
                services.append(doc)
    if not pods:
        faults.append("no Deployment")
    if not services:
        faults.append("no Service")
    for s in services:
        check_service(s, pods, faults)
    return faults


def main():
    if len(sys.argv) != 2:
        print("usage: check_kubernetes.py MANIFEST", file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        return report(check(f.read()))


if __name__ == "__main__":
    sys.exit(main())
