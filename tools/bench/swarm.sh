#!/usr/bin/env bash
# Swarm benchmark: a stream source and N headless clients, each in its own
# network namespace behind a veth link with an upload cap (tc tbf), joining
# one after another; the NAT/time stand-in and the broker share a namespace
# of their own on an uncapped link. Prints the median and worst time to fill
# 100 and their ratios to T* = max(D/S, N x D / (S + N x U)), the bound the
# links set (D the bytes 89 % of the window needs, S the source's cap, U a
# client's), beside the old bound D/S; the clients that never filled;
# continuity after fill 100 (blocks held before they left the window over
# blocks that left); the source's bytes against one copy of the stream plus
# 1/N of the swarm's downloads, and the copies of each block asked of it; the
# CPU and peak resident memory per client; then the same run with 20 % of the
# clients leaving and rejoining halfway. A mesh of many namespaces needs more
# neighbour-table entries than the kernel's default limit (shared by every
# namespace): the run raises the thresholds and puts them back after.
#
#   tools/bench/swarm.sh [-n CLIENTS] [-t SECONDS] [--build DIR] [--no-churn] [--check] [--keep]
#
# -n 1..50 (default 8); -t the seconds each client runs (default 60);
# --check ends with 1 unless every client reached fill 100 and continuity
# after it is 0.99 or more (the swarm test: on a machine busy with other
# tests a client can lose a block at its window's start, which the
# benchmark's own runs count against their 0.999); --keep leaves the logs.
# Environment: SWARM_BLOCK_TIME (ms, 333), SWARM_NBLOCK (300), SWARM_RATE
# (stream bytes/s, 40000), SWARM_SOURCE_CAP and SWARM_CLIENT_CAP (tc rates,
# 4mbit and 2mbit), SWARM_STAGGER (seconds between joins, 0.5). Needs root
# and network namespaces; exits 77 (skipped) otherwise.
set -u
# The clients' core lines go to their standard error, which the runs drop.
export QEM_LOG=-
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${QEM_BUILD:-$ROOT/build/release}"
N=8 SECONDS_RUN=60 CHURN=1 CHECK=0 KEEP=0
. "$ROOT/tools/lib/mesh.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    -n) N="$2"; shift ;;
    -t) SECONDS_RUN="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --no-churn) CHURN=0 ;;
    --check) CHECK=1 ;;
    --keep) KEEP=1 ;;
    *) qem_opt_other swarm.sh 2,27 "$1" ;;
  esac
  shift
done
[ "$N" -ge 1 ] && [ "$N" -le 50 ] || { echo "swarm.sh: -n takes 1..50" >&2; exit 2; }
mesh_settings SWARM 333 300 4mbit 0.5
mesh_begin swarm.sh /tmp/qem-swarm.XXXXXX
tag="sw$$"
HUB=${tag}h SRV=${tag}s AUX=${tag}x

mesh_neigh_raise $((N + 3)) swarm.sh
mesh_hub "$HUB" "$LOG/netns.err" || mesh_skip "$MESH_ERR"

mesh_attach "$SRV" 10.77.0.1 "$SRC_CAP" s || mesh_fail "cannot build the network"
mesh_attach "$AUX" 10.77.0.2 - x || mesh_fail "cannot build the network"

export QEM_NAT_SERVERS=10.77.0.2 QEM_TIME_SERVERS=10.77.0.2 QEM_LOCAL_TARGET=10.77.0.2

mesh_stream
mesh_stand_ins "$AUX" 10.77.0.2 "" 10.77.0.1
mesh_source "$SRV" 10.77.0.1 10.77.0.2 "" /dev/null || mesh_fail "the source did not register"

for i in $(seq 1 "$N"); do
  mesh_attach "${tag}c$i" "10.77.1.$i" "$CLI_CAP" "c$i" || mesh_fail "cannot add client $i"
done

# One client run: its figures go to RUN.json, its CPU and memory to RUN.time.
client() {  # index run-name seconds
  local MESH_PEER_RUN=(/usr/bin/time -o "$LOG/$2.time" -f "%U %S %M")
  mesh_peer "${tag}c$1" "10.77.1.$1" 10.77.0.2 "$3" >"$LOG/$2.json" 2>/dev/null
}

run_phase() {  # phase churn
  local phase=$1 churn=$2 pids=() half=$((SECONDS_RUN / 2))
  for i in $(seq 1 "$N"); do
    if [ "$churn" = 1 ] && [ $((i % 5)) -eq 0 ]; then
      # Leaves halfway and joins again two seconds later.
      (client "$i" "$phase-$i-a" "$half"; sleep 2; client "$i" "$phase-$i-b" $((SECONDS_RUN - half))) &
    else
      client "$i" "$phase-$i" "$SECONDS_RUN" &
    fi
    pids+=($!)
    PIDS+=($!)
    sleep "$STAGGER"
  done
  for p in "${pids[@]}"; do wait "$p"; done
}

# The source's byte, block and copy counts from its last summary line.
src_up() {
  sed -n 's/^served: .* \([0-9]*\) bytes up.*held, \([0-9]*\) blocks out, \([0-9]*\) copies.*/\1:\2:\3/p' \
    "$LOG/source.log" | tail -1
}

report() {  # phase churn source-counts-before source-counts-after seconds
  python3 - "$LOG" "$1" "$2" "$3" "$4" "$N" "$BT" "$NB" "$RATE" "$SRC_CAP" "$CLI_CAP" "$CHECK" "$5" <<'EOF'
import glob, json, os, re, statistics, sys
log, phase, churn, c0, c1, n, bt, nb, rate, cap, ccap, check, secs = sys.argv[1:]
n, bt, nb, rate, secs = int(n), int(bt), int(nb), int(rate), float(secs)

def bits(c):
    m = re.match(r"([0-9.]+)([kmg]?)bit", c)
    return float(m.group(1)) * {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[m.group(2)] / 8

def counts(c):
    v = [int(x) for x in c.split(":")] if c else []
    return v if len(v) == 3 else [0, 0, 0]

S, U = bits(cap), bits(ccap)
runs, cpu, rss, bad = [], [], [], []
never = 0
for f in sorted(glob.glob(os.path.join(log, phase + "-*.json"))):
    name = os.path.basename(f)[:-5]
    lines = [l for l in open(f) if l.startswith("{")]
    if not lines:
        bad.append(name + ": no figures")
        continue
    r = json.loads(lines[-1])
    runs.append((name, r))
    t = os.path.join(log, name + ".time")
    if os.path.exists(t):
        v = open(t).read().split()
        if len(v) >= 3:
            cpu.append(float(v[-3]) + float(v[-2]))
            rss.append(int(v[-1]))
fills = [r["fill100_ms"] for _, r in runs if r["fill100_ms"] >= 0]
for name, r in runs:
    if r["fill100_ms"] < 0:
        never += 1
        bad.append(name + ": never reached fill 100")
left = sum(r["left_after_fill"] for _, r in runs)
missed = sum(r["missed_after_fill"] for _, r in runs)
# Each client that lost blocks is named; the check fails on the swarm's
# continuity as a whole.
lost = ["%s: missed %d of %d blocks" % (name, r["missed_after_fill"], r["left_after_fill"])
        for name, r in runs if r["fill100_ms"] >= 0 and r["missed_after_fill"] > 0]
if left and (left - missed) / left < 0.99:
    bad.append("continuity below 0.99")
down = sum(r["down_bytes"] for _, r in runs)
up_peers = sum(r["up_bytes"] for _, r in runs)
u0, u1 = counts(c0), counts(c1)
src, blocks, copies = u1[0] - u0[0], u1[1] - u0[1], u1[2] - u0[2]
block_bytes = rate * bt / 1000.0
D = 0.89 * nb * block_bytes
old_bound = D / S
tstar = max(D / S, n * D / (S + n * U))
print("== %s: %d clients%s, block %d ms x %d, stream %d B/s, source cap %s, client cap %s" %
      (phase, n, " (20 percent leave and rejoin)" if churn == "1" else "", bt, nb, rate, cap, ccap))
if fills:
    med, worst = statistics.median(fills) / 1000.0, max(fills) / 1000.0
    print("fill 100: median %.2f s, worst %.2f s; T* %.2f s: ratio %.2f median, %.2f worst "
          "(source-only bound %.2f s: %.2f)" % (med, worst, tstar, med / tstar, worst / tstar, old_bound,
                                                 med / old_bound))
print("never filled: %d of %d runs" % (never, len(runs)))
print("continuity after fill 100: %s (%d of %d blocks held before they left)" %
      ("%.4f" % ((left - missed) / left) if left else "n/a", left - missed, left))
if down:
    stream = blocks * block_bytes
    target = stream + down / float(n)
    print("source: %d bytes, target %d (one copy of the stream %d + downloads/N %d): %.2f of the target; "
          "share of uploads %.3f" % (src, target, stream, down / float(n), src / target if target else 0,
                                     src / float(src + up_peers) if src + up_peers else 0))
    if blocks:
        print("copies of each block asked of the source: %.2f (%d blocks left its window)" %
              (copies / float(blocks), blocks))
if cpu:
    print("per client: CPU %.2f s median, %.2f s worst (%.2f %% of a core over %d s); peak RSS %d KiB median, "
          "%d KiB worst" % (statistics.median(cpu), max(cpu), 100 * statistics.median(cpu) / secs, secs,
                            statistics.median(rss), max(rss)))
for b in lost + bad:
    print("  " + b)
sys.exit(1 if check == "1" and (bad or len(runs) == 0) else 0)
EOF
}

rc=0
up0=$(src_up)
run_phase steady 0
sleep 11  # the source's next summary counts everything served
up1=$(src_up)
report steady 0 "$up0" "$up1" "$SECONDS_RUN" || rc=1
if [ "$CHURN" = 1 ]; then
  run_phase churn 1
  sleep 11
  up2=$(src_up)
  report churn 1 "$up1" "$up2" "$SECONDS_RUN" || rc=1
fi
exit $rc
