#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds one tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
# The compiler cache keys paths relative to this tree (and the build puts
# tree-relative paths in debug information), so a fresh clone of the same
# commit in another folder hits the cache that earlier builds warmed, for
# what does not record its folder (precompiled headers and the tests' paths
# header do).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
# Precompiled headers are cached too (clang builds use them).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# A cache hit hashes every header the file includes (and the 20 MB
# precompiled header of the tests); the inode cache keeps those hashes
# between compilations, which takes a third off a build that all hits.
export CCACHE_INODECACHE=1
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${gen[@]}" "$@"
else
  cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir" -j "${CORVANE_BUILD_JOBS:-$(nproc)}"
