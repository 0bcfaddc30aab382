#!/usr/bin/env bash
# Installs what is missing, builds corvane and runs it on the demo configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
export CORVANE_CONF="${CORVANE_CONF:-$PWD/demo}"
export CORVANE_ROOT="${CORVANE_ROOT:-$PWD}"
exec build/corvane_main/corvane "$@"
