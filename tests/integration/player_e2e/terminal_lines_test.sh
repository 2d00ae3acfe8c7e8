#!/usr/bin/env bash
# What qemplayer says on the terminal while it runs, not only once it ends
# (on SDL's dummy video driver, against qem-natd on ports of its own):
#   - the bridge's start-up text (written without a line end) is in its
#     standard output, a file here and so not line-buffered, while the
#     window is still up;
#   - a channel list that cannot be fetched, its server down or silent, is
#     said on standard error with the server and its port, beside the line
#     saying where the log is.
#   terminal_lines_test.sh QEMPLAYER QEM-NATD SUPPORT_DIR
set -u
player=$1
natd=$2
support=$3
. "$(dirname "$0")/../../../tools/lib/run.sh"
work=$(mktemp -d /tmp/qem-terminal-XXXXXX)
trap 'qem_stop_all; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_LOCAL_TARGET=127.0.0.1 QEM_BROKER_HOST=127.0.0.1
export QEM_CHLIST_HOST=127.0.0.1

qem_bg "$work/natd.out" - "$natd" -b 127.0.0.1 -p 0 -u 0,0
qem_until 20 grep -q '^qem-natd: tcp' "$work/natd.out" || {
  echo "FAIL: qem-natd did not start"
  exit 1
}
read -r tcp ua ub < <(sed -n 's/^qem-natd: tcp \([0-9]*\) udp \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$work/natd.out")
export QEM_NAT_TCP_PORT=$tcp QEM_TIME_PORT=$tcp QEM_NAT_UDP_PORT_A=$ua QEM_NAT_UDP_PORT_B=$ub

# A list server that takes the connection and never answers.
silent_out=$work/silent.port
python3 - "$silent_out" > /dev/null 2>&1 <<'PY' &
import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
held = []
end = time.time() + 120
s.settimeout(1)
while time.time() < end:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
PY
qem_keep $!
qem_until 20 test -s "$silent_out" || {
  echo "FAIL: the silent list server did not start"
  exit 1
}
silent=$(cat "$silent_out")
down=$(python3 -c "import sys; sys.path.insert(0, '$support'); from free_port import free_port; print(free_port())")

# run NAME PORT WHY: qemplayer with the list server at PORT; its standard
# error must name the server and say WHY while it runs, and its standard
# output must hold the bridge's first text by then.
run() {
  local name=$1 port=$2 why=$3 pid
  qem_bg "$work/$name.out" "$work/$name.err" env QEM_CHLIST_PORT="$port" QEM_LOG="$work/$name.log" "$player"
  pid=$QEM_PID
  local want="qemplayer: Channel list: the fetch from 127.0.0.1:$port failed ($why"
  qem_until 60 grep -qF "$want" "$work/$name.err" || fail "$name: no \"$want\" on standard error: $(head -c 600 "$work/$name.err")"
  grep -q "^qemplayer: the core's lines are in $work/$name.log$" "$work/$name.err" ||
    fail "$name: no line saying where the log is"
  grep -qF "Core: Initialzed successfully - local port=" "$work/$name.out" ||
    fail "$name: the bridge's start-up text is not on standard output while the window is up: $(head -c 300 "$work/$name.out")"
  qem_alive "$pid" || fail "$name: the player ended"
  kill -TERM "$pid" 2> /dev/null
  qem_until 20 qem_gone "$pid" || fail "$name: the player did not end on SIGTERM"
}
run down "$down" "no connection: Connection refused)"
run silent "$silent" "no answer within the time bounds)"

[ "$failures" = 0 ] || exit 1
echo PASS
