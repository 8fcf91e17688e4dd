"""Static checks of deploy/Dockerfile, where no container engine runs.

Usage: python3 tests/deploy/check_container.py DOCKERFILE [FANOUT-EXECUTABLE]

The file must have a build stage on Debian 12 that installs with the project's own script and
builds Release, and a runtime stage on Debian 12 that copies the executable out of it, runs as a
numeric unprivileged user and exposes 8080. The runtime stage must install the system's trust
store, which the slim base image lacks. With the executable, every shared library that ldd
lists must belong to a package the runtime stage installs (the C library and the loader come
with the base image).
"""

import os
import re
import shlex
import subprocess
import sys

sys.dont_write_bytecode = True  # leave no cache files in the source tree

from faults import report  # noqa: E402

# Packages of the C library and the loader, present in every Debian base image.
BASE_PACKAGES = {"libc6"}
# Packages the runtime stage needs besides the executable's libraries, and why. The slim base
# image has no CA certificates: without them every https redirect and HTTPS proxy fails
# verification.
RUNTIME_PACKAGES = {"ca-certificates": "the trust store that verifies https backends and proxies"}
# A sanitizer's runtime library: such a build is for tests, never for an image.
SANITIZER_LIBS = re.compile(r"^lib(asan|ubsan|tsan|lsan)\.so")


class Stage:
    def __init__(self, base, name):
        self.base = base
        self.name = name
        self.instructions = []  # (KEYWORD, arguments) with continuation lines joined

    def args(self, keyword):
        return [a for k, a in self.instructions if k == keyword]


def parse(text):
    joined = re.sub(r"\\\n", " ", text)
    stages = []
    for raw in joined.splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        keyword, _, rest = line.partition(" ")
        keyword = keyword.upper()
        rest = rest.strip()
        if keyword == "FROM":
            m = re.match(r"^(\S+)(?:\s+AS\s+(\S+))?$", rest, re.IGNORECASE)
            if m is None:
                raise ValueError(f"FROM line not understood: {line!r}")
            stages.append(Stage(m.group(1), m.group(2)))
        elif not stages:
            raise ValueError(f"{keyword} before the first FROM")
        else:
            stages[-1].instructions.append((keyword, rest))
    return stages


def installed_packages(stage):
    """Every package named after `apt-get install` in the stage's RUN lines."""
    names = set()
    for run in stage.args("RUN"):
        for command in re.split(r"&&|;", run):
            words = shlex.split(command)
            if len(words) >= 2 and words[0] == "apt-get" and "install" in words:
                names.update(w for w in words[words.index("install") + 1:]
                             if not w.startswith("-"))
    return names


def linked_libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=10,
                         check=True).stdout
    return [m.group(1) for m in re.finditer(r"=>\s+(/\S+)", out)]


def owning_package(path):
    # Debian 12 merges /lib into /usr/lib; dpkg knows each file by the path it shipped it under.
    candidates = [path, os.path.realpath(path)]
    if path.startswith("/lib"):
        candidates.append("/usr" + path)
    elif path.startswith("/usr/lib"):
        candidates.append(path[len("/usr"):])
    for c in candidates:
        r = subprocess.run(["dpkg", "-S", c], capture_output=True, text=True, timeout=10)
        if r.returncode == 0:
            return r.stdout.split(":", 1)[0].strip()
    return None


def check(dockerfile, binary):
    faults = []
    stages = parse(open(dockerfile).read())
    if len(stages) < 2:
        return [f"{len(stages)} stage(s); want a build stage and a runtime stage"]
    build, runtime = stages[0], stages[-1]

    for s in (build, runtime):
        if not re.match(r"^debian:(12|bookworm)(\b|-)", s.base):
            faults.append(f"stage {s.name or s.base}: base {s.base!r} is not Debian 12")
    if build.name is None:
        faults.append("the build stage has no name to copy from")
    runs = " && ".join(build.args("RUN"))
    if "scripts/install-deps.sh" not in runs:
        faults.append("the build stage does not install with scripts/install-deps.sh")
    if "-DCMAKE_BUILD_TYPE=Release" not in runs:
        faults.append("the build stage does not configure a Release build")

    copies = [c for c in runtime.args("COPY") if build.name and f"--from={build.name}" in c]
    if not any(c.split()[-2].endswith("/bin/fanout") for c in copies):
        faults.append("the runtime stage copies no bin/fanout from the build stage")
    if any(not c.startswith("--from=") for c in runtime.args("COPY")):
        faults.append("the runtime stage copies files from the source tree")
    users = runtime.args("USER")
    if not users:
        faults.append("the runtime stage has no USER line: it would run as root")
    else:
        uid = users[-1].split(":")[0]
        if not uid.isdigit() or int(uid) == 0:
            faults.append(f"USER {users[-1]!r}: want a numeric uid other than 0")
    if "8080" not in " ".join(runtime.args("EXPOSE")).split():
        faults.append("the runtime stage does not EXPOSE 8080")
    if not any("fanout" in e for e in runtime.args("ENTRYPOINT") + runtime.args("CMD")):
        faults.append("the runtime stage does not start fanout")
    installed = installed_packages(runtime)
    for pkg, why in RUNTIME_PACKAGES.items():
        if pkg not in installed:
            faults.append(f"the runtime stage does not install {pkg} ({why})")

    if binary:
        packages = installed | BASE_PACKAGES
        libs = linked_libraries(binary)
        if any(SANITIZER_LIBS.match(os.path.basename(lib)) for lib in libs):
            print(f"{binary} is a sanitizer build; its libraries are not checked")
            return faults
        for lib in libs:
            pkg = owning_package(lib)
            if pkg is None:
                faults.append(f"{lib}: no Debian package owns it")
            elif pkg not in packages:
                faults.append(f"{lib} comes from {pkg}, which the runtime stage does not install")
    return faults


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    return report(check(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None))


if __name__ == "__main__":
    sys.exit(main())
