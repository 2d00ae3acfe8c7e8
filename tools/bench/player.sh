#!/usr/bin/env bash
# Figures of the whole player on the real core (prints, asserts nothing):
# qemplayer under Xvfb (1024x768x24, SDL's dummy audio) against the
# stand-ins on loopback, driven by xdotool like the end-to-end test:
#   - double click to "Connecting..." shown (the first screenshot that shows
#     it), to fill 100 (the core's share: the bridge's "Local URL=" line) and
#     to the first picture, with the ratio picture / fill 100 and the excess
#     over the core's start-up;
#   - channel switch: double click on the other channel to its first picture,
#     and the share of StopStreaming (up to the new stream thread's first line);
#   - CPU seconds per second of the whole process over a window while
#     playing, split by thread (procfs per-task times; threads told apart by
#     when they started: main, start-up, stream and status with the channel,
#     demux, audio and video with the player);
#   - A/V offset (median, p95, worst, drift), pictures dropped and audio
#     underruns per minute, measured by qem-play --measure on the player's
#     own player port (the same playback classes through the same core);
#   - peak resident memory of the player process.
#
#   tools/bench/player.sh [BUILD_DIR]      (default build/release)
#
# QEM_BENCH_RUNS (3) start-ups, QEM_BENCH_CPU_SECONDS (60), QEM_BENCH_SYNC_SECONDS
# (60), QEM_BENCH_BLOCK_TIME (250 ms). As root it runs in a network namespace
# of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
. "$top/tools/lib/run.sh"
. "$top/tools/lib/screen.sh"
qem_private_net QEM_BENCH_NETNS "$0" "$build" || true
RUNS=${QEM_BENCH_RUNS:-3}
CPU_SECONDS=${QEM_BENCH_CPU_SECONDS:-60}
SYNC_SECONDS=${QEM_BENCH_SYNC_SECONDS:-60}
BLOCK_TIME=${QEM_BENCH_BLOCK_TIME:-250}
player=$build/player/qemplayer
T=$build/tools
if p=$(qem_missing "$player" "$T/qem-natd/qem-natd" "$T/qem-broker/qem-broker" "$T/qem-source/qem-source" \
  "$T/qem-listd/qem-listd" "$T/qem-play/qem-play"); then
  echo "build $p first"
  exit 1
fi

qem_work /tmp/qem-bench-player-XXXXXX QEM_BENCH_KEEP
work=$QEM_WORK
calc() { python3 -c "import sys; print(eval(sys.argv[1]))" "$1"; }
UNTIL_OK_STEP=0.05

screen_display 261 299 "$work/xvfb.log" || { echo "Xvfb did not come up"; exit 1; }
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_LOCAL_TARGET=127.0.0.1
export QEM_BROKER_HOST=127.0.0.1 QEM_CHLIST_HOST=127.0.0.1 QEM_CHLIST_PORT=8080

# Media: still colour bars per channel (so any picture compares), and the
# flash-and-beep stream of the playback benchmark.
CODEC="-c:v wmv2 -b:v 256k -c:a wmav2 -b:a 64k -f asf"
TONE="sine=frequency=440:sample_rate=22050"
SYNC_V="color=c=black:s=320x240:r=25,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.12)'"
SYNC_A="aevalsrc='if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)|if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)':s=44100"
for ch in 1200:pal75bars 1201:smptebars; do
  # shellcheck disable=SC2086
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "${ch#*:}=size=320x240:rate=15" -f lavfi -i "$TONE" -t 2 $CODEC "$work/ref.asf"
  ffmpeg -nostdin -loglevel error -y -i "$work/ref.asf" -ss 1 -frames:v 1 -vf scale=340:253:flags=experimental "$work/want.png"
  convert -size 340x253 xc:black "$work/want.png" -composite "$work/want-${ch%%:*}.png"
done
shows() {  # channel
  shot "$work/pic.png" && picture_is "$work/pic.png" 340x253+300+185 "$work/want-$1.png"
}
# Whether the panel shows text where "Connecting..." begins and its bar is empty.
connecting() {
  import -window root -crop 100x22+425+460 +repage "$work/label.png" 2> /dev/null &&
    [ "$(convert "$work/label.png" -format '%[fx:maxima]' info:)" != 0 ]
}

bg() {
  local name=$1
  shift
  qem_bg "$work/$name.out" "$work/$name.err" "$@"
}
qem_stand_ins bg "$top/tools/qem-listd/demo-channels.xml" 3960,3962,3964
source_on() {  # channel port video audio codec
  qem_live_source bg "$1" "$work/s$1.asf" "$1" "$2" "$BLOCK_TIME" "$3" "$4" "$5"
}
source_on 1200 3960 "pal75bars=size=320x240:rate=15" "$TONE" "$CODEC"
source_on 1201 3962 "smptebars=size=320x240:rate=15" "$TONE" "$CODEC"
source_on 1202 3964 "$SYNC_V" "$SYNC_A" "-c:v wmv2 -b:v 400k -c:a wmav2 -b:a 64k -f asf"
sleep 2

# The player's standard output, each line with the wall-clock time it came.
cat > "$work/stamp.py" << 'PY'
import sys, time
for line in sys.stdin.buffer:
    sys.stdout.buffer.write(b"%.3f " % time.time() + line)
    sys.stdout.flush()
PY
np=0
start_player() {
  np=$((np + 1))
  out=$work/player$np.out
  (cd "$work" && QEM_LOG="$work/player$np.log" exec stdbuf -oL "$player" > >(python3 -u "$work/stamp.py" > "$out") \
    2> "$work/player$np.err") &
  pp=$!
  qem_keep "$pp"
  until_ok 60 window_up || { echo "the window did not come up"; exit 1; }
  ls /proc/"$pp"/task > "$work/startup-tids"
}
stop_player() {
  kill -TERM "$pp" 2> /dev/null || true
  wait "$pp" 2> /dev/null || true
}
# line_time PATTERN N: the time of the N-th line of the player's output that holds PATTERN.
line_time() { grep -a -- "$1" "$out" | sed -n "${2}p" | cut -d' ' -f1; }
has_line() { [ -n "$(line_time "$1" "$2")" ]; }

row_y() { case $1 in 1200) echo 60 ;; 1201) echo 91 ;; 1202) echo 122 ;; esac; }
# play CHANNEL N: double click and wait for the N-th "Local URL=" and the
# picture; sets t_click t_conn t_fill t_pic.
play() {
  local ch=$1 n=$2
  # The double click is the second release, about 80 ms after the first.
  t_click=$(calc "$(now) + 0.08")
  dblclick 150 "$(row_y "$ch")"
  t_conn=""
  if [ "$n" = 1 ]; then
    until_ok 20 connecting && t_conn=$(now)
  fi
  until_ok 120 has_line "Local URL=" "$n" || { echo "no fill 100 for $ch"; exit 1; }
  t_fill=$(line_time "Local URL=" "$n")
  t_pic=""
  if [ "$ch" != 1202 ]; then
    until_ok 60 shows "$ch" && t_pic=$(now)
  fi
}
ms() { [ -n "$2" ] && calc "'%.0f' % (($2 - $1) * 1000)" || echo n/a; }

echo "== start-up: double click to ... (ms), block time $BLOCK_TIME ms"
printf "%-4s %12s %10s %14s %12s %14s\n" run Connecting fill100 "first picture" "pic/fill" "pic - fill"
printf "%-4s %12s %10s %14s %12s %14s\n" "" "" "(core)" "" "" ""
switches=()
for r in $(seq "$RUNS"); do
  start_player
  play 1200 1
  c=$(ms "$t_click" "$t_conn")
  f=$(ms "$t_click" "$t_fill")
  p=$(ms "$t_click" "$t_pic")
  ratio=$(calc "'%.2f' % ($p / $f)" 2> /dev/null || echo n/a)
  printf "%-4s %12s %10s %14s %12s %14s\n" "$r" "$c" "$f" "$p" "$ratio" "$(calc "$p - $f" 2> /dev/null || echo n/a)"
  # Two switches: to the other channel and back.
  k=2
  for ch in 1201 1200; do
    play "$ch" $k
    # StopStreaming ends before the new stream thread writes its first line.
    t_stop=$(grep -a "StreamingProc" "$out" | sed -n "${k}p" | cut -d' ' -f1)
    switches+=("$(ms "$t_click" "$t_pic") $(ms "$t_click" "$t_stop") $(ms "$t_click" "$t_fill")")
    k=$((k + 1))
  done
  stop_player
done
echo
echo "== channel switch: double click to ... (ms)"
printf "%-4s %14s %16s %10s\n" "" "first picture" "StopStreaming" "fill100"
i=0
for s in "${switches[@]}"; do
  i=$((i + 1))
  # shellcheck disable=SC2086
  printf "%-4s %14s %16s %10s\n" $i $s
done

# CPU by thread while channel 1200 plays.
start_player
play 1200 1
sleep 5
tasks() {  # -> "tid starttime cpu-ticks" per thread
  for t in /proc/"$pp"/task/*; do
    awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print FILENAME, f[20], f[12] + f[13] }' "$t/stat" 2> /dev/null |
      sed 's|/proc/[0-9]*/task/\([0-9]*\)/stat|\1|'
  done
}
tasks > "$work/cpu0.txt"
w0=$(now)
sleep "$CPU_SECONDS"
tasks > "$work/cpu1.txt"
w1=$(now)
echo
echo "== CPU while playing, ${CPU_SECONDS} s (CPU seconds per second)"
python3 - "$work/cpu0.txt" "$work/cpu1.txt" "$w0" "$w1" "$pp" "$(getconf CLK_TCK)" "$work/startup-tids" <<'PY'
import sys
a, b = {}, {}
for path, d in ((sys.argv[1], a), (sys.argv[2], b)):
    for line in open(path):
        tid, start, cpu = line.split()
        d[tid] = (int(start), int(cpu))
wall = float(sys.argv[4]) - float(sys.argv[3])
pid, hz = sys.argv[5], int(sys.argv[6])
startup = set(open(sys.argv[7]).read().split())
# Threads that came after the window, in the order they were made: the
# channel's stream and status threads, then the player's demux thread, which
# opens the audio device (SDL's audio thread) and starts the video thread.
new = sorted((int(t) for t in b if t not in startup))
names = dict(zip((str(t) for t in new), ["stream", "status", "demux", "audio", "video"]))
total = 0.0
for tid in sorted(b, key=int):
    start, cpu = b[tid]
    c = (cpu - a.get(tid, (start, 0))[1]) / hz / wall
    total += c
    n = "main" if tid == pid else names.get(tid, "start-up" if tid in startup else "later")
    print("  %-8s tid %-7s %.3f" % (n, tid, c))
print("  %-8s %11s %.3f" % ("whole", "", total))
PY
echo "  (start-up: SDL's timer and the time sync)"

# A/V offset on the flash-and-beep channel, through the same core.
play 1202 2
"$T/qem-play/qem-play" http://127.0.0.1:8901 --seconds "$SYNC_SECONDS" --measure > "$work/sync.json" 2> "$work/sync.err" || true
echo
echo "== A/V through the swarm (qem-play --measure on the player's port, ${SYNC_SECONDS} s)"
python3 - "$work/sync.json" <<'PY'
import json, sys
try:
    m = json.loads([l for l in open(sys.argv[1]) if l.startswith("{")][-1])
except Exception:
    print("  no figures"); sys.exit(0)
for k in ("av_median_ms", "av_p95_abs_ms", "av_worst_abs_ms", "av_drift_ms_per_min", "flashes",
          "dropped_per_min", "underruns_per_min", "first_picture_ms"):
    if k in m:
        print("  %-22s %s" % (k, m[k]))
PY
echo
echo "== peak resident memory of the player: $(sed -n 's/^VmHWM:[[:space:]]*//p' /proc/"$pp"/status)"
stop_player
