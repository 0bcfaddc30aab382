#!/usr/bin/env bash
# Installs what is missing, builds corvane and runs it on the demo configuration.
# Ends with corvane's working process's status: 0 after Ctrl-C, else (a start
# that failed, a crash) non-zero with the cause on the last line.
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
fresh=false
if [ -z "${CORVANE_CONF:-}" ]; then
  export CORVANE_CONF="$PWD/build/demo-conf"
  fresh=true
  mkdir -p "$CORVANE_CONF"
elif [ ! -d "$CORVANE_CONF" ]; then
  echo "run-demo.sh: CORVANE_CONF=$CORVANE_CONF is not a directory" >&2
  exit 1
fi
# One unit per configuration directory: two would write one corvane.conf, and
# a fresh copy would take the settings from under the running one. The unit
# holds a lock on the directory for as long as it runs (it inherits this
# descriptor).
exec 9<"$CORVANE_CONF"
if ! flock -n 9; then
  # Its processes: those named corvane that hold the directory open.
  units=$( (find /proc/[0-9]*/fd -lname "$CORVANE_CONF" 2>/dev/null || true) | while IFS=/ read -r _ _ pid _; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != corvane ] || echo "$pid"
  done | sort -nu | paste -sd ' ')
  echo "run-demo.sh: a unit already runs on CORVANE_CONF=$CORVANE_CONF (corvane, pid ${units:-unknown});" \
    "stop it, or give this unit a directory of its own: cp -r demo DIR, then" \
    "CORVANE_CONF=DIR CORVANEAPP_PORT=9001 bash scripts/run-demo.sh" >&2
  exit 1
fi
if $fresh; then
  find "$CORVANE_CONF" -mindepth 1 -delete
  cp -r demo/. "$CORVANE_CONF"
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
# --console: the log lines stay on this terminal (no log collector here), and
# a copy is kept to tell why the unit ended. The copy ignores Ctrl-C, so the
# unit's last lines still reach the terminal while it stops.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
{ build/corvane_main/corvane --console "$@" 2>&1 >&3 3>&-; } 3>&1 | (trap '' INT TERM; exec tee "$log") >&2
status=${PIPESTATUS[0]}
set -e
# The supervisor ends with 0 whatever ended its working process; the worker's
# status and the cause are in the log. The cause of a start that failed is
# the first ERROR line of that start, else the last line before its banner.
awk -v status="$status" '
  { text = $0; sub(/^\[[0-9:.]*\] - /, "", text) }
  text ~ /^-+ STARTING APPLICATION -+$/ { cause = ""; last = ""; next }
  text ~ /^-+ APPLICATION ERROR -+$/ { if (cause == "") cause = last; failed = cause; next }
  text ~ /^ERROR/ && cause == "" { cause = text }
  text !~ /^-+$/ { last = text }
  text ~ /^Corvane has exited with exit status / { code = $NF; ended = text }
  text ~ /^Corvane has died with signal / { code = $NF; gsub(/[^0-9]/, "", code); code += 128; ended = text }
  END {
    if (code == "" && status == 0) exit 0
    if (code == "") { print "run-demo.sh: corvane ended with status " status > "/dev/stderr"; exit status }
    if (code == 0) exit 0
    print "run-demo.sh: " ended (failed != "" ? "; the start failed: " failed : "") > "/dev/stderr"
    exit code
  }' "$log"
