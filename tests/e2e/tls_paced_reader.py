#!/usr/bin/env python3
"""A member over TLS with a small receive window: joins ROOM as NAME, says
"joined", reads at full speed for a second, then PIECE bytes every PAUSE_MS
for SECONDS, and prints how many bytes it read, then what it read.

Usage: tls_paced_reader.py HOST PORT CA ROOM NAME PIECE PAUSE_MS SECONDS
"""
import socket
import ssl
import sys
import time

host, port, authority, room, name = sys.argv[1:6]
piece, pause, seconds = int(sys.argv[6]), int(sys.argv[7]) / 1000, float(sys.argv[8])
context = ssl.create_default_context(cafile=authority)
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
raw.settimeout(30)
raw.connect((host, int(port)))
secured = context.wrap_socket(raw, server_hostname="localhost")
secured.sendall(room.encode() * 128)
assert secured.recv(1) == b"c"
secured.sendall(name.encode())
assert secured.recv(4) == b"okay"
print("joined", flush=True)
heard = bytearray()


def read_for(duration, size, rest):
    until = time.monotonic() + duration
    while time.monotonic() < until:
        chunk = secured.recv(size)
        if not chunk:
            return False
        heard.extend(chunk)
        time.sleep(rest)
    return True


if read_for(1, 65536, 0):
    read_for(seconds, piece, pause)
sys.stdout.write(f"{len(heard)}\n")
sys.stdout.flush()
sys.stdout.buffer.write(bytes(heard))
sys.stdout.flush()
raw.close()
