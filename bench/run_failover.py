#!/usr/bin/env python3
"""A Redis failover under chat, on this machine: a primary, a replica and
three sentinels (down-after-milliseconds 1000), or a Redis Cluster of three
primaries with a replica each (cluster-node-timeout 1000); two gocl-server
nodes on them, amy on one node saying a numbered line every 10 ms and bo on
the other listening. Each round ends the primary serving the room, by
SIGKILL or by a planned failover (SENTINEL FAILOVER, CLUSTER FAILOVER on its
replica), and measures:

- newcomers served again: from the end of the primary until a newcomer on
  bo's node is answered its room's count;
- lines kept: of the lines amy said from 1 s before the failover until it was
  over, how many bo heard, once each and in order.

Usage: bench/run_failover.py BUILD_DIR [ROUNDS]   (bench/run_failover.sh builds and runs it)
"""
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SERVER = f"{BUILD}/server/gocl-server"
ROOM = b"f" * 128
LINE_INTERVAL = 0.01
LIMIT = 30


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(predicate, what, limit=LIMIT):
    end = time.time() + limit
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.02)
    sys.exit(f"never: {what}")


def ask(port, *words):
    return subprocess.run(["redis-cli", "-p", str(port), *words], capture_output=True, text=True,
                          timeout=10).stdout


class Topology:
    """A primary, its replica and three sentinels, in memory, in a folder of their own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="gocl-failover-")
        self.processes = []
        self.primary = free_port()
        self.replica = free_port()
        self.primary_process = self.redis(self.primary)
        self.redis(self.replica, "--replicaof", "127.0.0.1", str(self.primary), "--repl-diskless-load", "on-empty-db")
        wait_until(lambda: "connected" in ask(self.replica, "ROLE"), "the replica in sync")
        self.sentinels = [free_port() for _ in range(3)]
        for port in self.sentinels:
            config = os.path.join(self.folder, f"sentinel-{port}.conf")
            with open(config, "w") as out:
                out.write(f"port {port}\nbind 127.0.0.1\nsentinel monitor gocl 127.0.0.1 {self.primary} 2\n"
                          "sentinel down-after-milliseconds gocl 1000\nsentinel failover-timeout gocl 5000\n")
            self.processes.append(subprocess.Popen(["redis-server", config, "--sentinel"], stdout=subprocess.DEVNULL))
        for port in self.sentinels:
            wait_until(lambda: "3 usable" in ask(port, "SENTINEL", "ckquorum", "gocl") and
                       str(self.replica) in ask(port, "SENTINEL", "replicas", "gocl"), "sentinels aware")

    def redis(self, port, *options):
        process = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                    "--appendonly", "no", "--dir", self.folder, *options], stdout=subprocess.DEVNULL)
        self.processes.append(process)
        wait_until(lambda: ask(port, "PING").strip() == "PONG", f"redis on {port}")
        return process

    def address(self):
        return "sentinel://" + ",".join(f"127.0.0.1:{port}" for port in self.sentinels) + "/gocl"

    def primary_port(self):
        return int(ask(self.sentinels[-1], "SENTINEL", "get-master-addr-by-name", "gocl").split()[1])

    def fail_over(self):
        ask(self.sentinels[0], "SENTINEL", "FAILOVER", "gocl")

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            process.wait(timeout=LIMIT)


ROOM_KEY = "gocl:{r" + ROOM.decode() + "}:chat"


class ShardedTopology(Topology):
    """Six Redis made into a cluster of three shards, a primary and a replica each."""

    def __init__(self):  # pylint: disable=super-init-not-called
        self.folder = tempfile.mkdtemp(prefix="gocl-failover-")
        self.processes = []
        self.ports = [free_port() for _ in range(6)]
        self.by_port = {}
        for port in self.ports:
            self.by_port[port] = self.redis(port, "--cluster-enabled", "yes", "--cluster-config-file",
                                            os.path.join(self.folder, f"nodes-{port}.conf"), "--cluster-port",
                                            str(free_port()), "--cluster-node-timeout", "1000",
                                            "--repl-diskless-load", "on-empty-db")
        subprocess.run(["redis-cli", "--cluster", "create", *[f"127.0.0.1:{port}" for port in self.ports],
                        "--cluster-replicas", "1", "--cluster-yes"], capture_output=True, check=True, timeout=LIMIT)
        for port in self.ports:
            wait_until(lambda: "cluster_state:ok" in ask(port, "CLUSTER", "INFO"), "the cluster whole")
            wait_until(lambda: not ask(port, "ROLE").startswith("slave") or "connected" in ask(port, "ROLE"),
                       "the replicas in sync")
        self.slot = int(ask(self.ports[0], "CLUSTER", "KEYSLOT", ROOM_KEY))
        primary = self.primary_port()
        self.primary_process = self.by_port[primary]

    def nodes(self):
        """CLUSTER NODES as (id, port, flags, primary id, slot ranges), from a node still up."""
        for port in self.ports:
            if self.by_port[port].poll() is None:
                listing = ask(port, "CLUSTER", "NODES")
                if listing:
                    break
        rows = []
        for line in listing.splitlines():
            fields = line.split()
            rows.append((fields[0], int(fields[1].split("@")[0].rsplit(":", 1)[1]), fields[2], fields[3], fields[8:]))
        return rows

    def primary_port(self):
        for _, port, flags, _, ranges in self.nodes():
            if "master" not in flags or "fail" in flags:
                continue
            for piece in ranges:
                first, _, last = piece.partition("-")
                if first.isdigit() and int(first) <= self.slot <= int(last or first):
                    return port
        return 0

    def address(self):
        return "cluster://" + ",".join(f"127.0.0.1:{port}" for port in self.ports[:3])

    def fail_over(self):
        rows = self.nodes()
        primary = next(node for node, port, _, _, _ in rows if port == self.primary_port())
        replica = next(port for _, port, _, following, _ in rows if following == primary)
        ask(replica, "CLUSTER", "FAILOVER")


def member(port, name, answer_length):
    peer = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    peer.sendall(ROOM)
    answer = peer.recv(answer_length)
    peer.sendall(name)
    assert peer.recv(4) == b"okay", name
    return peer, answer


def node(address):
    port = free_port()
    process = subprocess.Popen([SERVER, f"127.0.0.1:{port}", "--redis", address], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    assert "listening" in process.stdout.readline()
    return process, port


def newcomer_served(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as peer:
            peer.sendall(ROOM)
            return peer.recv(16).startswith(b"j")
    except OSError:
        return False


def one_round(planned, sharded):
    topology = ShardedTopology() if sharded else Topology()
    first, first_port = node(topology.address())
    second, second_port = node(topology.address())
    amy, _ = member(first_port, b"amy", 1)
    bo, _ = member(second_port, b"bo", 2)
    heard = bytearray()
    said = []  # (number, time said)
    talking = True

    def listen():
        while True:
            try:
                chunk = bo.recv(65536)
            except OSError:  # closed at the end of the round
                return
            if not chunk:
                return
            heard.extend(chunk)

    def talk():
        number = 0
        while talking:
            amy.sendall(b"<%d>" % number)
            said.append((number, time.time()))
            number += 1
            time.sleep(LINE_INTERVAL)

    threads = [threading.Thread(target=listen, daemon=True), threading.Thread(target=talk)]
    for thread in threads:
        thread.start()
    time.sleep(2)
    old = topology.primary_port()
    ended = time.time()
    if planned:
        topology.fail_over()
    else:
        topology.primary_process.send_signal(signal.SIGKILL)
    wait_until(lambda: newcomer_served(second_port) and topology.primary_port() != old, "newcomers served")
    served = time.time() - ended
    time.sleep(2)
    talking = False
    threads[1].join()
    last = said[-1][0]
    wait_until(lambda: f"<{last}>".encode() in heard, "the last line heard")
    numbers = [int(n) for n in re.findall(rb"<(\d+)>", bytes(heard))]
    window = [number for number, when in said if ended - 1 <= when <= ended + served]
    kept = sum(1 for number in window if numbers.count(number) == 1)
    in_order = numbers == sorted(numbers) and len(numbers) == len(set(numbers))
    for process in (first, second):
        process.send_signal(signal.SIGTERM)
    for process in (first, second):
        process.wait(timeout=LIMIT)
    amy.close()
    bo.close()
    topology.stop()
    return served, kept, len(window), in_order, len(numbers) == last + 1


def main():
    print("| Failover | Newcomers served again (median, min-max) | Lines said around it kept | All lines once, in order |")
    print("|---|---|---|---|")
    for sharded, planned, label in ((False, False, "sentinels: primary killed (SIGKILL)"),
                                    (False, True, "sentinels: planned (SENTINEL FAILOVER)"),
                                    (True, False, "cluster: the room's primary killed (SIGKILL)"),
                                    (True, True, "cluster: planned (CLUSTER FAILOVER)")):
        served, kept, window, whole = [], 0, 0, True
        for _ in range(ROUNDS):
            seconds, kept_now, window_now, in_order, complete = one_round(planned, sharded)
            served.append(seconds)
            kept += kept_now
            window += window_now
            whole = whole and in_order and complete
        print(f"| {label} | {statistics.median(served):.2f} s ({min(served):.2f}-{max(served):.2f}) | "
              f"{kept} of {window} | {'yes' if whole else 'NO'} |")


main()
