#!/usr/bin/env bash
# Churn benchmark: a stream source and six headless clients, each session in
# a network namespace of its own behind a veth link with an upload cap (tc
# tbf, as swarm.sh); every 30 s the oldest client leaves (SIGTERM) and a new
# one joins; at a third of the run the broker is killed (SIGKILL) and started
# again on its port, at two thirds the source. Each client's player port is
# read by a media player stand-in (churn_probe.py) from its "player URL"
# line. Prints a table per session (fill 100, blocks that left the window
# unheld, holes at the player: send times jumping by more than a block time,
# stalls: no byte for more than 1 s, the stream
# seconds got before the first stall, the least lead after the first 5 s:
# stream time received minus the wall time since the first packet) and the
# totals, with the broker's and the source's restart times. Holes and stalls
# at the source restart are counted apart: stalls while it is down or in the
# 20 s after it registered again; holes until the window it left behind has
# been played out (a window's length and 20 s after it registered again),
# since the restarted source cuts the blocks anew and a window holding both
# cuts breaks a packet where they meet. Asserts nothing.
#
#   tools/bench/churn.sh [--build DIR] [-t SECONDS] [--keep DIR] [--report DIR] [--loopback]
#
# --build the build folder (default build/release); -t the run's length
# (default 900); --keep DIR keeps the logs (the clients' core lines, the
# probes' figures) in DIR; --report DIR prints the figures of the logs kept
# there again (with the settings of that run); --loopback puts every
# program on an address of its own on the loopback of a network namespace
# made for the run (no upload caps). Environment: CHURN_BLOCK_TIME (ms, 333),
# CHURN_NBLOCK (300), CHURN_RATE (40000), CHURN_SOURCE_CAP and
# CHURN_CLIENT_CAP (4mbit and 2mbit), CHURN_EVERY (seconds between a leave
# and a join, 30), CHURN_CLIENTS (6). Needs root and network namespaces;
# exits 77 (skipped) otherwise.
set -u
export QEM_LOG=-
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$ROOT/build/release"
RUN=900 KEEPDIR= REPORT= LOOPBACK=0
ARGS=("$@")
. "$ROOT/tools/lib/mesh.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    -t) RUN="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --keep) KEEPDIR="$2"; shift ;;
    --report) REPORT="$2"; shift ;;
    --loopback) LOOPBACK=1 ;;
    *) qem_opt_other churn.sh 2,33 "$1" ;;
  esac
  shift
done
if [ "$LOOPBACK" = 1 ] && [ -z "$REPORT" ]; then
  qem_private_net CHURN_PRIVATE "$0" "${ARGS[@]}" || { echo "churn.sh: --loopback needs root and unshare" >&2; exit 77; }
fi
mesh_settings CHURN 333 300 4mbit 0.5
EVERY=${CHURN_EVERY:-30} NCLI=${CHURN_CLIENTS:-6}
# report SESSIONS: the table and the totals from the logs in LOG.
report() {
  python3 - "$LOG" "$LOG/events.txt" "$1" "$BT" "$NB" "$RATE" "$SRC_CAP" "$CLI_CAP" "$EVERY" "$NCLI" "$RUN" <<'EOF'
import json, os, re, statistics, sys
log, events, S, bt, nb, rate, scap, ccap, every, ncli, run = sys.argv[1:]
S = int(S)
ev = []
for line in open(events):
    p = line.split()
    ev.append((float(p[0]), p[1], p[2] if len(p) > 2 else None))
t0 = ev[0][0]
def first(name, after=0.0):
    for t, n, _ in ev:
        if n == name and t >= after:
            return t
    return None
joins = {int(a): t for t, n, a in ev if n == "join"}
leaves = {int(a): t for t, n, a in ev if n == "leave"}
bk = first("broker-kill")
bup = first("broker-up", bk) if bk else None
breg = first("source-registered-again", bk) if bk else None
sk = first("source-kill")
sreg = first("source-registered", sk) if sk else None
base = joins.get(1, t0)
def rel(t):
    return "%.1f" % (t - base) if t is not None else "-"
# Stalls while the source is down or just back are its restart's, and so
# are holes until the blocks it had made ahead have left the window.
def at_source(a, b):
    return sk is not None and a <= (sreg or sk + 60) + 20 and b >= sk
def hole_at_source(a):
    return sk is not None and sk <= a <= (sreg or sk + 60) + int(nb) * int(bt) / 1000.0 + 20

print("== churn: %s clients, one leaving and one joining every %s s, %s s; block %s ms x %s, stream %s B/s, "
      "source cap %s, client cap %s" % (ncli, every, run, bt, nb, rate, scap, ccap))
if bk:
    print("broker: killed at %s s, listening again at %s s (+%.1f s), the source registered with it at %s s (+%.1f s)" %
          (rel(bk), rel(bup), (bup - bk) if bup else -1, rel(breg), (breg - bk) if breg else -1))
if sk:
    print("source: killed at %s s, registered again at %s s (+%.1f s)" % (rel(sk), rel(sreg), (sreg - sk) if sreg else -1))
print()
hdr = ("sess", "join", "leave", "fill100", "unheld", "holes", "h@src", "maxjump", "stalls", "st@src", "stall_s",
       "longest", "before1st", "leastlead")
print("%4s %7s %7s %7s %6s %5s %5s %7s %6s %6s %7s %7s %9s %9s" % hdr)
tot = dict(sessions=0, unheld=0, holes=0, holes_src=0, stalls=0, stalls_src=0, filled=0)
leads, befores = [], []
for k in range(1, S + 1):
    out = os.path.join(log, "c%d.out" % k)
    err = os.path.join(log, "c%d.err" % k)
    pr = os.path.join(log, "c%d.probe" % k)
    fig = {}
    try:
        js = [l for l in open(out) if l.startswith("{")]
        fig = json.loads(js[-1]) if js else {}
    except (OSError, ValueError):
        pass
    unheld = 0
    try:
        unheld = sum(1 for l in open(err, errors="replace") if "left the window unheld" in l)
    except OSError:
        pass
    p = {}
    try:
        p = json.load(open(pr))
    except (OSError, ValueError):
        pass
    holes = p.get("holes", [])
    hs = [h for h in holes if hole_at_source(h[0])]
    stalls = p.get("stalls", [])
    ss = [x for x in stalls if at_source(x[0], x[0] + x[1])]
    live = [x for x in stalls if x not in ss]
    jumps = [h[1] for h in holes if h not in hs and h[1] is not None]
    f100 = fig.get("fill100_ms", -1)
    tot["sessions"] += 1
    tot["filled"] += 1 if f100 is not None and f100 >= 0 else 0
    tot["unheld"] += unheld
    tot["holes"] += len(holes) - len(hs)
    tot["holes_src"] += len(hs)
    tot["stalls"] += len(live)
    tot["stalls_src"] += len(ss)
    tot["stalls_low"] = tot.get("stalls_low", 0) + sum(1 for x in live if x[2] < 5)
    ll = p.get("least_lead_s")
    if ll is not None:
        leads.append(ll)
    b1 = p.get("before_stall_s")
    if b1 is not None and live:
        befores.append(b1)
    print("%4d %7s %7s %7s %6d %5d %5d %7s %6d %6d %7.1f %7.1f %9s %9s" % (
        k, rel(joins.get(k)), rel(leaves.get(k)), "%.1f" % (f100 / 1000.0) if f100 and f100 >= 0 else "never",
        unheld, len(holes) - len(hs), len(hs), "%d" % max(jumps) if jumps else "-", len(live), len(ss),
        sum(x[1] for x in live), max([x[1] for x in live] or [0]),
        "%.1f" % b1 if b1 is not None else "-", "%.2f" % ll if ll is not None else "-"))
print()
print("sessions %d (filled %d); blocks left the window unheld %d; holes at the players %d (and %d at the source "
      "restart); stalls %d (and %d at the source restart)" % (tot["sessions"], tot["filled"], tot["unheld"],
                                                            tot["holes"], tot["holes_src"], tot["stalls"],
                                                            tot["stalls_src"]))
print("stalls that ended with a lead under 5 s (a player's own buffer would have run dry): %d" % tot.get("stalls_low", 0))
if leads:
    print("least lead: min %.2f s, median %.2f s (of %d sessions)" % (min(leads), statistics.median(leads), len(leads)))
if befores:
    print("stream got before the first stall, sessions that stalled: min %.1f s, median %.1f s" %
          (min(befores), statistics.median(befores)))
EOF
}
if [ -n "$REPORT" ]; then
  LOG=$(cd "$REPORT" && pwd) || exit 2
  report "$(find "$LOG" -maxdepth 1 -name 'c*.out' | wc -l)"
  exit 0
fi
KEEP=0
[ -n "$KEEPDIR" ] && KEEP=1
mesh_begin churn.sh /tmp/qem-churn.XXXXXX python3
if [ -n "$KEEPDIR" ]; then
  mkdir -p "$KEEPDIR" && rmdir "$LOG" && LOG=$(cd "$KEEPDIR" && pwd)
fi
tag="ch$$"
HUB=${tag}h SRV=${tag}s AUX=${tag}x
A_SRC=10.78.0.1 A_AUX=10.78.0.2
if [ "$LOOPBACK" = 1 ]; then
  # Everything on the loopback of a network namespace of the run's own,
  # each program on an address of its own, no upload caps.
  nsx() { shift; "$@"; }
  mesh_attach() { :; }
  A_SRC=127.0.0.2 A_AUX=127.0.0.3
else
  MAXS=$((NCLI + RUN / EVERY + 2))
  mesh_neigh_raise $((MAXS + 3)) churn.sh
  mesh_hub "$HUB" "$LOG/netns.err" || mesh_skip "$MESH_ERR"
  mesh_attach "$SRV" $A_SRC "$SRC_CAP" s || mesh_fail "cannot build the network"
  mesh_attach "$AUX" $A_AUX - x || mesh_fail "cannot build the network"
fi
client_addr() { if [ "$LOOPBACK" = 1 ]; then echo "127.0.1.$1"; else echo "10.78.1.$1"; fi; }
export QEM_NAT_SERVERS=$A_AUX QEM_TIME_SERVERS=$A_AUX QEM_LOCAL_TARGET=$A_AUX
mesh_stream

T0=$(date +%s.%N)
EVENTS="$LOG/events.txt"
: > "$EVENTS"
event() { echo "$(date +%s.%N) $*" >> "$EVENTS"; }

nsx "$AUX" "$T/qem-natd/qem-natd" -b $A_AUX > "$LOG/natd.log" 2>&1 &
PIDS+=($!)
BROKERS=0
start_broker() {
  BROKERS=$((BROKERS + 1))
  mesh_broker "$AUX" $A_AUX "$LOG/broker$BROKERS.log" $A_SRC
  qem_until 10 nsx "$AUX" bash -c "ss -Hltn 'sport = :3940' | grep -q ." || mesh_fail "the broker did not come up"
  event broker-up
}
SOURCES=0
start_source() {
  SOURCES=$((SOURCES + 1))
  nsx "$SRV" "$T/qem-source/qem-source" -b $A_SRC -p 3960 --broker $A_AUX:3940 --id 1200.0.0.0 \
    --block-time "$BT" --nblock "$NB" --rate "$RATE" "$LOG/stream.asf" > "$LOG/source$SOURCES.log" \
    2> "$LOG/source$SOURCES.err" &
  SRC_PID=$!
  PIDS+=($SRC_PID)
}
# The source's registration at the current broker (its first, or one more).
registered() { [ "$(grep -c 'recv type=20' "$LOG/broker$BROKERS.log" 2> /dev/null)" -gt "$1" ]; }
start_broker
event source-start
start_source
qem_until 30 registered 0 || mesh_fail "the source did not register"
event source-registered

declare -A CPID PPID_OF
S=0
join() {
  S=$((S + 1))
  local ns="${tag}c$S"
  mesh_attach "$ns" "$(client_addr $S)" "$CLI_CAP" "c$S" || mesh_fail "cannot add client $S"
  event join "$S"
  mesh_peer "$ns" "$(client_addr $S)" $A_AUX $((RUN + 120)) -p $((9000 + S)) > "$LOG/c$S.out" 2> "$LOG/c$S.err" &
  CPID[$S]=$!
  PIDS+=($!)
  nsx "$ns" python3 "$ROOT/tools/bench/churn_probe.py" "$LOG/stream.asf" "$LOG/c$S.out" "$LOG/c$S.probe" "$BT" &
  PPID_OF[$S]=$!
  PIDS+=($!)
}
leave() {  # session
  event leave "$1"
  kill_tree "${CPID[$1]}" TERM
  wait "${CPID[$1]}" 2> /dev/null
  kill "${PPID_OF[$1]}" 2> /dev/null
  wait "${PPID_OF[$1]}" 2> /dev/null
  unset "CPID[$1]"
}

for i in $(seq 1 "$NCLI"); do join; sleep "$STAGGER"; done
begin=$SECONDS
oldest=1
broker_done=0 source_done=0
next=$EVERY
while [ $((SECONDS - begin)) -lt "$RUN" ]; do
  el=$((SECONDS - begin))
  if [ "$broker_done" = 0 ] && [ "$el" -ge $((RUN / 3)) ]; then
    broker_done=1
    event broker-kill
    kill_tree "$BROKER_PID" KILL
    wait "$BROKER_PID" 2> /dev/null
    start_broker
    # The source registers with it again on its next report.
    ( qem_until 60 registered 0 && event source-registered-again ) &
  fi
  if [ "$source_done" = 0 ] && [ "$el" -ge $((2 * RUN / 3)) ]; then
    source_done=1
    n0=$(grep -c 'recv type=20' "$LOG/broker$BROKERS.log")
    event source-kill
    kill_tree "$SRC_PID" KILL
    wait "$SRC_PID" 2> /dev/null
    event source-start
    start_source
    ( qem_until 60 registered "$n0" && event source-registered ) &
  fi
  if [ "$el" -ge "$next" ] && [ "$el" -lt $((RUN - 5)) ]; then
    next=$((next + EVERY))
    leave "$oldest"
    oldest=$((oldest + 1))
    join
  fi
  sleep 0.5
done
event end
for k in "${!CPID[@]}"; do leave "$k"; done
sleep 1

report "$S"
