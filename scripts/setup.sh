#!/usr/bin/env bash
# Installs the Debian packages the project builds with (and, with --test, the tools the
# test suite and benchmarks use). Safe to run again: apt-get skips what is there.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  rapidjson-dev libmxml-dev libjpeg62-turbo-dev libopus-dev libopencore-amrnb-dev
  libwebrtc-audio-processing-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libavfilter-dev
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-system-dev
  librapidxml-dev libasound2-dev libsdl2-dev libx11-dev
)
TEST_PKGS=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev libswscale-dev
  clang libclang-rt-14-dev clang-tidy
  python3 python3-websockets python3-pycryptodome python3-numpy python3-pil
  ffmpeg sox alsa-utils curl socat netcat-openbsd openssl libxml2-utils iproute2 nftables libjpeg-turbo-progs
  espeak-ng libspandsp-dev faad libsoxr-dev
  tinyproxy microsocks dante-server
  wrk nginx-light hyperfine libspdlog-dev
  procps systemd
  srt-tools
  xvfb chromium
)

want=("${BUILD_PKGS[@]}")
[[ "${1:-}" == "--test" ]] && want+=("${TEST_PKGS[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Proxy daemons are started by the tests themselves, never as system services.
  for svc in tinyproxy danted nginx; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi
