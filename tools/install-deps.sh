#!/usr/bin/env bash
# Installs the packages the build and the suites need, when they are missing.
# Only as root (CI and fresh machines); otherwise says what is missing.
set -euo pipefail
packages=(cmake g++ make clang-format libgtest-dev libgmock-dev googletest libbenchmark-dev ffmpeg
  g++-mingw-w64-x86-64-posix wine64 python3 gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav mediainfo
  clang libclang-rt-14-dev
  pkgconf libcairo2-dev)
# `install-deps.sh demo`: only what make demo builds with.
if [ "${1:-}" = demo ]; then packages=(cmake g++ make pkgconf libcairo2-dev); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root or install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
