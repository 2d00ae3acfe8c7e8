#!/usr/bin/env bash
# Short streams of the kinds an honest source sends, made by ffmpeg, for the
# table tests on the core's readers and for end-to-end runs:
#
#   honest_streams.sh DIR [SECONDS]
#
# writes into DIR (made when missing), each SECONDS long (default 24) at
# 320x240 and 15 frames a second, test picture and tone:
#
#   asf-wmv2-wmav2-1600.asf     ASF, WMV8 video and WMA2 audio, packets of 1600 bytes
#   asf-wmv2-wmav2-3200.asf     the same with packets of 3200 bytes
#   asf-msmpeg4-mp3-1600.asf    ASF, MPEG-4 part 2 (Microsoft v3) video and MP3 audio, packets of 1600 bytes
#   asf-msmpeg4-mp3-3200.asf    the same with packets of 3200 bytes
#   rm-rv20-ac3-file.rm         RealMedia, RealVideo 2 and AC-3, written to a file: its header's largest
#                               packet size is the true one
#   rm-rv20-ac3-pipe.rm         the same stream written to a pipe: its header's largest packet size is
#                               understated (the muxer cannot go back to correct it), so key-frame
#                               packets are longer than the header says
#
# and prints one line per file: its name, its size in bytes and, for
# RealMedia, the header's largest packet size and the longest packet in it.
# A stream that ffmpeg cannot make ends the script with status 1.
set -u
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -ge 1 ] && { [ "$1" = "-h" ] || [ "$1" = "--help" ]; } && exit 0
  exit 2
fi
DIR=$1
SECS=${2:-24}
case "$SECS" in
  ''|*[!0-9]*) echo "honest_streams.sh: SECONDS must be a whole number: $SECS" >&2; exit 2 ;;
esac
mkdir -p "$DIR" || exit 1

# The test picture and tone as ffmpeg's inputs.
SRC=(-nostdin -hide_banner -loglevel error
     -f lavfi -i "testsrc=size=320x240:rate=15" -f lavfi -i "sine=frequency=440:sample_rate=22050" -t "$SECS")

make() {  # name ffmpeg-output-arguments...
  local name=$1
  shift
  if ! ffmpeg "${SRC[@]}" "$@" -y "$DIR/$name"; then
    echo "honest_streams.sh: ffmpeg could not make $name" >&2
    exit 1
  fi
}

for ps in 1600 3200; do
  make "asf-wmv2-wmav2-$ps.asf" -c:v wmv2 -b:v 256k -c:a wmav2 -b:a 64k -f asf -packet_size "$ps"
  make "asf-msmpeg4-mp3-$ps.asf" -c:v msmpeg4 -b:v 256k -c:a libmp3lame -b:a 64k -ar 22050 -f asf -packet_size "$ps"
done
RM=(-c:v rv20 -b:v 256k -g 30 -c:a ac3 -b:a 64k -f rm)
make rm-rv20-ac3-file.rm "${RM[@]}"
if ! ffmpeg "${SRC[@]}" "${RM[@]}" - > "$DIR/rm-rv20-ac3-pipe.rm"; then
  echo "honest_streams.sh: ffmpeg could not make rm-rv20-ac3-pipe.rm" >&2
  exit 1
fi

python3 - "$DIR" <<'EOF'
import os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.startswith(("asf-", "rm-")):
        continue
    data = open(os.path.join(d, name), "rb").read()
    line = "%s %d" % (name, len(data))
    if name.endswith(".rm"):
        prop = data.find(b"PROP")
        at = data.find(b"DATA") + 18
        top = 0
        while prop >= 0 and at + 12 <= len(data) and data[at:at + 2] == b"\0\0":
            n = int.from_bytes(data[at + 2:at + 4], "big")
            if n < 12:
                break
            top = max(top, n)
            at += n
        line += " header-max-packet %d longest-packet %d" % (int.from_bytes(data[prop + 18:prop + 22], "big"), top)
    print(line)
EOF
