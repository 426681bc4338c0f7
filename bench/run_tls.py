#!/usr/bin/env python3
"""TLS beside plain, in one run, on this machine:

- the server: CPU per 1,000 deliveries, delivered/offered, p50/p99, peak
  memory, plain listener against TLS listener, at 1x10@1000 and 1x100@100
  (fanout and fanout gocl-tls);
- the server: full TLS handshakes per second of its CPU (openssl s_time,
  new session each time), the server's own CPU counted;
- the server: memory per idle member, joined and named, plain against TLS;
- the client: CPU and peak memory downloading one stream, gocl over plain
  (the floor), gocl over TLS, and openssl s_client on the same TLS stream.

Usage: bench/run_tls.py BUILD_DIR [SECONDS]   (bench/run_tls.sh builds and runs it)
"""
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from tls_server import make_certificate, start_server as start_tls_server  # noqa: E402

BUILD = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5
SERVER = f"{BUILD}/server/gocl-server"
CLIENT = f"{BUILD}/client/tcp/gocl"
FANOUT = f"{BUILD}/bench/fanout"
TICK = 1.0 / os.sysconf("SC_CLK_TCK")
DOWNLOAD = 200 << 20
ROUNDS = 5


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_server(folder):
    server, plain, secured = start_tls_server(SERVER, folder, "bench", ["--max-per-address", "0", "--connect-rate", "0"])
    return server, f"127.0.0.1:{plain}", f"127.0.0.1:{secured}"


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_member_rows(folder, members=1000):
    """Members that joined a room under a name, then say nothing."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    print(f"idle named members ({members})   bytes each")
    cost = {}
    for label, secured in (("plain", False), ("TLS", True)):
        server, plain, tls = start_tls_server(SERVER, folder, "bench", ["--max-per-address", "0", "--connect-rate", "0", "--log-level", "warn"])
        try:
            host, port = "127.0.0.1", tls if secured else plain
            time.sleep(0.3)
            before = resident_kib(server.pid)
            held = []
            for i in range(members):
                peer = socket.create_connection((host, int(port)))
                if secured:
                    peer = context.wrap_socket(peer, server_hostname="bench")
                peer.sendall(b"i" * 128)
                peer.recv(16)
                peer.sendall(b"member%d" % i)
                peer.recv(16)
                held.append(peer)
            time.sleep(1)
            cost[label] = (resident_kib(server.pid) - before) * 1024 / members
            print(f"{label:<24}{cost[label]:>10.0f}")
            for peer in held:
                peer.close()
        finally:
            server.terminate()
            server.wait()
    print(f"{'':<24}TLS/plain: {cost['TLS'] / max(cost['plain'], 1):.1f}x")


def server_rows(folder):
    print(f"server, {SECONDS:.0f} s a row   delivered/offered   per second   p50 ms   p99 ms   "
          "CPU ms per 1000   peak KiB")
    for rooms, members, rate in ((1, 10, 1000), (1, 100, 100)):
        cost = {}
        for mode in ("gocl", "gocl-tls"):
            server, plain, secured = start_server(folder)
            before = cpu_ticks(server.pid)
            out = subprocess.run([FANOUT, mode, secured if mode == "gocl-tls" else plain, str(rooms), str(members),
                                  str(rate), str(SECONDS)], capture_output=True, text=True, check=True).stdout.split()
            spent = cpu_ticks(server.pid) - before
            peak = peak_kib(server.pid)
            server.terminate()
            server.wait()
            sent, delivered = int(out[1]), int(out[3])
            cost[mode] = spent * TICK * 1000 * 1000 / max(delivered, 1)
            label = f"{rooms}x{members}@{rate} {'TLS' if mode == 'gocl-tls' else 'plain'}"
            print(f"{label:<24}{delivered:>10}/{sent * (members - 1):<10}{out[5]:>10}{out[7]:>9}{out[9]:>9}"
                  f"{cost[mode]:>16.3f}{peak:>11}")
        print(f"{'':<24}TLS/plain CPU per delivery: {cost['gocl-tls'] / max(cost['gocl'], 1e-9):.2f}x")


def handshake_rows(folder):
    server, _, secured = start_server(folder)
    before = cpu_ticks(server.pid)
    out = subprocess.run(["openssl", "s_time", "-connect", secured, "-new", "-time", str(int(SECONDS))],
                         capture_output=True, text=True).stdout
    spent = (cpu_ticks(server.pid) - before) * TICK
    server.terminate()
    server.wait()
    line = [l for l in out.splitlines() if "connections in" in l and "real seconds" in l][0]
    connections = int(line.split()[0])
    print(f"handshakes: {connections} in {SECONDS:.0f} s, server CPU {spent:.2f} s: "
          f"{connections / max(spent, TICK):.0f} full handshakes per second of one core")


class StreamServer:
    """Serves one download: over TLS or plain, with the room and name steps
    (for gocl) or none (for s_client), then DOWNLOAD bytes, then the end."""

    def __init__(self, folder, secured, steps):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.context = None
        if secured:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(f"{folder}/bench.pem", f"{folder}/bench.key")
        self.steps = steps
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        if self.context:
            connection = self.context.wrap_socket(connection, server_side=True)
        if self.steps:
            got = b""
            while len(got) < 128:
                got += connection.recv(128 - len(got))
            connection.sendall(b"c")
            connection.recv(64)
            connection.sendall(b"okay")
        line = b"x" * 59 + b"\n"
        chunk = line * (65536 // len(line))
        left = DOWNLOAD
        while left > 0:
            piece = chunk[:left]
            connection.sendall(piece)
            left -= len(piece)
        connection.close()
        self.listener.close()


def written(pid):
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def run_client(command, stdin_text, environment=None):
    """CPU and peak memory of a client taking the whole stream; its input
    ends once it has written the stream out."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=environment)
    process.stdin.write(stdin_text.encode())
    process.stdin.flush()
    peak = 0
    deadline = time.monotonic() + 120
    while True:
        pid, _, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            break
        try:
            peak = max(peak, peak_kib(process.pid))
            if written(process.pid) >= DOWNLOAD and not process.stdin.closed:
                process.stdin.close()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
        if time.monotonic() > deadline:
            process.kill()
        time.sleep(0.005)
    process.returncode = 0  # reaped here
    if not process.stdin.closed:
        process.stdin.close()
    return usage.ru_utime + usage.ru_stime, peak


def client_rows(folder, fingerprint):
    configuration = f"{folder}/config"
    os.makedirs(f"{configuration}/gocl", exist_ok=True)
    environment = dict(os.environ, XDG_CONFIG_HOME=configuration)
    answers = "y " + "d" * 128 + "\nreader\n"
    results = {"gocl plain": [], "gocl TLS": [], "openssl s_client": []}
    for _ in range(ROUNDS):
        for name in results:
            secured = name != "gocl plain"
            server = StreamServer(folder, secured, steps=name != "openssl s_client")
            address = f"127.0.0.1:{server.port}"
            if name == "gocl TLS":
                with open(f"{configuration}/gocl/known_servers", "w") as pins:
                    pins.write(f"{address} {fingerprint}\n")
                command, text = [CLIENT, "tls://" + address], answers
            elif name == "gocl plain":
                command, text = [CLIENT, address], answers
            else:
                command, text = ["openssl", "s_client", "-quiet", "-ign_eof", "-connect", address], ""
            results[name].append(run_client(command, text, environment))
            server.thread.join()
    floor = statistics.median(cpu for cpu, _ in results["gocl plain"])
    s_client = statistics.median(cpu for cpu, _ in results["openssl s_client"])
    print(f"client download of {DOWNLOAD >> 20} MB, median of {ROUNDS}   CPU s    vs plain   vs s_client   peak KiB")
    for name, runs in results.items():
        cpu = statistics.median(c for c, _ in runs)
        peak = statistics.median(p for _, p in runs)
        print(f"{name:<44}{cpu:>7.3f}{cpu / floor:>10.2f}x{cpu / s_client:>12.2f}x{peak:>11}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        fingerprint = make_certificate(folder, "bench")
        server_rows(folder)
        print()
        idle_member_rows(folder)
        print()
        handshake_rows(folder)
        print()
        client_rows(folder, fingerprint)


if __name__ == "__main__":
    main()
