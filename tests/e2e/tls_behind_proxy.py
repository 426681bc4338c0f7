#!/usr/bin/env python3
"""A member over TLS behind a load balancer: sends the PROXY header given in
hex, in the clear, then secures the connection against CA, joins ROOM as
NAME, prints "joined", and stays until its standard input closes.

Usage: tls_behind_proxy.py HOST PORT CA HEADER_HEX ROOM NAME
"""
import socket
import ssl
import sys

host, port, authority, header, room, name = sys.argv[1:7]
context = ssl.create_default_context(cafile=authority)
raw = socket.create_connection((host, int(port)), timeout=30)
raw.sendall(bytes.fromhex(header))
secured = context.wrap_socket(raw, server_hostname="localhost")
secured.sendall(room.encode() * 128)
assert secured.recv(1) == b"c"
secured.sendall(name.encode())
assert secured.recv(4) == b"okay"
print("joined", flush=True)
sys.stdin.read()
