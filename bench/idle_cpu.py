#!/usr/bin/env python3
"""What an idle gocl-server node costs: its CPU a second while N members sit
joined in rooms of 10 and nobody talks, and its memory per member (resident
size after the joins less before, divided by N). Each size on a fresh server,
with its per-address limits lifted, since every member comes from 127.0.0.1.
CPU is the process's own time on the processor, summed over its threads
(/proc/PID/task/*/schedstat, nanoseconds), over the measured seconds.

With --talk RATES (lines a second, comma-separated), each size is then
measured again at each rate: lines of 40 bytes said evenly by the members in
turn, every room alike, so that the node delivers the same number a second
whatever its size; the figure is the server's CPU per 1,000 deliveries over
the talk, and its ratio to the first size's at the same rate. Nobody reads:
what is delivered waits in the members' receive buffers, whose bytes are
counted at the end (FIONREAD) against what the lines should have made.

Usage: idle_cpu.py GOCL_SERVER [SECONDS] [--talk RATE,...] [MEMBERS ...]
       (default 10 s; 1000 10000)
"""
import array
import fcntl
import glob
import resource
import socket
import subprocess
import sys
import termios
import time

SERVER = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
REST = sys.argv[3:]
RATES = []
if len(REST) >= 2 and REST[0] == "--talk":
    RATES = [int(rate) for rate in REST[1].split(",")]
    REST = REST[2:]
SIZES = [int(size) for size in REST] or [1000, 10000]
ROOM_SIZE = 10
ROOM_ID_LENGTH = 128
TEXT = b"x" * 39 + b"\n"  # 40 bytes a line, as the other runners send
# The CPU per 1,000 deliveries of the first size, at each rate.
FIRST = {}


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


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise SystemExit("the server closed a connection during its handshake")
        data += piece
    return data


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        piece = sock.recv(1)
        if not piece:
            raise SystemExit("the server closed a connection during its handshake")
        data += piece
    return data


def join(port, room, name, already):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(f"{room:0{ROOM_ID_LENGTH}d}".encode())
    # "c" for a room's first member, else "j" and how many are in it.
    reply = b"c" if already == 0 else f"j{already}".encode()
    if read_exactly(sock, len(reply)) != reply:
        raise SystemExit(f"room {room}: not answered {reply}")
    sock.sendall(name.encode())
    if read_exactly(sock, 4) != b"okay":
        raise SystemExit(f"name {name} refused")
    read_line(sock)  # who else is here
    return sock


def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        with open(path) as stat:
            total += int(stat.read().split()[0])
    return total


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def waiting_bytes(socks):
    total = 0
    count = array.array("i", [0])
    for sock in socks:
        fcntl.ioctl(sock.fileno(), termios.FIONREAD, count, True)
        total += count[0]
    return total


def talk(server, socks, members, rate):
    """Lines at `rate` a second for SECONDS, the members in turn; the server's
    CPU per 1,000 deliveries, checked against the bytes the members hold."""
    before = waiting_bytes(socks)
    expected = 0
    start = cpu_ns(server.pid)
    began = time.monotonic()
    said = 0
    speaker = 0
    while True:
        elapsed = time.monotonic() - began
        if elapsed >= SECONDS:
            break
        due = int(elapsed * rate) + 1
        while said < due:
            socks[speaker].sendall(TEXT)
            # Each of the room's other members gets "name: text".
            expected += (ROOM_SIZE - 1) * (len(f"m{speaker}: ") + len(TEXT))
            speaker = (speaker + 1) % members
            said += 1
        time.sleep(0.001)
    deadline = time.monotonic() + 10
    while waiting_bytes(socks) - before < expected and time.monotonic() < deadline:
        time.sleep(0.05)
    used = cpu_ns(server.pid) - start
    arrived = waiting_bytes(socks) - before
    deliveries = said * (ROOM_SIZE - 1)
    per_thousand = used / 1e6 / (deliveries / 1000)
    first = FIRST.setdefault(rate, per_thousand)
    note = "" if arrived == expected else f"  (only {arrived} of {expected} bytes arrived)"
    print(f"{members:>6} members, {rate:>6} lines/s: {said} lines, {deliveries} deliveries, "
          f"{per_thousand:7.3f} ms CPU per 1000 deliveries, {per_thousand / first:5.2f}x the first size's{note}",
          flush=True)


def measure(members):
    port = free_port()
    server = subprocess.Popen([SERVER, f"127.0.0.1:{port}", "--max-per-address", "0", "--connect-rate", "0",
                               "--max-handshakes", "0", "--log-level", "warn"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port)
        time.sleep(0.5)
        before = rss_bytes(server.pid)
        socks = []
        for index in range(members):
            socks.append(join(port, index // ROOM_SIZE, f"m{index}", index % ROOM_SIZE))
        time.sleep(1.0)  # joins announced, every deadline of the joins gone
        after = rss_bytes(server.pid)
        start = cpu_ns(server.pid)
        time.sleep(SECONDS)
        used = cpu_ns(server.pid) - start
        if server.poll() is not None:
            raise SystemExit("the server ended during the measurement")
        print(f"{members:>6} idle members: {used / 1e6 / SECONDS:7.3f} ms CPU a second, "
              f"{(after - before) / members:6.0f} bytes per member (RSS {before // 1024} -> {after // 1024} KiB)",
              flush=True)
        for rate in RATES:
            talk(server, socks, members, rate)
        for sock in socks:
            sock.close()
    finally:
        server.terminate()
        server.wait()


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the server inherits it
    if max(SIZES) + 100 > hard:
        raise SystemExit(f"{max(SIZES)} members need more descriptors than the limit of {hard}")
    for members in SIZES:
        measure(members)


if __name__ == "__main__":
    main()
