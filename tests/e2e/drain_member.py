#!/usr/bin/env python3
"""A member with a small receive window that reads nothing until told to:
joins ROOM as NAME over TLS (trusting CA) or plain (CA "-"), says "joined",
waits for a line on standard input, then reads in small pieces until the
server ends the stream, typing LINE every few pieces until the notice that
the server stops is among what it read, so that some line arrives after the
server has handed over the last of its bytes. Prints how the stream ended
("ended: goodbye" for a clean end, else the error), then everything read.

Usage: drain_member.py HOST PORT CA ROOM NAME LINE
"""
import socket
import ssl
import sys
import time

host, port, authority, room, name, line = sys.argv[1:7]
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.settimeout(30)
raw.connect((host, int(port)))
if authority == "-":
    stream = raw
else:
    # A stream cut without the TLS goodbye is an error here, not an end.
    stream = ssl.create_default_context(cafile=authority).wrap_socket(
        raw, server_hostname="localhost", suppress_ragged_eofs=False)
stream.sendall(room.encode() * 128)
assert stream.recv(1) == b"c"
stream.sendall(name.encode())
assert stream.recv(4) == b"okay"
print("joined", flush=True)
sys.stdin.readline()
heard = bytearray()
ending = "goodbye"
pieces = 0
try:
    while True:
        if pieces % 8 == 0 and b"* the server is shutting down" not in heard[-4096:]:
            stream.sendall(line.encode() + b"\n")
        chunk = stream.recv(4096)
        if not chunk:
            break
        heard.extend(chunk)
        pieces += 1
        time.sleep(0.002)
except (OSError, ssl.SSLError) as error:
    ending = type(error).__name__ + ": " + str(error)
sys.stdout.write("ended: " + ending + "\n")
sys.stdout.flush()
sys.stdout.buffer.write(bytes(heard))
