#!/usr/bin/env python3
"""Runs the Windows client under the emulator against TLS peers written for
the handshake's edges: a peer that trickles its handshake a byte a second is
given up on after 10 s in all, not 10 s per receive; an address gets no
server name in the greeting, a host name does; a peer that asks to
renegotiate mid-stream is refused with that reason.

Usage: handshake_test.py GOCL_EXE
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tls_server import make_certificate  # noqa: E402

GOCL_EXE = sys.argv[1]
DEADLINE = 60


def windows_client(address, stdin_text=""):
    return subprocess.run(["wine", GOCL_EXE, f"tls://{address}"], input=stdin_text, capture_output=True, text=True,
                          timeout=DEADLINE)


def listener():
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(DEADLINE)
    return server, server.getsockname()[1]


def trickled_handshake_is_bounded():
    server, port = listener()

    def trickle():
        connection, _ = server.accept()
        try:
            for byte in b"\x16\x03\x03\x40\x00" + b"\x02" * 60:  # a record that never completes
                connection.sendall(bytes([byte]))
                time.sleep(1)
        except OSError:
            pass
        finally:
            connection.close()

    threading.Thread(target=trickle, daemon=True).start()
    started = time.time()
    result = windows_client(f"127.0.0.1:{port}")
    took = time.time() - started
    assert result.returncode == 1, result.stdout
    assert "TLS handshake failed: no answer within 10 s" in result.stdout, result.stdout
    assert took < 25, f"the handshake took {took:.0f} s"
    server.close()


def server_name_only_for_names(folder):
    make_certificate(folder, "named")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{folder}/named.pem", f"{folder}/named.key")
    names = []
    context.sni_callback = lambda _socket, name, _context: names.append(name)
    server, port = listener()

    def serve(count):
        for _ in range(count):
            connection, _ = server.accept()
            try:
                context.wrap_socket(connection, server_side=True).close()
            except (ssl.SSLError, OSError):
                connection.close()

    serving = threading.Thread(target=serve, args=(2,), daemon=True)
    serving.start()
    windows_client(f"127.0.0.1:{port}")
    windows_client(f"localhost:{port}")
    serving.join(DEADLINE)
    server.close()
    assert names == [None, "localhost"], f"server names sent: {names}"


def renegotiation_is_refused(folder, known):
    fingerprint = make_certificate(folder, "renegotiating")
    probe, port = listener()
    probe.close()
    openssl = subprocess.Popen(["openssl", "s_server", "-tls1_2", "-accept", f"127.0.0.1:{port}", "-cert",
                                f"{folder}/renegotiating.pem", "-key", f"{folder}/renegotiating.key"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    kept = open(known).read() if os.path.exists(known) else None
    try:
        while "ACCEPT" not in openssl.stdout.readline():
            pass
        with open(known, "a") as pins:
            pins.write(f"127.0.0.1:{port} {fingerprint}\n")
        client = subprocess.Popen(["wine", GOCL_EXE, f"tls://127.0.0.1:{port}"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        client.stdin.write("y " + "r" * 128 + "\n")
        client.stdin.flush()
        time.sleep(5)  # the handshake and the room; the server prints what came without a line end
        openssl.stdin.write("R\n")  # s_server's command for a renegotiation
        openssl.stdin.flush()
        output, _ = client.communicate(timeout=DEADLINE)
    finally:
        openssl.kill()
        openssl.wait()
        if kept is None:
            os.remove(known)
        else:
            with open(known, "w") as pins:
                pins.write(kept)
    assert client.returncode == 1, output
    assert "the server asked to renegotiate the TLS session, which this client refuses" in output, output


def known_servers_file():
    roaming = subprocess.run(["wine", "cmd", "/c", "echo %APPDATA%"], capture_output=True, text=True,
                             timeout=DEADLINE).stdout.strip()
    folder = subprocess.run(["winepath", "-u", roaming], capture_output=True, text=True,
                            timeout=DEADLINE).stdout.strip()
    os.makedirs(f"{folder}/gocl", exist_ok=True)
    return f"{folder}/gocl/known_servers"


def main():
    with tempfile.TemporaryDirectory() as folder:
        trickled_handshake_is_bounded()
        server_name_only_for_names(folder)
        renegotiation_is_refused(folder, known_servers_file())
    print("Windows handshake test passed")


if __name__ == "__main__":
    main()
