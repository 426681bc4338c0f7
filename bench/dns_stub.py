#!/usr/bin/env python3
"""A resolver for the peer benchmark's network namespace: it answers every
query on 127.0.0.1:53, over UDP and TCP, at once with "no such name", so that
a daemon's host name lookups of its clients end at once and leave nothing.
Prints "ready" when both sockets listen."""
import socket
import struct
import sys
import threading


def no_such_name(query):
    """The query's header and question, flagged a response with NXDOMAIN."""
    if len(query) < 12:
        return None
    ident, flags = struct.unpack("!HH", query[:4])
    # Response, the query's opcode and recursion-desired bit kept, recursion
    # available, rcode 3.
    flags = 0x8000 | (flags & 0x7900) | 0x0080 | 3
    questions = struct.unpack("!H", query[4:6])[0]
    end = 12
    for _ in range(questions):
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        end += 5  # the root label, type and class
    if end > len(query):
        return None
    return struct.pack("!HHHHHH", ident, flags, questions, 0, 0, 0) + query[12:end]


def serve_udp(sock):
    while True:
        query, peer = sock.recvfrom(4096)
        answer = no_such_name(query)
        if answer is not None:
            sock.sendto(answer, peer)


def serve_tcp_client(conn):
    with conn:
        while True:
            head = conn.recv(2, socket.MSG_WAITALL)
            if len(head) < 2:
                return
            query = conn.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
            answer = no_such_name(query)
            if answer is None:
                return
            conn.sendall(struct.pack("!H", len(answer)) + answer)


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(conn,), daemon=True).start()


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(64)
    threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
    print("ready", flush=True)
    serve_udp(udp)


if __name__ == "__main__":
    sys.exit(main())
