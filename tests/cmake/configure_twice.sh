#!/usr/bin/env bash
# configure_twice.sh <source dir>: configures the tree twice, as the demo's
# build does on every run, and fails when the second configure changes any
# compile command (which would rebuild those objects on the next run).
set -euo pipefail
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
cmake -S "$src" -B "$dir" "${gen[@]}" "${options[@]}" >"$dir/first.log" 2>&1 || { cat "$dir/first.log"; exit 1; }
cp "$dir/compile_commands.json" "$dir/first.json"
cmake -S "$src" -B "$dir" "${options[@]}" >"$dir/second.log" 2>&1 || { cat "$dir/second.log"; exit 1; }
if ! cmp -s "$dir/first.json" "$dir/compile_commands.json"; then
  changed=$(diff "$dir/first.json" "$dir/compile_commands.json" | grep -o '^> *"command": .* -o [^ ]*' | sed 's/.* -o //' || true)
  echo "The second configure changed $(printf '%s\n' "$changed" | grep -c .) compile commands, among them:"
  printf '%s\n' "$changed" | sed -n 1,3p
  exit 1
fi
echo "Both configures give the same $(grep -c '"command"' "$dir/first.json") compile commands."
