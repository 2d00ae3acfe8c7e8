#!/usr/bin/env bash
# qem-source -p 0: the source takes a port free for TCP and reliable UDP
# alike, says which in its line "qem-source listening on ADDR:PORT", holds
# both sockets on it, and a client joins it there. As root the run has a
# network namespace of its own whose ephemeral ports are ten, of which
# nine are held for UDP beforehand: the system's first pick is then almost
# always a port whose UDP half is taken, and the source must try again from
# a new pick until it gets the tenth. Elsewhere it runs on this machine's
# loopback without that hold.
#
# Usage: source_port.sh TOOLS_DIR
set -u
TOOLS=$1
top=$(cd "$(dirname "$0")/../../.." && pwd)
. "$top/tools/lib/run.sh"
command -v ffmpeg > /dev/null || { echo "SKIP: ffmpeg not installed"; exit 77; }
HOLD=0
qem_private_net QEM_SOURCE_PORT_NETNS "$0" "$@" && HOLD=1
T=$TOOLS
qem_work /tmp/qem-source-port.XXXXXX QEM_SOURCE_PORT_KEEP
work=$QEM_WORK
fail() {
  echo "FAIL: $*"
  qem_dump 15 "$work"/*.out "$work"/*.err
  exit 1
}

ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 \
  -f lavfi -i sine=frequency=440:sample_rate=22050 -t 20 -c:v wmv2 -b:v 128k -c:a wmav2 -b:a 64k \
  -f asf -y "$work/stream.asf" || fail "ffmpeg could not make the stream"

qem_bg "$work/natd.out" - "$T/qem-natd/qem-natd" -p 0 -u 0,0
qem_bg "$work/broker.out" - "$T/qem-broker/qem-broker" 0
broker=$QEM_PID
qem_until 10 grep -q '^qem-natd: tcp' "$work/natd.out" || fail "qem-natd did not start"
qem_until 10 grep -q 'listening on' "$work/broker.out" || fail "qem-broker did not start"
read -r tcp udpa udpb < <(sed -n 's/^qem-natd: tcp \([0-9]*\) udp \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$work/natd.out")
bport=$(sed -n 's/^qem-broker listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/broker.out")
export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_LOCAL_TARGET=127.0.0.1
export QEM_NAT_TCP_PORT=$tcp QEM_TIME_PORT=$tcp QEM_NAT_UDP_PORT_A=$udpa QEM_NAT_UDP_PORT_B=$udpb

FIRST=41000 LAST=41009
if [ $HOLD = 1 ]; then
  # Ten ephemeral ports; UDP held on all but the last.
  sysctl -qw net.ipv4.ip_local_port_range="$FIRST $LAST" || fail "cannot narrow the ephemeral ports"
  python3 -c '
import signal, socket, sys
held = []
for p in range(int(sys.argv[1]), int(sys.argv[2])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", p))
    held.append(s)
print("held", flush=True)
signal.pause()' "$FIRST" "$LAST" > "$work/hold.out" 2>&1 &
  qem_keep $!
  qem_until 10 grep -q '^held' "$work/hold.out" || fail "cannot hold the UDP ports"
fi

qem_bg "$work/source.out" "$work/source.err" env QEM_LOG="$work/source.log" "$T/qem-source/qem-source" \
  -b 127.0.0.1 -p 0 --broker "127.0.0.1:$bport" --id 1200.0.0.0 --block-time 250 --rate 40000 "$work/stream.asf"
src=$QEM_PID
qem_until 30 grep -q '^qem-source listening on ' "$work/source.out" || fail "qem-source printed no listening line"
sport=$(sed -n 's/^qem-source listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/source.out")
[ -n "$sport" ] && [ "$sport" != 0 ] || fail "no port in the listening line: $(head -n 1 "$work/source.out")"
grep -q "^qem-source: stream 4b0000 on 127.0.0.1:$sport," "$work/source.out" ||
  fail "the stream line names another port than $sport"
qem_wait_listening 10 "$src" tcp "$sport" || fail "qem-source does not listen on TCP port $sport"
qem_wait_listening 10 "$src" udp "$sport" || fail "qem-source holds no UDP socket on port $sport"
if [ $HOLD = 1 ]; then
  [ "$sport" = "$LAST" ] || fail "qem-source took port $sport, whose UDP half is held (only $LAST is free)"
  sysctl -qw net.ipv4.ip_local_port_range="32768 60999"
fi
qem_until 30 grep -q 'recv type=20' "$work/broker.out" || fail "the source did not register at the broker"
# The broker is told at its start where the source is: now that its port is
# known, a broker on the same port that lists it as the source. The
# source's next report finds it unknown there and joins again.
kill "$broker" && wait "$broker" 2> /dev/null
qem_bg "$work/broker2.out" - "$T/qem-broker/qem-broker" -o "127.0.0.1:$sport" "$bport"
qem_until 10 grep -q 'listening on' "$work/broker2.out" || fail "qem-broker did not start again on $bport"
qem_until 30 grep -q 'recv type=20' "$work/broker2.out" || fail "the source did not join the broker told of it"

# A client joins the source on that port.
play=$(python3 -c "import sys; sys.path.insert(0, '$top/tests/support'); from free_port import free_port; print(free_port())")
qem_bg "$work/peer.out" "$work/peer.err" env QEM_LOG="$work/peer.log" "$T/qem-peer/qem-peer" -t 60 -b 127.0.0.1 \
  -p "$play" "dora://127.0.0.1:$bport/1200.0.0.0"
qem_until 60 grep -q '^peer connected 127.0.0.1:' "$work/source.out" || fail "no client joined the source"
grep -q 'join kept' "$work/broker2.out" && fail "the broker kept a join out"
echo "PASS: qem-source -p 0 took port $sport$([ $HOLD = 1 ] && echo " past nine picks whose UDP half was held"), and a client joined it"
