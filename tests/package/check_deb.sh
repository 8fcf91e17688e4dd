#!/usr/bin/env bash
# Checks a built fanout .deb: its file list, the packages it recommends, that the unpacked
# server starts (in a private network namespace, so port 8080 of the machine is never touched)
# and answers, that the systemd unit verifies and that the manual page renders.
# Usage: tests/package/check_deb.sh path/to/fanout_VERSION_ARCH.deb
set -euo pipefail

deb=${1:?usage: $0 fanout.deb}
[ -f "$deb" ] || { echo "no such package: $deb"; exit 1; }

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
skip() { echo "skip $*"; }

root=$(mktemp -d /tmp/fanout-deb-check.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

bin=usr/bin/fanout
unit=lib/systemd/system/fanout.service
man=usr/share/man/man8/fanout.8.gz

# The file list, as dpkg would install it.
contents=$(dpkg --contents "$deb")
for f in "$bin" "$unit" "$man"; do
  if grep -q " \./$f\$" <<<"$contents"; then pass "package holds /$f"; else fail "package lacks /$f"; fi
done
if grep -q "^-rwxr-xr-x root/root .* \./$bin\$" <<<"$contents"; then
  pass "/$bin is an executable owned by root"
else
  fail "/$bin: unexpected mode or owner"
fi

# Packages apt installs beside fanout by default, with why: the trust store that https backends
# and HTTPS proxies are verified against, which no dependency brings.
recommended=(ca-certificates)
# Whether the control field $1 names package $2 (alone, among alternatives, or with a version).
relates() {
  local item items
  IFS=',|' read -ra items <<<"$(dpkg-deb --field "$deb" "$1")"
  for item in "${items[@]}"; do
    item=${item%%(*}
    item=${item//[[:space:]]/}
    [ "${item%%:*}" = "$2" ] && return 0
  done
  return 1
}
for p in "${recommended[@]}"; do
  if relates Recommends "$p"; then
    pass "the package recommends $p"
  else
    fail "the package does not recommend $p"
  fi
done

dpkg -x "$deb" "$root/fs"
fs=$root/fs

# The server, started in a network namespace of its own with only lo up: it must print its
# start line, listen on 8080 and answer a request with one line per backend. No backend name
# resolves there, so all three lines are errors.
ns=(unshare --net)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net)
out=$root/stdout
err=$root/stderr
"${ns[@]}" sh -c '
  ip link set lo up || exit 97
  unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy REQUEST_METHOD
  "$1" >"$2" 2>"$3" &
  server=$!
  for _ in $(seq 100); do grep -q . "$2" && break; sleep 0.05; done
  reply=$(curl -sS --noproxy "*" --max-time 30 -w "\nstatus %{http_code}" http://127.0.0.1:8080/check 2>&1)
  kill "$server"; wait "$server"
  echo "exit $?"
  printf "%s\n" "$reply"
' check "$fs/$bin" "$out" "$err" >"$root/result" 2>&1 || true

if [ "$(cat "$out")" = "Starting server on :8080..." ]; then
  pass "the server prints its start line"
else
  fail "start line: $(head -c 200 "$out")"
fi
# SIGTERM ends the server at once: the shell sees 128 + 15.
if grep -qx 'exit 143' "$root/result"; then
  pass "SIGTERM ends the server"
else
  fail "stopping the server: $(head -1 "$root/result")"
fi
if grep -qx 'status 200' "$root/result" && [ "$(grep -c '^Error: ' "$root/result")" -eq 3 ]; then
  pass "the server answers with one line per backend"
else
  fail "reply: $(tail -n +2 "$root/result" | head -c 500)"
fi
if [ "$(grep -c 'Error forwarding to http://backend[123]/api: ' "$err")" -eq 3 ]; then
  pass "each failed forward is logged"
else
  fail "log: $(head -c 500 "$err")"
fi

# The unit. systemd-analyze checks that ExecStart names an executable, so it is pointed at
# the unpacked binary; the manual page named under Documentation= is looked up there too.
if ! command -v systemd-analyze >/dev/null 2>&1; then
  skip "systemd-analyze verify: systemd-analyze is not installed"
else
  mkdir -p "$root/unit"
  sed "s|^ExecStart=/usr/bin/fanout|ExecStart=$fs/$bin|" "$fs/$unit" >"$root/unit/fanout.service"
  if ! grep -qx "ExecStart=/usr/bin/fanout" "$fs/$unit"; then
    fail "unit: ExecStart is not /usr/bin/fanout"
  fi
  # A unit that cannot be wrong tells whether systemd-analyze works in this container at all.
  printf '[Service]\nExecStart=/bin/true\n' >"$root/unit/probe.service"
  if ! probe=$(systemd-analyze verify --man=no "$root/unit/probe.service" 2>&1); then
    skip "systemd-analyze verify cannot run here: $(head -1 <<<"$probe")"
  # A setting it cannot parse is only a message ("..., ignoring"), so any output fails.
  elif verify=$(MANPATH="$fs/usr/share/man" systemd-analyze verify "$root/unit/fanout.service" 2>&1) &&
       [ -z "$verify" ]; then
    pass "systemd-analyze verify accepts the unit"
  else
    fail "systemd-analyze verify: $verify"
  fi
fi

# The manual page: rendered without a single warning from the formatter.
if rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$fs/$man" 2>"$root/man.err") &&
   [ ! -s "$root/man.err" ] && grep -q -E 'fanout +- +HTTP' <<<"$rendered" &&
   grep -q 'EXIT STATUS' <<<"$rendered"; then
  pass "man -l renders fanout(8)"
else
  fail "man -l: $(head -c 500 "$root/man.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
