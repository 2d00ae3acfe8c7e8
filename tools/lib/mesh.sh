# The namespace mesh of the swarm benchmarks (tools/bench/swarm.sh and
# hostile.sh): a hub namespace with a bridge, one namespace per host on it
# through a veth pair with an upload cap on its egress, the neighbour-table
# thresholds a mesh of many namespaces needs, and the clean-up of all of it.
# Source it:
#
#   . "$top/tools/lib/mesh.sh"
# shellcheck shell=bash

MESH_NSS=()    # namespaces made here, deleted by mesh_cleanup
MESH_NEIGH=()  # sysctl=value pairs to put back

# nsx NS CMD...: CMD inside namespace NS.
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# mesh_missing: why this machine cannot run a mesh (root for namespaces,
# ip and tc, ffmpeg for the stream), on standard output; nothing when it can.
mesh_missing() {
  if [ "$(id -u)" -ne 0 ]; then echo "the mesh needs root for network namespaces"
  elif ! command -v ip > /dev/null 2>&1; then echo "ip (iproute2) not installed"
  elif ! command -v tc > /dev/null 2>&1; then echo "tc (iproute2) not installed"
  elif ! command -v ffmpeg > /dev/null 2>&1; then echo "ffmpeg not installed"
  fi
}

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
