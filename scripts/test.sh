#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# The tests run once, under AddressSanitizer and UndefinedBehaviorSanitizer,
# built with clang (its sanitizers check more and build and run faster than
# gcc's); an optimised gcc build makes the programs and benchmarks, warnings
# being errors in both (the demo and the benchmarks need speed, the tests
# need the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON -DCORVANE_DEBUG_INFO=lines

# The optimised build needs no test result: it runs beside the tests, at
# the lowest priority, and takes the processor time they leave while they
# wait (most tests wait on sockets, peers and the unit's own periods more
# than they compute).
opt_log=$(mktemp)
trap 'rm -f "$opt_log"' EXIT
nice -n 19 bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF -DCORVANE_WERROR=ON \
  -DCORVANE_DEBUG_INFO=lines >"$opt_log" 2>&1 &
opt_pid=$!

# Twice as many tests at once as there are cores keeps the cores busy. The
# longest start first: ctest orders by the costs it measured, and a fresh
# tree starts from the costs the tree ships.
costs=build-asan/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi
tests_rc=0
ctest --test-dir build-asan -j "$((jobs * 2))" --output-on-failure --timeout 600 || tests_rc=$?

# The tests are over: the optimised build gets its normal priority back, or
# anything else running on these cores would starve it for hours. (Where
# raising a priority is not allowed, it keeps its low one.)
descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do
    echo "$p"
    descendants "$p"
  done
}
renice -n 0 -p "$opt_pid" $(descendants "$opt_pid") >/dev/null 2>&1 || true

opt_rc=0
wait "$opt_pid" || opt_rc=$?
if [ "$opt_rc" -ne 0 ]; then
  cat "$opt_log"
  echo "The optimised build failed (exit $opt_rc)." >&2
else
  tail -n 3 "$opt_log"
fi
[ "$tests_rc" -eq 0 ] && [ "$opt_rc" -eq 0 ]
