#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a fixed time, starting from the committed corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]    default 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/ensure_tools.sh clang
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for target in word_reader line_reader room_reply format screen_text; do
  work=build/fuzz/corpus-work/$target
  log=build/fuzz/$target.log
  mkdir -p "$work"
  echo "=== fuzz $target for ${seconds}s"
  status=0
  (cd build/fuzz && "./fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      "../../$work" "../../fuzz/corpus/$target" >"$target.log" 2>&1) || status=$?
  grep -E 'DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$log"
    echo "fuzz target $target failed (status $status); the failing input is in build/fuzz/"
    exit 1
  fi
done
