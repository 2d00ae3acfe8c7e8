#!/usr/bin/env bash
# Figures of the player's window (prints, asserts nothing):
#   - start-up to the first drawn window, with qem-natd and qem-listd (the
#     demo list) on loopback, under Xvfb;
#   - CPU of the idle window over 30 s (QEM_BENCH_IDLE_S), in CPU seconds per
#     second;
#   - from mainwin_bench on SDL's dummy driver: SelectGroup of a group of
#     1000 channels and the redraw per frame while the list scrolls.
#   - double click to first picture on tools/demo.sh's network (when its
#     ports are free), and the part of it after the buffer is full.
#
#   tools/bench/window.sh [BUILD_DIR]        (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
idle=${QEM_BENCH_IDLE_S:-30}
player=$build/player/qemplayer
T=$build/tools
for p in "$player" "$T/qem-natd/qem-natd" "$T/qem-listd/qem-listd"; do
  [ -x "$p" ] || { echo "window bench: $p is not built"; exit 1; }
done
for tool in Xvfb import convert; do
  command -v "$tool" > /dev/null || { echo "window bench: $tool is missing"; exit 1; }
done

. "$top/tools/lib/run.sh"
. "$top/tools/lib/screen.sh"
qem_work /tmp/qem-bench-window-XXXXXX
work=$QEM_WORK
UNTIL_OK_STEP=0.05

screen_display 200 249 "$work/xvfb.out" || { echo "window bench: no Xvfb"; exit 1; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

qem_list_stand_ins "$top/tools/qem-listd/demo-channels.xml" || { echo "window bench: $QEM_FAILED did not start"; exit 1; }

# The first row of the list drawn: the window is up with its list.
first_row() {
  import -window root -crop 260x31+2+45 +repage "$work/row.png" 2> /dev/null &&
    (($(convert "$work/row.png" -unique-colors -format '%w' info:) > 1))
}
t0=$(now)
qem_bg "$work/player.out" "$work/player.err" env QEM_LOG="$work/player.log" "$player"
pp=$QEM_PID
until_ok 60 first_row || { echo "window bench: no window within 60 s"; exit 1; }
t1=$(now)
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "window bench: start-up to the first drawn window: %.2f s\n", b - a }'

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pp/stat"; }
sleep 2
c0=$(cpu)
sleep "$idle"
c1=$(cpu)
awk -v a="$c0" -v b="$c1" -v t="$ticks" -v s="$idle" \
  'BEGIN { printf "window bench: idle window over %d s: %.4f CPU seconds per second\n", s, (b - a) / t / s }'
kill -TERM "$pp"
wait "$pp" 2> /dev/null || true

bench=$build/tests/unit/mainwin/mainwin_bench
if [ -x "$bench" ]; then
  SDL_VIDEODRIVER=dummy "$bench" 1000 | grep -v 'window built'
else
  echo "window bench: SelectGroup and scrolling: not measured ($bench is built with -DQEM_TESTS=ON)"
fi

# Double click to first picture on the demo network (its fixed ports must
# be free), and the part after the buffer is full ("Local URL=").
ports_free() {
  python3 - << 'PY'
import socket, sys
for p in (3940, 3950, 3960, 8080, 8901):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
}
if [ ! -f "$top/tools/demo.sh" ] || [ ! -x "$T/qem-source/qem-source" ] || ! command -v stdbuf > /dev/null; then
  echo "window bench: double click to first picture: not measured (needs tools/demo.sh, qem-source and stdbuf)"
  exit 0
fi
if ! ports_free; then
  echo "window bench: double click to first picture: not measured (the demo's ports are taken)"
  exit 0
fi
setsid bash "$top/tools/demo.sh" --build "$build" > "$work/demo.out" 2>&1 &
demo=$!
qem_keep "$demo"
until_ok 60 grep -q '^settings for a client' "$work/demo.out" || { echo "window bench: the demo did not start"; exit 1; }
(
  export QEM_NAT_SERVERS=127.0.0.1 QEM_TIME_SERVERS=127.0.0.1 QEM_NAT_TCP_PORT=3950 QEM_TIME_PORT=3950
  export QEM_NAT_UDP_PORT_A=3951 QEM_NAT_UDP_PORT_B=3952 QEM_LOCAL_TARGET=127.0.0.1 QEM_BROKER_HOST=127.0.0.1
  export QEM_CHLIST_PORT=8080
  QEM_LOG="$work/demo-player.log" exec stdbuf -oL -eL "$player" > "$work/demo-player.out" 2> "$work/demo-player.err"
) &
pp=$!
qem_keep "$pp"
until_ok 60 first_row || { echo "window bench: no window on the demo network"; exit 1; }
# The picture: the video area's middle is no longer black.
picture() {
  import -window root -crop 100x60+420+280 +repage "$work/mid.png" 2> /dev/null &&
    (($(convert "$work/mid.png" -unique-colors -format '%w' info:) > 1))
}
dblclick 150 60
tclick=$(now)
while ! grep -q 'Local URL=' "$work/demo-player.out" && ((SECONDS < 120)); do sleep 0.02; done
tfull=$(now)
until_ok 60 picture || { echo "window bench: no picture on the demo network"; exit 1; }
tpic=$(now)
awk -v a="$tclick" -v b="$tfull" -v c="$tpic" 'BEGIN {
  printf "window bench: double click to first picture on the demo network: %.2f s\n", c - a
  printf "window bench: of which after the buffer was full (the share of the player): %.2f s\n", c - b }'
kill -TERM "$pp"
wait "$pp" 2> /dev/null || true
kill -TERM -- -"$demo" 2> /dev/null || true
wait "$demo" 2> /dev/null || true
