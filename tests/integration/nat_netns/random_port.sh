#!/usr/bin/env bash
# The NAT probe behind a router that gives every new flow a random public
# port:
#
#   10.91.1.2 (c) -- r [MASQUERADE --random-fully] 198.18.0.1 -- 198.18.0.10 (s, qem-natd)
#
# The probe's two reliable-UDP connections (to ports 3951 and 3952 of s) leave
# through the router with two different public ports, so the link type is
# 0x220 with the router's address as the public one; the time samples go
# through the same router over TCP. Then the router keeps the ports
# (MASQUERADE without randomisation) and the same probe finds 0x120.
#
# Usage: random_port.sh NAT_PROBE QEM_NATD [keep]   ("keep" leaves the logs)
# Needs root and network namespaces; exits 77 (skipped) otherwise.
set -u

PROBE=${1:?usage: random_port.sh NAT_PROBE QEM_NATD}
NATD=${2:?usage: random_port.sh NAT_PROBE QEM_NATD}
KEEP=${3:-}
SKIP=77
WAIT=${QEM_NETNS_WAIT:-30}  # seconds, bound for every wait below

. "$(dirname "$0")/../../../tools/lib/run.sh"
skip() { echo "SKIP: $*"; exit $SKIP; }
# The logs so far (none before the log folder exists).
dump() {
  [ -n "${LOG:-}" ] || return 0
  for f in "$LOG"/*; do
    [ -f "$f" ] || continue
    echo "----- $(basename "$f")"
    sed -n '1,60p' "$f"
  done
}
fail() { echo "FAIL: $*"; dump; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "network-namespace test needs root"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) not installed"
command -v iptables >/dev/null 2>&1 || skip "iptables not installed"
[ -x "$PROBE" ] || fail "no nat_probe at $PROBE"
[ -x "$NATD" ] || fail "no qem-natd at $NATD"

tag="n$$$RANDOM"
NS_C=${tag}c NS_R=${tag}r NS_S=${tag}s
ALL_NS="$NS_C $NS_R $NS_S"
# The programs started here, then anything else still running inside the
# test's namespaces, are ended before the namespaces go.
[ "$KEEP" = keep ] && QEM_NETNS_KEEP=1
qem_work /tmp/nat_netns.XXXXXX QEM_NETNS_KEEP
LOG=$QEM_WORK

qem_netns_add "$NS_C" 2>"$LOG/netns.err" || skip "ip netns does not work here: $(cat "$LOG/netns.err")"
for ns in $NS_R $NS_S; do qem_netns_add "$ns" || fail "ip netns add $ns"; done

nsx() { qem_nsx "$@"; }

# Built in a subshell that stops at the first failing step: a kernel without
# veth or NAT in namespaces skips the test with the step's message.
(
  set -e
  for ns in $ALL_NS; do ip -n "$ns" link set lo up; done
  ip -n "$NS_R" link add lan type veth peer name eth0 netns "$NS_C"
  ip -n "$NS_R" link add wan type veth peer name eth0 netns "$NS_S"
  ip -n "$NS_R" addr add 10.91.1.1/24 dev lan
  ip -n "$NS_R" addr add 198.18.0.1/24 dev wan
  ip -n "$NS_R" link set lan up
  ip -n "$NS_R" link set wan up
  ip -n "$NS_C" addr add 10.91.1.2/24 dev eth0
  ip -n "$NS_C" link set eth0 up
  ip -n "$NS_C" route add default via 10.91.1.1
  ip -n "$NS_S" addr add 198.18.0.10/24 dev eth0
  ip -n "$NS_S" link set eth0 up
  nsx "$NS_R" sysctl -qw net.ipv4.ip_forward=1
) 2>"$LOG/topology.err"
[ $? -eq 0 ] || skip "cannot build the namespace topology here: $(tail -n 1 "$LOG/topology.err")"

# The router's NAT rule: randomised ports if the kernel has them.
nat_rule() {  # nat_rule [OPTION]
  nsx "$NS_R" iptables -t nat -F POSTROUTING
  nsx "$NS_R" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE "$@"
}
if nat_rule --random-fully 2>"$LOG/iptables.err"; then
  RANDOM_OPT=--random-fully
elif nat_rule --random 2>>"$LOG/iptables.err"; then
  RANDOM_OPT=--random
else
  skip "no port-randomising MASQUERADE here: $(tail -n 1 "$LOG/iptables.err")"
fi

qem_start_in "$NS_S" "$NATD" -b 198.18.0.10 </dev/null >"$LOG/natd.out" 2>"$LOG/natd.err"
for ((i = 0; i < WAIT * 10; i++)); do
  grep -q "^qem-natd: tcp " "$LOG/natd.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "^qem-natd: tcp 3950 udp 3951,3952$" "$LOG/natd.out" || fail "qem-natd did not start on 198.18.0.10"

export QEM_NAT_SERVERS=198.18.0.10 QEM_TIME_SERVERS=198.18.0.10

# probe NAME EXPECTED: one start-up probe from c; its line must match.
probe() {
  nsx "$NS_C" timeout "$((WAIT + 60))" "$PROBE" 10.91.1.2 >"$LOG/$1.out" 2>"$LOG/$1.err"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$1: nat_probe exited with $rc"
  grep -qx -- "$2" "$LOG/$1.out" || fail "$1: expected '$2', got '$(grep '^result=' "$LOG/$1.out")'"
}

probe random "result=0 linkType=220 ipExternal=198.18.0.1 ipInternal=10.91.1.2"
grep -q "^Average Tdiff=" "$LOG/random.out" || fail "random: no time synchronisation through the router"

nat_rule || fail "cannot set a plain MASQUERADE rule"
probe keep "result=0 linkType=120 ipExternal=198.18.0.1 ipInternal=10.91.1.2"

echo "PASS: 0x220 behind MASQUERADE $RANDOM_OPT, 0x120 behind plain MASQUERADE"
exit 0
