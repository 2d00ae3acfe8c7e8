#!/usr/bin/env bash
# tools/demo.sh --client on free loopback ports: the printed player URL
# serves a stream that ffprobe decodes, and TERM stops every program the
# demo started. Then, with the channel list's port taken, the demo names
# qem-listd, exits 1 and leaves nothing running.
#
# Usage: demo_test.sh ROOT BUILD SUPPORT_DIR
set -u
ROOT=$1 BUILD=$2 SUPPORT=$3
# port STREAM|DGRAM|BOTH: a free loopback port of that kind (BOTH: for a
# program that binds TCP and UDP on it).
port() { python3 -c "import sys; sys.path.insert(0, '$SUPPORT'); import socket; from free_port import free_port, free_port_both; print(free_port_both() if '$1' == 'BOTH' else free_port(getattr(socket, 'SOCK_$1')))"; }
# pick_ports [LIST]: the demo's ports, each picked free just before (the
# channel list's LIST when given).
pick_ports() {
  export DEMO_NAT_TCP=$(port STREAM) DEMO_NAT_A=$(port DGRAM) DEMO_NAT_B=$(port DGRAM)
  export DEMO_BROKER_PORT=$(port BOTH) DEMO_SOURCE_PORT=$(port BOTH) DEMO_LIST_PORT=${1:-$(port STREAM)}
  export DEMO_PLAY_PORT=$(port STREAM) DEMO_BLOCK_TIME=250
}
# clashed [NAME]: the demo's output in $OUT says that a program other than
# NAME could not take its port (another program took the pick first).
clashed() {
  grep -v "^demo.sh: ${1:-none} " "$OUT" | grep -q -e '^demo.sh: .* is not listening on ' -e '^demo.sh: .* ended at its start' \
    -e 'player port taken'
}
forget() { rm -rf "$(sed -n 's/.*(logs in \(.*\))$/\1/p' "$OUT")"; }
OUT=$(mktemp /tmp/qem-demo-test.XXXXXX)
DEMO=
finish() {
  [ -n "$DEMO" ] && kill -TERM "$DEMO" 2>/dev/null
  [ -n "$DEMO" ] && wait "$DEMO" 2>/dev/null
  forget
  rm -f "$OUT"
}
trap finish EXIT
fail() { echo "FAIL: $*"; cat "$OUT"; exit 1; }

# The demo with its client, started again on new picks while a port was
# taken first.
for try in 1 2 3 4 5; do
  pick_ports
  : >"$OUT"
  bash "$ROOT/tools/demo.sh" --client --build "$BUILD" >"$OUT" 2>&1 &
  DEMO=$!
  URL=
  for _ in $(seq 1 240); do
    URL=$(sed -n 's/^player URL: \([^ ]*\).*/\1/p' "$OUT" | head -1)
    [ -n "$URL" ] && break
    grep -q "the client ended" "$OUT" && break
    kill -0 "$DEMO" 2>/dev/null || break
    sleep 0.5
  done
  [ -n "$URL" ] && break
  clashed && [ "$try" -lt 5 ] || break
  kill -TERM "$DEMO" 2>/dev/null
  wait "$DEMO" 2>/dev/null
  forget
done
[ -n "$URL" ] || { grep -q "the client ended" "$OUT" && fail "the client ended early"; }
[ -n "$URL" ] || fail "no player URL within 120 s"
codecs=$(timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$URL" | sort | tr '\n' ' ')
[ "$codecs" = "wmav2 wmv2 " ] || fail "ffprobe found: $codecs"
PIDS=$(sed -n 's/.*(pid \([0-9]*\),.*/\1/p' "$OUT")
kill -TERM "$DEMO"
wait "$DEMO"
grep -q "demo.sh: stopped" "$OUT" || fail "the demo did not stop"
for p in $PIDS; do kill -0 "$p" 2>/dev/null && fail "process $p still runs after the demo stopped"; done

DEMO=
# The channel list's port is taken by something else (the other ports picked
# again while one of theirs was taken first).
python3 -c "import socket, time
s = socket.socket(); s.bind(('127.0.0.1', $DEMO_LIST_PORT)); s.listen(1); time.sleep(120)" &
HOLDER=$!
for _ in $(seq 1 50); do [ -n "$(ss -Hltn "sport = :$DEMO_LIST_PORT")" ] && break; sleep 0.1; done
for try in 1 2 3 4 5; do
  : >"$OUT"
  rc=0
  timeout 120 bash "$ROOT/tools/demo.sh" --client --build "$BUILD" >"$OUT" 2>&1 || rc=$?
  clashed qem-listd && [ "$try" -lt 5 ] || break
  forget
  pick_ports "$DEMO_LIST_PORT"
done
kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null
forget
[ "$rc" = 1 ] || fail "the demo with the list port taken exited with $rc, not 1"
grep -q '^demo.sh: qem-listd ' "$OUT" || fail "the demo did not name qem-listd"
grep -q 'qem-listd  http' "$OUT" && fail "the demo reported qem-listd as started"
PIDS=$(sed -n 's/.*(pid \([0-9]*\),.*/\1/p' "$OUT")
[ -n "$PIDS" ] || fail "the demo started nothing before qem-listd"
for p in $PIDS; do kill -0 "$p" 2>/dev/null && fail "process $p still runs after the demo gave up"; done
echo "PASS: $URL decodes as $codecs; a taken list port ends the demo with status 1"
