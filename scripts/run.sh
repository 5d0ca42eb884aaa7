#!/usr/bin/env bash
# One command for a newcomer: installs what the project needs, builds, and
# then either takes an image from the simulated camera (capture) or runs every
# test (test).
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-capture}
shift || true

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs the Debian packages of the list that are missing.
install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -q
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q "${missing[@]}"
  fi
}

install_packages() {
  install_missing build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev \
                  libbenchmark-dev libcfitsio-dev libpng-dev zlib1g-dev libcli11-dev clang-format \
                  libindi-dev indi-bin fitsverify libboost-dev nlohmann-json3-dev
}

# The 32-bit Windows build and its tests under Wine: the MinGW-w64 cross
# compiler and a 32-bit Wine, which needs the i386 architecture; Python drives
# corva-alpaca.exe from the host.
install_wine_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  install_missing g++-mingw-w64-i686 mingw-w64-i686-dev wine wine32:i386 python3
}

# The setup pages of corva-alpaca are tried in a real browser: headless Chromium.
install_browser_packages() {
  install_missing chromium
}

# The fuzz targets: clang-14 with libFuzzer and the sanitizers' runtimes.
install_fuzz_packages() {
  install_missing clang-14 libclang-rt-14-dev
}

case "$what" in
  capture)
    install_packages
    cmake --preset host >/dev/null
    cmake --build --preset host --target corva-capture
    ./build/host/tools/corva-capture/corva-capture "$@"
    ;;
  test)
    install_packages
    install_wine_packages
    install_fuzz_packages
    install_browser_packages
    cmake --workflow --preset host
    cmake --workflow --preset host-asan
    cmake --workflow --preset host-tsan
    cmake --workflow --preset win32
    cmake --workflow --preset fuzz
    ;;
  *)
    echo "usage: scripts/run.sh capture [corva-capture options] | test" >&2
    exit 2
    ;;
esac
