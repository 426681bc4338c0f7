#!/usr/bin/env bash
# gocl-server beside the servers an operator might pick instead to host
# rooms, on the same load: ngircd and InspIRCd (IRC, PRIVMSG to a channel)
# and nats-server (PUB to a subject), each installed from Debian, started
# fresh for each row, pinned to one core, its flood and connection limits
# raised and its logging off. Three rounds, the order of the servers turning;
# one table of medians with gocl's ratios to each peer; then the memory of
# idle members.
#   bench/run_peers.sh [SECONDS_PER_ROW]     default 5
# Settings: PEERS_SERVER_CORE (1) and PEERS_LOAD_CORE (2) pin the server and
# the load generator; PEERS_DRAIN_SECONDS (5) bounds how long deliveries are
# awaited after the last send; PEERS_ROUNDS (3); PEERS_IDLE (10000) members;
# PEERS_ROWS (all) names the rows to run, by their labels, spaces between.
# BASELINE_SERVER=PATH adds another build of gocl-server as the column
# "before", run beside the others in the same rounds. PEERS_COUNTS=1 also
# counts, over one second of each row's talk from PEERS_COUNTS_AFTER (2.5)
# seconds after its start, the server's TCP segments (ss), system calls and
# context switches (perf stat) per delivery.
#
# IRC daemons look up their clients' host names, which would send traffic
# off this machine; so every server and the generator run in a network
# namespace of their own, with only loopback and a resolver of its own on
# 127.0.0.1 that answers every query at once. Needs root (unshare).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --inside ]; then
  seconds=${1:-5}
  [ "$(id -u)" -eq 0 ] || { echo "run_peers.sh needs root, for its network namespace" >&2; exit 1; }
  # Only the packages Debian offers here; a missing one is said and left out.
  packages=() peers=(gocl)
  [ -n "${BASELINE_SERVER:-}" ] && peers+=(before)
  for entry in ngircd:ngircd inspircd:inspircd nats-server:nats; do
    package=${entry%%:*}
    if dpkg -s "$package" >/dev/null 2>&1 || apt-cache policy "$package" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
      packages+=("$package") peers+=("${entry#*:}")
    else
      echo "$package is not available from this machine's package sources; its column is left out" >&2
    fi
  done
  # A package's postinst would start its daemon outside the namespace: a
  # policy-rc.d that answers 101 forbids it, the Debian way.
  added_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    added_policy=yes
  fi
  # The counts read the server's sockets with ss and its calls with perf.
  [ -n "${PEERS_COUNTS:-}" ] && packages+=(iproute2 linux-perf)
  status=0
  bash scripts/ensure_tools.sh "${packages[@]}" || status=$?
  [ -n "$added_policy" ] && rm -f /usr/sbin/policy-rc.d
  [ "$status" -eq 0 ] || exit "$status"
  # Should a daemon have started anyway, it is stopped at once by the pid
  # its pidfile gives, and the run refuses to go on while one listens here.
  for pidfile in /run/ngircd/ngircd.pid /run/inspircd/inspircd.pid /run/nats-server.pid; do
    [ -s "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      ngircd | inspircd | nats-server) echo "stopping $pidfile's daemon ($pid), started on install" >&2; kill "$pid" ;;
    esac
  done
  if ss -ltnp | grep -E '"(ngircd|inspircd|nats-server)"' >&2; then
    echo "a peer listens outside the namespace; stop it first" >&2
    exit 1
  fi
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target fanout gocl-server >/dev/null
  PEERS="${peers[*]}" PEERS_OUTER_NET=$(readlink /proc/self/ns/net) \
    unshare --net --mount -- bash "$0" --inside "$seconds"
  exit 0
fi

# Inside the namespace from here on.
seconds=${2:-5}
if [ -z "${PEERS_OUTER_NET:-}" ] || [ "$(readlink /proc/self/ns/net)" = "$PEERS_OUTER_NET" ]; then
  echo "run_peers.sh --inside runs only in the namespace the script makes" >&2
  exit 1
fi
read -r -a peers <<<"${PEERS:-gocl}"
server_core=${PEERS_SERVER_CORE:-1}
load_core=${PEERS_LOAD_CORE:-2}
drain=${PEERS_DRAIN_SECONDS:-5}
rounds=${PEERS_ROUNDS:-3}
fanout=$PWD/build/release/bench/fanout
server_bin=$PWD/build/release/server/gocl-server

work=$(mktemp -d)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
python3 bench/dns_stub.py >"$work/dns" &
started+=($!)
for _ in $(seq 100); do grep -q ready "$work/dns" && break; sleep 0.05; done
grep -q ready "$work/dns" || { echo "the resolver did not start" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
await_listener() {
  local _
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Each server's configuration for a listener on `port`, holding `members`.
configure() {
  local kind=$1 port=$2 members=$3
  case "$kind" in
    ngircd) cat >"$work/ngircd.conf" <<CONF ;;
[Global]
	Name = bench.invalid
	Info = peer benchmark
	Listen = 127.0.0.1
	Ports = $port
	PidFile = $work/ngircd.pid
	MotdPhrase = bench
[Limits]
	MaxConnections = 0
	MaxConnectionsIP = 0
	MaxJoins = 0
	MaxNickLength = 30
	MaxPenaltyTime = 0
	PingTimeout = 600
	PongTimeout = 600
[Options]
	DNS = no
	Ident = no
	PAM = no
CONF
    inspircd) cat >"$work/inspircd.conf" <<CONF ;;
<server name="bench.invalid" description="peer benchmark" network="bench">
<admin name="bench" nick="bench" email="bench@bench.invalid">
<bind address="127.0.0.1" port="$port" type="clients">
<connect name="main" allow="*" timeout="60" pingfreq="600" hardsendq="1073741824" softsendq="1073741824"
         recvq="67108864" threshold="1000000" commandrate="1000000000" fakelag="no" localmax="1000000"
         globalmax="1000000" maxconnwarn="no" resolvehostnames="no" useident="no" limit="1000000" maxchans="20">
<performance netbuffersize="10240" somaxconn="1024" softlimit="$((members + 100))" clonesonconnect="no"
             timeskipwarn="0" quietbursts="yes">
<dns server="127.0.0.1" timeout="1">
<files motd="$work/motd">
CONF
    nats) cat >"$work/nats.conf" <<CONF ;;
listen: 127.0.0.1:$port
max_connections: 1000000
max_payload: 1048576
max_pending: 1073741824
write_deadline: "60s"
ping_interval: "10m"
logtime: false
CONF
  esac
  echo bench >"$work/motd"
}

# Starts `kind` fresh on `port`, pinned to the server's core; sets `server`.
start_server() {
  local kind=$1 port=$2 members=$3
  configure "$kind" "$port" "$members"
  local pin=(taskset -c "$server_core")
  case "$kind" in
    gocl | before) "${pin[@]}" "$([ "$kind" = before ] && echo "$BASELINE_SERVER" || echo "$server_bin")" "127.0.0.1:$port" --max-per-address 0 --connect-rate 0 --max-handshakes 0 \
      --max-connections 0 --output-limit 1073741824 --log-level error >/dev/null 2>&1 & ;;
    ngircd) "${pin[@]}" ngircd --nodaemon --passive --config "$work/ngircd.conf" >/dev/null 2>&1 & ;;
    inspircd) "${pin[@]}" inspircd --nofork --nolog --nopid --runasroot --config "$work/inspircd.conf" \
      >/dev/null 2>&1 & ;;
    nats) "${pin[@]}" nats-server --config "$work/nats.conf" >/dev/null 2>&1 & ;;
  esac
  server=$!
  started+=("$server")
  await_listener "$port"
}

# Ends a process this script started and forgets it, so that the cleanup
# never signals a pid the system has given to another process since. A
# daemon that takes more than 5 s to say goodbye to each member (ngircd with
# 10,000 took minutes) is killed: its figures are already taken.
finish() {
  kill "$1" 2>/dev/null || true
  local _
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=() pid
  for pid in "${started[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  started=("${kept[@]}")
}
stop_server() { finish "$server"; }

protocol_of() { case "$1" in ngircd | inspircd) echo irc ;; before) echo gocl ;; *) echo "$1" ;; esac; }
# How many IRC members the generator lets join at once: ngircd holds back
# new connections while more than a few are unregistered (16 at once took
# 46 s for 1,000, 8 took 0.2 s), and InspIRCd finishes registrations on a
# once-a-second tick, so it takes them all at once.
join_window() { case "$1" in ngircd) echo 8 ;; *) echo 1000000 ;; esac; }

# The server's segments sent (every connection on its port, from ss), system
# calls and context switches (perf stat) over one second of talk, each per
# delivery at the row's offered rate; appended to $counts.
counts=$work/counts
segments_out() {
  ss -tinH state established "( sport = :$1 )" | grep -o 'segs_out:[0-9]*' | cut -d: -f2 | awk '{s += $1} END {print s + 0}'
}
count_row() {
  local label=$1 kind=$2 port=$3 per_second=$4 before after stat
  sleep "${PEERS_COUNTS_AFTER:-2.5}"
  before=$(segments_out "$port")
  stat=$(perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$server" -- sleep 1 2>&1 >/dev/null)
  after=$(segments_out "$port")
  local calls switches
  calls=$(awk -F, '/raw_syscalls/ {print $1}' <<<"$stat")
  switches=$(awk -F, '/context-switches/ {print $1}' <<<"$stat")
  echo "$label $kind $(((after - before))) ${calls:-0} ${switches:-0} $per_second" >>"$counts"
}

port=20000
rows=$work/rows
# One row against one server: the generator's figures and the server's CPU
# over the talk, appended to $rows.
run_row() {
  local label=$1 kind=$2 rooms=$3 members=$4 rate=$5 protocol result
  protocol=$(protocol_of "$kind")
  port=$((port + 1))
  local began=$SECONDS
  start_server "$kind" "$port" $((rooms * members))
  local counter=
  if [ -n "${PEERS_COUNTS:-}" ]; then
    count_row "$label" "$kind" "$port" $((rooms * members * (members - 1) * rate)) &
    counter=$!
  fi
  result=$(FANOUT_WATCH_PID=$server FANOUT_DRAIN_SECONDS=$drain FANOUT_IRC_WINDOW=$(join_window "$kind") \
    timeout $((seconds + drain + 120)) taskset -c "$load_core" "$fanout" "$protocol" "127.0.0.1:$port" "$rooms" "$members" "$rate" "$seconds" ||
    echo "sent 0 delivered 0 per_second 0 p50_ms 0 p99_ms 0")
  [ -n "$counter" ] && wait "$counter"
  stop_server
  local sent delivered p50 p99 cpu
  read -r _ sent _ delivered _ _ _ p50 _ p99 <<<"$(head -1 <<<"$result")"
  cpu=$(sed -n 's/^server_cpu_ms //p' <<<"$result")
  local offered=$((sent * (members - 1)))
  echo "$label $kind $sent $delivered $offered ${cpu:-0} $p50 $p99" >>"$rows"
  printf '  %-10s %-9s delivered %s/%s  CPU %s ms  p50 %s ms  p99 %s ms  (%d s)\n' "$label" "$kind" "$delivered" \
    "$offered" "${cpu:-?}" "$p50" "$p99" $((SECONDS - began))
}

echo "peers in a network namespace of their own; server on core $server_core, generator on core $load_core;" \
  "$seconds s a row, $rounds rounds"
echo "versions: ngircd $(dpkg-query -W -f '${Version}' ngircd 2>/dev/null || echo -)," \
  "inspircd $(dpkg-query -W -f '${Version}' inspircd 2>/dev/null || echo -)," \
  "nats-server $(dpkg-query -W -f '${Version}' nats-server 2>/dev/null || echo -)"
: >"$rows"
: >"$counts"
for round in $(seq 0 $((rounds - 1))); do
  echo "round $((round + 1)):"
  order=()
  for i in "${!peers[@]}"; do order+=("${peers[$(((i + round) % ${#peers[@]}))]}"); done
  for load in "1x10@1000:1 10 1000" "1x100@100:1 100 100" "1x500@20:1 500 20" "100x10@50:100 10 50" \
    "1000x10@1:1000 10 1"; do
    label=${load%%:*}
    [[ " ${PEERS_ROWS:-$label} " == *" $label "* ]] || continue
    read -r r m rate <<<"${load#*:}"
    for kind in "${order[@]}"; do run_row "$label" "$kind" "$r" "$m" "$rate"; done
  done
done

# Idle members: as many as the descriptor limit allows, up to PEERS_IDLE, in
# rooms of 10; the server's resident memory before and while they are held.
idle=${PEERS_IDLE:-10000}
limit=$(ulimit -n)
[ "$limit" -ge $((idle + 200)) ] || idle=$(((limit - 200) / 1000 * 1000))
idle_rows=$work/idle
: >"$idle_rows"
for kind in "${peers[@]}"; do
  [ "$kind" = before ] && continue  # the rows compare the builds; memory is not their subject
  protocol=$(protocol_of "$kind")
  port=$((port + 1))
  start_server "$kind" "$port" "$idle"
  before=$(rss_kib "$server")
  FANOUT_IRC_WINDOW=$(join_window "$kind") taskset -c "$load_core" "$fanout" idle "127.0.0.1:$port" "$idle" "$protocol" >"$work/holder" &
  holder=$!
  started+=("$holder")
  for _ in $(seq 1200); do grep -q holding "$work/holder" && break; sleep 0.1; done
  during=$(rss_kib "$server")
  joined=$(sed -n 's/.*joined_s //p' "$work/holder")
  wait "$holder" || true
  finish "$holder"
  stop_server
  echo "$kind $idle $before $during ${joined:-never}" >>"$idle_rows"
done

if [ -s "$counts" ]; then
  echo
  echo "per delivery over one second of talk (medians of rounds): the server's TCP segments, system calls, context switches"
  python3 - "$counts" <<'COUNTS'
import statistics
import sys

runs = {}
for line in open(sys.argv[1]):
    label, kind, segments, calls, switches, per_second = line.split()
    runs.setdefault((label, kind), []).append([int(v) / int(per_second) for v in (segments, calls, switches)])
for (label, kind), values in runs.items():
    print("  %-10s %-9s %8.3f %8.3f %8.4f" % ((label, kind) + tuple(statistics.median(v[i] for v in values)
                                                                     for i in range(3))))
COUNTS
fi

python3 - "$rows" "$idle_rows" <<'TABLE'
import statistics
import sys

rows = {}
order = []
servers = []
for line in open(sys.argv[1]):
    label, kind, sent, delivered, offered, cpu, p50, p99 = line.split()
    if label not in order:
        order.append(label)
    if kind not in servers:
        servers.append(kind)
    rows.setdefault((label, kind), []).append(
        (int(sent), int(delivered), int(offered), float(cpu), float(p50), float(p99)))


def median(values):
    return statistics.median(values) if values else 0.0


def figures(label, kind):
    runs = rows.get((label, kind), [])
    delivered = median([r[1] for r in runs])
    offered = median([r[2] for r in runs])
    per_thousand = median([r[3] * 1000 / r[1] for r in runs if r[1] > 0]) if runs else 0.0
    return delivered, offered, per_thousand, median([r[4] for r in runs]), median([r[5] for r in runs])


print()
print("medians of rounds (%d); CPU is the server's own over the talk, per 1,000 deliveries"
      % max(len(v) for v in rows.values()))
print("%-10s %-9s %22s %13s %10s %10s" % ("work", "server", "delivered/offered", "CPU ms/1000", "p50 ms",
                                          "p99 ms"))
for label in order:
    for kind in servers:
        delivered, offered, cpu, p50, p99 = figures(label, kind)
        print("%-10s %-9s %22s %13.3f %10.3f %10.3f" % (label, kind, "%d/%d" % (delivered, offered), cpu, p50,
                                                        p99))
peers = [kind for kind in servers if kind != "gocl"]
print()
print("gocl/peer, below 1 means gocl spends less (CPU per delivery) or waits less (p99 against the best peer's):")
print("%-10s " % "work" + " ".join("%13s" % ("CPU vs " + kind) for kind in peers) + "   p99 vs best peer")
for label in order:
    gocl = figures(label, "gocl")
    cells = []
    for kind in peers:
        cpu = figures(label, kind)[2]
        cells.append("%12.2fx" % (gocl[2] / cpu) if cpu > 0 else "%13s" % "-")
    others = [kind for kind in peers if kind != "before"]
    best = min((figures(label, kind)[4], kind) for kind in others) if others else (0, "-")
    p99 = "%.2fx (%s)" % (gocl[4] / best[0], best[1]) if best[0] > 0 else "-"
    print("%-10s " % label + " ".join(cells) + "   " + p99)

print()
idle = [line.split() for line in open(sys.argv[2])]
if idle:
    print("%s idle members in rooms of 10, one round: the server's memory per member, and the joins' time"
          % idle[0][1])
    per_member = {}
    for kind, count, before, during, joined in idle:
        per_member[kind] = (int(during) - int(before)) * 1024 / int(count)
        print("  %-9s RSS %6s KiB -> %7s KiB: %7.0f B a member, joined in %s s" % (kind, before, during,
                                                                              per_member[kind], joined))
    if "gocl" in per_member:
        print("  gocl/peer: " + ", ".join("%s %.2fx" % (kind, per_member["gocl"] / value)
                                          for kind, value in per_member.items() if kind != "gocl" and value > 0))
TABLE
