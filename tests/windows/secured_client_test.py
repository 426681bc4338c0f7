#!/usr/bin/env python3
"""Runs the Windows client under the emulator against the native server's TLS
listener, whose self-signed certificate no authority vouches for: unpinned,
it is refused with the line that would pin it; pinned, the client chats and
its last line arrives before it exits 0; pinned to another certificate, it is
refused with a warning.

Usage: secured_client_test.py GOCL_EXE GOCL_SERVER GOCL
(the native client GOCL listens in the room)
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tls_server import make_certificate, start_server  # noqa: E402

GOCL_EXE, SERVER, GOCL = sys.argv[1], sys.argv[2], sys.argv[3]
DEADLINE = 60
ROOM = "w" * 128


def known_servers_file():
    roaming = subprocess.run(["wine", "cmd", "/c", "echo %APPDATA%"], capture_output=True, text=True,
                             timeout=DEADLINE).stdout.strip()
    folder = subprocess.run(["winepath", "-u", roaming], capture_output=True, text=True,
                            timeout=DEADLINE).stdout.strip()
    os.makedirs(f"{folder}/gocl", exist_ok=True)
    return f"{folder}/gocl/known_servers"


def windows_client(port, stdin_text):
    return subprocess.run(["wine", GOCL_EXE, f"tls://127.0.0.1:{port}"], input=stdin_text, capture_output=True,
                          text=True, timeout=DEADLINE)


def stuck_server_ends_the_chat(server, port):
    """A server that stops reading mid-chat while the input goes on: the
    client gives up after 30 s without progress and says how many bytes did
    not arrive, instead of blocking in a send forever."""
    client = subprocess.Popen(["wine", GOCL_EXE, f"tls://127.0.0.1:{port}"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    client.stdin.write(f"y {'s' * 128}\nstuck\n".encode())
    client.stdin.flush()
    time.sleep(3)
    os.kill(server.pid, signal.SIGSTOP)
    line = b"x" * 99 + b"\n"

    def feed():
        try:
            for _ in range(100000):  # 10 MB: more than every buffer on the way
                client.stdin.write(line)
        except (BrokenPipeError, OSError):
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    watchdog = threading.Timer(90, client.kill)  # a client that hangs fails here instead of hanging the run
    watchdog.start()
    try:
        output = client.stdout.read()  # until the client exits; the feeder holds its input open
        status = client.wait(timeout=DEADLINE)
    finally:
        watchdog.cancel()
        os.kill(server.pid, signal.SIGCONT)
    text = output.decode(errors="replace")
    assert status == 1, text[-500:]
    assert ": the server took nothing for 30 seconds, " in text and text.endswith(" bytes were not delivered\n"), \
        text[-500:]


def main():
    known = known_servers_file()
    kept = open(known).read() if os.path.exists(known) else None
    with tempfile.TemporaryDirectory() as folder:
        fingerprint = make_certificate(folder, "served")
        other = make_certificate(folder, "other")
        server, _, port = start_server(SERVER, folder, "served")
        try:
            refused = windows_client(port, "")
            assert refused.returncode == 1, refused.stdout
            assert "Error while connecting to the server\nThe certificate of 127.0.0.1:" in refused.stdout, refused.stdout
            assert f"127.0.0.1:{port} {fingerprint}\n" in refused.stdout, refused.stdout

            with open(known, "a") as pins:
                pins.write(f"127.0.0.1:{port} {fingerprint}\n")
            config = f"{folder}/native"
            os.makedirs(f"{config}/gocl")
            with open(f"{config}/gocl/known_servers", "w") as pins:
                pins.write(f"127.0.0.1:{port} {fingerprint}\n")
            heard_file = open(f"{folder}/heard", "w+")
            listener = subprocess.Popen(["env", f"XDG_CONFIG_HOME={config}", GOCL, f"tls://127.0.0.1:{port}"],
                                        stdin=subprocess.PIPE, stdout=heard_file, text=True)
            listener.stdin.write(f"y {ROOM}\nlistener\n")
            listener.stdin.flush()
            time.sleep(1)
            stream = ",".join(str(i) for i in range(20000))
            talker = windows_client(port, f"y {ROOM}\nwine\n{stream}~\n")
            assert talker.returncode == 0, talker.stdout[-300:] + talker.stderr[-3000:]
            assert f"Secured with TLSv1.2; certificate CN=served, SHA-256 {fingerprint}\n" in talker.stdout, \
                talker.stdout[:2000]
            # The listener shows nothing after its own input ends: wait for the last byte first.
            end = time.time() + DEADLINE
            while "~" not in open(f"{folder}/heard").read() and time.time() < end:
                time.sleep(0.1)
            listener.communicate(timeout=DEADLINE)  # ends its input
            heard = open(f"{folder}/heard").read()
            # Each read is shown as one "Roommate: " message; the server's
            # messages, each a line, may be cut or joined by those reads.
            said = heard.split("Now you can write messages\n", 1)[1].replace("Roommate: ", "").replace("\n", "")
            for framing in ("* nobody else is here", "* wine joined the room", "wine: "):
                said = said.replace(framing, "")
            assert said.startswith(stream + "~"), said[:300]

            impostor, _, impostor_port = start_server(SERVER, folder, "other")
            try:
                with open(known, "a") as pins:
                    pins.write(f"127.0.0.1:{impostor_port} {fingerprint}\n")
                changed = windows_client(impostor_port, "")
            finally:
                impostor.terminate()
                impostor.wait(timeout=DEADLINE)
            assert changed.returncode == 1, changed.stdout
            assert f"WARNING: 127.0.0.1:{impostor_port} showed another certificate" in changed.stdout, changed.stdout
            assert other in changed.stdout, changed.stdout

            stuck_server_ends_the_chat(server, port)
        finally:
            server.terminate()
            server.wait(timeout=DEADLINE)
            if kept is None:
                os.remove(known)
            else:
                with open(known, "w") as pins:
                    pins.write(kept)
    print("secured Windows client test passed")


if __name__ == "__main__":
    main()
