#!/usr/bin/env bash
# Swarm benchmark: one NAT/time stand-in, broker stand-in and stream source
# plus N headless clients, each in its own network namespace behind a veth
# link with an upload cap (tc tbf), joining one after another. Prints the
# median and worst time to fill 100, its ratio to the link-bound limit (the
# bytes 89 % of the window needs over the capped source rate), continuity
# after fill 100 (blocks held before they left the window over blocks that
# left), the source's share of all uploads and the CPU seconds and peak
# resident memory per client; then the same run with 20 % of the clients
# leaving and rejoining halfway.
#
#   tools/bench/swarm.sh [-n CLIENTS] [-t SECONDS] [--build DIR] [--no-churn] [--check] [--keep]
#
# -n 1..50 (default 8); -t the seconds each client runs (default 60);
# --check ends with 1 unless every client reached fill 100 and missed no
# block afterwards (the swarm test); --keep leaves the logs. Environment:
# SWARM_BLOCK_TIME (ms, 1000), SWARM_NBLOCK (100), SWARM_RATE (stream bytes/s,
# 40000), SWARM_SOURCE_CAP and SWARM_CLIENT_CAP (tc rates, 4mbit and 2mbit),
# SWARM_STAGGER (seconds between joins, 0.5). Needs root and network
# namespaces; exits 77 (skipped) otherwise.
set -u
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${QEM_BUILD:-$ROOT/build/release}"
N=8 SECONDS_RUN=60 CHURN=1 CHECK=0 KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    -n) N="$2"; shift ;;
    -t) SECONDS_RUN="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --no-churn) CHURN=0 ;;
    --check) CHECK=1 ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "swarm.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "$N" -ge 1 ] && [ "$N" -le 50 ] || { echo "swarm.sh: -n takes 1..50" >&2; exit 2; }
BT=${SWARM_BLOCK_TIME:-1000}
NB=${SWARM_NBLOCK:-100}
RATE=${SWARM_RATE:-40000}
SRC_CAP=${SWARM_SOURCE_CAP:-4mbit}
CLI_CAP=${SWARM_CLIENT_CAP:-2mbit}
STAGGER=${SWARM_STAGGER:-0.5}
SKIP=77

skip() { echo "SKIP: $*"; exit $SKIP; }
[ "$(id -u)" -eq 0 ] || skip "the swarm needs root for network namespaces"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) not installed"
command -v tc >/dev/null 2>&1 || skip "tc (iproute2) not installed"
command -v ffmpeg >/dev/null 2>&1 || skip "ffmpeg not installed"
T="$BUILD/tools"
for p in qem-natd/qem-natd qem-broker/qem-broker qem-source/qem-source qem-peer/qem-peer; do
  [ -x "$T/$p" ] || { echo "swarm.sh: no $T/$p (build first, or --build DIR)" >&2; exit 1; }
done

tag="sw$$"
HUB=${tag}h SRV=${tag}s
LOG=$(mktemp -d /tmp/qem-swarm.XXXXXX)
PIDS=()
NSS=()
# A process this script started and the processes under it (a client runs
# under a subshell, ip netns exec and time).
kill_tree() {
  local c
  for c in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$c"; done
  kill "$1" 2>/dev/null
}
cleanup() {
  for p in "${PIDS[@]}"; do kill_tree "$p"; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "${NSS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [ "$KEEP" = 1 ]; then echo "logs in $LOG"; else rm -rf "$LOG"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

ip netns add "$HUB" 2>"$LOG/netns.err" || skip "ip netns does not work here: $(cat "$LOG/netns.err")"
NSS+=("$HUB")
nsx "$HUB" ip link add br0 type bridge || skip "no bridge support"
nsx "$HUB" ip link set br0 up
nsx "$HUB" ip link set lo up

# One namespace on the hub: veth, address, upload cap on its egress.
attach() {  # ns addr cap
  local ns=$1 addr=$2 cap=$3 n=$4
  ip netns add "$ns" && NSS+=("$ns")
  ip link add "v$n" netns "$ns" type veth peer name "p$n" netns "$HUB" || return 1
  nsx "$HUB" ip link set "p$n" master br0 up
  nsx "$ns" ip link set lo up
  nsx "$ns" ip addr add "$addr/16" dev "v$n"
  nsx "$ns" ip link set "v$n" up
  nsx "$ns" tc qdisc add dev "v$n" root tbf rate "$cap" burst 32kb latency 400ms || return 1
}
attach "$SRV" 10.77.0.1 "$SRC_CAP" s || { echo "swarm.sh: cannot build the network" >&2; exit 1; }

export QEM_NAT_SERVERS=10.77.0.1 QEM_TIME_SERVERS=10.77.0.1 QEM_LOCAL_TARGET=10.77.0.1

ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=15 \
  -f lavfi -i sine=frequency=440:sample_rate=22050 -t 60 -c:v wmv2 -b:v 256k -c:a wmav2 -b:a 64k \
  -f asf -y "$LOG/stream.asf" || { echo "swarm.sh: ffmpeg failed" >&2; exit 1; }

nsx "$SRV" "$T/qem-natd/qem-natd" -b 10.77.0.1 >"$LOG/natd.log" 2>&1 &
PIDS+=($!)
nsx "$SRV" "$T/qem-broker/qem-broker" -b 10.77.0.1 3940 >"$LOG/broker.log" 2>&1 &
PIDS+=($!)
sleep 0.5
nsx "$SRV" "$T/qem-source/qem-source" -b 10.77.0.1 -p 3960 --broker 10.77.0.1:3940 --id 1200.0.0.0 \
  --block-time "$BT" --nblock "$NB" --rate "$RATE" "$LOG/stream.asf" >"$LOG/source.log" 2>/dev/null &
SRC_PID=$!
PIDS+=($SRC_PID)
for _ in $(seq 1 300); do grep -q "recv type=20" "$LOG/broker.log" && break; sleep 0.1; done
grep -q "recv type=20" "$LOG/broker.log" || { echo "swarm.sh: the source did not register" >&2; exit 1; }

for i in $(seq 1 "$N"); do
  attach "${tag}c$i" "10.77.1.$i" "$CLI_CAP" "c$i" || { echo "swarm.sh: cannot add client $i" >&2; exit 1; }
done

# One client run: its figures go to RUN.json, its CPU and memory to RUN.time.
client() {  # index run-name seconds
  nsx "${tag}c$1" /usr/bin/time -o "$LOG/$2.time" -f "%U %S %M" "$T/qem-peer/qem-peer" -t "$3" -b "10.77.1.$1" \
    -p 8901 dora://10.77.0.1:3940/1200.0.0.0 >"$LOG/$2.json" 2>/dev/null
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

src_up() { sed -n 's/^served: .* \([0-9]*\) bytes up.*/\1/p' "$LOG/source.log" | tail -1; }

report() {  # phase churn source-bytes-before source-bytes-after
  python3 - "$LOG" "$1" "$2" "$3" "$4" "$N" "$BT" "$NB" "$RATE" "$SRC_CAP" "$CHECK" <<'EOF'
import glob, json, os, re, statistics, sys
log, phase, churn, up0, up1, n, bt, nb, rate, cap, check = sys.argv[1:]
n, bt, nb, rate = int(n), int(bt), int(nb), int(rate)
m = re.match(r"([0-9.]+)([kmg]?)bit", cap)
capbytes = float(m.group(1)) * {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[m.group(2)] / 8
runs, cpu, rss, bad = [], [], [], []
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
        bad.append(name + ": never reached fill 100")
    elif r["missed_after_fill"] > 0:
        bad.append(name + ": missed %d of %d blocks" % (r["missed_after_fill"], r["left_after_fill"]))
left = sum(r["left_after_fill"] for _, r in runs)
missed = sum(r["missed_after_fill"] for _, r in runs)
down = sum(r["down_bytes"] for _, r in runs)
up_peers = sum(r["up_bytes"] for _, r in runs)
src = int(up1 or 0) - int(up0 or 0)
bound_s = 0.89 * nb * (rate * bt / 1000.0) / capbytes
print("== %s: %d clients%s, block %d ms x %d, stream %d B/s, source cap %s" %
      (phase, n, " (20 percent leave and rejoin)" if churn == "1" else "", bt, nb, rate, cap))
if fills:
    med = statistics.median(fills) / 1000.0
    print("fill 100: median %.2f s, worst %.2f s; link-bound limit %.2f s; ratio %.2f" %
          (med, max(fills) / 1000.0, bound_s, med / bound_s))
print("continuity after fill 100: %s (%d of %d blocks held before they left)" %
      ("%.4f" % ((left - missed) / left) if left else "n/a", left - missed, left))
if down:
    print("source share of uploads: %.3f (source %d bytes, peers %d, downloads %d; 1/N = %.3f)" %
          (src / float(src + up_peers) if src + up_peers else 0, src, up_peers, down, 1.0 / n))
if cpu:
    print("per client: CPU %.2f s median, %.2f s worst; peak RSS %d KiB median, %d KiB worst" %
          (statistics.median(cpu), max(cpu), statistics.median(rss), max(rss)))
for b in bad:
    print("  " + b)
sys.exit(1 if check == "1" and (bad or len(runs) == 0) else 0)
EOF
}

rc=0
up0=$(src_up)
run_phase steady 0
sleep 11  # the source's next summary counts everything served
up1=$(src_up)
report steady 0 "$up0" "$up1" || rc=1
if [ "$CHURN" = 1 ]; then
  run_phase churn 1
  sleep 11
  up2=$(src_up)
  report churn 1 "$up1" "$up2" || rc=1
fi
exit $rc
