#!/usr/bin/env python3
"""A TLS peer for one client that answers the room and the name, takes every
byte until the client's TLS goodbye, prints how many it took, and then
closes its socket without a goodbye of its own.

Usage: tls_goodbyeless_server.py CERTIFICATE KEY  (prints the port first)
"""
import socket
import ssl
import sys

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(30)
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
connection.settimeout(30)
secured = context.wrap_socket(connection, server_side=True)
received = b""
while len(received) < 128:
    received += secured.recv(128 - len(received))
secured.sendall(b"c")
secured.recv(64)
secured.sendall(b"okay")
taken = 0
while chunk := secured.recv(65536):
    taken += len(chunk)
print(taken, flush=True)
secured.close()  # closes the socket; only unwrap() would say goodbye
