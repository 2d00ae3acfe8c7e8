#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test.
# Idempotent: asks apt only for what is missing, and refreshes the package
# lists only when something has to be installed.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  # channel-list client
  libpugixml-dev
  # network-namespace tests
  iproute2 iptables
  # playback: SDL 1.2 and FFmpeg; ffmpeg makes the media fixtures, Xvfb and
  # ImageMagick run and check the window end to end
  libsdl1.2-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  ffmpeg xvfb x11-apps imagemagick
  # the window: skin images, text and its fonts (channel names may be
  # Chinese); xdotool clicks the window end to end
  libsdl-image1.2-dev libsdl-ttf2.0-dev fonts-wqy-microhei fonts-dejavu-core xdotool
  # tools
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
