#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: packages
# already present are skipped, and apt is only touched when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libportaudio2 portaudio19-dev libsndfile1-dev libfftw3-dev
  nlohmann-json3-dev libfmt-dev libcli11-dev
  libboost-dev libboost-filesystem-dev libboost-locale-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev libjack-jackd2-dev jackd2
  libpulse-dev pulseaudio pulseaudio-utils libasound2-plugins
  libaubio-dev libqm-dsp-dev fluidsynth fluid-soundfont-gm
  clang clang-format libclang-rt-14-dev juce-modules-source librubberband-dev libpng-dev libjpeg-dev
  chromium g++-mingw-w64-x86-64-posix ffmpeg
  libwebkit2gtk-4.1-dev xvfb xauth openbox x11-utils x11-apps xdotool imagemagick curl
)

missing=()
# Node.js may come from elsewhere than Debian (with its own npm): only ask for
# Debian's when there is no node at all.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

install_node_modules() {
  # The page tests' npm packages, pinned by package-lock.json.
  cd "$(dirname "$0")/.."
  if [ -f package-lock.json ] && { [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; }; then
    npm ci --no-audit --no-fund --loglevel=error
    touch node_modules
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_node_modules
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_modules
