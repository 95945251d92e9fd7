#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent; runs as root (or through sudo) with no standard input.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake make pkg-config git
  libboost-dev libboost-system-dev libboost-thread-dev libboost-program-options-dev
  libboost-date-time-dev
  protobuf-compiler libprotobuf-dev
  # HMAC-SHA256 and random challenges of the cluster secret (libcrypto)
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl1.2-dev libsdl-image1.2-dev libsdl-ttf2.0-dev
  libassimp-dev libgl1-mesa-dev libglu1-mesa-dev
  python3
  # plots, region-map pictures and reports of the experiment scripts
  python3-matplotlib python3-numpy python3-pil
  # network namespaces of the emulated-hosts launcher
  iproute2
  # programs placed "ssh:<host>", and the test that runs them on emulated hosts with sshd of their own
  openssh-client openssh-server
  # the packet capture the cross-checks compare the servers' traffic columns with
  tcpdump
  # the graphical client's tests: a virtual X server with Mesa's software GL
  xvfb xauth libgl1-mesa-dri
  # key presses into the client window in its tests
  xdotool
  # the client's font (Liberation Sans, copied as arial.ttf) and the asset generator's PNG writer
  fonts-liberation libpng-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -y </dev/null
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}" </dev/null
