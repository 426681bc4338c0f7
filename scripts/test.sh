#!/usr/bin/env bash
# Builds and runs every test: the normal and release builds, AddressSanitizer
# with UndefinedBehaviorSanitizer, ThreadSanitizer, then the Windows program
# under wine and the fuzz targets; the static checks, the Debian package and
# the Windows archive are made behind the tests.
#
# Most tests wait on sockets, lifetimes and outages rather than compute, so
# while one build's tests run, the builds still to come compile behind them
# at the lowest priority, and each build's tests start once it is ready.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything any step needs, before steps run side by side. The service's
# TLS recipe reads its key through the group that ssl-cert makes.
bash scripts/ensure_tools.sh tmux clang clang-tidy clang-format g++-mingw-w64-x86-64-posix wine wine64 \
  dpkg-dev lintian systemd ssl-cert

# The release build makes only what ships: the normal build's tests drive its
# programs below.
later=(release:gocl,gocl-server,compressed_docs asan-ubsan tsan windows fuzz)
builds=build/ci-builds
rm -rf "$builds"
mkdir -p "$builds"

echo "=== dev"
cmake --preset dev >/dev/null
cmake --build --preset dev

# The later builds and the static checks, in a session of their own so that
# a failure here ends all of them.
setsid bash scripts/build_behind.sh "$builds" "${later[@]}" </dev/null &
builder=$!
trap 'kill -- "-$builder" 2>/dev/null || true' EXIT
# A run stopped from outside ends its builds too.
trap 'exit 1' INT TERM HUP

# Waits until the background step `name` is over, shows its log, and stops
# here when it failed.
wait_for() {
  local name=$1
  while [ ! -f "$builds/$name.status" ]; do
    kill -0 "$builder" 2>/dev/null || { echo "the background builds ended before $name"; exit 1; }
    sleep 2
  done
  echo "=== $name"
  if [ "$(cat "$builds/$name.status")" != ok ]; then
    cat "$builds/$name.log"
    echo "$name failed"
    exit 1
  fi
  grep -v '^\[[0-9]*/[0-9]*\]' "$builds/$name.log" || true
}

for preset in dev release asan-ubsan tsan; do
  [ "$preset" = dev ] || wait_for "$preset"
  # The cluster's fault table mostly waits out lifetimes and outages; it runs
  # in the two sanitizer builds, where it also looks for memory faults and
  # races on every path it takes, and not again in the plain ones. Its
  # drains without Redis, timed against a node's drain limit, run in the
  # normal build and the one that checks memory. The
  # failovers, each on a primary, a replica and three sentinels, run once,
  # in the build that checks memory and undefined behaviour.
  # The client's endings that wait out its limit on a stuck server run in
  # every build but the release one, which only optimizes the same code; the
  # normal build waits out the real 30 seconds, the others a shorter limit.
  # The checks of the Lua scripts and slot map against a three-shard Redis
  # Cluster exercise Redis more than this program, and run in the normal
  # build only.
  # Chat on that cluster while a shard fails over or a room's slot moves
  # runs in the normal and the ASan+UBSan builds: the shard routing runs on
  # the node's one loop, where TSan has no threads to judge.
  failovers='^Failover[./]|^TryCluster\.TwoClientsChatAcrossAFailover$'
  thirty_second_waits='^Cases/StuckServer\.|^Cases/ClientEnding\..*_stopped_for_good'
  shards='^ShardedScripts$|^RedisClusterShape\.'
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
  # Four at once on two cores: most tests spend their time waiting on
  # sockets and lifetimes, and leave the processors idle two thirds of the
  # time at two at once. The normal build's cluster nodes keep the real
  # lifetimes, and so do ThreadSanitizer's, whose slower loop under a flood
  # can go quiet on its Redis link for longer than half the silence limit;
  # the others run them at half, with every wait for them.
  case "$preset" in
    dev) env GOCL_TESTS_REAL_TIMINGS=1 ctest --preset dev -j4 "${skip[@]}" ;;
    release)
      # The optimized programs, driven by the normal build's end-to-end
      # suites (the few tests that start a program by its path start the
      # normal build's); the unit tests would only repeat the same code's
      # checks.
      GOCL_CLIENT_COMMAND="$PWD/build/release/client/tcp/gocl" \
        GOCL_SERVER_COMMAND="$PWD/build/release/server/gocl-server" \
        ctest --preset dev -L 'e2e|server|cluster' -j4 "${skip[@]}" ;;
    # ThreadSanitizer's programs take several times the processor the
    # others do: three at once.
    tsan) GOCL_TESTS_CLUSTER_TIMINGS_PERCENT=100 ctest --preset tsan -j3 "${skip[@]}" ;;
    *) ctest --preset "$preset" -j4 "${skip[@]}" ;;
  esac
done

# The emulator's programs run once nothing compiles behind them: under a
# loaded machine its helper processes can come late and hold a test's pipes.
wait_for windows
wait_for fuzz
wait_for lint
wait_for package
bash scripts/test_windows.sh
bash scripts/fuzz.sh 15
