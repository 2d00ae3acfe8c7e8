#!/usr/bin/env bash
# qem-listd and qem-chlist against each other on loopback: the demo list, a
# list with printf directives in its texts, a reply that is not XML, a wrong
# path, a refused port. Every wait is bounded.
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

# A file that is not XML.
printf 'this is not a channel list\n' >"$work/bad.xml"
start_listd "$work/bad.xml"
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 4 ] || fail "not XML: exit $rc"
[ "$out" = "parse error" ] || fail "not XML: output '$out'"
case "$err" in *"is not a channel list"*) ;; *) fail "not XML: message '$err'" ;; esac

# A refused port: take a port of a server that has stopped.
start_listd "$demo"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null
run_chlist "127.0.0.1:$port"
[ "$rc" -eq 2 ] || fail "refused: exit $rc"
case "$err" in *"cannot fetch the channel list from 127.0.0.1:$port"*) ;; *) fail "refused: message '$err'" ;; esac

# Bad arguments.
run_chlist "127.0.0.1:notaport"
[ "$rc" -eq 1 ] || fail "bad port: exit $rc"
run_chlist
[ "$rc" -eq 1 ] || fail "no argument: exit $rc"

echo "PASS"
