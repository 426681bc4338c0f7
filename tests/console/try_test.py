#!/usr/bin/env python3
"""Runs scripts/try.sh in a real terminal (a tmux pane), as the quick start
says, with a second person joining from another pane. The server's log must
stay off the chat's terminal, and Ctrl-S pressed there, which once paused
the terminal and with it a server writing its log to it, must freeze
nobody: the room goes on, and so does the pane once Ctrl-Q is pressed.

Usage: try_test.py BUILD_DIR
"""
import os
import socket
import sys

from panes import Panes

BUILD = os.path.abspath(sys.argv[1])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOCL = os.path.join(BUILD, "client", "tcp", "gocl")
PANES = Panes("try")
screen, wait_for_text, keys, tmux = PANES.screen, PANES.wait_for_text, PANES.keys, PANES.tmux


def free_address():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{probe.getsockname()[1]}"


def main():
    address = free_address()
    script = os.path.join(ROOT, "scripts", "try.sh")
    try:
        PANES.start("host", f"env GOCL_BUILD={BUILD} GOCL_ADDRESS={address} bash {script}; sleep 600", 100)
        shown = wait_for_text("host", "Do you know your room? (y/N): ")
        assert "try-server.log" in shown, f"the script did not say where the log is:\n{shown}"
        keys("host", "n", "Enter")
        shown = wait_for_text("host", "This room wasn't exist", joined=True)
        room = shown.split("Connecting to room ", 1)[1].split()[0][:128]
        keys("host", "host", "Enter")
        wait_for_text("host", "Now you can write messages")

        keys("host", "C-s")
        PANES.start("guest", f"{GOCL} {address}; sleep 600", 100)
        wait_for_text("guest", "Do you know your room? (y/N): ")
        keys("guest", "y", "Enter", room, "Enter", "guest", "Enter")
        wait_for_text("guest", "Now you can write messages")
        for i in range(10):
            keys("guest", f"said while paused {i}", "Enter")
        keys("host", "C-q")
        shown = wait_for_text("host", "guest: said while paused 9")
        keys("host", "back", "Enter")
        wait_for_text("guest", "Roommate: host: back")
        assert "gocl-server:" not in shown, f"the server's log reached the chat's terminal:\n{shown}"
        with open(os.path.join(BUILD, "try-server.log")) as log:
            assert "accepted" in log.read(), "the log file holds no connection"
        print("try test passed")
    finally:
        PANES.close()


if __name__ == "__main__":
    main()
