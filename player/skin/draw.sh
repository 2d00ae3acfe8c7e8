#!/usr/bin/env bash
# Draws the window's five skin images with ImageMagick: the group bar's two
# scroll buttons (46 x 42), a group item in its normal and selected look
# (120 x 36) and the channel icon (28 x 28). Run it here to make them again.
set -euo pipefail
cd "$(dirname "$0")"
strip=(-define png:exclude-chunks=date,time -strip)

# Scroll buttons: a dark rounded plate with a light triangle.
button() {  # file points
  convert -size 46x42 xc:none -fill '#202830' -stroke '#3C4A58' -draw 'roundrectangle 1,1 44,40 6,6' \
    -fill '#D8E4F0' -stroke none -draw "polygon $2" "${strip[@]}" "PNG32:$1"
}
button group_left_hover.png '28,11 28,31 15,21'
button group_right_hover.png '18,11 18,31 31,21'

# Group items: a rounded strip, grey-blue when normal, bright blue when chosen.
convert -size 120x36 xc:none -fill '#2A3440' -stroke '#46566A' -draw 'roundrectangle 0,0 119,35 8,8' \
  "${strip[@]}" PNG32:group_item_hover.png
convert -size 120x36 xc:none -fill '#1E88E0' -stroke '#7CC0F8' -draw 'roundrectangle 0,0 119,35 8,8' \
  "${strip[@]}" PNG32:group_item_pressed.png

# Channel icon: a small screen with a play mark.
convert -size 28x28 xc:none -fill '#1E88E0' -stroke '#A8D4FA' -draw 'roundrectangle 2,4 25,21 3,3' \
  -fill '#FFFFFF' -stroke none -draw 'polygon 11,8 11,17 18,12' \
  -fill '#A8D4FA' -draw 'rectangle 9,23 18,25' "${strip[@]}" PNG32:qem.png
