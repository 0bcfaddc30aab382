#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# The tests run once, under AddressSanitizer and UndefinedBehaviorSanitizer;
# an optimised build makes the programs and benchmarks (the demo and the
# benchmarks need speed, the tests need the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON
ctest --test-dir build-asan -j "$((jobs > 2 ? jobs : 3))" --output-on-failure --timeout 600

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF -DCORVANE_WERROR=ON
