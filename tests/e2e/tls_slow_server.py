#!/usr/bin/env python3
"""A TLS peer for one client that answers the room and the name each after
a pause, or never, then takes what comes until the client leaves.

Usage: tls_slow_server.py CERTIFICATE KEY ROOM_PAUSE NAME_PAUSE  (prints the port first)
A pause is in seconds, or "never" for a server that stays silent there.
"""
import socket
import ssl
import sys
import time

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(30)
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
connection.settimeout(30)
secured = context.wrap_socket(connection, server_side=True)


def answer_after(pause, reply):
    """False when the server is to stay silent: it then waits for the client to go."""
    if pause == "never":
        while secured.recv(65536):
            pass
        return False
    time.sleep(float(pause))
    secured.sendall(reply)
    return True


received = b""
while len(received) < 128:
    received += secured.recv(128 - len(received))
if answer_after(sys.argv[3], b"c") and secured.recv(64) and answer_after(sys.argv[4], b"ok"):
    while secured.recv(65536):
        pass
print("left", flush=True)
secured.close()
