#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds one tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${gen[@]}" "$@"
else
  cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
