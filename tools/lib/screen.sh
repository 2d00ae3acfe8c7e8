# What the scripts that drive the player's window under Xvfb share (the
# end-to-end tests tools/e2e/player.sh and window.sh, the benchmark
# tools/bench/player.sh): screenshots and what is read off them with
# ImageMagick, number comparisons, bounded waits and clicks. Source it after
# tools/lib/run.sh:
#
#   . "$top/tools/lib/run.sh"
#   . "$top/tools/lib/screen.sh"
#
# Colours are written rrggbb in lower case.
# shellcheck shell=bash

# screen_display FIRST LAST LOG: a display of our own (qem_xvfb: the first
# free number from FIRST to LAST, the server's output in LOG) for SDL's
# X11 video with its dummy audio; 1 when none came up.
screen_display() {
  qem_xvfb "$1" "$2" "$3" || return 1
  export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy
}

# shot FILE: a screenshot of the whole display.
shot() { import -window root "$1" 2> /dev/null; }

# px FILE X Y: the pixel's colour.
px() { convert "$1" +repage -crop "1x1+$2+$3" +repage -depth 8 -format '%[hex:p{0,0}]' info: | tr 'A-F' 'a-f' | cut -c1-6; }

# colour FILE GEOMETRY: the first colour of a crop (its only one, where it has one).
colour() {
  convert "$1" +repage -crop "$2" +repage -depth 8 -unique-colors -format '%[hex:p{0,0}]' info: | tr 'A-F' 'a-f' | cut -c1-6
}

# colours FILE GEOMETRY: the number of distinct colours in a crop.
colours() { convert "$1" +repage -crop "$2" +repage -format '%k' info:; }

# fx FILE GEOMETRY EXPR: an fx expression over a crop (mean, maxima, standard_deviation).
fx() { convert "$1" +repage -crop "$2" +repage -colorspace sRGB -format "%[fx:$3]" info:; }

# crop FILE GEOMETRY OUT: the crop, as its own picture.
crop() { convert "$1" +repage -crop "$2" +repage "$3"; }

# rmse A B: the normalised RMSE between two pictures of one size.
rmse() { { compare -metric RMSE "$1" "$2" null: 2>&1 || true; } | sed -n 's/.*(\(.*\)).*/\1/p'; }

# lt A B: the number A is below B.
lt() { python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" "$1" "$2"; }

# picture_is SHOT GEOMETRY WANT: the crop of the screenshot is the picture
# WANT, to an RMSE below 0.05; the RMSE in $e.
picture_is() {
  crop "$1" "$2" "$1.area.png"
  e=$(rmse "$1.area.png" "$3")
  lt "$e" 0.05
}

# until_ok SECONDS CMD...: runs CMD every UNTIL_OK_STEP seconds (0.1) until
# it succeeds; 1 on time-out.
until_ok() { QEM_UNTIL_STEP=${UNTIL_OK_STEP:-0.1} qem_until "$@"; }

now() { date +%s.%N; }

# window_up: the player's main window is drawn (the information box's blue
# at 630, 130), from a screenshot in $QEM_WORK/up.png.
window_up() { shot "$QEM_WORK/up.png" && [ "$(px "$QEM_WORK/up.png" 630 130)" = 1e88e0 ]; }

# dblclick X Y: a double click of the left button there.
dblclick() { xdotool mousemove "$1" "$2" click --repeat 2 --delay 80 1; }
