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


def make_certificate(folder):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", f"{folder}/key.pem", "-out", f"{folder}/cert.pem", "-days", "30",
                    "-subj", "/CN=first use", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    printed = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", f"{folder}/cert.pem"],
                             check=True, capture_output=True, text=True).stdout
    return printed.strip().split("=", 1)[1]


def start_server(folder):
    server = subprocess.Popen([SERVER, "127.0.0.1:0", "--tls", "127.0.0.1:0", "--tls-cert", f"{folder}/cert.pem",
                               "--tls-key", f"{folder}/key.pem"], stdout=subprocess.PIPE, text=True)
    for _ in range(2):
        line = server.stdout.readline()
        if "for TLS on " in line:
            return server, line.rsplit(":", 1)[1].strip()
    raise AssertionError("the server named no TLS listener")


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
        fingerprint = make_certificate(folder)
        server, port = start_server(folder)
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
