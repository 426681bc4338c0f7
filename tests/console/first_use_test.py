#!/usr/bin/env python3
"""Runs the client in a real terminal (a tmux pane) against a TLS listener of
the server whose certificate nobody vouches for: the client shows its
fingerprint and asks. "no" ends the run and remembers nothing; "yes" pins the
certificate, and a later run without a terminal goes on without asking.

Usage: first_use_test.py GOCL GOCL_SERVER
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tls_server import make_certificate, start_server  # noqa: E402

GOCL, SERVER = sys.argv[1], sys.argv[2]
SESSION = f"gocl-first-use-{os.getpid()}"
DEADLINE = 30


def tmux(*args):
    return subprocess.run(["tmux", *args], check=True, capture_output=True, text=True).stdout


def screen():
    return tmux("capture-pane", "-p", "-J", "-t", SESSION)


def wait_for_screen(text):
    end = time.time() + DEADLINE
    while time.time() < end:
        if text in screen():
            return
        time.sleep(0.1)
    raise AssertionError(f"never saw {text!r} on the terminal:\n{screen()}")


def run_in_terminal(environment, port, answer):
    command = f"env {environment} {GOCL} tls://127.0.0.1:{port}; echo status $?; sleep 60"
    tmux("new-session", "-d", "-s", SESSION, "-x", "200", "-y", "50", command)
    try:
        wait_for_screen(f"Trust it from now on for 127.0.0.1:{port}? (yes/no) ")
        tmux("send-keys", "-t", SESSION, "-l", answer)
        tmux("send-keys", "-t", SESSION, "Enter")
        if answer == "yes":
            wait_for_screen("Do you know your room? (y/N): ")
            tmux("send-keys", "-t", SESSION, "C-d")
        wait_for_screen("status ")
        return screen()
    finally:
        subprocess.run(["tmux", "kill-session", "-t", SESSION], capture_output=True)


def main():
    with tempfile.TemporaryDirectory() as folder:
        fingerprint = make_certificate(folder, "first use")
        server, _, port = start_server(SERVER, folder, "first use")
        known = f"{folder}/config/gocl/known_servers"
        environment = f"XDG_CONFIG_HOME={folder}/config SSL_CERT_FILE=/nonexistent"
        try:
            shown = run_in_terminal(environment, port, "no")
            assert fingerprint in shown, f"the fingerprint was not shown:\n{shown}"
            assert f"The certificate of 127.0.0.1:{port} was not trusted" in shown, shown
            assert "status 1" in shown, shown
            assert not os.path.exists(known), "a refused certificate was remembered"

            shown = run_in_terminal(environment, port, "yes")
            assert f"Remembered in {known}" in shown, shown
            with open(known) as pins:
                assert f"127.0.0.1:{port} {fingerprint}\n" in pins.read()

            later = subprocess.run(["env", *environment.split(), GOCL, f"tls://127.0.0.1:{port}"],
                                   input="", capture_output=True, text=True, timeout=DEADLINE)
            assert f"Secured with TLSv1.3; certificate /CN=first use, SHA-256 {fingerprint}\n" in later.stdout, \
                later.stdout
            assert "Trust it" not in later.stdout, later.stdout
        finally:
            server.terminate()
            server.wait(timeout=DEADLINE)
    print("first-use test passed")


if __name__ == "__main__":
    main()
