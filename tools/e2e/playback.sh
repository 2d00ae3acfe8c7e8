#!/usr/bin/env bash
# Playback end to end under Xvfb: qem-play in a real X window against
# qem-portd serving a live stream (ffmpeg -re ... pipe:1), ASF and then
# RealMedia; each screenshot of the video area must match ffmpeg's own
# decoding of the stream scaled to 340 x 253 at 300, 185 with black around
# it, and, full screen, the picture must fill 1024 x 768. Then a stream that
# flashes white with a 1000 Hz burst at every whole second checks A/V sync
# for gross errors and prints the offsets.
#
#   tools/e2e/playback.sh [QEM_PORTD QEM_PLAY]
#
# Exits 77 (skipped) when Xvfb, ImageMagick or ffmpeg are missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
portd=${1:-$top/build/release/tools/qem-portd/qem-portd}
play=${2:-$top/build/release/tools/qem-play/qem-play}
for tool in Xvfb import compare convert ffmpeg ffprobe python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "playback e2e: skipped, $tool is missing"
    exit 77
  fi
done

. "$top/tools/lib/run.sh"
. "$top/tools/lib/screen.sh"
qem_work /tmp/qem-e2e-playback-XXXXXX QEM_E2E_KEEP
work=$QEM_WORK
fail() {
  echo "playback e2e: FAIL: $*"
  qem_dump 15 "$work"/*.log "$work"/*.json
  exit 1
}

# A display of our own.
screen_display 90 140 "$work/xvfb.log" || fail "Xvfb did not come up"
export LSAN_OPTIONS="suppressions=$top/tests/integration/playback/lsan-media.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
unset SDL_DISKAUDIOFILE

BARS="-f lavfi -i pal75bars=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -ac 2"

# live LOG FFMPEG-ARGS...: qem-portd on a free port serving a live stream
# made by ffmpeg through a pipe; sets $port. The pipeline's pid is its last
# program, qem-portd; ffmpeg ends on the broken pipe.
live() {
  local log=$1
  shift
  ffmpeg -nostdin -loglevel error -re "$@" pipe:1 2> "$work/ffmpeg-live.log" | "$portd" 0 - > "$log" 2>&1 &
  qem_keep $!
  port=""
  portd_port() { port=$(sed -n 's/^qem-portd: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log") && [ -n "$port" ]; }
  qem_until 10 portd_port || fail "qem-portd did not start"
}
# Starts qem-portd on a free port serving a live stream made by ffmpeg with
# the given video and audio codec options; sets $port.
start_live() {
  # shellcheck disable=SC2086
  live "$work/portd-$RANDOM.log" $BARS -t 60 $1
}

# Expected picture: one frame of the same command's output, scaled with
# SWS_X (the player's scaler flags), placed like the player places it.
expected() {  # codec-options w h area-w area-h x y out
  # shellcheck disable=SC2086
  ffmpeg -nostdin -loglevel error -y $BARS -t 2 $1 "$work/ref.$2"
  ffmpeg -nostdin -loglevel error -y -i "$work/ref.$2" -ss 1 -frames:v 1 \
    -vf "scale=$3:$4:flags=experimental" "$work/ref-frame.png"
  convert -size "$5x$6" xc:black "$work/ref-frame.png" -geometry "+$7+$8" -composite "$9"
}

check_window() {  # name codec-options ext
  start_live "$2"
  qem_bg "$work/play-$1.log" - "$play" "http://127.0.0.1:$port" --seconds 7
  local qp=$QEM_PID
  sleep 5
  shot "$work/shot-$1.png"
  wait "$qp" || fail "$1: qem-play ended with an error"
  expected "$2" "$3" 340 253 340 337 0 42 "$work/want-$1.png"
  local e ok=0
  picture_is "$work/shot-$1.png" 340x337+300+143 "$work/want-$1.png" && ok=1
  echo "playback e2e: $1 window: normalised RMSE $e"
  [ $ok = 1 ] || fail "$1: the video area does not match"
}

check_window asf "-c:v wmv2 -c:a wmav2 -f asf" asf
check_window rm "-c:v rv20 -c:a ac3 -f rm" rm

# Full screen: the 4:3 picture fills the 1024 x 768 screen.
start_live "-c:v wmv2 -c:a wmav2 -f asf"
qem_bg "$work/play-full.log" - "$play" "http://127.0.0.1:$port" --seconds 7 --fullscreen
qp=$QEM_PID
sleep 5
shot "$work/shot-full.png"
wait "$qp" || fail "full screen: qem-play ended with an error"
expected "-c:v wmv2 -c:a wmav2 -f asf" asf 1024 768 1024 768 0 0 "$work/want-full.png"
e=$(rmse "$work/shot-full.png" "$work/want-full.png")
echo "playback e2e: full screen: normalised RMSE $e"
lt "$e" 0.05 || fail "full screen does not match"

# A/V sync: a white flash and a 1000 Hz burst at every whole second.
SYNC_V="color=c=black:s=320x240:r=25,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.12)'"
SYNC_A="aevalsrc='if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)|if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)':s=44100"
SYNC_C="-c:v wmv2 -b:v 400k -c:a wmav2 -b:a 64k -f asf"

# The fixture itself is in step: first flash frame and first burst sample
# of each second, decoded by ffmpeg.
# shellcheck disable=SC2086
ffmpeg -nostdin -loglevel error -y -f lavfi -i "$SYNC_V" -f lavfi -i "$SYNC_A" -t 6 $SYNC_C "$work/sync.asf"
python3 - "$work/sync.asf" <<'PY' || fail "the sync fixture is not in step"
import struct, subprocess, sys
f = sys.argv[1]
def run(args):
    return subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", f] + args + ["pipe:1"],
                          stdout=subprocess.PIPE, check=True).stdout
pts = [float(x) if x != "N/A" else -1.0 for x in subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
       "frame=pts_time", "-of", "csv=p=0", f], stdout=subprocess.PIPE, check=True, text=True).stdout.split()]
gray = run(["-map", "0:v", "-fps_mode", "passthrough", "-vf", "scale=16:12", "-pix_fmt", "gray", "-f", "rawvideo"])
flashes, white = [], False
for i in range(min(len(pts), len(gray) // 192)):
    w = sum(gray[i * 192:(i + 1) * 192]) / 192 > 128
    if w and not white: flashes.append(pts[i])
    white = w
# Each decoded audio frame's pts and sample count give every sample's time.
aframes = [l.split(",") for l in subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a",
           "-show_entries", "frame=pts_time,nb_samples", "-of", "csv=p=0", f], stdout=subprocess.PIPE,
           check=True, text=True).stdout.split()]
times = []
for fr in aframes:
    if len(fr) != 2 or fr[0] == "N/A":
        continue
    t0, n = float(fr[0]), int(fr[1])
    times += [t0 + k / 44100.0 for k in range(n)]
pcm = run(["-map", "0:a", "-ac", "1", "-f", "s16le"])
s = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
bursts, quiet = [], 0
for i, v in enumerate(s[:len(times)]):
    if abs(v) > 3000:
        if quiet > 0.3 * 44100 or (i == quiet and not bursts): bursts.append(times[i])
        quiet = 0
    else:
        quiet += 1
# The first second is left out: the first audio frame carries no time stamp.
diffs = [fl - b for fl in flashes for b in bursts if abs(fl - b) < 0.5 and fl > 0.5]
print("playback e2e: fixture flashes at", ["%.3f" % x for x in flashes])
print("playback e2e: fixture bursts at ", ["%.3f" % x for x in bursts])
ok = len(diffs) >= 3 and all(abs(d) <= 0.010 for d in diffs)
sys.exit(0 if ok else 1)
PY

# shellcheck disable=SC2086
live "$work/portd-sync.log" -f lavfi -i "$SYNC_V" -f lavfi -i "$SYNC_A" -t 60 $SYNC_C
secs=12
"$play" "http://127.0.0.1:$port" --seconds $secs --measure > "$work/sync.json" 2> "$work/play-sync.log" \
  || fail "A/V sync: qem-play ended with an error"
python3 - "$work/sync.json" "$secs" <<'PY' || fail "A/V sync is grossly off"
import json, sys
m = json.loads([l for l in open(sys.argv[1]) if l.startswith("{")][-1])
secs = int(sys.argv[2])
off = m["av_offsets_ms"]
print("playback e2e: A/V offsets (ms):", off)
print("playback e2e: median %s ms, p95 |%s| ms, worst |%s| ms, %d flashes" %
      (m["av_median_ms"], m["av_p95_abs_ms"], m["av_worst_abs_ms"], m["flashes"]))
ok = m["av_median_ms"] is not None and abs(m["av_median_ms"]) <= 250 and len(off) >= (secs - 2) / 2
sys.exit(0 if ok else 1)
PY
echo "playback e2e: dora:// through the bridge and the real core: not run, there is no stream source stand-in (tools/demo.sh) yet"
echo "playback e2e: PASS"
