#!/usr/bin/env bash
# Relayed connect between two hosts that sit behind separate NAT routers.
#
#   10.1.0.2 (a) -- ra [MASQUERADE] 203.0.113.1 --+
#                                                 +-- "internet" 203.0.113.0/24 -- relay 203.0.113.10
#   10.2.0.2 (b) -- rb [MASQUERADE] 203.0.113.2 --+
#
# Each router drops unsolicited traffic arriving on its WAN side (INPUT and
# FORWARD accept only ESTABLISHED,RELATED there), as home routers do. b listens
# and keeps a connection to the relay, which opens b's NAT towards it; a then
# connects to b's public address through the relay. The test checks that the
# connect succeeds, that a and b both learned their router's public address from
# the VERIFY_CONNECT they received, and that data flows both ways (b echoes).
#
# Usage: relay_nat.sh RUDPCAT [keep]   ("keep" leaves the log folder in place)
# Needs root and network namespaces; exits 77 (skipped) otherwise.
set -u

RUDPCAT=${1:?usage: relay_nat.sh RUDPCAT}
SKIP=77
KEEP=${2:-}
WAIT=${QEM_NETNS_WAIT:-30}    # seconds, bound for every wait below

. "$(dirname "$0")/../../../tools/lib/run.sh"
skip() { echo "SKIP: $*"; exit $SKIP; }
fail() { echo "FAIL: $*"; dump; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "network-namespace test needs root"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) not installed"
command -v iptables >/dev/null 2>&1 || skip "iptables not installed"
[ -x "$RUDPCAT" ] || fail "no rudpcat at $RUDPCAT"

tag="q$$$RANDOM"
NS_NET=${tag}net NS_RA=${tag}ra NS_RB=${tag}rb NS_A=${tag}a NS_B=${tag}b NS_R=${tag}relay
ALL_NS="$NS_A $NS_B $NS_RA $NS_RB $NS_R $NS_NET"
[ "$KEEP" = keep ] && QEM_NETNS_KEEP=1
qem_work /tmp/rudp_netns.XXXXXX QEM_NETNS_KEEP
LOG=$QEM_WORK

dump() {
  for f in "$LOG"/*; do
    [ -f "$f" ] || continue
    echo "----- $(basename "$f")"
    head -c 4000 "$f" | sed -n '1,60p'
  done
}

# Namespaces must work here at all (a container may forbid them).
qem_netns_add "$NS_NET" 2>"$LOG/netns.err" || skip "ip netns does not work here: $(cat "$LOG/netns.err")"
for ns in $NS_A $NS_B $NS_RA $NS_RB $NS_R; do qem_netns_add "$ns" || fail "ip netns add $ns"; done

nsx() { qem_nsx "$@"; }
start_in() { qem_start_in "$@"; }

# The "internet": one bridge in its own namespace.
plug() {  # plug NS IFNAME ADDR: a veth from NS into the bridge
  ip -n "$1" link add "$2" type veth peer name "p$3" netns "$NS_NET"
  ip -n "$NS_NET" link set "p$3" master br0 up
  ip -n "$1" addr add "$4/24" dev "$2"
  ip -n "$1" link set "$2" up
}

router() {  # router NS LANNET: private host behind a MASQUERADE router
  local rns=$1 hns=$2 net=$3
  ip -n "$rns" link add lan type veth peer name eth0 netns "$hns"
  ip -n "$rns" addr add "$net.1/24" dev lan
  ip -n "$rns" link set lan up
  ip -n "$hns" addr add "$net.2/24" dev eth0
  ip -n "$hns" link set eth0 up
  ip -n "$hns" route add default via "$net.1"
  nsx "$rns" sysctl -qw net.ipv4.ip_forward=1
  nsx "$rns" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE
  for chain in INPUT FORWARD; do
    nsx "$rns" iptables -A "$chain" -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    nsx "$rns" iptables -A "$chain" -i wan -j DROP
  done
}
# Built in a subshell that stops at the first failing step: a machine whose
# kernel lacks veth, bridges or NAT in namespaces skips the test with the
# step's message.
(
  set -e
  for ns in $ALL_NS; do ip -n "$ns" link set lo up; done
  ip -n "$NS_NET" link add br0 type bridge
  ip -n "$NS_NET" link set br0 up
  plug "$NS_RA" wan a 203.0.113.1
  plug "$NS_RB" wan b 203.0.113.2
  plug "$NS_R" eth0 r 203.0.113.10
  router "$NS_RA" "$NS_A" 10.1.0
  router "$NS_RB" "$NS_B" 10.2.0
) 2>"$LOG/topology.err"
[ $? -eq 0 ] || skip "cannot build the namespace topology here: $(tail -n 1 "$LOG/topology.err")"

# wait_for FILE PATTERN: bounded wait for a line in a log file.
wait_for() {
  local i
  for ((i = 0; i < WAIT * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Plain reachability through the routers first, so that a broken topology is
# told apart from a transport fault.
# udp_echo_ok NS: a UDP datagram from NS reaches the relay's address and the
# answer comes back through the router.
UDP_ECHO='
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if sys.argv[1] == "serve":
    s.settimeout(5)
    s.bind(("203.0.113.10", 5999))
    d, a = s.recvfrom(64)
    s.sendto(d, a)
else:
    s.settimeout(0.2)
    for _ in range(20):
        s.sendto(b"probe", ("203.0.113.10", 5999))
        try:
            sys.exit(0 if s.recvfrom(64)[0] == b"probe" else 1)
        except socket.timeout:
            pass
    sys.exit(1)
'
udp_echo_ok() {
  start_in "$NS_R" python3 -c "$UDP_ECHO" serve 2>/dev/null
  local srv=$QEM_PID
  nsx "$1" python3 -c "$UDP_ECHO" ask 2>/dev/null
  local rc=$?
  kill "$srv" 2>/dev/null; wait "$srv" 2>/dev/null
  return $rc
}
if command -v python3 >/dev/null 2>&1; then
  udp_echo_ok "$NS_A" || fail "a cannot reach the relay through its router"
  udp_echo_ok "$NS_B" || fail "b cannot reach the relay through its router"
fi

if [ "${QEM_NETNS_TOPOLOGY_ONLY:-}" = 1 ]; then echo "topology ok"; exit 0; fi

start_in "$NS_R" "$RUDPCAT" -b 203.0.113.10 -R 5000 </dev/null >"$LOG/relay.out" 2>"$LOG/relay.err"
start_in "$NS_B" "$RUDPCAT" -b 10.2.0.2 -l 4000 -e -k 203.0.113.10:5000 </dev/null >"$LOG/b.out" 2>"$LOG/b.err"
wait_for "$LOG/b.err" "^connected 203.0.113.10:5000 external " || fail "b did not connect to the relay"
grep -q "^connected 203.0.113.10:5000 external 203.0.113.2:4000$" "$LOG/b.err" \
  || fail "b did not learn its router's public address 203.0.113.2:4000"

# a sends a payload through the connection and keeps its input open until the
# echo has come back in full, then closes it (rudpcat then disconnects).
head -c 200000 /dev/urandom >"$LOG/payload"
size=$(stat -c %s "$LOG/payload")
(
  cat "$LOG/payload"
  for ((i = 0; i < WAIT * 10; i++)); do
    [ "$(stat -c %s "$LOG/a.out" 2>/dev/null || echo 0)" -ge "$size" ] && break
    sleep 0.1
  done
) | nsx "$NS_A" timeout "$((WAIT + 25))" "$RUDPCAT" -b 10.1.0.2 -p 4001 -r 203.0.113.10:5000 203.0.113.2 4000 \
      >"$LOG/a.out" 2>"$LOG/a.err"
rc=$?
[ "$rc" -eq 0 ] || fail "connecting rudpcat exited with $rc"
grep -q "^connected 203.0.113.2:4000 external 203.0.113.1:4001$" "$LOG/a.err" \
  || fail "a did not connect through the relay or did not learn its router's public address 203.0.113.1:4001"
cmp -s "$LOG/payload" "$LOG/b.out" || fail "b did not receive a's bytes intact ($(stat -c %s "$LOG/b.out") of $size)"
cmp -s "$LOG/payload" "$LOG/a.out" || fail "a did not receive b's echo intact ($(stat -c %s "$LOG/a.out") of $size)"
# The connection was set up through the relay: it forwarded the request and b
# took it from the relay, naming a's public address.
grep -q "^CONNECT_FW=" "$LOG/relay.err" || fail "the relay forwarded no connect request"
grep -q "^RELAY_CONNECT=" "$LOG/b.err" || fail "b received no relayed connect"
echo "PASS: relayed connect across two NATs, data both ways"
exit 0
