#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build ccache pkg-config git ca-certificates \
  libboost1.81-dev libssl-dev openssl zlib1g-dev libzip-dev \
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libheif-dev \
  libpcre2-dev nlohmann-json3-dev libcurl4-openssl-dev \
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev \
  libpoppler-cpp-dev libminiupnpc-dev libexif-dev libicu-dev media-types \
  libgtest-dev libgmock-dev libbenchmark-dev \
  ffmpeg imagemagick poppler-utils libjpeg-turbo-progs libvips-tools libheif-examples time \
  unzip zip p7zip-full libarchive-tools python3 curl aria2 nginx-light wrk \
  miniupnpd nftables iproute2 \
  chromium fonts-dejavu-core fonts-noto-color-emoji \
  fonts-open-sans \
  qt6-base-dev qt6-l10n-tools xvfb openbox xdotool trayer x11-utils libqrencode-dev zbar-tools \
  clang-format clang-tidy \
  librsvg2-bin dpkg-dev lintian appstream desktop-file-utils man-db >/dev/null
# Node.js drives the browser tests; keep a Node the machine already has.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
