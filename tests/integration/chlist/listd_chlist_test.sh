#!/usr/bin/env bash
# qem-listd and qem-chlist against each other on loopback: the demo list, a
# list with printf directives in its texts, one with control characters in
# its names, a reply that is not XML, a wrong path, a refused port, and idle
# connections beside a real client and beyond the server's cap. Every wait
# is bounded.
#   listd_chlist_test.sh QEM_LISTD QEM_CHLIST DEMO_LIST TEST_DIR
set -u
listd=$1 chlist=$2 demo=$3 here=$4
work=$(mktemp -d /tmp/listd-chlist-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Starts qem-listd on a free port serving $1; sets $port and $log.
start_listd() {
  log=$work/listd-$#-$RANDOM.log
  "$listd" 0 "$1" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/^qem-listd: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  cat "$log"
  fail "qem-listd did not start"
}

# Runs qem-chlist; sets $rc, $out, $err.
run_chlist() {
  timeout 60 "$chlist" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# The demo list.
start_listd "$demo"
demo_log=$log
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 0 ] || fail "demo list: exit $rc: $err"
diff -u "$here/demo-channels.expected" "$work/out" || fail "demo list output"
[ -z "$err" ] || fail "demo list: unexpected standard error: $err"
# The port also comes from the environment's settings.
QEM_CHLIST_PORT=$port run_chlist localhost
[ "$rc" -eq 0 ] || fail "settings port: exit $rc: $err"
diff -u "$here/demo-channels.expected" "$work/out" || fail "settings port output"

# The server logged the requests but never their body (it holds the login).
grep -q "POST /list/all: 200" "$demo_log" || fail "no request in the server log"
if grep -qiE 'xmltext|password|%3c|xq' "$demo_log"; then fail "the server log shows the request body"; fi

# Another path, and a GET: refused by the server, reported by the client.
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "connect"
printf 'GET /other HTTP/1.0\r\n\r\n' >&3
reply=$(timeout 10 cat <&3)
exec 3<&-
case "$reply" in "HTTP/1.0 404 Not Found"*) ;; *) fail "wrong path answered: $reply" ;; esac

# printf directives in server texts are printed as text.
start_listd "$here/hostile-channels.xml"
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 0 ] || fail "hostile list: exit $rc: $err"
diff -u "$here/hostile-channels.expected" "$work/out" || fail "hostile list output"

# Control characters in server texts are printed escaped: no escape sequence
# reaches the terminal and no line break forges an output line. Printable
# text, UTF-8 and the digits stay as they are; a backslash is doubled.
printf '%s\n' '<X_GET_CHANNEL_LIST_RESPONSE>' \
  "<CH FCHID=\"4096\"><N>red$(printf '\033')[31mred</N><D>two" 'channel 9 9 9 forged | line</D><NUM>1</NUM></CH>' \
  "<CH FCHID=\"8192\"><N>c1$(printf '\302\233')x stray$(printf '\233') del$(printf '\177') bell&#7; cr&#13; back\\slash</N>" \
  "<D>tab$(printf '\t')here 中文</D><NUM>2</NUM></CH>" \
  '<G N="g&#27;]0;title&#7;" ID="7"><GC>1</GC><GC>2</GC></G>' \
  '</X_GET_CHANNEL_LIST_RESPONSE>' >"$work/control.xml"
cat >"$work/control.expected" <<'END'
group 4294967295 All: 1 2
group 7 g\x1b]0;title\x07: 1 2
channel 1 1 0 red\x1b[31mred | two\nchannel 9 9 9 forged | line
channel 2 2 0 c1\u009bx stray\x9b del\x7f bell\x07 cr\r back\\slash | tab\there 中文
END
start_listd "$work/control.xml"
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 0 ] || fail "control characters: exit $rc: $err"
diff -u "$work/control.expected" "$work/out" || fail "control characters output"

# A file that is not XML: the client's "parse error" goes to standard error,
# standard output stays empty.
printf 'this is not a channel list\n' >"$work/bad.xml"
start_listd "$work/bad.xml"
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 4 ] || fail "not XML: exit $rc"
[ -z "$out" ] || fail "not XML: standard output '$out'"
case "$err" in "parse error"*"is not a channel list"*) ;; *) fail "not XML: message '$err'" ;; esac

# The client's "exception:..." lines go to standard error too; the list
# still comes out whole on standard output.
printf '%s\n' '<X_GET_CHANNEL_LIST_RESPONSE><CH FCHID="4096" XX="1"><N>one</N><YY>2</YY><NUM>7</NUM></CH>' \
  '<ZZ/></X_GET_CHANNEL_LIST_RESPONSE>' >"$work/odd.xml"
start_listd "$work/odd.xml"
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 0 ] || fail "unknown nodes: exit $rc: $err"
[ "$out" = "group 4294967295 All: 1
channel 1 7 0 one | " ] || fail "unknown nodes: standard output '$out'"
[ "$err" = "exception:CH unknown attribution:XX
exception:CH unknown child:YY
exception:unknown node:ZZ" ] || fail "unknown nodes: standard error '$err'"

# Idle and slow connections are served side by side with a real client: three
# that send nothing and one that stops half-way through its header do not
# hold it up (one after the other, their 5 s each would outlast the client's
# 12 s wait for an answer). Each is still closed once its own time is up.
start_listd "$demo"
exec 4<>"/dev/tcp/127.0.0.1/$port" 5<>"/dev/tcp/127.0.0.1/$port" 6<>"/dev/tcp/127.0.0.1/$port" \
  7<>"/dev/tcp/127.0.0.1/$port" || fail "idle connects"
printf 'POST /list/all HTTP/1.0\r\nContent-Le' >&7
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 0 ] || fail "beside idle connections: exit $rc: $err"
diff -u "$here/demo-channels.expected" "$work/out" || fail "beside idle connections: output"
for _ in $(seq 300); do
  [ "$(grep -c 'incomplete request, closed' "$log")" -ge 4 ] && break
  sleep 0.1
done
[ "$(grep -c 'incomplete request, closed' "$log")" -eq 4 ] || { cat "$log"; fail "idle connections not closed"; }
for fd in 4 5 6 7; do
  timeout 10 cat <&$fd >/dev/null || fail "idle connection $fd still open"
done
exec 4<&- 5<&- 6<&- 7<&-

# More idle connections than are served at once (64): the rest wait in the
# listen queue, and a real client behind them all is still served once the
# first idle ones have had their time.
start_listd "$demo"
idle=()
for _ in $(seq 70); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "idle connect"
  idle+=("$fd")
done
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 0 ] || fail "behind 70 idle connections: exit $rc: $err"
diff -u "$here/demo-channels.expected" "$work/out" || fail "behind 70 idle connections: output"
for fd in "${idle[@]}"; do exec {fd}<&-; done

# A refused port: take a port of a server that has stopped.
start_listd "$demo"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 5 ] || fail "refused: exit $rc"
case "$err" in *"cannot fetch the channel list from 127.0.0.1:$port"*) ;; *) fail "refused: message '$err'" ;; esac

# Bad arguments.
run_chlist "127.0.0.1:notaport"
[ "$rc" -eq 2 ] || fail "bad port: exit $rc"
run_chlist
[ "$rc" -eq 2 ] || fail "no argument: exit $rc"

echo "PASS"
