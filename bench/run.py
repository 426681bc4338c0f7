#!/usr/bin/env python3
"""Measures gocl against the floor (bench/floor.c) in the same run, each
figure the median of interleaved rounds with min-max, and as a ratio to the
floor. Usage: bench/run [--rounds N] [--quick]"""
import argparse
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
CLIENTS = {
    "gocl": os.path.join(BUILD, "client", "tcp", "gocl"),
    "floor": os.path.join(BUILD, "bench", "floor"),
}
HANDSHAKE = b"y " + b"r" * 128 + b"\nbench\n"


class Server(threading.Thread):
    """One connection: the handshake, then discard, download or echo."""

    def __init__(self, mode, size=0):
        super().__init__(daemon=True)
        self.mode, self.size = mode, size
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.received = 0
        self.done = threading.Event()
        self.start()

    def run(self):
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        got = b""
        while len(got) < 128:
            got += conn.recv(128 - len(got))
        conn.sendall(b"c")
        conn.recv(64)
        conn.sendall(b"ok")
        if self.mode == "discard":
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                self.received += len(chunk)
        elif self.mode == "download":
            block = b"d" * (1 << 16)
            left = self.size
            while left > 0:
                conn.sendall(block[: min(left, len(block))])
                left -= min(left, len(block))
            conn.shutdown(socket.SHUT_WR)
        elif self.mode == "echo":
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
        elif self.mode == "idle":
            conn.recv(1)
        self.done.set()
        conn.close()


class Child:
    """A process started by posix_spawn, so that its peak memory counts only
    its own (a fork would carry this interpreter's)."""

    def __init__(self, argv, stdin, stdout, stderr=None):
        actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdout, 1)]
        if stderr is not None:
            actions.append((os.POSIX_SPAWN_DUP2, stderr, 2))
        self.pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
        self.usage = None

    def running(self):
        if self.usage is not None:
            return False
        pid, _, usage = os.wait4(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self.usage = usage
        return False

    def wait(self):
        if self.usage is None:
            _, _, self.usage = os.wait4(self.pid, 0)
        return self.usage


DEVNULL = os.open(os.devnull, os.O_RDWR)


def upload(client, input_path, prefix=()):
    server = Server("discard")
    with open(input_path, "rb") as stdin, tempfile.TemporaryFile() as stderr:
        start = time.perf_counter()
        child = Child([*prefix, CLIENTS[client], server.address], stdin.fileno(), DEVNULL, stderr.fileno())
        usage = child.wait()
        wall = time.perf_counter() - start
        stderr.seek(0)
        text = stderr.read().decode(errors="replace")
    server.done.wait(10)
    return wall, usage, text


def peak_kib(pid):
    """The process's own peak resident memory (its address space's, which a
    new program starts afresh, unlike the rusage figure)."""
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))


def upload_peak_memory(client, input_path):
    """Feeds the input through a pipe and reads the peak before the end."""
    server = Server("discard")
    input_read, input_write = os.pipe()
    child = Child([CLIENTS[client], server.address], input_read, DEVNULL)
    os.close(input_read)
    with open(input_path, "rb") as source:
        while True:
            block = source.read(1 << 20)
            if not block:
                break
            os.write(input_write, block)
    # Every line is on the wire once the server has them all but the final one's
    # line feeds and the handshake; wait for the bytes to settle.
    last = -1
    while server.received != last:
        last = server.received
        time.sleep(0.05)
    peak = peak_kib(child.pid)
    os.close(input_write)
    child.wait()
    return peak


def write_bytes(pid):
    with open("/proc/%d/io" % pid) as io:
        return int(re.search(r"wchar: (\d+)", io.read()).group(1))


def download(client, size, into_pipe):
    server = Server("download", size)
    input_read, input_write = os.pipe()
    output_read, output_write = os.pipe() if into_pipe else (None, DEVNULL)
    start = time.perf_counter()
    child = Child([CLIENTS[client], server.address], input_read, output_write)
    os.close(input_read)
    if into_pipe:
        os.close(output_write)
        reader = threading.Thread(target=lambda: drain(output_read))
        reader.start()
    os.write(input_write, HANDSHAKE)
    server.done.wait(60)
    # Everything is printed once the client's writes stop growing, or it ends.
    last, last_change = -1, time.perf_counter()
    while child.running():
        try:
            now = write_bytes(child.pid)
        except (FileNotFoundError, ProcessLookupError):
            break
        if now != last:
            last, last_change = now, time.perf_counter()
        elif time.perf_counter() - last_change > 0.1:
            break
        time.sleep(0.002)
    wall = last_change - start
    peak = peak_kib(child.pid) if child.running() else 0
    os.close(input_write)
    usage = child.wait()
    if into_pipe:
        reader.join()
    return wall, usage, peak


def drain(fd):
    while os.read(fd, 1 << 20):
        pass
    os.close(fd)


def round_trip(client, count):
    server = Server("echo")
    input_read, input_write = os.pipe()
    output_read, output_write = os.pipe()
    child = Child([CLIENTS[client], server.address], input_read, output_write)
    os.close(input_read)
    os.close(output_write)
    os.write(input_write, HANDSHAKE)
    if client == "gocl":
        seen = b""
        while b"write messages\n\n" not in seen:
            seen += os.read(output_read, 4096)
    else:
        time.sleep(0.2)
    line = b"x" * 32 + b"\n"
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        os.write(input_write, line)
        got = b""
        while not got.endswith(b"\n"):
            got += os.read(output_read, 4096)
        samples.append(time.perf_counter() - start)
    os.close(input_write)
    child.wait()
    os.close(output_read)
    samples.sort()
    return statistics.median(samples), samples[int(0.99 * (len(samples) - 1))]


def start_up(client):
    """From the spawn to the accept, waited for in place (no polling thread)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    address = "127.0.0.1:%d" % listener.getsockname()[1]
    input_read, input_write = os.pipe()
    start = time.perf_counter()
    child = Child([CLIENTS[client], address], input_read, DEVNULL)
    connection, _ = listener.accept()
    elapsed = time.perf_counter() - start
    os.kill(child.pid, 9)
    child.wait()
    connection.close()
    listener.close()
    os.close(input_read)
    os.close(input_write)
    return elapsed


def idle_ticks(client, seconds):
    server = Server("idle")
    input_read, input_write = os.pipe()
    child = Child([CLIENTS[client], server.address], input_read, DEVNULL)
    os.close(input_read)
    os.write(input_write, HANDSHAKE)
    time.sleep(0.5)

    def ticks():
        with open("/proc/%d/stat" % child.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    before = ticks()
    time.sleep(seconds)
    used = ticks() - before
    os.close(input_write)
    os.kill(child.pid, 9)
    child.wait()
    return used


def syscalls(client, input_path):
    with tempfile.NamedTemporaryFile() as report:
        upload(client, input_path, prefix=("strace", "-f", "-c", "-o", report.name))
        text = open(report.name).read()
    total = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
    return int(total.group(1)) if total else -1


def instructions(client, input_path):
    _, _, stderr = upload(client, input_path, prefix=("valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"))
    found = re.search(r"Collected : (\d+)", stderr)
    return int(found.group(1)) if found else -1


RELAYS = {
    "nc": lambda address: ["nc", "-N", *address.split(":")],
    "socat": lambda address: ["socat", "-t", "100", "-", "TCP:" + address],
    "ncat": lambda address: ["ncat", *address.split(":")],
}


def relay_run(relay, mode, input_path, size=0):
    """A generic relay moving the same bytes: the handshake lines and the
    chat lines out, or the downloaded stream in. Wall time and CPU."""
    server = Server(mode, size)
    with open(input_path, "rb") as stdin:
        start = time.perf_counter()
        child = Child(RELAYS[relay](server.address), stdin.fileno(), DEVNULL, DEVNULL)
        usage = child.wait()
        wall = time.perf_counter() - start
    server.done.wait(10)
    return wall, usage.ru_utime + usage.ru_stime


def relay_rows(label, mode, input_path, floor_wall, floor_cpu, rounds, size=0):
    for relay in RELAYS:
        if relay == "ncat" and mode == "download":
            continue  # it stops at the end of its input instead of draining the stream
        walls, cpus = [], []
        for _ in range(rounds):
            wall, cpu = relay_run(relay, mode, input_path, size)
            walls.append(wall)
            cpus.append(cpu)
        print("%-44s %-6s wall %.3f s (%.2fx floor), user+sys %.3f s (%.2fx floor)" %
              ("  relay " + relay + ": " + label, "", statistics.median(walls),
               statistics.median(walls) / floor_wall, statistics.median(cpus), statistics.median(cpus) / floor_cpu))


def interleaved(rounds):
    """Each round runs every client once, the order turning round by round,
    so that neither always runs on the heels of the other."""
    order = list(CLIENTS)
    for index in range(rounds):
        yield from (order if index % 2 == 0 else reversed(order))


def make_input(lines, width):
    path = tempfile.mktemp(prefix="gocl-bench-")
    with open(path, "wb") as out:
        out.write(HANDSHAKE)
        line = (b"m" * (width - 1) + b"\n")
        out.write(line * lines)
    return path


def summary(values):
    return statistics.median(values), min(values), max(values)


def row(name, unit, results, scale=1.0, fmt="%.3f"):
    g, f = summary(results["gocl"]), summary(results["floor"])
    ratio = g[0] / f[0] if f[0] else float("nan")
    cell = lambda s: (fmt % (s[0] * scale)) + " (" + (fmt % (s[1] * scale)) + "-" + (fmt % (s[2] * scale)) + ")"
    print("%-44s %-6s %-32s %-32s %6.2fx" % (name, unit, cell(g), cell(f), ratio))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="smaller inputs, for a smoke run")
    args = parser.parse_args()
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "gocl", "floor"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    scale = 10 if args.quick else 1
    short_lines = make_input(1_000_000 // scale, 60)
    long_lines = make_input(10_000 // scale, 5000)
    counted_lines = make_input(100_000 // scale, 60)
    download_size = (200 << 20) // scale
    handshake_only = make_input(0, 60)
    rounds = args.rounds

    print("%-44s %-6s %-32s %-32s %7s" % ("figure", "unit", "gocl median (min-max)", "floor median (min-max)", "ratio"))
    for label, path, lines in (("upload 1M x 60 B", short_lines, 1_000_000 // scale),
                               ("upload 10k x 5000 B", long_lines, 10_000 // scale)):
        wall, cpu, rate, peak = ({"gocl": [], "floor": []} for _ in range(4))
        for client in interleaved(rounds):
            w, usage, _ = upload(client, path)
            wall[client].append(w)
            cpu[client].append(usage.ru_utime + usage.ru_stime)
            rate[client].append(lines / w)
            peak[client].append(upload_peak_memory(client, path))
        row(label + ": wall", "s", wall)
        row(label + ": user+sys CPU", "s", cpu)
        row(label + ": lines per second", "1/s", rate, fmt="%.0f")
        relay_rows(label, "discard", path, statistics.median(wall["floor"]), statistics.median(cpu["floor"]), rounds)
        row(label + ": peak memory", "KiB", peak, fmt="%.0f")
    for into_pipe in (False, True):
        label = "download %d MB into %s" % (download_size >> 20, "a pipe" if into_pipe else "/dev/null")
        wall, cpu, peak = ({"gocl": [], "floor": []} for _ in range(3))
        for client in interleaved(rounds):
            w, usage, p = download(client, download_size, into_pipe)
            wall[client].append(w)
            cpu[client].append(usage.ru_utime + usage.ru_stime)
            if p:
                peak[client].append(p)
        row(label + ": wall", "s", wall)
        row(label + ": user+sys CPU", "s", cpu)
        if not into_pipe:
            relay_rows(label, "download", handshake_only, statistics.median(wall["floor"]),
                       statistics.median(cpu["floor"]), rounds, download_size)
        if peak["gocl"] and peak["floor"]:
            row(label + ": peak memory", "KiB", peak, fmt="%.0f")
        elif peak["gocl"]:
            median_peak, low, high = summary(peak["gocl"])
            print("%-44s %-6s %-32s %s" % (label + ": peak memory", "KiB", "%.0f (%.0f-%.0f)" % (median_peak, low, high),
                                           "(the floor ends with the stream)"))
    median, p99 = {"gocl": [], "floor": []}, {"gocl": [], "floor": []}
    for client in interleaved(max(1, rounds // 2)):
        m, p = round_trip(client, 10_000 // scale)
        median[client].append(m)
        p99[client].append(p)
    row("round trip 32 B: median", "ms", median, scale=1000)
    row("round trip 32 B: p99", "ms", p99, scale=1000)
    starts = {"gocl": [], "floor": []}
    for client in interleaved(rounds * 20):  # a few ms each, and noisy
        starts[client].append(start_up(client))
    row("start-up to the server's accept", "ms", starts, scale=1000)
    calls = {client: [syscalls(client, counted_lines)] for client in CLIENTS}
    row("system calls, upload 100k x 60 B", "calls", calls, fmt="%.0f")
    counted = {client: [instructions(client, counted_lines)] for client in CLIENTS}
    row("user-space instructions, upload 100k x 60 B", "Ir", counted, fmt="%.0f")
    idle = {client: [idle_ticks(client, 10 if not args.quick else 2)] for client in CLIENTS}
    print("%-44s %-6s %-32s %-32s" % ("CPU while idle, 10 s connected", "ticks", idle["gocl"][0], idle["floor"][0]))
    print("Relays send 8 to 16 KiB per system call where the protocol asks one send per typed line and one")
    print("receive of at most 1024 bytes per printed message, so they beat any client of this protocol there.")
    for path in (short_lines, long_lines, counted_lines, handshake_only):
        os.unlink(path)


if __name__ == "__main__":
    main()
