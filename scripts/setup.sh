#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run again:
# only missing Debian packages are installed, and apt-get update runs at most once.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git
  qtbase5-dev libqt5websockets5-dev
  libjsoncpp-dev libcivetweb-dev libhttp-parser-dev
  zlib1g-dev uuid-dev
  libsocketcan-dev libmodbus-dev
  libzmq3-dev cppzmq-dev
  libwebsocketpp-dev libasio-dev
  libeigen3-dev librapidxml-dev rapidjson-dev libhowardhinnant-date-dev
  python3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  socat curl iproute2 mbpoll
  python3 python3-serial python3-serial-asyncio python3-zmq python3-websockets python3-pymodbus
  python3-nmea2 python3-ais python3-scipy python3-numpy python3-crcmod gpsd-clients
  python3-pyproj
  python3-pyftpdlib
  )
# Node.js may come from another source than Debian (with npm inside): add it only when absent.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm tools used by tests (independent NMEA 2000 decoder) and by the Node.js add-on.
# Installed again whenever the lock file changed since the last install.
if [ -f tools/npm/package.json ] && ! cmp -s tools/npm/package-lock.json tools/npm/node_modules/.corvane-lock; then
  (cd tools/npm && npm install --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.corvane-lock)
fi
exit 0
