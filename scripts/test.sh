#!/usr/bin/env bash
# Builds and runs every test: the normal and release builds, AddressSanitizer
# with UndefinedBehaviorSanitizer, ThreadSanitizer, then the Windows program
# under wine, then the Debian package and the Windows archive.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh tmux

presets=(dev release asan-ubsan tsan)
for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # The cluster's fault table mostly waits out lifetimes and outages; it runs
  # in the two sanitizer builds, where it also looks for memory faults and
  # races on every path it takes, and not again in the plain ones. Its
  # drains without Redis, timed against a node's drain limit, run in the
  # normal build and the one that checks memory. The
  # failovers, each on a primary, a replica and three sentinels, run once,
  # in the build that checks memory and undefined behaviour.
  # The client's endings that wait out its 30-second limit on a stuck
  # server run in every build but the release one, which only optimizes the
  # same code.
  # The checks of the Lua scripts and slot map against a three-shard Redis
  # Cluster exercise Redis more than this program, and run in the normal
  # build only.
  # Chat on that cluster while a shard fails over or a room's slot moves
  # runs in the normal and the ASan+UBSan builds: the shard routing runs on
  # the node's one loop, where TSan has no threads to judge.
  failovers='^Failover[./]|^TryCluster\.TwoClientsChatAcrossAFailover$'
  thirty_second_waits='^Cases/StuckServer\.|^Cases/ClientEnding\..*_stopped_for_good'
  shards='^ShardedScripts\.|^RedisClusterShape\.'
  # People chatting at real terminals run in the normal and the ThreadSanitizer
  # builds, where the editor and the receiver share the screen; the one that
  # waits minutes at the prompts, in the normal build only.
  terminals='^TerminalChat\.'
  slow_terminal='^TerminalChat\.slow_prompts$'
  shard_moves='^ClusterShards\.'
  case "$preset" in
    dev) skip=(-E "^Faults/|$failovers") ;;
    release) skip=(-E "^Faults/|^Drain/|$failovers|$thirty_second_waits|$shards|$shard_moves|$terminals") ;;
    tsan) skip=(-E "^Drain/|$failovers|$shards|$shard_moves|$slow_terminal") ;;
    *) skip=(-E "$shards|$terminals") ;;
  esac
  ctest --preset "$preset" -j2 "${skip[@]}"
done

bash scripts/test_windows.sh
bash scripts/package.sh

bash scripts/lint.sh
bash scripts/fuzz.sh 15
