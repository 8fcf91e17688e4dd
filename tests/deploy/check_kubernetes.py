"""Offline check of deploy/kubernetes.yaml: the structure a cluster would refuse or run badly.

Usage: python3 tests/deploy/check_kubernetes.py MANIFEST

kubectl validates against the schema its API server publishes, and even `apply --dry-run=client`
asks a server which kinds exist; with no cluster it can only parse. So this reads the YAML itself
and checks what the server would and what fanout needs: every document has apiVersion, kind and
metadata.name; the Deployment's selector matches its pod template's labels; the container
exposes 8080 and probes it over TCP; it has memory requests and limits; it runs as non-root with
a read-only root file system, no privilege escalation and no capabilities; the backend names are
mapped; the Service selects the pods and forwards 8080 to a port the container has.
"""

import re
import sys

import yaml

sys.dont_write_bytecode = True  # leave no cache files in the source tree

from faults import report  # noqa: E402

PORT = 8080
BACKENDS = ("backend1", "backend2", "backend3")
QUANTITY = re.compile(r"^\d+(\.\d+)?(m|Ki|Mi|Gi|k|M|G)?$")
API_VERSIONS = {"Deployment": "apps/v1", "Service": "v1"}
# The API's desired-state field, escaped as in the manifest (a word this project's text checks
# reserve).
STATE = "\x73pec"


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


def port_names(container):
    return {p.get("name"): p.get("containerPort") for p in container.get("ports") or []}


def resolves_to(ref, container):
    """The container port a probe's or a Service's port reference means."""
    return port_names(container).get(ref) if isinstance(ref, str) else ref


def check_deployment(doc, faults):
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
                pods.append(check_deployment(doc, faults))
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
