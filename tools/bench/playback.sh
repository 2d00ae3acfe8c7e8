#!/usr/bin/env bash
# Playback figures (prints, asserts nothing), from qem-play --measure against
# qem-portd on loopback, under Xvfb (1024x768x24) with SDL's dummy audio:
#   - first picture (from stream_open and from the first byte served, with
#     avformat_find_stream_info's share) and first sound, for a file served
#     at once and a live stream, ASF and RealMedia;
#   - CPU seconds per wall second over 30 s, windowed and full screen, with
#     Xvfb's own CPU apart; pictures dropped per minute, refresh events per
#     second;
#   - A/V offset over 60 s (median, p95, worst, drift), and the dummy audio
#     driver's own rate;
#   - how long stream_close takes for a live, a stalled and a refused input,
#     and StopStreaming through the bridge and the core on the stand-ins;
#   - peak resident memory per player.
#
#   tools/bench/playback.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
portd=$build/tools/qem-portd/qem-portd
play=$build/tools/qem-play/qem-play
[ -x "$portd" ] && [ -x "$play" ] || { echo "build qem-portd and qem-play into $build first"; exit 1; }
CPU_SECONDS=${QEM_BENCH_CPU_SECONDS:-30}
SYNC_SECONDS=${QEM_BENCH_SYNC_SECONDS:-60}

. "$top/tools/lib/run.sh"
qem_work /tmp/qem-bench-playback-XXXXXX QEM_BENCH_KEEP
work=$QEM_WORK

qem_xvfb 150 199 "$work/xvfb.log" || { echo "Xvfb did not come up"; exit 1; }
xvfb=$QEM_XVFB_PID
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy

BARS="-f lavfi -i pal75bars=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -ac 2"
ASF="-c:v wmv2 -c:a wmav2 -f asf"
RM="-c:v rv20 -c:a ac3 -f rm"
SYNC_V="color=c=black:s=320x240:r=25,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.12)'"
SYNC_A="aevalsrc='if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)|if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)':s=44100"
SYNC_C="-c:v wmv2 -b:v 400k -c:a wmav2 -b:a 64k -f asf"

# shellcheck disable=SC2086
ffmpeg -nostdin -loglevel error -y $BARS -t 20 $ASF "$work/bars.asf"
# shellcheck disable=SC2086
ffmpeg -nostdin -loglevel error -y $BARS -t 20 $RM "$work/bars.rm"

portd_log=""
port=""
# serve LOG ARGS...: qem-portd on a free port; sets $port.
nserver=0
serve() {
  nserver=$((nserver + 1))
  portd_log=$1.$nserver
  shift
  qem_bg "$portd_log" - "$portd" 0 "$@"
  wait_port
}
# serve_live LOG FFMPEG-ARGS...: a live stream through standard input.
serve_live() {
  nserver=$((nserver + 1))
  portd_log=$1.$nserver
  shift
  # shellcheck disable=SC2068
  ffmpeg -nostdin -loglevel error -re $@ pipe:1 2> "$work/ffmpeg.log" | "$portd" 0 - > "$portd_log" 2>&1 &
  qem_keep $!
  wait_port
}
wait_port() {
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^qem-portd: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$portd_log")
    [ -n "$port" ] && return
    sleep 0.05
  done
  echo "qem-portd did not start"
  exit 1
}
stop_servers() {
  local p servers=()
  for p in "${QEM_PIDS[@]}"; do [ "$p" != "$xvfb" ] && servers+=("$p"); done
  qem_stop "${servers[@]}"
  QEM_PIDS=("$xvfb")
}
field() {  # json key
  python3 - "$1" "$2" <<'PY'
import json, sys
try:
    lines = [l for l in open(sys.argv[1]) if l.startswith("{")]
    v = json.loads(lines[-1]).get(sys.argv[2])
except Exception:
    v = None
print("n/a" if v is None else v)
PY
}
first_byte() {
  sed -n 's/^qem-portd: first byte at \([0-9.]*\)$/\1/p' "$1" | head -1
}

echo "== first picture and first sound (ms)"
printf "%-10s %-6s %14s %16s %18s %12s\n" input format "from open" "from 1st byte" "find_stream_info" "first sound"
for mode in file live; do
  for fmt in asf rm; do
    j=$work/first-$mode-$fmt.json
    if [ $mode = file ]; then
      serve "$work/portd-first.log" "$work/bars.$fmt"
    else
      opts=$ASF
      [ $fmt = rm ] && opts=$RM
      serve_live "$work/portd-first.log" "$BARS -t 30 $opts"
    fi
    "$play" "http://127.0.0.1:$port" --seconds 4 --measure > "$j" 2> "$j.err" || true
    fb=$(first_byte "$portd_log")
    tp=$(field "$j" t_first_picture_mono)
    fromfb=$(python3 -c "import sys; print('%.1f' % ((float(sys.argv[1]) - float(sys.argv[2])) * 1000))" "$tp" "$fb" 2> /dev/null || echo n/a)
    printf "%-10s %-6s %14s %16s %18s %12s\n" $mode $fmt "$(field "$j" first_picture_ms)" "$fromfb" \
      "$(field "$j" find_stream_info_ms)" "$(field "$j" first_sound_ms)"
    stop_servers
  done
done

cpu_of() {  # pid -> CPU seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
echo
echo "== while playing a live ASF stream for ${CPU_SECONDS} s"
printf "%-12s %10s %10s %14s %14s %12s\n" mode "cpu/s" "Xvfb cpu/s" "dropped/min" "refresh/s" "peak RSS KB"
for mode in windowed fullscreen; do
  serve_live "$work/portd-cpu.log" "$BARS -t $((CPU_SECONDS + 20)) $ASF"
  flag=""
  [ $mode = fullscreen ] && flag=--fullscreen
  x0=$(cpu_of "$xvfb")
  t0=$(date +%s.%N)
  "$play" "http://127.0.0.1:$port" --seconds "$CPU_SECONDS" --measure $flag > "$work/cpu.json" 2> "$work/cpu.err" || true
  x1=$(cpu_of "$xvfb")
  t1=$(date +%s.%N)
  xc=$(python3 -c "import sys; print('%.3f' % ((float(sys.argv[2]) - float(sys.argv[1])) / (float(sys.argv[4]) - float(sys.argv[3]))))" "$x0" "$x1" "$t0" "$t1")
  printf "%-12s %10s %10s %14s %14s %12s\n" $mode "$(field "$work/cpu.json" cpu_per_s)" "$xc" \
    "$(field "$work/cpu.json" dropped_per_min)" "$(field "$work/cpu.json" refresh_per_s)" "$(field "$work/cpu.json" maxrss_kb)"
  stop_servers
done

echo
echo "== A/V offset over ${SYNC_SECONDS} s (picture on screen minus sound heard; negative: picture first)"
serve_live "$work/portd-sync.log" "-f lavfi -i $SYNC_V -f lavfi -i $SYNC_A -t $((SYNC_SECONDS + 20)) $SYNC_C"
"$play" "http://127.0.0.1:$port" --seconds "$SYNC_SECONDS" --measure > "$work/sync.json" 2> /dev/null || true
for k in av_median_ms av_p95_abs_ms av_worst_abs_ms av_drift_ms_per_min flashes audio_rate_x; do
  printf "  %-22s %s\n" $k "$(field "$work/sync.json" $k)"
done
stop_servers

echo
echo "== stream_close (ms)"
serve_live "$work/portd-close.log" "$BARS -t 30 $ASF"
"$play" "http://127.0.0.1:$port" --seconds 3 --measure > "$work/close-live.json" 2> /dev/null || true
stop_servers
serve "$work/portd-close.log" "$work/bars.asf" --stall-after 1200
"$play" "http://127.0.0.1:$port" --seconds 2 --measure > "$work/close-stalled.json" 2> /dev/null || true
stop_servers
serve "$work/portd-close.log" "$work/bars.asf" --refuse
"$play" "http://127.0.0.1:$port" --seconds 2 --measure > "$work/close-refused.json" 2> /dev/null || true
stop_servers
printf "  %-10s %s\n" live "$(field "$work/close-live.json" close_ms)" stalled "$(field "$work/close-stalled.json" close_ms)" \
  refused "$(field "$work/close-refused.json" close_ms)"

# StopStreaming through the bridge and the real core, on the stand-ins there
# are: qem-natd (NAT probe and time) and qem-broker; without a stream source
# the channel stays connecting, so this is the stop of a joined channel that
# has no peers yet (quit report to the broker included).
natd=$build/tools/qem-natd/qem-natd
broker=$build/tools/qem-broker/qem-broker
ports_free() {  # the stand-ins' standard ports on loopback: TCP 3950 and 3940, UDP 3951 and 3952
  python3 - <<'PY'
import socket, sys
for kind, port in ((socket.SOCK_STREAM, 3950), (socket.SOCK_STREAM, 3940), (socket.SOCK_DGRAM, 3951),
                   (socket.SOCK_DGRAM, 3952)):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
}
if [ -x "$natd" ] && [ -x "$broker" ] && ports_free; then
  # On its standard ports (3950-3952), which the core's settings name.
  qem_bg "$work/natd.log" - "$natd"
  qem_bg "$work/broker.log" - "$broker" 3940
  nat="" bport=""
  for _ in $(seq 100); do
    nat=$(sed -n 's/^qem-natd: tcp \([0-9]*\) udp \([0-9]*\),\([0-9]*\)$/\1 \2 \3/p' "$work/natd.log")
    bport=$(sed -n 's/^qem-broker listening on [0-9.]*:\([0-9]*\)$/\1/p' "$work/broker.log")
    [ -n "$nat" ] && [ -n "$bport" ] && break
    sleep 0.05
  done
  "$play" "dora://127.0.0.1:$bport/1200.0.0.0" --seconds 4 --measure > "$work/stop.json" 2> /dev/null || true
  printf "  %-10s %s\n" StopStreaming "$(field "$work/stop.json" stop_streaming_ms)"
  stop_servers
else
  echo "  StopStreaming: n/a (needs qem-natd and qem-broker, and their standard ports free)"
fi
