#!/usr/bin/env bash
# Hostile-peer benchmark: the swarm of tools/bench/swarm.sh (NAT/time and
# broker stand-ins and the stream source in one network namespace, N
# headless clients in theirs, each behind a veth link with an upload cap)
# run once without an attacker and once per attack with one scripted hostile
# peer (qem-hostile) in a namespace of its own. The attacked client is client
# 1, which joins first; the request flood and the slot attack on the source
# aim at the source, and so do the many-address attacks: holders (12
# addresses of 4 connections that each send a map every 10 s and fetch one
# block every 20 s, in place 20 s before the clients join) and drain (10
# addresses of 4 connections that ask for the whole window); claims (8
# addresses of 4 connections, claims4 4 such addresses) aims at the attacked
# client: they advertise every block and answer no request. Prints per run
# the attacked client's fill-100 time and continuity after fill 100, beside
# the run without the attacker, its longest wait at its player (the longest
# gap in the bytes its player port sends, from fill 100 to its end), and the
# source's upload.
#
#   tools/bench/hostile.sh [-n CLIENTS] [-t SECONDS] [--build DIR] [--keep] [--players] [ATTACK ...]
#
# -n 1..20 (default 4); -t the seconds each client runs (default 40);
# attacks (default all): header firstpkt hugepkt stall empty slots
# slots-source requests holders drain claims claims4 poison-asfhead poison-random
# poison-time0 falsesource falsesource-restart forge forge-10; an attack name with the suffix /udp
# runs it over
# the reliable UDP transport. The poison attacks answer every request with
# forged blocks (ASF packet heads with random bytes behind them, random
# bytes, or well-formed packets with send time 0). falsesource joins the
# broker with the source's peer id and its own address (10.77.2.1:3902) 3 s
# before the clients join, and serves those that take it for the source the
# stream's header and forged blocks (send time 0). falsesource-restart is
# falsesource with the broker started again once the attacker's join is in,
# just after a report of the source, so that the attacker (a report every
# 5 s, a join when it is refused) joins the new broker first with the
# source's id and the source (a report every 10 s) after it; the clients
# join once both have. forge answers client 1's requests with blocks cut
# from another ASF file of the same packet size (forge-10: it claims and
# forges one block in ten); its row adds when client 1 first dropped it for
# a forged block. --players (on for the poison, forge and falsesource
# attacks) reads the player ports of clients 1 and 2
# from their fill 100 on and prints, per player, the forged share of its
# packets, its holes and its restarts per minute, and plays client 3's
# stream in qem-play for 15 s from its fill 100 (SDL's dummy drivers; the
# pictures it shows). QEM_HOSTILE and QEM_PLAY name another qem-hostile and
# qem-play. Environment as swarm.sh: SWARM_BLOCK_TIME (1000),
# SWARM_NBLOCK (100), SWARM_RATE (40000), SWARM_SOURCE_CAP (4mbit),
# SWARM_CLIENT_CAP (2mbit), SWARM_STAGGER (0.5). Needs root and network
# namespaces; exits 77 (skipped) otherwise.
set -u
# The clients' core lines go to their standard error, which the runs drop.
export QEM_LOG=-
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${QEM_BUILD:-$ROOT/build/release}"
. "$ROOT/tools/lib/mesh.sh"
N=4 SECONDS_RUN=40 KEEP=0 PLAYERS=0
ATTACKS=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) N="$2"; shift ;;
    -t) SECONDS_RUN="$2"; shift ;;
    --build) BUILD="$2"; shift ;;
    --keep) KEEP=1 ;;
    --players) PLAYERS=1 ;;
    -*) qem_opt_other hostile.sh 2,48 "$1" ;;
    *) ATTACKS+=("$1") ;;
  esac
  shift
done
[ "${#ATTACKS[@]}" -gt 0 ] || ATTACKS=(header firstpkt hugepkt stall empty empty/udp slots slots-source requests
  holders drain claims claims4 poison-asfhead poison-random poison-time0 falsesource falsesource-restart
  forge forge-10)
for a in "${ATTACKS[@]}"; do case "$a" in poison-* | falsesource* | forge*) PLAYERS=1 ;; esac; done
[ "$N" -ge 1 ] && [ "$N" -le 20 ] || { echo "hostile.sh: -n takes 1..20" >&2; exit 2; }
mesh_settings SWARM 1000 100 4mbit 0.5
BS=$((RATE * BT / 1000))
HOSTILE="${QEM_HOSTILE:-$BUILD/tests/support/qem-hostile}"
QEM_PLAY="${QEM_PLAY:-$BUILD/tools/qem-play/qem-play}"
mesh_begin hostile.sh /tmp/qem-hostile.XXXXXX -- "$HOSTILE"
tag="ho$$"
HUB=${tag}h SRV=${tag}s ATK=${tag}a

mesh_hub "$HUB" "$LOG/netns.err" || mesh_skip "$MESH_ERR"
mesh_attach "$SRV" 10.77.0.1 "$SRC_CAP" s || mesh_fail "cannot build the network"
mesh_attach "$ATK" 10.77.2.1 "$CLI_CAP" a || mesh_fail "cannot add the attacker"
# The many-address attacks speak from 10.77.2.1 to 10.77.2.12.
for k in $(seq 2 12); do nsx "$ATK" ip addr add "10.77.2.$k/16" dev va; done
for i in $(seq 1 "$N"); do
  mesh_attach "${tag}c$i" "10.77.1.$i" "$CLI_CAP" "c$i" || mesh_fail "cannot add client $i"
done
export QEM_NAT_SERVERS=10.77.0.1 QEM_TIME_SERVERS=10.77.0.1 QEM_LOCAL_TARGET=10.77.0.1

# The forger's stream: another picture and tone, cut as the stream is (the
# same packet size), for the forge attacks.
forge_stream() {
  case " ${ATTACKS[*]} " in *" forge"*) ;; *) return 0 ;; esac
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=15 \
    -f lavfi -i sine=frequency=880:sample_rate=22050 -t 60 -c:v wmv2 -b:v 256k -c:a wmav2 -b:a 64k \
    -f asf -y "$LOG/forge.asf" || mesh_fail "ffmpeg failed"
}

mesh_stream
forge_stream

# The player of the attacked client: reads its player port from fill 100
# on and writes the longest gap between bytes, in seconds, when it ends.
cat > "$LOG/player.py" <<'EOF2'
import signal, socket, sys, time
url, seconds, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
hostport, path = url[len("http://"):].split("/", 1)
host, port = hostport.split(":")
longest, last, t0 = 0.0, None, time.monotonic()
def done(*_, closed=False):
    # A stream that stopped until the end counts as one long wait; the
    # client closing its port at its end does not.
    tail = 0.0 if closed or last is None else time.monotonic() - last
    open(out, "w").write("%.2f\n" % max(longest, tail))
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
s = socket.create_connection((host, int(port)), 10)
s.sendall(("GET /%s HTTP/1.0\r\n\r\n" % path).encode())
s.settimeout(0.5)
while time.monotonic() - t0 < seconds:
    try:
        d = s.recv(65536)
    except socket.timeout:
        continue
    except OSError:
        done(closed=True)
    if not d:
        done(closed=True)
    now = time.monotonic()
    if last is not None:
        longest = max(longest, now - last)
    last = now
done()
EOF2

# Waits for client I's fill 100 and prints its player-port URL (nothing
# when the run ends first).
player_url() {  # run-name I
  local url=
  for _ in $(seq 1 $((SECONDS_RUN * 10))); do
    url=$(grep -m1 -o 'http://[^ ]*' "$LOG/$1-$2.json" 2>/dev/null) && break
    sleep 0.1
  done
  echo "$url"
}

# Waits for client 1's fill 100 and plays its stream until the client ends.
play() {  # run-name
  local url
  url=$(player_url "$1" 1)
  [ -n "$url" ] || return 0
  nsx "${tag}c1" python3 "$LOG/player.py" "$url" "$SECONDS_RUN" "$LOG/$1.wait" 2>/dev/null
}

# When client 1 first drops a peer for a forged block: the time in
# $LOG/RUN.dropped (nothing when it never does within the run).
dropped_at() {  # run-name
  local k
  for k in $(seq 1 $((SECONDS_RUN * 5))); do
    grep -q "refused forged block" "$LOG/$1-1.err" 2>/dev/null && { date +%s.%N >"$LOG/$1.dropped"; return 0; }
    sleep 0.2
  done
}

# With --players: client 3's stream in qem-play (SDL's dummy drivers) for
# PICTURE_SECONDS from its fill 100; its figures in $LOG/RUN.play.
PICTURE_SECONDS=15
pictures() {  # run-name
  local url
  url=$(player_url "$1" 3)
  [ -n "$url" ] || return 0
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy nsx "${tag}c3" timeout $((PICTURE_SECONDS + 10)) \
    "$QEM_PLAY" "$url" --seconds "$PICTURE_SECONDS" --measure >"$LOG/$1.play" 2>/dev/null
}

# The broker of run RUN started again (falsesource-restart): once the
# attacker's join was answered, right after the source's next report; then
# up to 15 s each for the attacker's and the source's joins at the new one.
# Says who joined it first with the source's id and how many joins it kept.
source_reported() {  # broker-log count: the source's reports in it are more than count
  [ "$(grep -c "^recv type=43 .* from=10.77.0.1:" "$1")" -gt "$2" ]
}
restart_broker() {  # run-name
  local old=$LOG/$1-broker.log new=$LOG/$1-broker2.log n first
  qem_until 30 grep -q "^falsesource: broker answered" "$LOG/$1-hostile1.log" ||
    echo "               $1: the attacker's join was not answered"
  n=$(grep -c "^recv type=43 .* from=10.77.0.1:" "$old")
  qem_until 15 source_reported "$old" "$n"
  kill_tree "$BROKER_PID"
  wait "$BROKER_PID" 2> /dev/null
  mesh_broker "$SRV" 10.77.0.1 "$new" 10.77.0.1
  qem_until 15 grep -q "^recv type=20 .* from=10.77.2.1:" "$new"
  qem_until 15 grep -q "^recv type=20 .* from=10.77.0.1:" "$new"
  sleep 1
  first=$(grep -m1 -o "^recv type=20 .* from=10.77.[02].1:" "$new" | grep -o "10.77.[02].1")
  echo "               $1: broker restarted; first join after it from ${first:-nobody}" \
    "(10.77.2.1 the attacker), joins kept: $(grep -c "^join kept" "$new")"
}

# One run: stand-ins, source, the clients one after another (client 1
# first), and the attacker when one is named. Figures in $LOG/RUN-*.json.
run() {  # run-name attack|none
  local name=$1 attack=$2 proto=tcp args=() target
  case "$attack" in */udp) proto=udp; attack=${attack%/udp} ;; esac
  mesh_stand_ins "$SRV" 10.77.0.1 "$name-" 10.77.0.1
  mesh_source "$SRV" 10.77.0.1 10.77.0.1 "$name-" "$LOG/$name-source.err"
  if [ "$attack" != none ]; then
    local addrs=1
    case "$attack" in
      slots-source) target=10.77.0.1:3960; args=(slots --mark) ;;
      requests) target=10.77.0.1:3960; args=(requests) ;;
      holders) target=10.77.0.1:3960; args=(hold -n 4); addrs=12 ;;
      drain) target=10.77.0.1:3960; args=(requests -n 4); addrs=10 ;;
      claims) target=10.77.1.1:3902; args=(claim -n 4); addrs=8 ;;
      claims4) target=10.77.1.1:3902; args=(claim -n 4); addrs=4 ;;
      slots) target=10.77.1.1:3902; args=(slots --mark) ;;
      poison-*) target=10.77.1.1:3902; args=(poison --form "${attack#poison-}" --packet-size "$PKT") ;;
      # The broker's (mesh_stand_ins: port 3940); the clients dial the attacker at 10.77.2.1:3902.
      forge) target=10.77.1.1:3902; args=(forge --forge-file "$LOG/forge.asf") ;;
      forge-10) target=10.77.1.1:3902; args=(forge --forge-file "$LOG/forge.asf" --forge-every 10) ;;
      falsesource | falsesource-restart) target=10.77.0.1:3940
        args=(falsesource --listen 3902 --header-file "$LOG/stream.asf" --packet-size "$PKT") ;;
      *) target=10.77.1.1:3902; args=("$attack") ;;
    esac
    [ "$proto" = udp ] && args+=(--udp)
    local k
    for k in $(seq 1 "$addrs"); do
      nsx "$ATK" "$HOSTILE" "${args[@]}" -t "$target" -b "10.77.2.$k" --id 4915200 --block-time "$BT" \
        --block-size "$BS" --nblock "$NB" --seconds $((SECONDS_RUN + 40)) >"$LOG/$name-hostile$k.log" 2>/dev/null &
      PIDS+=($!)
    done
    # falsesource: its join is in before the clients join.
    case "$attack" in slots-source|requests|drain) sleep 5 ;; holders) sleep 20 ;; falsesource) sleep 3 ;;
      falsesource-restart) restart_broker "$name" ;;
    esac
  fi
  local t0 pids=() probes=() i
  t0=$(date +%s.%N)
  echo "$t0" >"$LOG/$name.start"
  for i in $(seq 1 "$N"); do
    mesh_peer "${tag}c$i" "10.77.1.$i" 10.77.0.1 "$SECONDS_RUN" -l 3902 >"$LOG/$name-$i.json" 2>"$LOG/$name-$i.err" &
    pids+=($!)
    PIDS+=($!)
    if [ "$PLAYERS" = 1 ] && [ "$i" -le 2 ]; then
      # The player of client i, from its fill 100 (the probe connects as
      # soon as the player port takes it) to just before the client's end.
      nsx "${tag}c$i" python3 "$ROOT/tools/bench/player_probe.py" "$LOG/stream.asf" 8901 $((SECONDS_RUN - 3)) \
        >"$LOG/$name-$i.probe" 2>&1 &
      PIDS+=($!)
      probes+=($!)
    fi
    [ "$i" = 1 ] && { play "$name" & PIDS+=($!); }
    [ "$i" = 1 ] && case "$attack" in forge*) dropped_at "$name" & PIDS+=($!) ;; esac
    [ "$i" = 3 ] && [ "$PLAYERS" = 1 ] && { pictures "$name" & PIDS+=($!); }
    sleep "$STAGGER"
  done
  for p in "${pids[@]}" "${probes[@]}"; do wait "$p"; done
  local t1
  t1=$(date +%s.%N)
  mesh_end_source  # the source prints its last summary
  mesh_stop_pids
  echo "$t0 $t1" >"$LOG/$name.span"
}

report() {  # base-name run-name attack
  python3 - "$LOG" "$1" "$2" "$3" <<'EOF'
import json, os, re, sys
log, base, name, attack = sys.argv[1:]
def fig(run):
    f = os.path.join(log, run + "-1.json")
    lines = [l for l in open(f) if l.startswith("{")] if os.path.exists(f) else []
    return json.loads(lines[-1]) if lines else None
def upload(run):
    t = open(os.path.join(log, run + "-source.log")).read()
    m = re.findall(r"served: .* (\d+) bytes up", t)
    t0, t1 = map(float, open(os.path.join(log, run + ".span")).read().split())
    return (int(m[-1]) if m else 0) / max(t1 - t0, 1e-3)
def cont(r):
    return (r["left_after_fill"] - r["missed_after_fill"]) / r["left_after_fill"] if r and r["left_after_fill"] else float("nan")
def wait(run):
    f = os.path.join(log, run + ".wait")
    return float(open(f).read()) if os.path.exists(f) else float("nan")
def fill(r):
    return r["fill100_ms"] / 1000.0 if r and r["fill100_ms"] >= 0 else float("nan")
b, a = fig(base), fig(name)
refused = {}
if name != base:
    for m in re.finditer(r"^refused (.+?) from \S+ \((\d+) so far\)$",
                         open(os.path.join(log, name + ("-source.err" if attack in ("requests", "slots-source", "holders", "drain") else "-1.err"))).read(), re.M):
        refused[m.group(1)] = int(m.group(2))
ratio = fill(a) / fill(b) if b and a else float("nan")
if attack.startswith("forge"):
    f = os.path.join(log, name + ".dropped")
    t0 = float(open(os.path.join(log, name + ".start")).read())
    refused["dropped-after-s"] = int(round(float(open(f).read()) - t0)) if os.path.exists(f) else -1
print("%-14s fill 100 %6.2f s (without %6.2f s, x%.2f)  continuity %.4f (without %.4f)  longest wait %5.2f s (without %5.2f)  source up %7.0f B/s (without %7.0f)  %s" %
      (attack, fill(a), fill(b), ratio, cont(a), cont(b), wait(name), wait(base), upload(name), upload(base),
       " ".join("%s=%d" % kv for kv in sorted(refused.items())) if refused else ""))
EOF
}

PKT=$(python3 -c "
d = open('$LOG/stream.asf', 'rb').read(); o = d.find(bytes([0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9]))
print(int.from_bytes(d[o + 92:o + 96], 'little'))")

players() {  # run-name
  [ "$PLAYERS" = 1 ] || return 0
  python3 - "$LOG" "$1" "$PICTURE_SECONDS" "$N" <<'EOF'
import json, os, sys
log, name, seconds, clients = sys.argv[1:]
out = []
for i in (1, 2):
    f = os.path.join(log, "%s-%d.probe" % (name, i))
    lines = [l for l in open(f) if l.startswith("{")] if os.path.exists(f) else []
    if not lines:
        out.append("player %d: no figures" % i)
        continue
    r = json.loads(lines[-1])
    share = 100.0 * r["forged"] / r["packets"] if r["packets"] else float("nan")
    out.append("player %d: %d packets, forged %.1f %%, holes %d, restarts %.1f/min" %
               (i, r["packets"], share, r["holes"], r["restarts"] * 60.0 / max(r["seconds"], 1)))
if int(clients) >= 3:
    f = os.path.join(log, name + ".play")
    lines = [l for l in open(f) if l.startswith("{")] if os.path.exists(f) else []
    out.append("qem-play 3: %s pictures in %s s" % (json.loads(lines[-1])["pictures"] if lines else "no", seconds))
print("               " + "; ".join(out))
EOF
}

echo "== $N clients, block $BT ms x $NB, stream $RATE B/s, source cap $SRC_CAP, client cap $CLI_CAP, $SECONDS_RUN s each"
run base none
report base base none
players base
for a in "${ATTACKS[@]}"; do
  n=${a//\//-}
  run "$n" "$a"
  report base "$n" "$a"
  players "$n"
done
