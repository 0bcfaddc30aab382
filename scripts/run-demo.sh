#!/usr/bin/env bash
# Installs what is missing, builds corvane and runs it on the demo configuration.
set -euo pipefail
# Paths the caller gives are taken from where it calls the script.
for name in CORVANE_CONF CORVANE_ROOT CORVANE_NMEA_PLUGIN_DIR CORVANE_DEVICE_ROOT; do
  if [ -n "${!name:-}" ]; then
    export "$name=$(realpath -m -- "${!name}")"
  fi
done
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF
# The unit writes its settings back into its configuration directory: the demo
# runs on a copy made fresh from demo/ each time, so the tree stays clean. A
# directory given in CORVANE_CONF is used as it is, and keeps what changes.
if [ -z "${CORVANE_CONF:-}" ]; then
  export CORVANE_CONF="$PWD/build/demo-conf"
  rm -rf "$CORVANE_CONF"
  cp -r demo "$CORVANE_CONF"
fi
export CORVANE_ROOT="${CORVANE_ROOT:-$PWD}"
# The NMEA 0183 sentence plug-ins as built in this tree.
export CORVANE_NMEA_PLUGIN_DIR="${CORVANE_NMEA_PLUGIN_DIR:-$PWD/build/plugins}"
# A development machine has neither the board's devices nor the kernel-log
# device: the demo gets its own device tree, where the kernel-log lines land
# in build/demo-device/dev/ttyprintk, the alarm and node error logs in
# build/demo-device/var/log and the extrema export in build/demo-device/tmp.
if [ -z "${CORVANE_DEVICE_ROOT:-}" ]; then
  export CORVANE_DEVICE_ROOT="$PWD/build/demo-device"
  mkdir -p "$CORVANE_DEVICE_ROOT/dev" "$CORVANE_DEVICE_ROOT/var/log" "$CORVANE_DEVICE_ROOT/tmp"
  touch "$CORVANE_DEVICE_ROOT/dev/ttyprintk"
fi
# --console: the log lines stay on this terminal (no log collector here).
exec build/corvane_main/corvane --console "$@"
