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
export DEMO_NAT_TCP=$(port STREAM) DEMO_NAT_A=$(port DGRAM) DEMO_NAT_B=$(port DGRAM)
export DEMO_BROKER_PORT=$(port BOTH) DEMO_SOURCE_PORT=$(port BOTH) DEMO_LIST_PORT=$(port STREAM)
export DEMO_PLAY_PORT=$(port STREAM) DEMO_BLOCK_TIME=250
OUT=$(mktemp /tmp/qem-demo-test.XXXXXX)
bash "$ROOT/tools/demo.sh" --client --build "$BUILD" >"$OUT" 2>&1 &
DEMO=$!
finish() {
  kill -TERM "$DEMO" 2>/dev/null
  wait "$DEMO" 2>/dev/null
  rm -rf "$(sed -n 's/.*(logs in \(.*\))$/\1/p' "$OUT")"
  rm -f "$OUT"
}
trap finish EXIT
fail() { echo "FAIL: $*"; cat "$OUT"; exit 1; }

URL=
for _ in $(seq 1 240); do
  URL=$(sed -n 's/^player URL: \([^ ]*\).*/\1/p' "$OUT" | head -1)
  [ -n "$URL" ] && break
  grep -q "the client ended" "$OUT" && fail "the client ended early"
  sleep 0.5
done
[ -n "$URL" ] || fail "no player URL within 120 s"
codecs=$(timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$URL" | sort | tr '\n' ' ')
[ "$codecs" = "wmav2 wmv2 " ] || fail "ffprobe found: $codecs"
PIDS=$(sed -n 's/.*(pid \([0-9]*\),.*/\1/p' "$OUT")
kill -TERM "$DEMO"
wait "$DEMO"
grep -q "demo.sh: stopped" "$OUT" || fail "the demo did not stop"
for p in $PIDS; do kill -0 "$p" 2>/dev/null && fail "process $p still runs after the demo stopped"; done

# The channel list's port is taken by something else.
python3 -c "import socket, time
s = socket.socket(); s.bind(('127.0.0.1', $DEMO_LIST_PORT)); s.listen(1); time.sleep(120)" &
HOLDER=$!
for _ in $(seq 1 50); do [ -n "$(ss -Hltn "sport = :$DEMO_LIST_PORT")" ] && break; sleep 0.1; done
: >"$OUT"
rc=0
timeout 120 bash "$ROOT/tools/demo.sh" --client --build "$BUILD" >"$OUT" 2>&1 || rc=$?
kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null
rm -rf "$(sed -n 's/.*(logs in \(.*\))$/\1/p' "$OUT")"
[ "$rc" = 1 ] || fail "the demo with the list port taken exited with $rc, not 1"
grep -q '^demo.sh: qem-listd ' "$OUT" || fail "the demo did not name qem-listd"
grep -q 'qem-listd  http' "$OUT" && fail "the demo reported qem-listd as started"
PIDS=$(sed -n 's/.*(pid \([0-9]*\),.*/\1/p' "$OUT")
[ -n "$PIDS" ] || fail "the demo started nothing before qem-listd"
for p in $PIDS; do kill -0 "$p" 2>/dev/null && fail "process $p still runs after the demo gave up"; done
echo "PASS: $URL decodes as $codecs; a taken list port ends the demo with status 1"
