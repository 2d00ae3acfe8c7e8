#!/usr/bin/env bash
# A rudpcat listener under a steady flood of CONNECTs, each from another
# loopback address (127.0.0.0/8 is all loopback) that never answers, at
# RATE datagrams a second: once the flood has had longer than a half-open
# slot lives, a real rudpcat sends it 1 MB, and the flooded listener itself
# connects out to a third rudpcat.  Runs for each rate given (default 20
# and 200) and prints what succeeded. Then 200 completed hand-shakes from 20
# addresses that say nothing more (handshake_flood.py) fill the listener,
# and a newcomer must still be taken.
#
# Usage: connect_flood.sh RUDPCAT [RATE...]
set -u

RUDPCAT=${1:?usage: connect_flood.sh RUDPCAT [RATE...]}
shift
RATES=${*:-20 200}
FILL=${QEM_FLOOD_FILL:-21}   # seconds of flood before the real connects
LOG=$(mktemp -d /tmp/rudp_flood.XXXXXX)
PIDS=()

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$LOG"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  for f in "$LOG"/*.err; do [ -f "$f" ] && { echo "----- $(basename "$f")"; grep -v 'RTO=\|DISC\|left out\|^[0-9]*:[0-9]*:' "$f" | tail -n 15; }; done
  exit 1
}

command -v python3 >/dev/null 2>&1 || { echo "SKIP: python3 not installed"; exit 77; }
[ -x "$RUDPCAT" ] || fail "no rudpcat at $RUDPCAT"

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for() {  # wait_for FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# listen NAME ARGS...: a rudpcat listener (-l PORT ARGS...) on a port picked
# free just before, its output in $LOG/NAME.out and .err; sets PORT and PID
# once it listens. Another program may take the port first: the listener
# then ends with "cannot bind" and is started again on a new pick. 1 when it
# did not start.
listen() {
  local name=$1 i t
  shift
  for ((i = 0; i < 20; i++)); do
    PORT=$(free_port)
    "$RUDPCAT" -l "$PORT" "$@" </dev/null >"$LOG/$name.out" 2>"$LOG/$name.err" &
    PID=$!
    PIDS+=($PID)
    for ((t = 0; t < 100; t++)); do
      grep -q "^listening on" "$LOG/$name.err" 2>/dev/null || ! kill -0 "$PID" 2>/dev/null && break
      sleep 0.1
    done
    grep -q "^listening on" "$LOG/$name.err" && return 0
    grep -q "cannot bind" "$LOG/$name.err" || return 1
  done
  return 1
}

# The flood: CONNECT datagrams (2 channels, the throttle values a real host
# announces) from 127.a.b.c:port, a new source and challenge each time.
FLOOD='
import os, socket, struct, sys, time
port, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
body = struct.pack(">BBBBII", 2, 0xFF, 1, 0, 44, 1) + struct.pack(">HHIIIIIII", 0, 1300, 1300, 2, 0, 0, 5000, 2, 2)
start = time.monotonic()
n = 0
while time.monotonic() - start < seconds:
    due = int((time.monotonic() - start) * rate)
    while n < due:
        n += 1
        src = "127.%d.%d.%d" % (1 + n // 62500 % 250, n // 250 % 250, 1 + n % 250)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((src, 0))
            s.sendto(struct.pack(">HBBI", 0xFFFF, 0, 1, int(time.monotonic() * 1000) & 0xFFFFFFFF) + os.urandom(4) + body,
                     ("127.0.0.1", port))
        except OSError:
            pass
        s.close()
    time.sleep(0.002)
print("sent %d" % n)
'

for rate in $RATES; do
  listen "o$rate" || fail "the outgoing target did not start"
  Q=$PORT
  # The flooded listener opens its own connection only once the flood has
  # filled what it can.
  listen "d$rate" -k "127.0.0.1:$Q" -w "$(( (FILL + 2) * 1000 ))" || fail "the flooded listener did not start"
  P=$PORT
  dpid=$PID
  python3 -c "$FLOOD" "$P" "$rate" "$((FILL + 15))" >"$LOG/flood$rate.out" 2>&1 &
  PIDS+=($!)
  fpid=$!
  sleep "$FILL"
  in=0
  head -c 1000000 /dev/urandom >"$LOG/payload"
  if timeout 20 "$RUDPCAT" 127.0.0.1 "$P" <"$LOG/payload" >/dev/null 2>"$LOG/c$rate.err" \
      && wait_for "$LOG/d$rate.err" "^closed 127.0.0.1:" 10; then
    in=1
  fi
  out=0
  wait_for "$LOG/d$rate.err" "^connected 127.0.0.1:$Q external " 15 && out=1
  received=$(stat -c %s "$LOG/d$rate.out")
  echo "flood of $rate CONNECTs a second: connect with 1 MB $([ $in = 1 ] && echo succeeded || echo failed) ($received bytes), outgoing connect $([ $out = 1 ] && echo succeeded || echo failed)"
  kill "$fpid" "$dpid" 2>/dev/null
  wait "$fpid" "$dpid" 2>/dev/null
  [ "$in" = 1 ] && [ "$received" -eq 1000000 ] || fail "the real connect under a flood of $rate/s did not get its 1 MB through"
  [ "$out" = 1 ] || fail "the flooded listener could not connect out under a flood of $rate/s"
done
# Completed hand-shakes, then silence: 200 from 20 addresses fill every slot
# a listener gives to incoming connections; a newcomer that comes a second
# later is still taken, once the silent ones are 5 s old.
listen silent || fail "the listener for silent hand-shakes did not start"
spid=$PID
python3 "$(dirname "$0")/handshake_flood.py" "$RUDPCAT" "$PORT" --once --step 1 >"$LOG/silent.out" 2>&1
silent=$?
cat "$LOG/silent.out"
kill "$spid" 2>/dev/null
wait "$spid" 2>/dev/null
[ "$silent" = 0 ] || fail "a newcomer was refused after a flood of silent hand-shakes"
echo "PASS: a flooded listener accepts, carries 1 MB and connects out, and takes a newcomer after silent hand-shakes"
exit 0
