# The namespace mesh of the swarm runs (tools/bench/swarm.sh, hostile.sh,
# fault_steps.sh and tests/integration/hostile/honest.sh): a hub namespace
# with a bridge, one namespace per host on it through a veth pair with an
# upload cap on its egress, the neighbour-table thresholds a mesh of many
# namespaces needs, the clean-up of all of it, and the programs of a run
# started on it: the stand-ins, the stream source on a test stream and the
# headless clients. Source it:
#
#   . "$top/tools/lib/mesh.sh"
# It sources tools/lib/run.sh as well.
# shellcheck shell=bash
# shellcheck source=run.sh
. "$(dirname "${BASH_SOURCE[0]}")/run.sh"

MESH_NSS=()    # namespaces made here, deleted by mesh_cleanup
MESH_NEIGH=()  # sysctl=value pairs to put back

# nsx NS CMD...: CMD inside namespace NS.
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# mesh_missing [COMMAND...]: why this machine cannot run a mesh (root for
# namespaces, ip and tc, ffmpeg for the stream, then each COMMAND named), on
# standard output; nothing when it can.
mesh_missing() {
  local c
  if [ "$(id -u)" -ne 0 ]; then echo "the mesh needs root for network namespaces"
  elif ! command -v ip > /dev/null 2>&1; then echo "ip (iproute2) not installed"
  elif ! command -v tc > /dev/null 2>&1; then echo "tc (iproute2) not installed"
  elif ! command -v ffmpeg > /dev/null 2>&1; then echo "ffmpeg not installed"
  else
    for c in "$@"; do
      command -v "$c" > /dev/null 2>&1 || { echo "$c not installed"; return 0; }
    done
  fi
}

# mesh_skip TEXT: the run cannot be made here: says so and exits 77 (skipped).
mesh_skip() { echo "SKIP: $*"; exit 77; }

# mesh_settings PREFIX BLOCK-TIME NBLOCK SOURCE-CAP STAGGER: a run's settings
# from the environment, PREFIX_BLOCK_TIME (ms), PREFIX_NBLOCK, PREFIX_RATE
# (stream bytes/s, 40000), PREFIX_SOURCE_CAP and PREFIX_CLIENT_CAP (tc
# rates; a client's 2mbit) and PREFIX_STAGGER (seconds between joins), the
# defaults given, into BT, NB, RATE, SRC_CAP, CLI_CAP and STAGGER.
mesh_settings() {
  local v=$1_BLOCK_TIME
  BT=${!v:-$2}
  v=$1_NBLOCK NB=${!v:-$3}
  v=$1_RATE RATE=${!v:-40000}
  v=$1_SOURCE_CAP SRC_CAP=${!v:-$4}
  v=$1_CLIENT_CAP CLI_CAP=${!v:-2mbit}
  v=$1_STAGGER STAGGER=${!v:-$5}
}

# mesh_begin WHO LOG-TEMPLATE [COMMAND...] [-- PROGRAM...]: the start of a
# mesh script named WHO: skipped (77) when the machine cannot run a mesh or
# lacks a COMMAND; ended with 1 when the stand-ins, the source, the client
# (in T, set to $BUILD/tools) or a PROGRAM named are not built; then its log
# folder (mktemp -d LOG-TEMPLATE) in LOG, the kept pids in PIDS, and the
# traps that end them all, delete the mesh and remove the folder (kept and
# named when KEEP is 1) when the script ends.
mesh_begin() {
  MESH_WHO=$1
  local tmpl=$2 needs=() why p
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do needs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  why=$(mesh_missing "${needs[@]}")
  [ -z "$why" ] || mesh_skip "$why"
  T="$BUILD/tools"
  for p in "$T/qem-natd/qem-natd" "$T/qem-broker/qem-broker" "$T/qem-source/qem-source" "$T/qem-peer/qem-peer" "$@"; do
    [ -x "$p" ] || { echo "$MESH_WHO: no $p (build first, or --build DIR)" >&2; exit 1; }
  done
  LOG=$(mktemp -d "$tmpl")
  PIDS=()
  trap mesh_end EXIT
  trap 'exit 1' INT TERM
}
mesh_end() {
  mesh_stop_pids
  mesh_cleanup "$MESH_WHO"
  if [ "${KEEP:-0}" = 1 ]; then echo "logs in $LOG"; else rm -rf "$LOG"; fi
}

# mesh_stop_pids: ends every program kept in PIDS and forgets them.
mesh_stop_pids() {
  mesh_stop "${PIDS[@]}"
  PIDS=()
}

# mesh_fail TEXT: WHO: TEXT on standard error, and the script ends with 1.
mesh_fail() { echo "$MESH_WHO: $*" >&2; exit 1; }

# mesh_stop PID...: each process with the processes under it, then waited for.
mesh_stop() {
  local p
  for p in "$@"; do kill_tree "$p"; done
  for p in "$@"; do wait "$p" 2> /dev/null; done
}

# kill_tree PID [SIGNAL]: a process this script started and the processes
# under it (a client runs under a subshell, ip netns exec and time).
kill_tree() {
  local c
  for c in $(pgrep -P "$1" 2> /dev/null); do kill_tree "$c" "${2:-TERM}"; done
  kill "-${2:-TERM}" "$1" 2> /dev/null
}

# mesh_neigh_raise HOSTS WHO: every host of the mesh may hold an entry for
# every other, in every family, and the kernel's tables are shared by all
# namespaces: raises the thresholds for the run (put back by mesh_cleanup)
# and says so, as WHO.
mesh_neigh_raise() {
  local need=$(($1 * $1 * 2 + 1024)) fam k key cur want short=()
  for fam in ipv4 ipv6; do
    for k in 1 2 3; do
      key=net.$fam.neigh.default.gc_thresh$k
      want=$((need * k / 3))
      # Outside the first network namespace the kernel shows no thresholds
      # (the table is still shared): a run from there cannot raise them.
      if ! cur=$(sysctl -n "$key" 2> /dev/null); then
        [ "$k" = 3 ] && short+=("$key (not visible here)")
        continue
      fi
      [ "$cur" -ge "$want" ] && continue
      if sysctl -qw "$key=$want" 2> /dev/null; then MESH_NEIGH+=("$key=$cur"); else short+=("$key=$cur"); fi
    done
  done
  [ ${#MESH_NEIGH[@]} -gt 0 ] &&
    echo "$2: neighbour-table thresholds raised for the run (up to $need entries; were ${MESH_NEIGH[*]})"
  # A mesh past about 32 hosts overflows the default table: say so.
  [ ${#short[@]} -gt 0 ] && [ "$need" -gt 2048 ] &&
    echo "$2: cannot raise the neighbour-table thresholds (${short[*]}): a mesh of $1 hosts may overflow them" \
      "(run from the first network namespace, as root)" >&2
  return 0
}

# mesh_hub HUB LOG: the hub namespace with its bridge. 1 when namespaces or
# bridges do not work here, with the reason in MESH_ERR.
mesh_hub() {
  MESH_HUB=$1
  if ! ip netns add "$MESH_HUB" 2> "$2"; then
    MESH_ERR="ip netns does not work here: $(cat "$2")"
    return 1
  fi
  MESH_NSS+=("$MESH_HUB")
  nsx "$MESH_HUB" ip link add br0 type bridge || { MESH_ERR="no bridge support"; return 1; }
  nsx "$MESH_HUB" ip link set br0 up
  nsx "$MESH_HUB" ip link set lo up
}

# mesh_attach NS ADDR CAP NAME: namespace NS on the hub with ADDR/16 through
# the veth pair vNAME/pNAME, its upload capped at CAP (a tc rate; "-" for
# none).
mesh_attach() {
  local ns=$1 addr=$2 cap=$3 n=$4
  ip netns add "$ns" && MESH_NSS+=("$ns")
  ip link add "v$n" netns "$ns" type veth peer name "p$n" netns "$MESH_HUB" || return 1
  nsx "$MESH_HUB" ip link set "p$n" master br0 up
  nsx "$ns" ip link set lo up
  nsx "$ns" ip addr add "$addr/16" dev "v$n"
  nsx "$ns" ip link set "v$n" up
  [ "$cap" = - ] || nsx "$ns" tc qdisc add dev "v$n" root tbf rate "$cap" burst 32kb latency 400ms || return 1
}

# mesh_stream: the test stream the sources of a run serve, 60 s of test
# picture and tone in ASF (about 320 kbit/s), in $LOG/stream.asf.
mesh_stream() {
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=15 \
    -f lavfi -i sine=frequency=440:sample_rate=22050 -t 60 -c:v wmv2 -b:v 256k -c:a wmav2 -b:a 64k \
    -f asf -y "$LOG/stream.asf" || mesh_fail "ffmpeg failed"
}

# mesh_stand_ins NS ADDR PREFIX SOURCE: qem-natd and qem-broker (port 3940)
# in NS bound to ADDR, the broker told that the stream's source is
# mesh_source's at SOURCE (port 3960), their output in $LOG/PREFIXnatd.log
# and PREFIXbroker.log, kept in PIDS; half a second for them to come up. T
# names the tools' build.
mesh_stand_ins() {
  nsx "$1" "$T/qem-natd/qem-natd" -b "$2" > "$LOG/${3}natd.log" 2>&1 &
  PIDS+=($!)
  mesh_broker "$1" "$2" "$LOG/${3}broker.log" "$4"
  sleep 0.5
}

# mesh_broker NS ADDR LOGFILE SOURCE: qem-broker alone (port 3940) in NS
# bound to ADDR, told that the source is at SOURCE:3960, its output in
# LOGFILE; kept in PIDS and in BROKER_PID (a broker started again).
mesh_broker() {
  nsx "$1" "$T/qem-broker/qem-broker" -b "$2" -o "$4:3960" 3940 > "$3" 2>&1 &
  BROKER_PID=$!
  PIDS+=($BROKER_PID)
}

# mesh_source NS ADDR BROKER PREFIX ERR: qem-source in NS on ADDR port 3960
# serving $LOG/stream.asf as stream 1200.0.0.0 (block time BT, NBLOCK NB,
# RATE bytes/s) to the broker at BROKER:3940; its standard output in
# $LOG/PREFIXsource.log, its standard error to ERR. Kept in PIDS and in
# SRC_PID. Then up to 30 s for its registration in $LOG/PREFIXbroker.log;
# 1 when it did not come.
mesh_source() {
  nsx "$1" "$T/qem-source/qem-source" -b "$2" -p 3960 --broker "$3:3940" --id 1200.0.0.0 \
    --block-time "$BT" --nblock "$NB" --rate "$RATE" "$LOG/stream.asf" > "$LOG/${4}source.log" 2> "$5" &
  SRC_PID=$!
  PIDS+=($SRC_PID)
  local i
  for i in $(seq 1 300); do
    grep -q "recv type=20" "$LOG/${4}broker.log" && return 0
    sleep 0.1
  done
  return 1
}

# mesh_peer NS ADDR BROKER SECONDS [OPTION...]: a headless client (qem-peer)
# in NS bound to ADDR for SECONDS on stream 1200.0.0.0 of the broker at
# BROKER:3940, with its player port 8901 unless an OPTION names another; in
# the foreground (the caller redirects and backgrounds it). The command in
# the array MESH_PEER_RUN, when set, runs it (a timer).
mesh_peer() {
  local ns=$1 addr=$2 broker=$3 secs=$4
  shift 4
  local port=(-p 8901)
  case " $* " in *" -p "*) port=() ;; esac
  nsx "$ns" ${MESH_PEER_RUN[@]+"${MESH_PEER_RUN[@]}"} "$T/qem-peer/qem-peer" -t "$secs" -b "$addr" "${port[@]}" "$@" \
    "dora://$broker:3940/1200.0.0.0"
}

# mesh_end_source: ends the stream source with SIGINT, so that it prints its
# last summary line, and waits for it.
mesh_end_source() {
  kill_tree "$SRC_PID" INT
  wait "$SRC_PID" 2> /dev/null
}

# mesh_cleanup WHO: deletes the namespaces made here and puts the
# neighbour-table thresholds back (saying so, as WHO).
mesh_cleanup() {
  local ns
  for ns in "${MESH_NSS[@]}"; do ip netns del "$ns" 2> /dev/null; done
  MESH_NSS=()
  if [ ${#MESH_NEIGH[@]} -gt 0 ]; then
    sysctl -qw "${MESH_NEIGH[@]}" && echo "$1: neighbour-table thresholds put back (${MESH_NEIGH[*]})"
    MESH_NEIGH=()
  fi
}
