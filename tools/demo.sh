#!/bin/bash
# The local network the product runs against on one machine, with no outside
# server: a live test stream made by ffmpeg, the NAT-probe and time-sync
# stand-in, the broker stand-in, the stream source on that stream and the
# channel-list server with a list whose first channel opens it, all on
# loopback. With --client it also runs the headless client and prints the
# player-port URL that ffplay or ffprobe can open. With --player it then
# starts the player, qemplayer, on the display in $DISPLAY with its settings
# pointing at the stand-ins: double-click channel 1200 and watch. Ctrl-C (or
# closing the player's window) stops everything.
#
#   tools/demo.sh [--client] [--player] [--build DIR]
#
# Ports: NAT/time 3950 (TCP) and 3951, 3952 (reliable UDP), broker 3940,
# source 3960, channel list 8080, the client's player port 8901.
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${QEM_BUILD:-$ROOT/build/release}"
BUILD_GIVEN="${QEM_BUILD:-}"
CLIENT=0
PLAYER=0
usage() {
  cat << 'EOF'
usage: tools/demo.sh [--client] [--player] [--build DIR]
  starts, on loopback and with no outside server, the network a channel runs on: a live test stream
  made by ffmpeg (test picture and tone, ASF), the NAT-probe and time-sync stand-in qem-natd, the broker
  stand-in qem-broker, the stream source qem-source on that stream and the channel-list server qem-listd,
  whose channel 1200 opens it; then prints the stream address and the settings a client needs.
  Ctrl-C (or closing the player's window) stops everything.
  --client     also the headless client qem-peer; prints its player-port URL for ffplay or ffprobe
  --player     also the player qemplayer on $DISPLAY; double-click channel 1200
  --build DIR  use the programs built in DIR as they are (default: sets the machine up with
               tools/setup.sh and keeps build/release current)
  -h, --help   this text
settings (environment, with their defaults):
  DEMO_NAT_TCP=3950 DEMO_NAT_A=3951 DEMO_NAT_B=3952  the NAT-probe and time-sync ports (TCP, reliable UDP)
  DEMO_BROKER_PORT=3940       the broker (--player needs 3940)
  DEMO_SOURCE_PORT=3960       the stream source
  DEMO_LIST_PORT=8080         the channel-list server
  DEMO_PLAY_PORT=8901         the client's player port (--client)
  DEMO_BLOCK_TIME=333         the source's block time in ms (its window holds 100 s)
  QEM_BUILD=DIR               as --build DIR
  CMAKE_BUILD_PARALLEL_LEVEL  the build's jobs (default half the cores)
EOF
}
while [ $# -gt 0 ]; do
  case "$1" in
    --client) CLIENT=1 ;;
    --player) PLAYER=1 ;;
    --build)
      [ $# -ge 2 ] || { echo "demo.sh: --build needs a build folder (tools/demo.sh --help lists the options)" >&2; exit 2; }
      BUILD="$2"; BUILD_GIVEN=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo.sh: unknown option \"$1\" (tools/demo.sh --help lists the options)" >&2; exit 2 ;;
  esac
  shift
done

NAT_TCP=${DEMO_NAT_TCP:-3950}
NAT_A=${DEMO_NAT_A:-3951}
NAT_B=${DEMO_NAT_B:-3952}
BROKER_PORT=${DEMO_BROKER_PORT:-3940}
SOURCE_PORT=${DEMO_SOURCE_PORT:-3960}
LIST_PORT=${DEMO_LIST_PORT:-8080}
PLAY_PORT=${DEMO_PLAY_PORT:-8901}
BLOCK_TIME=${DEMO_BLOCK_TIME:-333}
CHANNEL=1200
STREAM="dora://127.0.0.1:$BROKER_PORT/$CHANNEL.0.0.0"

need() { command -v "$1" >/dev/null 2>&1 || { echo "demo.sh: $1 is missing (tools/setup.sh installs it)" >&2; exit 1; }; }
if [ "$PLAYER" = 1 ]; then
  [ -n "${DISPLAY:-}" ] || { echo "demo.sh: --player needs a display (DISPLAY is not set)" >&2; exit 1; }
  # The player's stream addresses always name the broker's port 3940.
  [ "$BROKER_PORT" = 3940 ] || { echo "demo.sh: --player needs the broker on port 3940" >&2; exit 1; }
fi
if [ -z "$BUILD_GIVEN" ]; then
  # On its own the demo sets the machine up and keeps build/release current
  # (a rebuild that has nothing to do takes a moment); with --build or
  # QEM_BUILD it uses that build as it is. The build shows its progress, a
  # line a step, and the compiler's errors; it runs CMAKE_BUILD_PARALLEL_LEVEL
  # jobs, by default half the cores, so the desktop stays usable meanwhile.
  "$ROOT/tools/setup.sh" || exit 1
  cores=$(nproc 2> /dev/null || echo 2)
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(((cores + 1) / 2))}
  echo "demo.sh: building into $BUILD ($CMAKE_BUILD_PARALLEL_LEVEL jobs; CMAKE_BUILD_PARALLEL_LEVEL sets them)"
  if [ ! -f "$BUILD/build.ninja" ]; then
    mkdir -p "$BUILD"
    if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEM_TESTS=OFF > "$BUILD/configure.log" 2>&1; then
      cat "$BUILD/configure.log" >&2
      echo "demo.sh: configuring $BUILD failed (above)" >&2
      exit 1
    fi
  fi
  cmake --build "$BUILD" --target qem-natd qem-broker qem-source qem-listd qem-peer qemplayer ||
    { echo "demo.sh: the build failed (its errors are above)" >&2; exit 1; }
elif [ ! -x "$BUILD/tools/qem-source/qem-source" ] || { [ "$PLAYER" = 1 ] && [ ! -x "$BUILD/player/qemplayer" ]; }; then
  echo "demo.sh: $BUILD lacks the programs; build it first (or run without --build)" >&2
  exit 1
fi
need ffmpeg
T="$BUILD/tools"

# The core and the tools reach only these stand-ins.
export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1
export QEM_NAT_TCP_PORT=$NAT_TCP QEM_TIME_PORT=$NAT_TCP QEM_NAT_UDP_PORT_A=$NAT_A QEM_NAT_UDP_PORT_B=$NAT_B
export QEM_LOCAL_TARGET=127.0.0.1 QEM_BROKER_HOST=127.0.0.1

. "$ROOT/tools/lib/run.sh"
LOG="$(mktemp -d /tmp/qem-demo-XXXXXX)"
NAMES=()     # the name of each kept program, by its place in QEM_PIDS
REPORTED=()  # programs whose end has been reported
stop() {
  local rc=${1:-0}
  trap - INT TERM EXIT
  qem_stop_all
  echo "demo.sh: stopped (logs in $LOG)"
  exit "$rc"
}
trap 'stop 0' INT TERM EXIT

# start NAME LOG CMD...: starts a program with its output in $LOG/LOG.
start() {
  local name=$1 log=$2
  shift 2
  qem_bg "$LOG/$log" - "$@"
  NAMES+=("$name")
}
# ready WHAT LOG [tcp:PORT|udp:PORT...]: the last program started is up, and
# bound to every port given, within 10 s; or the demo says which one is not
# and stops what it started.
ready() {
  local what=$1 log=$2 want ok=1
  shift 2
  if [ $# -eq 0 ]; then
    sleep 0.2
    qem_alive "$QEM_PID" || ok=0
  fi
  for want in "$@"; do
    qem_wait_listening 10 "$QEM_PID" "${want%%:*}" "${want#*:}" || { ok=0; break; }
  done
  if [ $ok = 0 ]; then
    if qem_alive "$QEM_PID"; then
      echo "demo.sh: ${NAMES[-1]} is not listening on ${want%%:*} port ${want#*:} after 10 s; its log $LOG/$log:" >&2
    else
      echo "demo.sh: ${NAMES[-1]} ended at its start; its log $LOG/$log:" >&2
    fi
    tail -n 5 "$LOG/$log" | sed 's/^/  /' >&2
    stop 1
  fi
  echo "  $what (pid $QEM_PID, log $LOG/$log)"
}
# watch: reports each program that has ended since the last look. The one
# that stopped is named first: a program that writes into another (ffmpeg
# into the source, FEEDS) ends as soon as its reader has gone, and is named
# after it.
FEEDS=()  # by place in QEM_PIDS: the place of the program that reads its output
watch() {
  local i rc r ended=() after=()
  for i in "${!QEM_PIDS[@]}"; do
    [ -n "${REPORTED[$i]:-}" ] && continue
    qem_alive "${QEM_PIDS[$i]}" && continue
    rc=0
    wait "${QEM_PIDS[$i]}" 2> /dev/null || rc=$?
    ENDED[$i]=$rc
    r=${FEEDS[$i]:-}
    if [ -n "$r" ] && ! qem_alive "${QEM_PIDS[$r]}"; then after+=("$i"); else ended+=("$i"); fi
  done
  for i in "${ended[@]}"; do
    REPORTED[$i]=1
    echo "demo.sh: ${NAMES[$i]} (pid ${QEM_PIDS[$i]}) has ended, status ${ENDED[$i]}" >&2
  done
  for i in "${after[@]}"; do
    REPORTED[$i]=1
    echo "demo.sh: ${NAMES[$i]} (pid ${QEM_PIDS[$i]}) has ended, status ${ENDED[$i]}, after ${NAMES[${FEEDS[$i]}]} that read its output" >&2
  done
}
ENDED=()

start qem-natd natd.log "$T/qem-natd/qem-natd" -b 127.0.0.1 -p "$NAT_TCP" -u "$NAT_A,$NAT_B"
ready "qem-natd   tcp $NAT_TCP, reliable UDP $NAT_A,$NAT_B" natd.log tcp:"$NAT_TCP" udp:"$NAT_A" udp:"$NAT_B"
start qem-broker broker.log "$T/qem-broker/qem-broker" -b 127.0.0.1 -o "127.0.0.1:$SOURCE_PORT" "$BROKER_PORT"
ready "qem-broker 127.0.0.1:$BROKER_PORT" broker.log tcp:"$BROKER_PORT"

# A live test stream: test picture and tone, ASF, about 320 kbit/s. ffmpeg
# runs ahead of real time until the pipe is full; the source then takes one
# block of it per block time.
mkfifo "$LOG/stream.asf"
start ffmpeg ffmpeg.log ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=15 \
  -f lavfi -i sine=frequency=440:sample_rate=22050 -c:v wmv2 -b:v 256k -c:a wmav2 -b:a 64k \
  -f asf -y "$LOG/stream.asf"
ready "ffmpeg     live test stream" ffmpeg.log
FFMPEG_AT=$((${#QEM_PIDS[@]} - 1))
qem_bg "$LOG/source.log" "$LOG/source.err" "$T/qem-source/qem-source" -b 127.0.0.1 -p "$SOURCE_PORT" \
  --broker "127.0.0.1:$BROKER_PORT" --id "$CHANNEL.0.0.0" --block-time "$BLOCK_TIME" \
  --nblock "$((100000 / BLOCK_TIME))" --rate 40000 "$LOG/stream.asf"
NAMES+=(qem-source)
FEEDS[$FFMPEG_AT]=$((${#QEM_PIDS[@]} - 1))
ready "qem-source 127.0.0.1:$SOURCE_PORT, stream $CHANNEL.0.0.0" source.err tcp:"$SOURCE_PORT"
start qem-listd listd.log "$T/qem-listd/qem-listd" -b 127.0.0.1 "$LIST_PORT" "$ROOT/tools/qem-listd/demo-channels.xml"
ready "qem-listd  http://127.0.0.1:$LIST_PORT/ (channel $CHANNEL opens the stream)" listd.log tcp:"$LIST_PORT"

echo "stream address: $STREAM"
echo "settings for a client: QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_NAT_TCP_PORT=$NAT_TCP" \
  "QEM_TIME_PORT=$NAT_TCP QEM_NAT_UDP_PORT_A=$NAT_A QEM_NAT_UDP_PORT_B=$NAT_B QEM_LOCAL_TARGET=127.0.0.1" \
  "QEM_CHLIST_PORT=$LIST_PORT"

if [ "$CLIENT" = 1 ]; then
  qem_bg "$LOG/peer.out" "$LOG/peer.err" env QEM_LOG="$LOG/peer.log" \
    "$T/qem-peer/qem-peer" -b 127.0.0.1 -p "$PLAY_PORT" "$STREAM"
  NAMES+=(qem-peer)
  echo "  qem-peer   player port $PLAY_PORT (pid $QEM_PID, log $LOG/peer.err)"
  PEER_PID=$QEM_PID
  echo "waiting for the client's buffer to fill..."
  for _ in $(seq 1 600); do
    if grep -q '^player ' "$LOG/peer.out" 2>/dev/null; then
      URL=$(sed -n 's/^player //p' "$LOG/peer.out" | head -1)
      echo "player URL: $URL   (ffplay $URL   or   ffprobe $URL)"
      break
    fi
    if qem_gone "$PEER_PID"; then
      echo "demo.sh: the client ended: $(tail -1 "$LOG/peer.out")" >&2
      break
    fi
    sleep 0.5
  done
fi
if [ "$PLAYER" = 1 ]; then
  qem_bg "$LOG/player.out" "$LOG/player.err" \
    env QEM_CHLIST_HOST=127.0.0.1 QEM_CHLIST_PORT="$LIST_PORT" QEM_LOG="$LOG/player.log" "$BUILD/player/qemplayer"
  NAMES+=(qemplayer)
  PLAYER_PID=$QEM_PID
  ready "qemplayer  on $DISPLAY: double-click channel $CHANNEL" player.err
fi
echo "Ctrl-C stops everything."
while true; do
  sleep 1
  if [ "$PLAYER" = 1 ] && qem_gone "$PLAYER_PID"; then
    echo "demo.sh: the player has ended"
    break
  fi
  watch
done
