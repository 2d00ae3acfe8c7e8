#!/usr/bin/env bash
# Completed hand-shakes, then silence: the share of fresh newcomers that a
# reliable-UDP port still answers while bursts of 200 hand-shakes from 20
# addresses, which say nothing after the hand-shake, come every 30 s
# (tests/integration/rudp_netns/handshake_flood.py; a newcomer is a real
# rudpcat connect every 2 s, answered when its connect completes before it
# gives up, about 19 s). Everything runs on the loopback of a network
# namespace of its own. Targets: a rudpcat listener (rudpcat), and, on the
# demo network (tools/demo.sh --client in the namespace), the stream
# source's port (source) and the headless client's peer port (client).
#
#   tools/bench/handshake_flood.sh [--build DIR] [-t SECONDS] [TARGET...]
#
# -t the seconds each target is flooded (default 120); --build the build
# folder (default build/release). Needs root; exits 77 (skipped) otherwise.
set -u
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$ROOT/build/release"
SECS=120
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$(cd "$2" && pwd); shift ;;
    -t) SECS=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    rudpcat|source|client) TARGETS+=("$1") ;;
    *) echo "handshake_flood.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(rudpcat source client)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for a network namespace"; exit 77; }
RUDPCAT="$BUILD/tools/rudpcat/rudpcat"
[ -x "$RUDPCAT" ] || { echo "handshake_flood.sh: no rudpcat in $BUILD" >&2; exit 1; }
FLOOD="$ROOT/tests/integration/rudp_netns/handshake_flood.py"

NS=qem-hsflood-$$
LOG=$(mktemp -d /tmp/hsflood.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -INT "$p" 2> /dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2> /dev/null; done
  # The demo's programs end after it: the namespace goes once it is empty.
  for _ in $(seq 1 50); do
    [ -z "$(ip netns pids "$NS" 2> /dev/null)" ] && break
    ip netns pids "$NS" 2> /dev/null | xargs -r kill 2> /dev/null
    sleep 0.1
  done
  ip netns del "$NS" 2> /dev/null
  rm -rf "$LOG"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add "$NS" || exit 1
ip netns exec "$NS" ip link set lo up

flood() {  # flood NAME PORT
  echo "== $1 (port $2), ${SECS} s"
  ip netns exec "$NS" python3 "$FLOOD" "$RUDPCAT" "$2" --seconds "$SECS" --every 30 --step 2
}

for t in "${TARGETS[@]}"; do
  [ "$t" = rudpcat ] || continue
  ip netns exec "$NS" "$RUDPCAT" -l 4000 < /dev/null > /dev/null 2> "$LOG/rudpcat.err" &
  pid=$!
  PIDS+=("$pid")
  sleep 0.5
  flood rudpcat 4000
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
done

demo=0
for t in "${TARGETS[@]}"; do [ "$t" = rudpcat ] || demo=1; done
if [ "$demo" = 1 ]; then
  ip netns exec "$NS" "$ROOT/tools/demo.sh" --client --build "$BUILD" > "$LOG/demo.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 120); do
    grep -q '^player URL' "$LOG/demo.out" && break
    sleep 0.5
  done
  grep -q '^player URL' "$LOG/demo.out" || { cat "$LOG/demo.out"; echo "handshake_flood.sh: the demo did not start" >&2; exit 1; }
  # The client's peer port: the reliable-UDP port qem-peer holds.
  CLIENT_PORT=$(ip netns exec "$NS" ss -Hlunp 2> /dev/null | awk '/"qem-peer"/ {n = split($4, a, ":"); print a[n]; exit}')
  for t in "${TARGETS[@]}"; do
    case "$t" in
      source) flood source 3960 ;;
      client) flood client "${CLIENT_PORT:?no client port}" ;;
    esac
  done
  grep -q '^player URL' "$LOG/demo.out" && echo "(the demo's client ran on: $(tail -1 "$LOG/demo.out"))"
fi
