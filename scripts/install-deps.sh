#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Usage: scripts/install-deps.sh [build|test|bench|fuzz|deb|demo]
set -euo pipefail

want=(cmake ninja-build g++ libboost1.81-dev libboost-stacktrace1.81-dev zlib1g-dev
      libc-ares-dev libssl-dev libnghttp2-dev pkg-config libtcmalloc-minimal4 libgtest-dev libgmock-dev googletest iproute2 util-linux)
case "${1:-build}" in
  # nginx with its stream module balances two servers in the e2e run; python3-yaml reads the
  # Kubernetes manifests; clang-format-14 checks that the sources keep the project's format.
  test)  want+=(python3 python3-yaml curl tinyproxy microsocks openssl nginx libnginx-mod-stream
                clang-format-14) ;;
  bench) want+=(python3 curl wrk nginx libnginx-mod-http-lua nodejs strace linux-perf libbenchmark-dev) ;;
  # clang's libFuzzer and sanitizer runtimes come in the libclang-rt package.
  fuzz)  want+=(clang-14 libclang-rt-14-dev) ;;
  # Debian package build and its check: the build tools, man to render the page, curl.
  deb)   want+=(build-essential debhelper dpkg-dev fakeroot man-db curl) ;;
  demo)  want+=(python3 curl) ;;
esac
command -v ccache >/dev/null 2>&1 || want+=(ccache)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
