#!/usr/bin/env python3
"""Runs scripts/try_cluster.sh on free ports, then real gocl clients against
its shared address until two of them sit on different nodes, and has those
two chat. Stopping the script must stop its nodes and its Redis.

With --sentinel, the script's sentinel topology is used, and the primary is
shut down under chat: what is said meanwhile arrives once it has failed over.
With --redis-cluster, the script's Redis Cluster is used.

Usage: try_cluster_test.py BUILD_DIR [--sentinel | --redis-cluster]
"""
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
SENTINEL = sys.argv[2:] == ["--sentinel"]
CLUSTER = sys.argv[2:] == ["--redis-cluster"]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOCL = os.path.join(BUILD, "client", "tcp", "gocl")
DEADLINE = 30
ROOM = "c" * 128


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def free_ports(count):
    """The first of `count` consecutive free ports, below the range the system
    hands out for port 0, so that tests running beside this one, which take
    theirs from that range, cannot take one of them meanwhile."""
    while True:
        first = random.randrange(20000, 32000 - count)
        try:
            for port in range(first, first + count):
                with socket.socket() as probe:
                    probe.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue


def sockets_of(pid):
    folder = f"/proc/{pid}/fd"
    return sum(1 for fd in os.listdir(folder) if os.readlink(f"{folder}/{fd}").startswith("socket:"))


def say(client, line):
    client.stdin.write(line + "\n")
    client.stdin.flush()


def heard(client):
    client.output.seek(0)
    return client.output.read()


def wait_for(predicate, what):
    end = time.time() + DEADLINE
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.05)
    sys.exit(f"FAIL: never saw {what}")


def hears(client, line):
    """Whether the client has shown `line` as a line of its own. On a pipe the
    client starts "Roommate: " once per read, so a line that arrived in the
    same read as the one before it (the roster, say) follows a line feed."""
    shown = heard(client)
    return f"Roommate: {line}\n" in shown or f"\n{line}\n" in shown


def main():
    # Redis takes up to twelve ports from the one given: six nodes and their buses.
    port, redis_port = free_port(), free_ports(12)
    address = f"127.0.0.1:{port}"
    environment = dict(os.environ, GOCL_BUILD=BUILD, GOCL_ADDRESS=address, GOCL_REDIS_PORT=str(redis_port))
    options = sys.argv[2:]
    script = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "try_cluster.sh")] + options, env=environment,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    banner = ""
    while "Cluster ready" not in banner:
        line = script.stdout.readline()
        if not line:
            sys.exit(f"FAIL: the script ended early: {banner}")
        banner += line
    nodes = [int(pid) for pid in re.findall(r"node \d \(pid (\d+)\)", banner)]
    assert len(nodes) == 2, banner

    clients, homes = [], []
    try:
        # The system spreads connections by their ports; a few clients are
        # enough to see both nodes used.
        while len(set(homes)) < 2 and len(clients) < 20:
            before = [sockets_of(pid) for pid in nodes]
            name = f"user{len(clients)}"
            output = tempfile.TemporaryFile(mode="w+")
            client = subprocess.Popen([GOCL, address], stdin=subprocess.PIPE, stdout=output, text=True)
            client.output = output
            client.stdin.write(f"y {ROOM}\n{name}\n")
            client.stdin.flush()
            clients.append(client)
            # In the room before anyone speaks, so that it hears what is said.
            wait_for(lambda: "Now you can write messages" in heard(client), f"{name} in the room")
            after = [sockets_of(pid) for pid in nodes]
            homes.append(0 if after[0] > before[0] else 1)
        assert len(set(homes)) == 2, "every client landed on one node"
        first = homes.index(0)
        second = homes.index(1)
        say(clients[first], "hello from node one")
        wait_for(lambda: hears(clients[second], f"user{first}: hello from node one"), "node one heard")
        say(clients[second], "hello from node two")
        wait_for(lambda: hears(clients[first], f"user{second}: hello from node two"), "node two heard")
        if SENTINEL:
            subprocess.run(["redis-cli", "-p", str(redis_port), "SHUTDOWN", "NOSAVE"], capture_output=True,
                           timeout=DEADLINE)
            say(clients[first], "said while the primary was gone")
            wait_for(lambda: hears(clients[second], f"user{first}: said while the primary was gone"),
                     "the line said during the failover")
        for client in clients:
            client.stdin.close()
            assert client.wait(timeout=DEADLINE) == 0
    finally:
        for client in clients:
            if client.poll() is None:
                client.kill()
        script.send_signal(signal.SIGINT)
        script.wait(timeout=DEADLINE)
    for pid in nodes:
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z",
                 f"node {pid} stopped")
    print("PASS: two clients on two nodes chatted through the try-it cluster" +
          (", across a failover" if SENTINEL else ", on a Redis Cluster" if CLUSTER else ""))


main()
