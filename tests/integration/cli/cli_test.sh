#!/usr/bin/env bash
# The command-line conventions, as a table over every program: --help and -h
# print the whole usage ("usage:" first, "-h, --help" in it) on standard
# output, nothing on standard error, status 0; each bad command line ends
# with status 2, nothing on standard output, and standard error naming the
# argument at fault. Then qem-peer: an address it cannot read is refused
# before the core starts (no line of the core), and a run the broker refuses
# ends with status 1. Then qem-play without a display and on a port where
# nothing answers.
#
# Usage: cli_test.sh SUPPORT_DIR NAME=PATH...
set -u
SUPPORT=$1
shift
declare -A bin
for a in "$@"; do bin[${a%%=*}]=${a#*=}; done
work=$(mktemp -d /tmp/qem-cli-test.XXXXXX)
. "$(dirname "$0")/../../../tools/lib/run.sh"
trap 'qem_stop_all; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The programs reach no server while their arguments are read.
export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_LOCAL_TARGET=127.0.0.1 QEM_BROKER_HOST=127.0.0.1
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy

# run PROGRAM ARGS...: sets $rc, with its output in $work/out and $work/err.
run() {
  local p=$1
  shift
  timeout 20 "${bin[$p]}" "$@" > "$work/out" 2> "$work/err" < /dev/null
  rc=$?
}

for p in "${!bin[@]}"; do
  for h in --help -h; do
    run "$p" $h
    [ "$rc" = 0 ] || fail "$p $h: status $rc"
    head -n 1 "$work/out" | grep -q "^usage: $p" || fail "$p $h: the usage does not begin standard output"
    grep -q -- "-h, --help" "$work/out" || fail "$p $h: the usage does not list -h, --help"
    [ -s "$work/err" ] && fail "$p $h: wrote to standard error: $(head -n 2 "$work/err")"
  done
done

# PROGRAM | ARGUMENTS (one word a ;) | what standard error must name
table='
qem-broker|-b;nowhere|nowhere
qem-broker|-t;99|99
qem-broker|-x|-- '"'"'x'"'"'
qem-broker|--verbose|unknown option: "--verbose"
qem-broker|-t;--;--x|--x
qem-broker|-o;127.0.0.1|127.0.0.1
qem-broker|-o;127.0.0.1:0|127.0.0.1:0
qem-broker|-o;nowhere:3960|nowhere:3960
qem-listd|--bind;0;/dev/null|unknown option: "--bind"
qem-natd|-b;127.0.0.1;--port;1|unknown option: "--port"
qem-peer|--time;1;dora://127.0.0.1:3940/1200.0.0.0|unknown option: "--time"
rudpcat|127.0.0.1;1;--listen|unknown option: "--listen"
qem-broker|70000|70000
qem-broker|3940;extra|extra
qem-chlist||no server
qem-chlist|127.0.0.1:notaport|127.0.0.1:notaport
qem-chlist|a;b|"b"
qem-listd|-b;nowhere;0;/dev/null|nowhere
qem-listd|99999;/dev/null|99999
qem-listd|0|PORT and FILE
qem-natd|-p;abc|abc
qem-natd|-s;zz|zz
qem-natd|extra|extra
qem-peer||no STREAM-ADDRESS
qem-peer|-t;soon;dora://127.0.0.1:3940/1200.0.0.0|soon
qem-peer|-p;0;dora://127.0.0.1:3940/1200.0.0.0|"0"
qem-peer|dora://127.0.0.1:3940/1200.0.0.0;extra|extra
qem-peer|no-address-here|no-address-here
qem-peer|dora://127.0.0.1:99999/1200.0.0.0|dora://127.0.0.1:99999/1200.0.0.0
qem-peer|dora://127.0.0.1:3940|dora://127.0.0.1:3940
qem-play||no URL
qem-play|ftp://x|ftp://x
qem-play|http://127.0.0.1:1;--seconds;never|never
qem-play|http://127.0.0.1:1;--loud|--loud
qem-portd|0|PORT and FILE
qem-portd|port;-|port
qem-portd|0;-;--rate;fast|fast
qem-portd|0;-;--wat|--wat
qem-portd|0;/nonexistent/media.asf|cannot read FILE (No such file or directory): "/nonexistent/media.asf"
qem-portd|0;/|cannot read FILE (Is a directory): "/"
qem-source||no FILE
qem-source|-p;65536;-|"65536"
qem-source|--block-time;1;-|"1"
qem-source|--broker;nowhere;-|nowhere
qem-source|--nope;-|--nope
qem-source|-b;0.0.0.0;-|0.0.0.0
qem-source|/nonexistent/media.asf|cannot read FILE (No such file or directory): "/nonexistent/media.asf"
rudpcat||HOST and PORT
rudpcat|-b;nowhere;-l;4000|nowhere
rudpcat|-l;4000;extra|extra
rudpcat|-w;5;-l;4000|-w
rudpcat|-l;4000;-n;5|-n
tcpbench||-l PORT
tcpbench|-S;sctp;-N;1;-r;1;-t;1;-l;4000|sctp
tcpbench|-n;10;127.0.0.1;port|port
scheduler_bench|many|many
scheduler_bench|1;2|"2"
qemplayer|--fullscreen|--fullscreen
tools/test.sh|--bogus|unknown option "--bogus"
tools/test.sh|-R|-R needs a value
tools/test.sh|LoopEnd|unexpected argument "LoopEnd"
tools/demo.sh|--bogus|unknown option "--bogus" (tools/demo.sh --help lists the options)
tools/demo.sh|--build|--build needs a build folder
'
rows=0
while IFS='|' read -r p args want; do
  [ -n "$p" ] || continue
  rows=$((rows + 1))
  IFS=';' read -r -a argv <<< "$args"
  run "$p" "${argv[@]}"
  [ "$rc" = 2 ] || fail "$p ${argv[*]}: status $rc, not 2 ($(head -n 2 "$work/err"))"
  grep -qF -- "$want" "$work/err" || fail "$p ${argv[*]}: standard error does not name $want: $(head -n 3 "$work/err")"
  [ -s "$work/out" ] && fail "$p ${argv[*]}: wrote to standard output: $(head -n 2 "$work/out")"
done <<< "$table"

# qem-peer refuses the address before the core starts: its two lines only,
# nothing of the core's start-up.
run qem-peer dora://127.0.0.1:3940
[ "$(wc -l < "$work/err")" = 2 ] || fail "qem-peer with a bad address: more than its own lines: $(head -n 4 "$work/err")"

# A run the broker refuses ends with status 1 (and its JSON line).
port() { python3 -c "import sys; sys.path.insert(0, '$SUPPORT'); import socket; from free_port import free_port; print(free_port(socket.SOCK_${1}))"; }
qem_bg "$work/natd.out" - "${bin[qem-natd]}" -p 0 -u 0,0
qem_bg "$work/broker.out" - "${bin[qem-broker]}" -r 100 0
broker_port() { bport=$(sed -n 's/^qem-broker listening on [0-9.]*:\([0-9]*\)$/\1/p' "$work/broker.out") && [ -n "$bport" ]; }
if qem_until 20 grep -q '^qem-natd: tcp' "$work/natd.out" && qem_until 20 broker_port; then
  read -r tcp ua ub < <(sed -n 's/^qem-natd: tcp \([0-9]*\) udp \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$work/natd.out")
  export QEM_NAT_TCP_PORT=$tcp QEM_TIME_PORT=$tcp QEM_NAT_UDP_PORT_A=$ua QEM_NAT_UDP_PORT_B=$ub
  # The player port is picked free just before: when another program took
  # it first, the run ends there, and is made again on a new pick.
  for _ in 1 2 3 4 5; do
    QEM_LOG="$work/peer.log" timeout 120 "${bin[qem-peer]}" -b 127.0.0.1 -p "$(port STREAM)" -t 90 "dora://127.0.0.1:$bport/1200.0.0.0" \
      > "$work/peer.out" 2> "$work/peer.err"
    rc=$?
    grep -q '"reason":"player port taken"' "$work/peer.out" || break
  done
  result=$(sed -n 's/.*"result":\(-\{0,1\}[0-9]*\)[,}].*/\1/p' "$work/peer.out")
  [ -n "$result" ] && [ "$result" -lt 0 ] || fail "qem-peer against a refusing broker: result '$result', not below 0"
  [ "$rc" = 1 ] || fail "qem-peer after a failed run (result $result): status $rc, not 1"
else
  fail "qem-natd or qem-broker did not start"
fi

# The demo's usage names its port settings.
if [ -n "${bin[tools/demo.sh]:-}" ]; then
  run tools/demo.sh --help
  grep -q "DEMO_BROKER_PORT=3940" "$work/out" && grep -q "DEMO_PLAY_PORT=8901" "$work/out" ||
    fail "tools/demo.sh --help does not list the DEMO_* port settings"
fi

# qem-play as a viewer meets it: without a display, one line about it and
# status 1, the terminal left alone (no text-mode driver, no new title); on a
# port where nothing answers, a line saying that it failed and a status
# that says so.
timeout 20 env -u DISPLAY -u SDL_VIDEODRIVER "${bin[qem-play]}" http://127.0.0.1:1 > "$work/out" 2> "$work/err" < /dev/null
rc=$?
[ "$rc" = 1 ] || fail "qem-play without a display: status $rc, not 1"
grep -q '^qem-play: no graphical display' "$work/err" || fail "qem-play without a display: no line saying so: $(head -n 3 "$work/err")"
if grep -q $'\e\]' "$work/out" "$work/err" || grep -q $'\e\[?1049h' "$work/out" "$work/err"; then
  fail "qem-play without a display wrote the terminal's title or screen"
fi
run qem-play "http://127.0.0.1:$(port STREAM)"
[ "$rc" != 0 ] || fail "qem-play on a port where nothing answers: status 0"
grep -q '^qem-play: failed: ' "$work/err" || fail "qem-play on a port where nothing answers: no line saying it failed: $(tail -n 3 "$work/err")"
grep -q 'player done' "$work/out" && fail "qem-play on a port where nothing answers: \"player done\" on standard output"

echo "$rows bad command lines, $((${#bin[@]} * 2)) usages"
[ "$failures" = 0 ] || exit 1
echo "PASS"
