#!/usr/bin/env bash
# Shows the server at work: runs it in a private network namespace where backend1-3 are three
# small demo backends on 127.0.0.11-13 (answering after 0.3 s, 0.1 s and 0.2 s), sends it a
# few requests with curl and prints the replies, then stops everything it started. Nothing
# here touches the machine's own network, port 8080 or /etc/hosts.
# Usage: scripts/demo.sh path/to/fanout
set -euo pipefail

marker=FANOUT_DEMO_INSIDE_NAMESPACE
if [ "${!marker:-}" != 1 ]; then
  fanout=$(realpath "${1:?usage: $0 path/to/fanout}")
  [ -x "$fanout" ] || { echo "not an executable: $fanout"; exit 1; }
  ns=(unshare --net --mount)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net --mount)
  exec env "$marker=1" "${ns[@]}" bash "$(realpath "$0")" "$fanout"
fi

fanout=$1
here=$(dirname "$(realpath "$0")")
tmp=$(mktemp -d /tmp/fanout-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Whatever has not ended after 5 s (a zombie has: state Z) is killed outright.
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do
      [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null || echo Z)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Mounts made here stay here; the name-service files are covered by the namespace's own.
cover() {
  printf '%s' "$2" >"$tmp/$(basename "$1")"
  mount --bind "$tmp/$(basename "$1")" "$(realpath "$1")"
}
mount --make-rprivate /
ip link set lo up
cover /etc/hosts $'127.0.0.1 localhost\n::1 localhost\n127.0.0.11 backend1\n127.0.0.12 backend2\n127.0.0.13 backend3\n'
# Nothing answers on this name server, so any other name fails at once.
cover /etc/resolv.conf $'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n'
[ -e /etc/nsswitch.conf ] && cover /etc/nsswitch.conf $'hosts: files dns\n'

waitForPort() {
  for _ in $(seq 100); do
    (: >"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1:$2"
  exit 1
}

declare -A backend
start() {  # name address delay style
  python3 "$here/demo_backend.py" "$2" "$1" "$3" "$4" &
  backend[$1]=$!
  pids+=($!)
  waitForPort "$2" 80
}
start backend1 127.0.0.11 0.3 json
start backend2 127.0.0.12 0.1 text
start backend3 127.0.0.13 0.2 html

unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy ALL_PROXY all_proxy REQUEST_METHOD
"$fanout" >"$tmp/stdout" 2>"$tmp/stderr" &
pids+=($!)
waitForPort 127.0.0.1 8080
echo "== server's standard output"
cat "$tmp/stdout"

show() {  # heading, then curl arguments
  echo
  echo "== $1"
  shift
  curl -sS -i --max-time 10 -w '(%{time_total} s)\n' "$@"
}

show "GET /hello: the lines come in the order the backends finished" http://127.0.0.1:8080/hello
show "POST with a body: every backend receives it" -d 'ping from the demo' http://127.0.0.1:8080/submit

kill "${backend[backend2]}"
wait "${backend[backend2]}" 2>/dev/null || true
show "GET with backend2 stopped: its line is an error" http://127.0.0.1:8080/again

echo
echo "== server's log (standard error)"
cat "$tmp/stderr"
