#!/usr/bin/env python3
"""Runs the client in real terminals (tmux panes) against a TLS listener of
the server whose certificate nobody vouches for: the client shows its
fingerprint and asks. "no" ends the run and remembers nothing. Only a whole
line of yes or no answers; anything else asks again. Two clients that pin
at once both keep their pin, in a symlinked file, past a symlink planted at
the old temporary name; an answer slower than the server's wait for a room
still leads to the chat. A later run without a terminal goes on without
asking.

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
QUESTION = "? (yes/no) "
AGAIN = "Please answer yes or no: "


def tmux(server, *args):
    # Each set of terminals has a tmux server of its own: a server ends with
    # its last session, and a session started meanwhile on it would fail.
    done = subprocess.run(["tmux", "-L", server, "-f", "/dev/null", *args],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"tmux {' '.join(args)}: {done.stderr}")
    return done.stdout


def screen(pane):
    server, target = pane
    return tmux(server, "capture-pane", "-p", "-J", "-t", target)


def wait_for_screen(pane, text, count=1):
    end = time.time() + DEADLINE
    while time.time() < end:
        if screen(pane).count(text) >= count:
            return
        time.sleep(0.1)
    raise AssertionError(f"never saw {text!r} {count} times on the terminal:\n{screen(pane)}")


def answer(pane, line):
    server, target = pane
    if line:
        tmux(server, "send-keys", "-t", target, "-l", line)
    tmux(server, "send-keys", "-t", target, "Enter")


class Terminals:
    """One tmux window per client, each running `command` and then showing
    its exit status."""

    made = 0

    def __init__(self):
        Terminals.made += 1
        self.server = f"{SESSION}-{Terminals.made}"
        self.panes = []

    def start(self, environment, address):
        command = f"env {environment} {GOCL} tls://{address}; echo status $?; sleep 60"
        if not self.panes:
            tmux(self.server, "new-session", "-d", "-s", SESSION, "-x", "200", "-y", "50", command)
        else:
            tmux(self.server, "new-window", "-t", SESSION, command)
        pane = (self.server, f"{SESSION}:{len(self.panes)}")
        self.panes.append(pane)
        return pane

    def close(self):
        subprocess.run(["tmux", "-L", self.server, "kill-server"], capture_output=True)


def refusal_remembers_nothing(environment, port, fingerprint, known):
    terminals = Terminals()
    try:
        pane = terminals.start(environment, f"127.0.0.1:{port}")
        wait_for_screen(pane, QUESTION)
        answer(pane, "no")
        wait_for_screen(pane, "status ")
        shown = screen(pane)
    finally:
        terminals.close()
    assert fingerprint in shown, f"the fingerprint was not shown:\n{shown}"
    assert f"The certificate of 127.0.0.1:{port} was not trusted" in shown, shown
    assert "status 1" in shown, shown
    assert not os.path.exists(known), "a refused certificate was remembered"


def two_pins_at_once(environment, port, folder, known):
    dotfiles = f"{folder}/dotfiles"
    os.makedirs(dotfiles)
    os.makedirs(os.path.dirname(known), exist_ok=True)
    with open(f"{dotfiles}/known_servers", "w") as own:
        own.write("# kept in my dotfiles\nelsewhere.example:1 AA:BB")  # no final line feed
    os.symlink(f"{dotfiles}/known_servers", known)
    with open(f"{folder}/victim", "w") as victim:
        victim.write("untouched\n")
    os.symlink(f"{folder}/victim", f"{known}.new")

    terminals = Terminals()
    try:
        first = terminals.start(environment, f"127.0.0.1:{port}")
        second = terminals.start(environment, f"LocalHost:0{port}")
        for pane in (first, second):
            wait_for_screen(pane, QUESTION)
        # Neither a letter, nor an empty line, nor more than the word answers.
        for pane, wrong in ((first, "y"), (first, ""), (second, "yes please")):
            answer(pane, wrong)
        wait_for_screen(first, AGAIN, 2)
        wait_for_screen(second, AGAIN)
        time.sleep(2)  # longer than the server waits for a room
        answer(first, "YES")
        answer(second, "yes")
        for pane in (first, second):
            wait_for_screen(pane, "Do you know your room? (y/N): ")
            answer(pane, "n")
            wait_for_screen(pane, "Enter your new username: ")
        answer(first, "first")
        answer(second, "second")
        for pane in (first, second):
            wait_for_screen(pane, "Now you can write messages")
        answer(first, "pinned and talking")
        shown = [screen(pane) for pane in (first, second)]
    finally:
        terminals.close()
    assert f"Remembered in {known}" in shown[0], shown[0]
    assert f"Remembered in {known}" in shown[1], shown[1]
    assert "Error" not in shown[0] + shown[1], shown
    assert os.path.islink(known), "the symlinked file was replaced"
    with open(known) as pins:
        lines = pins.read()
    assert lines.startswith("# kept in my dotfiles\nelsewhere.example:1 AA:BB\n"), lines
    assert lines.count("\n") == 4, f"a pin was lost:\n{lines}"
    for server in (f"127.0.0.1:{port}", f"localhost:{port}"):
        assert f"{server} " in lines, f"{server} was not pinned under its key:\n{lines}"
    with open(f"{folder}/victim") as victim:
        assert victim.read() == "untouched\n", "a planted symlink was written through"


def main():
    with tempfile.TemporaryDirectory() as folder:
        fingerprint = make_certificate(folder, "first use")
        server, _, port = start_server(SERVER, folder, "first use", ["--handshake-ms", "1000"])
        known = f"{folder}/config/gocl/known_servers"
        environment = f"XDG_CONFIG_HOME={folder}/config SSL_CERT_FILE=/nonexistent"
        try:
            refusal_remembers_nothing(environment, port, fingerprint, known)
            two_pins_at_once(environment, port, folder, known)
            later = subprocess.run(["env", *environment.split(), GOCL, f"tls://127.0.0.1:{port}"],
                                   input="", capture_output=True, text=True, timeout=DEADLINE)
            assert f"Secured with TLSv1.3; certificate CN=first use, SHA-256 {fingerprint}\n" in later.stdout, \
                later.stdout
            assert "Trust it" not in later.stdout, later.stdout
        finally:
            server.terminate()
            server.wait(timeout=DEADLINE)
    print("first-use test passed")


if __name__ == "__main__":
    main()
