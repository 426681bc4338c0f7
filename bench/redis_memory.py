#!/usr/bin/env python3
"""What a gocl-server node makes Redis hold: per idle room with one member,
per member talking alone in a room with long lines, and per room five
seconds after its last member left. Redis's own count (INFO's used_memory)
before and after each step, divided by the rooms; and the largest sum of one
room's keys (MEMORY USAGE), which is what the bounds are about.

Usage: redis_memory.py GOCL_SERVER [ROOMS]
"""
import resource
import socket
import subprocess
import sys
import time

SERVER, ROOMS = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 2000
TALKERS, LINES, LINE = 20, 300, 4000


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on 127.0.0.1:{port}")


def redis(port, *words):
    return subprocess.run(["redis-cli", "-p", str(port), *words], capture_output=True, text=True,
                          check=True).stdout.strip()


def used_memory(port):
    # Freed memory is counted when it is freed; what expires goes a little
    # after its time.
    for line in redis(port, "INFO", "memory").splitlines():
        if line.startswith("used_memory:"):
            return int(line.split(":")[1])
    raise SystemExit("Redis did not say how much memory it uses")


def room_bytes(port, room):
    keys = redis(port, "--scan", "--pattern", "gocl:{r" + room + "}:*").split()
    return sum(int(redis(port, "MEMORY", "USAGE", key, "SAMPLES", "0") or 0) for key in keys), len(keys)


def member(node_port, room, name):
    peer = socket.create_connection(("127.0.0.1", node_port))
    peer.sendall(room.encode())
    peer.recv(16)
    peer.sendall(name.encode())
    seen = b""
    while not seen.endswith(b"\n"):
        seen += peer.recv(4096)
    return peer


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, ROOMS * 2 + 256)), hard))
    redis_port, node_port = free_port(), free_port()
    store = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no"], stdout=subprocess.DEVNULL)
    node = None
    try:
        wait_for_port(redis_port)
        node = subprocess.Popen([SERVER, f"127.0.0.1:{node_port}", "--redis", f"127.0.0.1:{redis_port}",
                                 "--max-per-address", str(ROOMS * 2), "--max-handshakes", str(ROOMS * 2), "--connect-rate", "0",
                                 "--log-level", "warn"], stdout=subprocess.DEVNULL)
        wait_for_port(node_port)
        time.sleep(1)
        rows = []

        empty = used_memory(redis_port)
        idle = [member(node_port, f"idle{i:06d}".ljust(128, "."), "idler") for i in range(ROOMS)]
        time.sleep(1)
        rows.append(("idle room, one member", (used_memory(redis_port) - empty) / ROOMS,
                     room_bytes(redis_port, "idle000000".ljust(128, "."))[0]))
        for peer in idle:
            peer.close()
        time.sleep(1)
        rows.append(("room 1 s after its last member left", (used_memory(redis_port) - empty) / ROOMS, None))
        time.sleep(5)
        kept, keys = room_bytes(redis_port, "idle000000".ljust(128, "."))
        rows.append((f"room 6 s after its last member left ({keys} key)", (used_memory(redis_port) - empty) / ROOMS,
                     kept))

        before = used_memory(redis_port)
        talkers = [member(node_port, f"talk{i:06d}".ljust(128, "."), "talker") for i in range(TALKERS)]
        for talker in talkers:
            for n in range(LINES):
                talker.sendall(("." * (LINE - 12) + f" line {n:04d}\n").encode())
        time.sleep(3)
        rows.append((f"member talking alone, {LINES} lines of {LINE} B", (used_memory(redis_port) - before) / TALKERS,
                     max(room_bytes(redis_port, f"talk{i:06d}".ljust(128, "."))[0] for i in range(TALKERS))))
        for talker in talkers:
            talker.close()

        print(f"Redis memory, {ROOMS} rooms, {TALKERS} talkers (Redis {redis(redis_port, 'INFO', 'server').split('redis_version:')[1].split()[0]})")
        print(f"{'what':52} {'used_memory per room, B':>24} {'one room keys, B':>18}")
        for what, per_room, one in rows:
            print(f"{what:52} {per_room:>24.0f} {one if one is not None else '':>18}")
    finally:
        if node:
            node.terminate()
            node.wait()
        store.terminate()
        store.wait()


if __name__ == "__main__":
    main()
