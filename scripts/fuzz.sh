#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a fixed time, starting from the committed corpus. Each target runs in
# one process of its own, so as many run at once as there are processors:
# each still has a whole processor for all of its time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]    default 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/ensure_tools.sh clang
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=(word_reader line_reader room_reply format screen_text proxy_header)
at_once=$(nproc)
# Runs one target, leaving its output in build/fuzz/TARGET.log and its exit
# status in build/fuzz/TARGET.status.
run() {
  local target=$1 status=0
  mkdir -p "build/fuzz/corpus-work/$target"
  (cd build/fuzz && "./fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      "../../build/fuzz/corpus-work/$target" "../../fuzz/corpus/$target" >"$target.log" 2>&1) || status=$?
  echo "$status" >"build/fuzz/$target.status"
}
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$at_once" ]; then
    wait -n
    running=$((running - 1))
  fi
  run "$target" &
  running=$((running + 1))
done
wait

failed=0
for target in "${targets[@]}"; do
  log=build/fuzz/$target.log
  status=$(cat "build/fuzz/$target.status")
  echo "=== fuzz $target for ${seconds}s"
  grep -E 'DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$log"
    echo "fuzz target $target failed (status $status); the failing input is in build/fuzz/"
    failed=1
  fi
done
exit "$failed"
