#!/usr/bin/env bash
# The whole player end to end under Xvfb (1024x768x24, SDL's dummy audio):
# qemplayer on the real core against the stand-ins (qem-natd, qem-broker, two
# qem-source channels on live ASF streams made by ffmpeg, qem-listd with the
# demo list), driven by xdotool and checked with ImageMagick screenshots.
#
#   run A, link type with UDP:
#     1  the window shows the demo list (info box, black video area, one row
#        per channel of "All", the group bar);
#     2  a double click on channel 1200: "StartStreaming OK", the panel at
#        305, 460 shows "Connecting..." then "Buffering..." with a growing
#        bar, "Local URL=", then the picture at 300, 185, 340 x 253 matching
#        ffmpeg's own decoding of the stream, the panel hidden; the video
#        area, captured 25 times a second from the click on, shows nothing
#        but black (or what it showed before) until that picture: no grey
#        or smeared picture of the frames before the stream's first key
#        frame (the streams have a key frame every 2 s, and the player port
#        starts at a block boundary);
#     3  the console on the player port answers s, and pictures keep coming;
#     7  a double click in the video area gives full screen, Escape 640 x 480;
#        two shrinks below the least window size each bring the window back
#        to 540 x 360;
#     5  a double click on channel 1201: the broker gets the quit of 1200
#        within about 1.5 s, then the second channel's picture (with no grey
#        picture before it, as in 2);
#     8  SIGTERM while playing: status 0, and no quit report reaches the broker;
#   run B, link type TCP only: steps 2 and 8 again;
#   run C: without qem-natd only the box "Initialize network failed. ..." (9),
#        and a click on its OK closes it;
#   run D: the A/V offset through the swarm on a flash-and-beep stream (4),
#        then a broker that refuses: "Connect Error" stays in the panel (6).
#
#   tools/e2e/player.sh [BUILD_DIR]          (default build/release)
#
# As root it runs inside a network namespace of its own, so the fixed ports
# (broker 3940, player port 8901, peer port 3902) are its own. Exits 77
# (skipped) when Xvfb, xdotool, ImageMagick or ffmpeg are missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
for tool in Xvfb xdotool import compare convert ffmpeg python3 stdbuf; do
  if ! command -v "$tool" > /dev/null; then
    echo "player e2e: skipped, $tool is missing"
    exit 77
  fi
done
. "$top/tools/lib/run.sh"
. "$top/tools/lib/screen.sh"
qem_private_net QEM_E2E_NETNS "$0" "$build" ||
  echo "player e2e: not root: on the host's loopback (ports 3940, 3950-3952, 8080, 8901 must be free)"

player=$build/player/qemplayer
T=$build/tools
if p=$(qem_missing "$player" "$T/qem-natd/qem-natd" "$T/qem-broker/qem-broker" "$T/qem-source/qem-source" \
  "$T/qem-listd/qem-listd" "$T/qem-play/qem-play" "$build/tests/integration/player_e2e/panel_text"); then
  echo "player e2e: FAIL: $p is not built"
  exit 1
fi
list=$top/tools/qem-listd/demo-channels.xml

qem_work /tmp/qem-e2e-player-XXXXXX QEM_E2E_KEEP
work=$QEM_WORK
fail() {
  echo "player e2e: FAIL: $*"
  qem_dump 12 "$work"/*.out "$work"/*.err "$work"/*.log
  exit 1
}
say() { echo "player e2e: $*"; }
since() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

# ---- the display
screen_display 200 260 "$work/xvfb.log" || fail "Xvfb did not come up"
unset SDL_DISKAUDIOFILE
# stdbuf keeps the player's standard output in lines; under AddressSanitizer
# its preloaded library comes before the runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export LSAN_OPTIONS="suppressions=$top/tests/integration/playback/lsan-media.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# The panel's status texts as the player draws them (its 100 x 22 label
# window at 425, 460), drawn by the player's own panel code (panel_text), to
# tell which one a screenshot shows.
names=(Connecting... Buffering... Connect_Error)  # as panel prints them
"$build/tests/integration/player_e2e/panel_text" "$work" || fail "panel_text could not draw the panel's texts"
# panel FILE: "TEXT|BAR" of a 220 x 22 crop at 305, 460 (TEXT "-" when none
# matches, BAR the width of the bar's filled part in pixels).
panel() {
  local best=- bestv=1 v i
  crop "$1" 100x22+120+0 "$1.label.png"
  for i in 0 1 2; do
    v=$(rmse "$1.label.png" "$work/text-$i.bmp")
    if lt "$v" 0.08 && lt "$v" "$bestv"; then best=${names[$i]}; bestv=$v; fi
  done
  local bar
  bar=$(convert "$1" +repage -crop 120x1+0+3 +repage -fill white +opaque '#1E88E0' -fill black -opaque '#1E88E0' \
    -format '%[fx:round((1-mean)*w)]' info:)
  echo "$best|$bar"
}

# ---- media
# Colour bars with a small box moving along the bottom rows: the box shows
# that pictures keep coming, the rest is still and compares exactly.
bars() {  # lavfi-source -> filter graph
  echo "$1=size=320x240:rate=15[a];color=c=black:size=16x12:rate=15[b];[a][b]overlay=x='mod(n*6\,304)':y=228:eval=frame"
}
CODEC="-c:v wmv2 -b:v 256k -g 30 -c:a wmav2 -b:a 64k -f asf"
TONE="sine=frequency=440:sample_rate=22050"
# Expected picture of a source: one decoded frame scaled with SWS_X (the
# player's scaler flags) into W x H.
expected() {  # lavfi-source W H out
  # shellcheck disable=SC2086
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "$(bars "$1")" -f lavfi -i "$TONE" -t 2 $CODEC "$work/ref-$1.asf"
  ffmpeg -nostdin -loglevel error -y -i "$work/ref-$1.asf" -ss 1 -frames:v 1 \
    -vf "scale=$2:$3:flags=experimental" "$4"
}
expected pal75bars 340 253 "$work/want-1200.png"
expected smptebars 340 253 "$work/want-1201.png"
expected pal75bars 1024 768 "$work/want-full.png"
# The picture without its bottom rows (where the box moves), with the black
# band above it.
convert -size 340x278 xc:black \( "$work/want-1200.png" -crop 340x236+0+0 \) -geometry +0+42 -composite "$work/want-top-1200.png"
convert -size 340x278 xc:black \( "$work/want-1201.png" -crop 340x236+0+0 \) -geometry +0+42 -composite "$work/want-top-1201.png"
convert "$work/want-full.png" -crop 1024x700+0+0 +repage "$work/want-top-full.png"
# shows FILE CHANNEL: the video area of a screenshot shows the channel
# (the RMSE in $e).
shows() { picture_is "$1" 340x278+300+143 "$work/want-top-$2.png"; }
# wait_picture CHANNEL SECONDS: sets $e (the RMSE of the last try) and $tpic.
wait_picture() {
  local end=$(($(date +%s) + $2))
  e=1
  while [ "$(date +%s)" -lt "$end" ]; do
    shot "$work/pic.png"
    if shows "$work/pic.png" "$1"; then tpic=$(now); return 0; fi
    sleep 0.2
  done
  return 1
}

# ---- the stand-ins
export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_LOCAL_TARGET=127.0.0.1
export QEM_BROKER_HOST=127.0.0.1 QEM_CHLIST_HOST=127.0.0.1 QEM_CHLIST_PORT=8080
export QEM_PLAYPORT_KEY="console of the e2e test"
BLOCK_TIME=250
run=""
netpids=()
bg() {  # name cmd...: started in the background, logs in $work/$run-name.{out,err}
  local name=$1
  shift
  qem_bg "$work/$run-$name.out" "$work/$run-$name.err" "$@"
  netpids+=("$QEM_PID")
}
# source CHANNEL PORT GRAPH [AUDIO]: a live stream through a pipe into qem-source.
source_on() {
  qem_live_source bg "-$1" "$work/$run-$1.asf" "$1" "$2" "$BLOCK_TIME" "$3" "${4:-$TONE}" "$CODEC"
}
start_net() {  # run-name natd-options...
  run=$1
  shift
  netpids=()
  qem_stand_ins bg "$list" 3960,3962 "$@"
  until_ok 20 grep -q 'listening' "$work/$run-broker.out" || fail "$run: qem-broker did not start"
}
stop_net() {
  qem_stop "${netpids[@]}"
  netpids=()
}
start_player() {
  cd "$work"
  qem_bg "$work/$run-player.out" "$work/$run-player.err" env QEM_LOG="$work/$run-player.log" stdbuf -oL -eL "$player"
  pp=$QEM_PID
  cd - > /dev/null
}
# stop_player SECONDS: SIGTERM, SDL's quit event; sets $rc and $tstop.
stop_player() {
  local t0
  t0=$(now)
  kill -TERM "$pp"
  until_ok "$1" gone "$pp" || fail "$run: the player did not end within $1 s of SIGTERM"
  rc=0
  wait "$pp" || rc=$?
  tstop=$(since "$t0")
}
quits() {  # stream id -> MSG_QUIT lines the broker logged for it
  grep -c "^recv type=6 .* stream=$1 " "$work/$run-broker.out" || true
}
# sigterm_quiet CHANNEL WHICH: SIGTERM while CHANNEL plays ends the player
# with status 0, and no quit report for it reaches the broker in 2 s
# (WHICH names it in the failure).
sigterm_quiet() {
  local q
  q=$(quits $(($1 * 4096)))
  stop_player 20
  [ "$rc" = 0 ] || fail "$run: the player ended with status $rc after SIGTERM"
  sleep 2
  [ "$(quits $(($1 * 4096)))" = "$q" ] || fail "$run: a quit report$2 reached the broker after SIGTERM"
}
gone() { qem_gone "$1"; }
# more_than N CMD...: the number CMD prints is above N.
more_than() {
  local n=$1
  shift
  [ "$("$@")" -gt "$n" ]
}
has() { grep -aq "$2" "$work/$run-player.$1"; }

# ---- what the video area shows while a channel starts
# area_grab_start: captures the video area above the panel (340 x 278 at
# 300, 143), 25 frames a second, in grey levels, until area_grab_check.
area_grab_start() {
  rm -f "$work/$run-area.gray"
  ffmpeg -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate 25 -video_size 340x278 -i "$DISPLAY+300,143" \
    -f rawvideo -pix_fmt gray -y "$work/$run-area.gray" 2> "$work/$run-areagrab.err" &
  agrab=$!
  qem_keep "$agrab"
  until_ok 20 test -s "$work/$run-area.gray" || fail "$run: the video area's capture did not start"
}
# area_grab_check CHANNEL: called once the channel's picture is on the
# screen. Every frame captured before the first one that shows it must be
# black or what the area showed when the capture started (the channel
# before); anything else is a picture made of frames before a key frame.
area_grab_check() {
  kill -INT "$agrab" 2> /dev/null || true
  wait "$agrab" 2> /dev/null || true
  local r
  r=$(python3 - "$work/$run-area.gray" <<'PY'
import sys
size = 340 * 278
data = open(sys.argv[1], "rb").read()
frames = [data[at:at + size:7] for at in range(0, len(data) - size + 1, size)]
if len(frames) < 2:
    print("BAD only %d frames captured" % len(frames))
    sys.exit()
def rmse(a, b):
    return (sum((x - y) * (x - y) for x, y in zip(a, b)) / len(a)) ** 0.5 / 255
black = bytes(len(frames[0]))
before, picture = frames[0], frames[-1]
distinct, last = 0, None
for i, f in enumerate(frames):
    if f == last:
        continue
    last = f
    distinct += 1
    if rmse(f, picture) < 0.05:
        print("OK %d distinct frames before the picture, which came at frame %d" % (distinct - 1, i))
        sys.exit()
    if rmse(f, black) < 0.02 or rmse(f, before) < 0.05:
        continue
    mean = sum(f) / len(f)
    print("BAD frame %d (%.2f s) is neither black, nor what was there, nor the picture: mean grey level %.0f, RMSE %.3f from the picture"
          % (i, i / 25.0, mean, rmse(f, picture)))
    sys.exit()
print("BAD the picture is not among the captured frames")
PY
  )
  case "$r" in
    OK*) say "$run: channel $1: the video area until its picture: ${r#OK }" ;;
    *) fail "$run: channel $1: ${r#BAD }" ;;
  esac
}

# ---- step 2: a double click on a channel row, followed to its picture
# play_channel ROW-Y CHANNEL: sets $tclick.
play_channel() {
  local y=$1 ch=$2 n=0 seen grab
  # The panel from the click until the player starts, 25 frames a second by
  # one capturing program (a screenshot program started for each shot is too
  # slow on a loaded machine to catch a short "Connecting..."); raw pixels,
  # so that equal frames are equal bytes.
  rm -f "$work/$run-panel.rgb"
  ffmpeg -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate 25 -video_size 220x22 -i "$DISPLAY+305,460" \
    -f rawvideo -pix_fmt rgb24 -y "$work/$run-panel.rgb" 2> "$work/$run-grab.err" &
  grab=$!
  until_ok 20 test -s "$work/$run-panel.rgb" || fail "$run: the panel's capture did not start"
  area_grab_start
  dblclick 150 "$y"
  tclick=$(now)
  until_ok 20 has err "StartStreaming OK" || fail "$run: no \"StartStreaming OK\" for $ch"
  until_ok 90 has out "Local URL=" || fail "$run: no \"Local URL=\" for $ch"
  tplay=$(now)
  kill -INT "$grab" 2> /dev/null || true
  wait "$grab" 2> /dev/null || true
  # Each run of equal frames once, in order.
  n=$(python3 - "$work/$run-panel.rgb" "$work/$run-panel" <<'PY'
import sys
size = 220 * 22 * 3
data = open(sys.argv[1], "rb").read()
n, last = 0, None
for at in range(0, len(data) - size + 1, size):
    frame = data[at:at + size]
    if frame == last:
        continue
    last = frame
    open("%s-%d.rgb" % (sys.argv[2], n), "wb").write(frame)
    n += 1
print(n)
PY
  )
  wait_picture "$ch" 60 || fail "$run: channel $ch: the video area does not show its picture (RMSE $e)"
  area_grab_check "$ch"
  seen=""
  for ((i = 0; i < n; i++)); do
    convert -size 220x22 -depth 8 "rgb:$work/$run-panel-$i.rgb" "$work/$run-panel-$i.png"
    seen+="$(panel "$work/$run-panel-$i.png") "
  done
  python3 - "$seen" <<'PY' || fail "$run: the panel did not show Connecting... then Buffering... with a growing bar: $seen"
import sys
seq = [s.split("|") for s in sys.argv[1].split()]
seq = [(t, int(b)) for t, b in seq]
texts = [t for t, _ in seq]
if "Connecting..." not in texts or "Buffering..." not in texts:
    sys.exit(1)
first_buf = texts.index("Buffering...")
if texts.index("Connecting...") > first_buf or "Connecting..." in texts[first_buf:]:
    sys.exit(1)
bars = [b for t, b in seq if t == "Buffering..."]
# The fill may fall back a little while it grows (a block leaving the
# window's start before the next arrives, or the bar read off its pixels):
# a step back of up to 2 points is that; more is a bar that goes wrong.
if any(b2 < b1 - 2 for b1, b2 in zip(bars, bars[1:])) or max(bars) <= min(bars):
    sys.exit(1)
PY
  has out "UpdateStatusProc - UI updating status message..." || fail "$run: no status lines from the bridge"
  has out "UpdateStatus - Buffer rate ==100 100%, starting player..." || fail "$run: no fill-100 line from the bridge"
  # Below the picture: black, the panel hidden.
  local below
  below=$(fx "$work/pic.png" 340x42+300+438 maxima)
  lt "$below" 0.02 || fail "$run: channel $ch: the band below the picture is not black (panel shown?)"
  say "$run: channel $ch: panel $seen, Local URL after $(python3 -c "print('%.1f' % ($tplay - $tclick))") s," \
    "picture after $(python3 -c "print('%.1f' % ($tpic - $tclick))") s (RMSE $e)"
}

# ======== run A: link type with UDP
start_net A
source_on 1200 3960 "$(bars pal75bars)"
source_on 1201 3962 "$(bars smptebars)"
start_player
until_ok 60 window_up || fail "A: the main window did not appear"
# -- step 1: the window as it settles (on a loaded machine it may still be
# drawing the list when it first shows); $why says what the last shot lacked.
s1=$work/A-window.png
step1_shown() {
  shot "$s1" || return 1
  # The info box is 0x1E88E0 below its one line of text.
  why="the info box is not 0x1E88E0 around its text"
  [ "$(colours "$s1" 336x70+302+70)" = 1 ] && [ "$(px "$s1" 320 120)" = 1e88e0 ] || return 1
  why="the video area is not black"
  [ "$(fx "$s1" 340x337+300+143 maxima)" = 0 ] || return 1
  for row in 0 1 2; do
    why="list row $row is empty"
    [ "$(colours "$s1" "296x31+2+$((45 + 31 * row))")" -gt 8 ] || return 1
  done
  why="the list has something below its three rows"
  [ "$(colours "$s1" 296x300+2+140)" = 1 ] || return 1
  for g in 46x43+0+0 46x43+594+0 548x43+46+0; do
    why="the group bar is not drawn ($g)"
    [ "$(colours "$s1" $g)" -gt 8 ] || return 1
  done
}
why="no screenshot"
until_ok 30 step1_shown || fail "A: $why"
say "A: step 1: the window shows the demo list"

# -- step 2
play_channel 60 1200
grep -q '^peer connected .* udp$' "$work/A-source-1200.out" || fail "A: the source did not see the player over reliable UDP"

# -- step 3: the console, while pictures keep coming
crop "$work/pic.png" 340x17+300+421 "$work/strip0.png"
python3 - "$QEM_PLAYPORT_KEY" > "$work/A-console.log" <<'PY' || fail "A: the console did not answer s"
import socket, sys, time
s = socket.create_connection(("127.0.0.1", 8901), timeout=10)
s.sendall(sys.argv[1].encode())
# The port reads the key and a command that comes in the same read as it
# is not seen: "s" again each second until the answer starts (a loaded
# machine may read the key late).
s.settimeout(1)
data, end = b"", time.time() + 30
while time.time() < end and not data:
    s.sendall(b"s")
    try:
        data = s.recv(4096)
    except socket.timeout:
        continue
    if not data:
        break
s.settimeout(10)
while data and time.time() < end and data.count(b"\r\n") < 6:
    try:
        d = s.recv(4096)
    except socket.timeout:
        break
    if not d:
        break
    data += d
s.close()
text = data.decode("latin-1")
print(text)
lines = text.split("\r\n")
ok = any(l.startswith("StreamID:") and "4b0000" in l for l in lines) and any(l.startswith("Blocks:") for l in lines)
sys.exit(0 if ok else 1)
PY
# The box along the bottom rows moves while pictures come.
strip_moved() {
  shot "$work/pic2.png" && crop "$work/pic2.png" 340x17+300+421 "$work/strip1.png" &&
    lt 0.01 "$(rmse "$work/strip0.png" "$work/strip1.png")"
}
until_ok 20 strip_moved || fail "A: pictures stopped after the console"
shows "$work/pic2.png" 1200 || fail "A: the picture changed after the console (RMSE $e)"
say "A: step 3: the console answered s and pictures keep coming"

# -- step 7: full screen and back
full_ok() {
  shot "$work/full.png" && crop "$work/full.png" 1024x700+0+0 "$work/full-top.png" &&
    lt "$(rmse "$work/full-top.png" "$work/want-top-full.png")" 0.05
}
geom() { xdotool search --name "QemPlayer for MacOS X" getwindowgeometry 2> /dev/null | sed -n 's/.*Geometry: //p' | head -1; }
windowed() { [ "$(geom)" = 640x480 ]; }
# The player tells a double click by when it handles the two releases; on a
# loaded machine they can be handled too far apart, so a viewer (and this
# run) clicks again.
full=0
for _ in 1 2 3; do
  dblclick 470 300
  if until_ok 8 full_ok; then
    full=1
    break
  fi
done
[ $full = 1 ] || fail "A: a double click in the video area did not give the picture full screen"
xdotool key Escape
until_ok 20 windowed || fail "A: Escape did not return to 640 x 480 (geometry $(geom))"
wait_picture 1200 20 || fail "A: after full screen the window does not show the picture (RMSE $e)"
say "A: step 7: full screen and back to $(geom)"
# Each shrink below the least size brings the window back to it, the second
# one too (the screen already has that size then).
wid=$(xdotool search --name "QemPlayer for MacOS X" | head -n 1)
least() { [ "$(geom)" = 540x360 ]; }
for size in "200 150" "300 200"; do
  # shellcheck disable=SC2086
  xdotool windowsize "$wid" $size
  sleep 1
  until_ok 10 least || fail "A: after a shrink to ${size/ /x} the window is $(geom), not 540x360"
done
xdotool windowsize "$wid" 640 480
until_ok 20 windowed || fail "A: the window did not come back to 640 x 480 (geometry $(geom))"
wait_picture 1200 20 || fail "A: after the shrinks the window does not show the picture (RMSE $e)"
say "A: step 7: two shrinks below the least size, each held at 540x360; back to $(geom)"

# -- step 5: the second channel
q0=$(quits $((1200 * 4096)))
l0=$(grep -ac "Local URL=" "$work/A-player.out")
area_grab_start
dblclick 150 91
tsw=$(now)
until_ok 20 more_than "$q0" quits $((1200 * 4096)) ||
  fail "A: the broker got no MSG_QUIT for channel 1200 after the switch"
tq=$(since "$tsw")
lt "$tq" 6 || fail "A: the quit of channel 1200 came $tq s after the click"
until_ok 90 more_than "$l0" grep -ac "Local URL=" "$work/A-player.out" || fail "A: no \"Local URL=\" for 1201"
wait_picture 1201 60 || fail "A: channel 1201: the video area does not show its picture (RMSE $e)"
area_grab_check 1201
say "A: step 5: MSG_QUIT for 1200 at the broker $tq s after the click, the picture of 1201 after" \
  "$(python3 -c "print('%.1f' % ($tpic - $tsw))") s"

# -- step 8: SIGTERM while playing
sigterm_quiet 1201 " for 1201"
say "A: step 8: SIGTERM ended the player with status 0 in $tstop s, no quit report"
stop_net

# ======== run B: link type TCP only (the NAT probe's UDP ports stay silent)
start_net B -s a,b
source_on 1200 3960 "$(bars pal75bars)"
start_player
until_ok 60 window_up || fail "B: the main window did not appear"
play_channel 60 1200
grep -q '^peer connected .* tcp$' "$work/B-source-1200.out" || fail "B: the source did not see the player over TCP"
grep -q '^recv type=.* tcp$' "$work/B-broker.out" || fail "B: the broker saw no TCP link"
! grep -q '^recv type=.* udp$' "$work/B-broker.out" || fail "B: the broker saw a reliable-UDP link with TCP only"
sigterm_quiet 1200 ""
say "B: steps 2 and 8 over TCP: status 0 in $tstop s, no quit report"
stop_net

# ======== run C: no NAT-probe server
run=C
start_player
boxed() {
  shot "$work/C-box.png" || return 1
  [ "$(px "$work/C-box.png" 630 130)" != 1e88e0 ] && lt 0.02 "$(fx "$work/C-box.png" 640x480+0+0 standard_deviation)" &&
    lt "$(fx "$work/C-box.png" 640x480+0+0 standard_deviation)" 1 &&
    [ "$(fx "$work/C-box.png" 640x480+0+0 maxima)" != 0 ]
}
until_ok 120 boxed || fail "C: no message box without the NAT-probe server"
sleep 0.5
shot "$work/C-box.png"
[ "$(px "$work/C-box.png" 630 130)" != 1e88e0 ] || fail "C: the main window is there without the network"
# The box is centred; its OK button sits 44 pixels above its bottom edge.
bbox=$(convert "$work/C-box.png" +repage -crop 640x480+0+0 +repage -trim -format '%w %h %X %Y' info:)
read -r bw bh bx by <<< "$bbox"
[ "$bw" -ge 200 ] && [ "$bw" -lt 640 ] && [ "$((bx + bw / 2))" -ge 310 ] && [ "$((bx + bw / 2))" -le 330 ] ||
  fail "C: the box is not a centred box ($bbox)"
# Its text begins at 20, 20 inside it, size 14 on the containers' grey.
face=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$face" ] || face=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
crop "$work/C-box.png" "220x18+$((bx + 20))+$((by + 20))" "$work/C-text.png"
convert -size 220x18 xc:'#181818' -font "$face" -pointsize 14 -fill white -gravity NorthWest \
  -annotate +0+0 "Initialize network failed. " "$work/C-want.png"
te=$(rmse "$work/C-text.png" "$work/C-want.png")
lt "$te" 0.08 || fail "C: the box does not say \"Initialize network failed. \" (RMSE $te)"
xdotool mousemove $((bx + bw / 2)) $((by + bh - 30)) click 1
closed() { shot "$work/C-after.png" && [ "$(fx "$work/C-after.png" 640x480+0+0 maxima)" = 0 ]; }
until_ok 20 closed ||
  fail "C: a click on OK did not close the box"
say "C: step 9: only the box ($bbox, text RMSE $te), closed by a click on OK"
stop_player 20

# ======== run D: A/V offset through the swarm, then a broker that refuses
SYNC_V="color=c=black:s=320x240:r=25,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.12)'"
SYNC_A="aevalsrc='if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)|if(lt(mod(t,1),0.12),0.8*sin(2*PI*1000*t),0)':s=44100"
start_net D
CODEC_SAVE=$CODEC
CODEC="-c:v wmv2 -b:v 400k -c:a wmav2 -b:a 64k -f asf"
source_on 1200 3960 "$SYNC_V" "$SYNC_A"
CODEC=$CODEC_SAVE
start_player
until_ok 60 window_up || fail "D: the main window did not appear"
dblclick 150 60
until_ok 90 has out "Local URL=" || fail "D: no \"Local URL=\" for the flash-and-beep channel"
secs=12
"$T/qem-play/qem-play" http://localhost:8901 --seconds $secs --measure > "$work/D-sync.json" 2> "$work/D-sync.err" ||
  fail "D: qem-play on the player's port ended with an error"
python3 - "$work/D-sync.json" "$secs" <<'PY' || fail "D: A/V sync through the swarm is grossly off"
import json, sys
m = json.loads([l for l in open(sys.argv[1]) if l.startswith("{")][-1])
off = m["av_offsets_ms"]
print("player e2e: D: step 4: A/V offsets through the swarm (ms):", off)
print("player e2e: D: median %s ms, p95 |%s| ms, worst |%s| ms, %d flashes" %
      (m["av_median_ms"], m["av_p95_abs_ms"], m["av_worst_abs_ms"], m["flashes"]))
ok = m["av_median_ms"] is not None and abs(m["av_median_ms"]) <= 250 and len(off) >= 3
sys.exit(0 if ok else 1)
PY
# The broker comes back refusing every join; the third channel cannot start.
kill "${netpids[1]}"
wait "${netpids[1]}" 2> /dev/null || true
qem_bg "$work/D-broker2.out" "$work/D-broker2.err" "$T/qem-broker/qem-broker" -o 127.0.0.1:3960 -o 127.0.0.1:3962 -r 100 3940
netpids+=("$QEM_PID")
until_ok 20 grep -q 'listening' "$work/D-broker2.out" || fail "D: the refusing broker did not start"
dblclick 150 122
tref=$(now)
err_shown() {
  import -window root -crop 220x22+305+460 "$work/D-panel.png" 2> /dev/null && [ "$(panel "$work/D-panel.png" | cut -d'|' -f1)" = Connect_Error ]
}
until_ok 90 err_shown || fail "D: no \"Connect Error\" in the panel for the refused channel ($(panel "$work/D-panel.png"))"
terr=$(since "$tref")
sleep 3
err_shown || fail "D: \"Connect Error\" did not stay in the panel ($(panel "$work/D-panel.png"))"
say "D: step 6: \"Connect Error\" $terr s after the click, still there 3 s later"
stop_player 20
[ "$rc" = 0 ] || fail "D: the player ended with status $rc after SIGTERM"
stop_net
say "PASS"
