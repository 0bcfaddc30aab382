#!/usr/bin/env bash
# Starts or stops the node-opcua test server shared by the OPC UA tests.
#   opcua_server_ctl.sh start <state dir> <node_modules dir>
#   opcua_server_ctl.sh stop <state dir>
# The state dir receives "port", "pid" and "log". The server ends by itself
# after 30 minutes should the stop never come.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cmd=$1
dir=$2
mkdir -p "$dir"
if [ "$cmd" = stop ]; then
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null
    rm -f "$dir/pid"
  fi
  rm -f "$dir/port"
  exit 0
fi
modules=$3
rm -f "$dir/port"
if [ ! -d "$modules/node-opcua" ] || ! command -v node >/dev/null; then
  echo "node-opcua is not installed in $modules: the OPC UA tests will be skipped"
  exit 0
fi
# The channel lifetime is node-opcua's floor (2.5 s), so every test renews
# its secure channel. The server listens on a port the system gives it and
# says which: a port picked here would be free only until another program
# took it.
# The server stands for another machine, which answers within the client's
# time-out of one second however busy the unit's machine is: it runs at the
# lowest real-time priority where it may, so that the builds and tests
# beside it do not hold it up for that long.
rt=()
if chrt -r 1 true 2>/dev/null; then
  rt=(chrt -r 1)
fi
setsid "${rt[@]}" node "$here/opcua_test_server.js" "$modules" 0 2500 1800 </dev/null >"$dir/log" 2>&1 &
echo $! >"$dir/pid"
# Loading node-opcua takes seconds, many more on a loaded machine.
for i in $(seq 1 2400); do
  port=$(sed -n 's/^READY \([0-9][0-9]*\)$/\1/p' "$dir/log")
  if [ -n "$port" ]; then
    echo "$port" >"$dir/port"
    echo "OPC UA test server on port $port"
    exit 0
  fi
  kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
  sleep 0.1
done
kill "$(cat "$dir/pid")" 2>/dev/null
cat "$dir/log"
exit 1
