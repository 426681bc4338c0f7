#!/usr/bin/env bash
# Builds the given presets one after another at the lowest priority, then
# runs the static checks and makes the packages from the release and Windows
# builds, leaving in DIR each step's log (NAME.log) and whether it succeeded
# (NAME.status: ok or failed). A preset may name the only targets to build
# after a colon. scripts/test.sh runs it behind the tests of the builds
# already made.
#   scripts/build_behind.sh DIR PRESET[:TARGET,TARGET...]...
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift

# Written whole, so that a reader never finds a status half written.
say() { echo "$2" >"$dir/$1.status.new" && mv "$dir/$1.status.new" "$dir/$1.status"; }

for step in "$@"; do
  preset=${step%%:*}
  targets=()
  if [ "$preset" != "$step" ]; then
    IFS=, read -r -a names <<<"${step#*:}"
    targets=(--target "${names[@]}")
  fi
  if cmake --preset "$preset" >"$dir/$preset.log" 2>&1 &&
    nice -n 19 cmake --build --preset "$preset" "${targets[@]}" >>"$dir/$preset.log" 2>&1; then
    say "$preset" ok
  else
    say "$preset" failed
  fi
done
if nice -n 19 bash scripts/lint.sh >"$dir/lint.log" 2>&1; then
  say lint ok
else
  say lint failed
fi
# The packages only copy and check what the builds above made; nothing here
# waits on time, so they are made behind the tests as well.
if nice -n 19 bash scripts/package.sh >"$dir/package.log" 2>&1; then
  say package ok
else
  say package failed
fi
