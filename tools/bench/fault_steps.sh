#!/usr/bin/env bash
# The long fault run: the stream source and three headless clients A, B and
# C, each in its own network namespace behind a capped veth link (the mesh
# of tools/lib/mesh.sh), while client A goes through steps of partitions
# (from B, from C, from both), loss and a slow link (queue delay), and then
# runs clean again; C keeps a clean link all the way. Prints each client's continuity after fill
# 100 (blocks held before they left the window over blocks that left) and
# its missed blocks, and the source's share: the copies of each block asked
# of it (one copy is the least a swarm can take) and its bytes up over one
# copy of the stream.
#
#   tools/bench/fault_steps.sh [--build DIR] [--step SECONDS] [--keep]
#
# --step the length of each fault step (default 45; six steps and a clean
# tail of two more). Environment as swarm.sh: SWARM_BLOCK_TIME (1000),
# SWARM_NBLOCK (40: a partition outlasts the window), SWARM_RATE (40000), SWARM_SOURCE_CAP (4mbit),
# SWARM_CLIENT_CAP (2mbit). Needs root, network namespaces and iptables;
# exits 77 (skipped) otherwise.
set -u
export QEM_LOG=-
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${QEM_BUILD:-$ROOT/build/release}"
STEP=45 KEEP=0
. "$ROOT/tools/lib/mesh.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="$2"; shift ;;
    --step) STEP="$2"; shift ;;
    --keep) KEEP=1 ;;
    *) qem_opt_other fault_steps.sh 2,19 "$1" ;;
  esac
  shift
done
mesh_settings SWARM 1000 40 4mbit 0.5
mesh_begin fault_steps.sh /tmp/qem-faultsteps.XXXXXX iptables
tag="fs$$"
HUB=${tag}h SRV=${tag}s

mesh_hub "$HUB" "$LOG/netns.err" || mesh_skip "$MESH_ERR"
mesh_attach "$SRV" 10.77.0.1 "$SRC_CAP" s || mesh_fail "cannot build the network"
NAMES=(A B C)
for i in 1 2 3; do
  mesh_attach "${tag}c$i" "10.77.1.$i" "$CLI_CAP" "c$i" || mesh_fail "cannot add client $i"
done
A=${tag}c1
nsx "$A" iptables -A INPUT -m statistic --mode random --probability 0.5 -s 10.77.9.9 -j DROP 2> /dev/null ||
  mesh_skip "iptables (with its statistic match) does not work in a namespace here"
nsx "$A" iptables -F
export QEM_NAT_SERVERS=10.77.0.1 QEM_TIME_SERVERS=10.77.0.1 QEM_LOCAL_TARGET=10.77.0.1

mesh_stream

# Client A's link: partitions from the clients named and random loss both
# ways (iptables), and a slower link whose queue delays what it carries
# (tbf; the kernel here need not have netem).
LOSS=
cut_from() {  # addresses...
  CUT=("$@")
  rules
}
lose() {  # probability 0..1, or nothing for none
  LOSS=${1:-}
  rules
}
rules() {
  nsx "$A" iptables -F
  local ip
  for ip in "${CUT[@]}"; do
    nsx "$A" iptables -A INPUT -s "$ip" -j DROP
    nsx "$A" iptables -A OUTPUT -d "$ip" -j DROP
  done
  if [ -n "$LOSS" ]; then
    nsx "$A" iptables -A INPUT -m statistic --mode random --probability "$LOSS" -j DROP
    nsx "$A" iptables -A OUTPUT -m statistic --mode random --probability "$LOSS" -j DROP
  fi
}
CUT=()
slow() {  # a tc rate for A's upload, with a deep queue; nothing: the usual cap
  local latency=400ms
  [ -n "${1:-}" ] && latency=1500ms
  nsx "$A" tc qdisc replace dev vc1 root tbf rate "${1:-$CLI_CAP}" burst 32kb latency "$latency"
}
step() {  # text
  echo "$(date +%s.%N) $*" >> "$LOG/steps"
  sleep "$STEP"
}

mesh_stand_ins "$SRV" 10.77.0.1 "" 10.77.0.1
mesh_source "$SRV" 10.77.0.1 10.77.0.1 "" "$LOG/source.err"
RUN_S=$((STEP * 8 + 20))
cpids=()
t0=$(date +%s.%N)
for i in 1 2 3; do
  mesh_peer "${tag}c$i" "10.77.1.$i" 10.77.0.1 "$RUN_S" -l 3902 > "$LOG/${NAMES[$((i - 1))]}.json" \
    2> "$LOG/${NAMES[$((i - 1))]}.err" &
  cpids+=($!)
  PIDS+=($!)
  sleep 0.5
done
step "clean start"
cut_from 10.77.1.2; step "A cut from B"
cut_from; lose 0.05; step "A: 5 % loss"
lose; slow 700kbit; cut_from 10.77.1.3; step "A: a slow link (queue delay), cut from C"
lose 0.02; cut_from 10.77.1.2 10.77.1.3; step "A: 2 % loss, slow, cut from B and C"
lose; slow; cut_from 10.77.1.2; step "A cut from B"
lose 0.10; cut_from; step "A: 10 % loss"
lose; slow; cut_from
for p in "${cpids[@]}"; do wait "$p"; done
t1=$(date +%s.%N)
mesh_end_source

python3 - "$LOG" "$t0" "$t1" "$BT" "$RATE" <<'PY'
import json, os, re, sys
log, t0, t1, bt, rate = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
for name in "ABC":
    f = os.path.join(log, name + ".json")
    lines = [l for l in open(f) if l.startswith("{")] if os.path.exists(f) else []
    r = json.loads(lines[-1]) if lines else None
    if not r or not r["left_after_fill"]:
        print("client %s: no fill 100 (%s)" % (name, r))
        continue
    c = (r["left_after_fill"] - r["missed_after_fill"]) / r["left_after_fill"]
    print("client %s: continuity %.4f (%d of %d blocks missed), fill 100 at %.1f s" %
          (name, c, r["missed_after_fill"], r["left_after_fill"], r["fill100_ms"] / 1000.0))
t = open(os.path.join(log, "source.log")).read()
m = re.findall(r"served: .*?, (\d+) bytes up, .*?, (\d+) blocks out, (\d+) copies", t)
up = re.findall(r"served: .* (\d+) bytes up", t)
if m:
    _, out, copies = map(int, m[-1])
    share = float(up[-1]) / ((t1 - t0) * rate) if up else float("nan")
    print("source: %.2f copies asked per block (%d blocks), bytes up %.2f x one copy of the stream" %
          (copies / max(out, 1), out, share))
PY
