# What the shell drivers (the demo, the end-to-end tests, the benchmarks and
# the namespace tests) share: programs started in the background with their
# own pid kept, bounded waits, a check that a program is listening, a display
# of our own under Xvfb, a private network namespace for the whole script,
# and namespaces made by the script with their clean-up. Source it:
#
#   . "$top/tools/lib/run.sh"
#
# Every program started with qem_bg or qem_start_in, and the Xvfb of qem_xvfb,
# is in QEM_PIDS; qem_stop_all ends them, the latest first. qem_work makes the
# script's work folder and sets the traps that end everything with it; a
# script with a trap of its own calls qem_stop_all (or qem_netns_cleanup).
# shellcheck shell=bash

QEM_PIDS=()
QEM_NETNS_MADE=()

# qem_opt_other WHO LINES OPTION: the end of a script's option loop: -h or
# --help prints the script's LINES (a sed range of its head comment, as
# 2,19) and exits 0; any other option is unknown: WHO says so, exit 2.
qem_opt_other() {
  case "$3" in
    -h | --help) sed -n "$2p" "$0"; exit 0 ;;
    *) echo "$1: unknown option $3" >&2; exit 2 ;;
  esac
}

# qem_figure_runs BUILD RUNS MODES REPORT SCRIPT: a python run of the
# stand-ins and clients of BUILD (qem-natd, qem-broker, qem-source and
# qem-peer; the script ends with 1, saying which to build, when one is not
# built), SCRIPT BUILD/tools tests/support MODE, RUNS times for each of the
# MODES (one word each); REPORT MODE RUN OUTPUT after each run (OUTPUT its
# standard output and error).
qem_figure_runs() {
  local build=$1 runs=$2 modes=$3 report=$4 script=$5 mode i t
  local support
  support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/support" && pwd)
  for t in qem-natd qem-broker qem-source qem-peer; do
    [ -x "$build/tools/$t/$t" ] || { echo "build $t into $build first"; exit 1; }
  done
  for mode in $modes; do
    for i in $(seq 1 "$runs"); do
      "$report" "$mode" "$i" "$(python3 "$script" "$build/tools" "$support" "$mode" 2>&1)"
    done
  done
}

# qem_figures OUTPUT: the "figure NAME VALUE" lines of a run's output as
# NAME=VALUE pairs, each followed by a space.
qem_figures() { printf '%s\n' "$1" | awk '/^figure /{printf "%s=%s ", $2, $3}'; }

# qem_work TEMPLATE [KEEPVAR]: a work folder (mktemp -d TEMPLATE) in
# QEM_WORK, and the traps: when the script ends, every kept program is ended,
# the namespaces made here are deleted and the folder removed (or kept and
# named, when the variable KEEPVAR names is set); INT and TERM end it with 1.
qem_work() {
  QEM_WORK=$(mktemp -d "$1") || exit 1
  QEM_KEEP_VAR=${2:-}
  trap qem_cleanup EXIT
  trap 'exit 1' INT TERM
}
qem_cleanup() {
  qem_netns_cleanup
  if [ -n "$QEM_KEEP_VAR" ] && [ -n "${!QEM_KEEP_VAR:-}" ]; then
    echo "kept $QEM_WORK"
  else
    rm -rf "$QEM_WORK"
  fi
}

# qem_bg OUT ERR CMD...: CMD in the background, its standard output to OUT
# and its standard error to ERR ("-": into OUT as well). CMD is started as a
# simple command, so the kept pid ($QEM_PID) is the program itself and
# ending it ends the program.
qem_bg() {
  local out=$1 err=$2
  shift 2
  if [ "$err" = - ]; then
    "$@" > "$out" 2>&1 &
  else
    "$@" > "$out" 2> "$err" &
  fi
  QEM_PID=$!
  QEM_PIDS+=("$QEM_PID")
}

# qem_dump LINES FILE...: the last LINES lines of each file that is not
# empty, under its name (for a failure's report).
qem_dump() {
  local n=$1 f
  shift
  for f in "$@"; do
    [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -n "$n" "$f" | cut -c1-300; }
  done
  return 0
}

# qem_missing PATH...: the first of the programs that is not built, printed;
# 1 when all are there.
qem_missing() {
  local p
  for p in "$@"; do [ -x "$p" ] || { echo "$p"; return 0; }; done
  return 1
}

# qem_keep PID: a pid the script started itself, ended with the others.
qem_keep() { QEM_PIDS+=("$1"); }

qem_alive() { kill -0 "$1" 2> /dev/null; }
qem_gone() { ! kill -0 "$1" 2> /dev/null; }

# qem_stop PID...: ends these programs and waits for them.
qem_stop() {
  local p
  for p in "$@"; do kill "$p" 2> /dev/null || true; done
  for p in "$@"; do wait "$p" 2> /dev/null || true; done
}

# qem_stop_all: ends every kept program, the latest first, and forgets them.
qem_stop_all() {
  local i
  for ((i = ${#QEM_PIDS[@]} - 1; i >= 0; i--)); do kill "${QEM_PIDS[$i]}" 2> /dev/null || true; done
  for i in "${QEM_PIDS[@]}"; do wait "$i" 2> /dev/null || true; done
  QEM_PIDS=()
}

# qem_until SECONDS CMD...: runs CMD every QEM_UNTIL_STEP seconds (0.1) until
# it succeeds; 1 when SECONDS pass first.
qem_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep "${QEM_UNTIL_STEP:-0.1}"
  done
}

# qem_listening tcp|udp PORT [PID]: a socket in this network namespace is
# bound to PORT (a listening one for TCP), held by PID when one is given.
qem_listening() {
  local flags=-Hltn
  [ "$1" = udp ] && flags=-Hlun
  if [ -n "${3:-}" ]; then
    ss "${flags}p" "sport = :$2" 2> /dev/null | grep -q "pid=$3,"
  else
    [ -n "$(ss "$flags" "sport = :$2" 2> /dev/null)" ]
  fi
}

# qem_wait_listening SECONDS PID tcp|udp PORT...: PID holds every PORT, bound
# (listening for TCP). 1 when PID ends or SECONDS pass first.
qem_wait_listening() {
  local end=$((SECONDS + $1)) pid=$2 proto=$3 port
  shift 3
  for port in "$@"; do
    until qem_listening "$proto" "$port" "$pid"; do
      qem_alive "$pid" && ((SECONDS < end)) || return 1
      sleep 0.1
    done
  done
  qem_alive "$pid"
}

# The stand-ins on loopback, for the scripts that drive a player against
# them. T names the tools' build folder.

# qem_stand_ins START LIST SOURCES [NATD-OPTION...]: qem-natd (on its usual
# ports), qem-broker on 3940 told that the streams' sources are on the
# loopback ports SOURCES (comma-separated) and qem-listd on 8080 serving the
# channel list LIST, each started by the caller's function START NAME CMD...
# as natd, broker and listd.
qem_stand_ins() {
  local start=$1 list=$2 src=() ports=() p
  IFS=, read -ra ports <<< "$3"
  for p in "${ports[@]}"; do src+=(-o "127.0.0.1:$p"); done
  shift 3
  "$start" natd "$T/qem-natd/qem-natd" "$@"
  "$start" broker "$T/qem-broker/qem-broker" "${src[@]}" 3940
  "$start" listd "$T/qem-listd/qem-listd" -b 127.0.0.1 8080 "$list"
}

# qem_live_source START NAME PIPE CHANNEL PORT BLOCK-TIME VIDEO AUDIO CODEC:
# a live stream: ffmpeg writes the lavfi sources VIDEO and AUDIO in ASF
# (CODEC its codec options, one word each) into the new pipe PIPE, and
# qem-source serves it on PORT as stream CHANNEL.0.0.0 at 40000 bytes/s with
# blocks of BLOCK-TIME ms; started by START ffmpegNAME and sourceNAME.
qem_live_source() {
  local start=$1 name=$2 pipe=$3
  mkfifo "$pipe"
  # shellcheck disable=SC2086
  "$start" "ffmpeg$name" ffmpeg -nostdin -loglevel error -f lavfi -i "$7" -f lavfi -i "$8" $9 -y "$pipe"
  "$start" "source$name" "$T/qem-source/qem-source" -p "$5" --id "$4.0.0.0" --block-time "$6" --rate 40000 "$pipe"
}

# qem_list_stand_ins LIST: qem-natd and qem-listd (serving the channel list
# LIST) on loopback ports the system picks, their output in
# $QEM_WORK/natd.out and listd.out; once both are listening, exports the
# settings that lead a player to them. 1 when one did not start within 10 s,
# with its name in QEM_FAILED.
qem_list_stand_ins() {
  local tcp udpa udpb
  qem_bg "$QEM_WORK/natd.out" - "$T/qem-natd/qem-natd" -p 0 -u 0,0
  qem_bg "$QEM_WORK/listd.out" - "$T/qem-listd/qem-listd" 0 "$1"
  QEM_FAILED=qem-natd
  qem_until 10 grep -q '^qem-natd: tcp' "$QEM_WORK/natd.out" || return 1
  QEM_FAILED=qem-listd
  qem_until 10 grep -q 'listening on' "$QEM_WORK/listd.out" || return 1
  read -r tcp udpa udpb < <(sed -n 's/^qem-natd: tcp \([0-9]*\) udp \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$QEM_WORK/natd.out")
  export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_LOCAL_TARGET=127.0.0.1
  export QEM_NAT_TCP_PORT=$tcp QEM_TIME_PORT=$tcp QEM_NAT_UDP_PORT_A=$udpa QEM_NAT_UDP_PORT_B=$udpb
  export QEM_CHLIST_HOST=127.0.0.1
  QEM_CHLIST_PORT=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$QEM_WORK/listd.out")
  export QEM_CHLIST_PORT
}

# qem_xvfb FIRST LAST LOG: Xvfb (1024x768x24) on the first free display
# number from FIRST to LAST, kept with the other programs; sets DISPLAY and
# QEM_XVFB_PID once the server answers. 1 when none came up.
qem_xvfb() {
  local n
  for ((n = $1; n <= $2; n++)); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    # -noreset: the server would reset when its last client leaves (between
    # two runs of a script), and a client connecting then is refused.
    Xvfb :$n -screen 0 1024x768x24 -nolisten tcp -noreset > "$3" 2>&1 &
    QEM_XVFB_PID=$!
    export DISPLAY=:$n
    if qem_until 10 qem_x_answers; then
      QEM_PIDS+=("$QEM_XVFB_PID")
      return 0
    fi
    qem_stop "$QEM_XVFB_PID"
  done
  return 1
}
qem_x_answers() {
  qem_alive "$QEM_XVFB_PID" || return 1
  # The display is ours only when our server holds its lock: two scripts
  # that pick the same free number at once would otherwise both take the
  # server that won, and lose it when the other script ends.
  local lock
  lock=$(tr -d ' \n' 2> /dev/null < "/tmp/.X${DISPLAY#:}-lock") || return 1
  [ "$lock" = "$QEM_XVFB_PID" ] || return 1
  if command -v xdpyinfo > /dev/null; then
    xdpyinfo > /dev/null 2>&1
  elif command -v import > /dev/null; then
    import -window root png:/dev/null 2> /dev/null
  else
    [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ]
  fi
}

# qem_private_net VAR SCRIPT ARGS...: as root, runs the script again in a
# network namespace of its own (VAR set to 1 there), so the fixed ports it
# uses are its own; there it brings loopback up. Returns 0 inside such a
# namespace, 1 when the script runs on the host's network.
qem_private_net() {
  local var=$1
  shift
  if [ -z "${!var:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2> /dev/null; then
    exec unshare -n env "$var=1" bash "$@"
  fi
  [ -n "${!var:-}" ] || return 1
  ip link set lo up
}

# qem_netns_add NS: makes a namespace, deleted by qem_netns_cleanup.
qem_netns_add() { ip netns add "$1" && QEM_NETNS_MADE+=("$1"); }

# qem_nsx NS CMD...: runs CMD in NS.
qem_nsx() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# qem_start_in NS CMD...: CMD in NS in the background; ip netns exec execs it
# in place, so the kept pid ($QEM_PID) is the program itself. Redirect the
# call to send its output anywhere.
qem_start_in() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@" &
  QEM_PID=$!
  QEM_PIDS+=("$QEM_PID")
}

# qem_netns_cleanup: ends the kept programs, then anything else still running
# inside the namespaces made here (waiting up to 5 s), and deletes them.
qem_netns_cleanup() {
  local ns p i left
  qem_stop_all
  for ns in "${QEM_NETNS_MADE[@]}"; do
    for p in $(ip netns pids "$ns" 2> /dev/null); do kill "$p" 2> /dev/null; done
  done
  for ((i = 0; i < 50; i++)); do
    left=
    for ns in "${QEM_NETNS_MADE[@]}"; do left+=$(ip netns pids "$ns" 2> /dev/null); done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for ns in "${QEM_NETNS_MADE[@]}"; do ip netns del "$ns" 2> /dev/null; done
  QEM_NETNS_MADE=()
}
