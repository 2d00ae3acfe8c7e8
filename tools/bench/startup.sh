#!/usr/bin/env bash
# Start-up benchmark (not a test): the demo's lone client, the way a user
# meets it. Each run starts the demo's network afresh (tools/demo.sh: the live
# ffmpeg stream, qem-natd, qem-broker, qem-source, qem-listd), then one
# qem-peer as `tools/demo.sh --client` starts it, and reads the client's time
# from its start to a full buffer (fill 100) and to its first block. Prints
# each run, then the median and the worst.
#
#   tools/bench/startup.sh [RUNS]       (default 10)
#
# Every run has a network namespace of its own when run as root (the demo's
# ports are fixed), else runs on this machine's loopback. Uses an optimised
# build in build/bench (QEM_BENCH_BUILD overrides), built here when needed;
# DEMO_BLOCK_TIME and the demo's other settings pass through.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-10}
build=${QEM_BENCH_BUILD:-$top/build/bench}
case "$build" in /*) ;; *) build=$top/$build ;; esac

if [ -z "${QEM_STARTUP_ONE:-}" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEM_SANITIZE=OFF -DQEM_FUZZ=OFF \
      -DQEM_TESTS=OFF > /dev/null
  fi
  cmake --build "$build" --target qem-natd qem-broker qem-source qem-listd qem-peer > /dev/null
  results=()
  for i in $(seq 1 "$runs"); do
    if [ "$(id -u)" = 0 ] && unshare -n true 2> /dev/null; then
      line=$(QEM_STARTUP_ONE=1 QEM_BENCH_BUILD="$build" unshare -n bash "$0")
    else
      line=$(QEM_STARTUP_ONE=1 QEM_BENCH_BUILD="$build" bash "$0")
    fi
    echo "run $i: $line"
    results+=("$line")
  done
  printf '%s\n' "${results[@]}" | python3 -c '
import sys
fill = []
for line in sys.stdin:
    f = dict(kv.split("=") for kv in line.split())
    if float(f["fill100_s"]) >= 0:
        fill.append(float(f["fill100_s"]))
    else:
        fill.append(float("inf"))
fill.sort()
n = len(fill)
median = (fill[(n - 1) // 2] + fill[n // 2]) / 2
print("lone client, %d runs: time to a full buffer median %.1f s, worst %s" %
      (n, median, "never" if fill[-1] == float("inf") else "%.1f s" % fill[-1]))'
  exit 0
fi

# One run, in its own namespace when there is one.
ip link set lo up 2> /dev/null || true
work=$(mktemp -d /tmp/qem_startup.XXXXXX)
demo_pid=
end() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2> /dev/null && wait "$demo_pid" 2> /dev/null
  rm -rf "$work"
}
trap end EXIT
"$top/tools/demo.sh" --build "$build" > "$work/demo.out" 2>&1 &
demo_pid=$!
for _ in $(seq 1 600); do
  grep -q 'Ctrl-C stops everything' "$work/demo.out" && break
  kill -0 "$demo_pid" 2> /dev/null || { echo "fill100_s=-1 first_block_s=-1 (the demo did not start)"; exit 0; }
  sleep 0.1
done
# QEM_STARTUP_DELAY seconds more before the client starts (default 0): a
# client that joins a source that has been running a while.
sleep "${QEM_STARTUP_DELAY:-0}"
# The client exactly as the demo's --client starts it, with the settings the
# demo prints for a client.
eval "$(sed -n 's/^settings for a client: /export /p' "$work/demo.out")"
# It prints its player line at fill 100; then it is ended (SIGINT), which
# makes it print its figures.
QEM_LOG="$work/peer.log" "$build/tools/qem-peer/qem-peer" -b 127.0.0.1 -p 8901 -t 90 \
  "dora://127.0.0.1:3940/1200.0.0.0" > "$work/peer.out" 2> "${QEM_STARTUP_FILL:-/dev/null}" &
peer=$!
for _ in $(seq 1 900); do
  grep -q '^player ' "$work/peer.out" && break
  kill -0 "$peer" 2> /dev/null || break
  sleep 0.1
done
kill -INT "$peer" 2> /dev/null || true
wait "$peer" 2> /dev/null || true
json=$(grep '^{' "$work/peer.out" || true)
python3 -c '
import json, sys
try:
    j = json.loads(sys.argv[1])
except ValueError:
    j = {"fill100_ms": -1, "first_block_ms": -1}
f, b = j["fill100_ms"], j["first_block_ms"]
print("fill100_s=%.1f first_block_s=%.1f" % (f / 1000.0 if f >= 0 else -1, b / 1000.0 if b >= 0 else -1))' "$json"
