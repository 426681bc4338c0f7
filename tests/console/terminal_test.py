#!/usr/bin/env python3
"""Runs the client in a real terminal (a tmux pane) against a scripted
server that sends a title change, a clear-screen sequence and a carriage
return in mid-line: the window title must stay, the earlier lines must stay
on screen, and the roommate's bytes must show with their controls escaped.
Then each way a roommate might start a screen line of its own, or move the
cursor back over ours, is tried: no screen line may start with its text.

Usage: terminal_test.py GOCL
"""
import os
import socket
import subprocess
import sys
import time

from forgeries import FORGERIES, attack, check_forgery_held, marker_of

GOCL = sys.argv[1]
SESSION = f"gocl-terminal-{os.getpid()}"
DEADLINE = 30
ROOM = b"t" * 128
ATTACK = b"\x1b]2;pwned\x07\x1b[2J\x1b[Hfake\rRoommate: forged\n"
SHOWN = r"Roommate: \x1b]2;pwned\a\x1b[2J\x1b[Hfake\rRoommate: forged"


def tmux(*args):
    # A tmux server of the test's own: one shared with another test ends
    # when that test's session does, and a session started meanwhile fails.
    done = subprocess.run(["tmux", "-L", SESSION, "-f", "/dev/null", *args],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"tmux {' '.join(args)}: {done.stderr}")
    return done.stdout


def visible_screen():
    return tmux("capture-pane", "-p", "-J", "-t", SESSION)


def title():
    return tmux("display-message", "-p", "-t", SESSION, "#{pane_title}").strip()


def wait_for_screen(text):
    end = time.time() + DEADLINE
    while time.time() < end:
        if text in visible_screen():
            return
        time.sleep(0.1)
    raise AssertionError(f"never saw {text!r} on the terminal:\n{visible_screen()}")


def receive_exactly(peer, count):
    got = b""
    while len(got) < count:
        chunk = peer.recv(count - len(got))
        if not chunk:
            raise AssertionError(f"connection ended after {got!r}")
        got += chunk
    return got


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(DEADLINE)
    host, port = listener.getsockname()
    try:
        tmux("new-session", "-d", "-s", SESSION, "-x", "200", "-y", "50", f"{GOCL} {host}:{port}; sleep 60")
        title_before = title()
        peer, _ = listener.accept()
        peer.settimeout(DEADLINE)
        wait_for_screen("Do you know your room? (y/N): ")
        tmux("send-keys", "-t", SESSION, "-l", "y " + ROOM.decode())
        tmux("send-keys", "-t", SESSION, "Enter")
        assert receive_exactly(peer, 128) == ROOM
        peer.sendall(b"c")
        wait_for_screen("Enter your new username: ")
        tmux("send-keys", "-t", SESSION, "-l", "me")
        tmux("send-keys", "-t", SESSION, "Enter")
        assert receive_exactly(peer, 2) == b"me"
        peer.sendall(b"ok")
        wait_for_screen("Now you can write messages")

        peer.sendall(b"an earlier line\n")
        wait_for_screen("Roommate: an earlier line")
        peer.sendall(ATTACK)
        wait_for_screen(SHOWN)

        screen = visible_screen()
        assert "Roommate: an earlier line" in screen, f"the earlier lines were cleared:\n{screen}"
        assert "Connecting to room " + ROOM.decode() in screen, f"the earlier lines were cleared:\n{screen}"
        assert title() == title_before, f"the title changed from {title_before!r} to {title()!r}"

        for name, control, shown in FORGERIES:
            peer.sendall(attack(control, marker_of(name)))
            wait_for_screen(marker_of(name))
            check_forgery_held(visible_screen(), name, shown)
        print("terminal test passed")
    finally:
        subprocess.run(["tmux", "-L", SESSION, "kill-server"], capture_output=True)
        listener.close()


if __name__ == "__main__":
    main()
