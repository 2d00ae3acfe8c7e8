#!/usr/bin/env bash
# The player's window end to end under Xvfb (1024x768x24, SDL's dummy
# audio): qemplayer against qem-natd and qem-listd serving a list of eight
# groups (Chinese names among them), driven by xdotool and checked with
# ImageMagick screenshots:
#   1  the first screenshot: the information box is 0x1E88E0 outside its
#      text, the video area is black, the list has one non-empty 31-pixel row
#      per channel of "All" and nothing below, the group bar shows its items
#      and both buttons;
#   2  a click on another group shows that group's rows; a press on the
#      right button scrolls the bar;
#   3  a double click on a channel: "StartStreaming OK" on stderr and the
#      status panel at 305, 460 shows;
#   4  a double click in the video area gives a 1024 x 768 screen, Escape a
#      640 x 480 window, and a resize to 800 x 600 a new layout;
#   5  SIGTERM (SDL's quit event) ends the process with status 0 in a bound;
#   and all along the player ignores SIGPIPE.
# Playing a channel end to end is tools/e2e/player.sh's part.
#
#   tools/e2e/window.sh [BUILD_DIR]          (default build/release)
#
# Exits 77 (skipped) when Xvfb, xdotool or ImageMagick are missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/lib/run.sh"
. "$top/tools/lib/screen.sh"
build=$(cd "${1:-$top/build/release}" && pwd)
for tool in Xvfb xdotool import convert; do
  if ! command -v "$tool" > /dev/null; then
    echo "window e2e: skipped, $tool is missing"
    exit 77
  fi
done
player=$build/player/qemplayer
T=$build/tools
if p=$(qem_missing "$player" "$T/qem-natd/qem-natd" "$T/qem-listd/qem-listd"); then
  echo "window e2e: FAIL: $p is not built"
  exit 1
fi

qem_work /tmp/qem-e2e-window-XXXXXX QEM_E2E_KEEP
work=$QEM_WORK
fail() {
  echo "window e2e: FAIL: $*"
  qem_dump 10 "$work"/*.out "$work"/*.err
  exit 1
}

# ---- a display of our own
screen_display 150 199 "$work/xvfb.out" || fail "Xvfb did not come up"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

# ---- the stand-ins: eight groups, ten channels
xml=$work/list.xml
{
  echo '<?xml version="1.0" encoding="UTF-8"?><X_GET_CHANNEL_LIST_RESPONSE>'
  names=("Harbour News" "山城体育" "Film &amp; Music" "Kids" "天气" "Docs" "Shop" "Late" "新闻台" "Radio")
  for i in $(seq 0 9); do
    echo "<CH FCHID=\"$(((100 + i) * 4096))\"><N>${names[$i]}</N><NUM>$((1200 + i))</NUM><B>$((300 + i))</B><D>channel $i</D></CH>"
  done
  groups=("新闻" "Sport" "电影" "Kids" "Weather" "Docs" "Shopping" "Night")
  for g in $(seq 0 7); do
    echo "<G N=\"${groups[$g]}\" ID=\"$((g + 1))\">"
    for c in $(seq 0 $((g % 3))); do echo "<GC>$((100 + g + c))</GC>"; done
    echo "</G>"
  done
  echo '</X_GET_CHANNEL_LIST_RESPONSE>'
} > "$xml"
qem_list_stand_ins "$xml" || fail "$QEM_FAILED did not start"
export QEM_BROKER_HOST=127.0.0.1

# ---- the player
cd "$work"
qem_bg "$work/player.out" "$work/player.err" env QEM_LOG="$work/player.log" "$player"
pp=$QEM_PID
cd - > /dev/null

# snap NAME: a screenshot in $work/NAME.png; cols and col REGION(WxH+X+Y)
# NAME: the number of distinct colours in a region of it, and its colour.
snap() { shot "$work/$1.png"; }
cols() { colours "$work/$2.png" "$1"; }
col() { colour "$work/$2.png" "$1"; }
# rows SHOT: non-empty 31-pixel rows of the list from the top, stopping at the first empty one
rows() {
  local n=0
  while ((45 + 31 * n + 31 <= 480)); do
    (($(cols "260x31+2+$((45 + 31 * n))" "$1") > 1)) || break
    n=$((n + 1))
  done
  echo $n
}
list_shown() { snap first && (($(rows first) > 0)); }
until_ok 60 list_shown || fail "no channel list within 60 s"
sleep 0.5
snap first

# 1: the first screenshot
[ "$(col 330x20+305+120 first)" = 1e88e0 ] || fail "the information box is not 0x1E88E0 below its text"
[ "$(cols 330x20+305+120 first)" = 1 ] || fail "the information box has more than its colour below the text"
[ "$(cols 340x300+300+150 first)" = 1 ] && [ "$(col 340x300+300+150 first)" = 000000 ] ||
  fail "the video area is not black"
[ "$(rows first)" = 10 ] || fail "$(rows first) rows for the 10 channels of All"
[ "$(cols 260x120+2+$((45 + 31 * 10)) first)" = 1 ] || fail "something below the last row"
(($(cols 46x42+0+0 first) > 2)) && (($(cols 46x42+594+0 first) > 2)) || fail "a scroll button is missing"
(($(cols 120x36+51+3 first) > 2)) && (($(cols 120x36+176+3 first) > 2)) || fail "group items are missing"
# A send to a reset connection must not end the player: SIGPIPE (13) ignored.
sigign=$(awk '/^SigIgn:/ { print $2 }' "/proc/$pp/status")
(((0x$sigign >> 12) & 1)) || fail "SIGPIPE is not ignored (SigIgn $sigign)"
echo "window e2e: the first window is right"

# 2: another group, then a right press scrolls the bar
xdotool mousemove 236 21 click 1  # the second item: the group "新闻" (All is first)
one_row() { snap group && [ "$(rows group)" = 1 ]; }
until_ok 10 one_row || fail "$(rows group) rows for the group of one channel"
sleep 0.3
snap group
convert "$work/group.png" -crop 548x43+46+0 +repage "$work/a.rgb"
xdotool mousemove 617 21 click 1
scrolled() {
  snap scrolled && convert "$work/scrolled.png" -crop 548x43+46+0 +repage "$work/b.rgb" &&
    ! cmp -s "$work/a.rgb" "$work/b.rgb"
}
until_ok 10 scrolled || fail "the right button did not scroll the bar"
echo "window e2e: group selection and scrolling work"

# 3: a double click on the channel starts it
dblclick 150 60
until_ok 20 grep -q '^StartStreaming OK$' "$work/player.err" || fail "no StartStreaming OK"
panel_shown() { snap panel && (($(cols 220x22+305+460 panel) > 2)); }
until_ok 10 panel_shown || fail "the status panel did not show"
echo "window e2e: the double click starts the channel, the panel shows"

# 4: full screen and back
wid=$(xdotool search --name "QemPlayer for MacOS X" | head -n 1)
dblclick 500 300
# Full screen with no picture: the whole 1024 x 768 screen black, no window drawn.
full() { snap full && [ "$(cols 1024x768+0+0 full)" = 1 ] && [ "$(col 1024x768+0+0 full)" = 000000 ]; }
until_ok 10 full || fail "no full screen"
xdotool key Escape
windowed() { xdotool getwindowgeometry "$wid" | grep -q 'Geometry: 640x480' && snap back && (($(rows back) == 1)); }
until_ok 10 windowed || fail "Escape did not return to 640 x 480"
echo "window e2e: full screen and back to 640 x 480"

# A window resize lays the window out again: the information box reaches
# the new right edge, the status panel sits at 305, h - 20.
xdotool windowsize "$wid" 800 600
resized() { snap resized && [ "$(col 10x10+785+120 resized)" = 1e88e0 ] && (($(cols 220x22+305+580 resized) > 2)); }
until_ok 10 resized || fail "no new layout after a resize to 800 x 600"
echo "window e2e: a resize to 800 x 600 lays the window out again"

# 5: SIGTERM ends it with status 0
kill -TERM "$pp"
until_ok 10 bash -c "! kill -0 $pp 2> /dev/null" || fail "the player did not end within 10 s of SIGTERM"
rc=0
wait "$pp" || rc=$?
[ "$rc" = 0 ] || fail "the player ended with status $rc"
echo "window e2e: SIGTERM ends the player with status 0"
echo "window e2e: ok"
