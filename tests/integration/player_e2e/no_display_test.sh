#!/usr/bin/env bash
# qemplayer with no display and no driver chosen: one clear line and exit
# status 1, not a window painted into the terminal as characters, and the
# terminal's title left alone.
#   no_display_test.sh QEMPLAYER
set -u
player=$1
work=$(mktemp -d /tmp/qem-nodisplay-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
env -u DISPLAY -u SDL_VIDEODRIVER QEM_LOG="$work/player.log" SDL_AUDIODRIVER=dummy \
  timeout 30 "$player" </dev/null >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 1 ] || { echo "FAIL: exit $rc, not 1 (124: still running)"; cat "$work/err"; exit 1; }
# No text-mode driver took over the terminal: its title (an OSC sequence)
# and its screen are left alone.
if grep -q $'\e\]' "$work/out" "$work/err" || grep -q $'\e\[?1049h' "$work/out" "$work/err"; then
  echo "FAIL: the terminal's title or screen was written"; cat -v "$work/out" "$work/err"; exit 1
fi
# Our line when SDL fell back to a text-mode driver; SDL's own when it has
# no video driver at all.
grep -q '^qemplayer: no graphical display' "$work/err" || grep -q 'No available video device' "$work/err" ||
  { echo "FAIL: no line saying why"; cat "$work/err"; exit 1; }
# The explicit choice of a driver still opens the window (the dummy one here).
env -u DISPLAY SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy QEM_LOG="$work/player2.log" \
  timeout 3 "$player" </dev/null >"$work/out2" 2>"$work/err2"
rc=$?
[ "$rc" -eq 124 ] || { echo "FAIL: with SDL_VIDEODRIVER=dummy it ended with $rc"; cat "$work/err2"; exit 1; }
echo PASS
