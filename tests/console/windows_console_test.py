#!/usr/bin/env python3
"""Drives the Windows build in a real console (wine inside a tmux pane), in
the console's classic output mode and with virtual-terminal processing:
typed non-ASCII text must reach the room as UTF-8, a roommate's non-ASCII
text must show as the same characters, a character cut by a read must show
whole, and no control a roommate sends may start a screen line or move the
cursor back over ours. (The emulator's console drops a typed Ctrl-Z before
the program sees it, so the end-of-input rule is covered by unit tests
instead.)

Usage: windows_console_test.py GOCL_EXE GOCL_SERVER WITH_CONSOLE_MODE_EXE
"""
import os
import re
import socket
import subprocess
import sys
import time

from forgeries import FORGERIES, attack, check_forgery_held, marker_of

GOCL_EXE, GOCL_SERVER, WITH_CONSOLE_MODE = sys.argv[1], sys.argv[2], sys.argv[3]
SESSION = f"gocl-console-{os.getpid()}"  # and the mode, for each console
DEADLINE = 30
CLASSIC_MODE = "0x3"  # processed output and wrapping: acts on CR, BS, BEL
VIRTUAL_TERMINAL_MODE = "0x7"


def tmux(*args):
    # A tmux server of the test's own: one shared with another test ends
    # when that test's session does, and a session started meanwhile fails.
    done = subprocess.run(["tmux", "-L", SESSION, "-f", "/dev/null", *args],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"tmux {' '.join(args)}: {done.stderr}")
    return done.stdout


def screen():
    return tmux("capture-pane", "-p", "-J", "-t", SESSION, "-S", "-200")


def wait_for_screen(text):
    end = time.time() + DEADLINE
    while time.time() < end:
        if text.rstrip() in screen():  # the pane drops trailing blanks
            return
        time.sleep(0.2)
    raise AssertionError(f"never saw {text!r} on the console:\n{screen()}")


def receive_until(peer, text):
    peer.settimeout(DEADLINE)
    got = b""
    while text not in got:
        chunk = peer.recv(4096)
        if not chunk:
            raise AssertionError(f"connection ended before {text!r}; got {got!r}")
        got += chunk
    return got


def chat_in_mode(mode, address, room):
    # A tmux server for each console: the last one may still be ending.
    global SESSION
    SESSION = f"gocl-console-{os.getpid()}-{mode}"
    host, port = address.rsplit(":", 1)
    roommate = socket.create_connection((host, int(port)))
    try:
        roommate.sendall(room)
        assert roommate.recv(16) == b"c"
        roommate.sendall("zoë".encode())
        assert roommate.recv(4) == b"okay"

        tmux("new-session", "-d", "-s", SESSION, "-x", "200", "-y", "50",
             f"wine {WITH_CONSOLE_MODE} {mode} {GOCL_EXE} {address}")
        wait_for_screen("Do you know your room? (y/N): ")
        tmux("send-keys", "-t", SESSION, "-l", "y " + room.decode())
        tmux("send-keys", "-t", SESSION, "Enter")
        wait_for_screen("Enter your new username: ")
        tmux("send-keys", "-t", SESSION, "-l", "björn")
        tmux("send-keys", "-t", SESSION, "Enter")
        wait_for_screen("Now you can write messages")
        receive_until(roommate, "* björn joined the room".encode())

        tmux("send-keys", "-t", SESSION, "-l", "héllo 中文 ✓")
        tmux("send-keys", "-t", SESSION, "Enter")
        # The line editor reads key records: Enter ends the line, and no
        # carriage return enters it.
        got = receive_until(roommate, "björn: héllo 中文 ✓\n".encode())
        assert b"\r" not in got, f"{mode}: a carriage return reached the room: {got!r}"

        roommate.sendall("Grüße ✓ 中文\n".encode())
        wait_for_screen("Roommate: zoë: Grüße ✓ 中文")

        # "zoë: " and 1017 letters fill one 1024-byte read up to the first
        # byte of the "é" that follows; the read's end starts no row.
        roommate.sendall(b"A" * 1017 + "é!\n".encode())
        wait_for_screen("é!")
        assert "Roommate: é!" not in screen(), f"{mode}: a read's end started a row:\n{screen()}"
        assert "\ufffd" not in screen(), f"{mode}: a cut character was shown broken:\n{screen()}"

        # A message arriving while a line is typed prints above it, and the
        # line goes on as it was.
        tmux("send-keys", "-t", SESSION, "-l", "abcdef")
        wait_for_screen("abcdef")
        roommate.sendall(b"while you type\n")
        wait_for_screen("Roommate: zo\u00eb: while you type")
        rows = [row for row in screen().splitlines() if row.strip()]
        assert rows[-1].rstrip() == "abcdef", f"{mode}: the typed line broke:\n{screen()}"
        for key in ("BSpace", "BSpace", "BSpace"):
            tmux("send-keys", "-t", SESSION, key)
        tmux("send-keys", "-t", SESSION, "-l", "XYZ")
        tmux("send-keys", "-t", SESSION, "Enter")
        receive_until(roommate, "björn: abcXYZ\n".encode())

        for name, control, shown in FORGERIES:
            roommate.sendall(attack(control, marker_of(name)))
            wait_for_screen(marker_of(name))
            check_forgery_held(screen(), name, shown, "zoë: ", f"mode {mode}, ")
    finally:
        subprocess.run(["tmux", "-L", SESSION, "kill-server"], capture_output=True)
        roommate.close()


def main():
    server = subprocess.Popen([GOCL_SERVER, "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        address = re.search(r"listening on (\S+)", server.stdout.readline()).group(1)
        chat_in_mode(CLASSIC_MODE, address, b"w" * 128)
        chat_in_mode(VIRTUAL_TERMINAL_MODE, address, b"v" * 128)
        print("windows console test passed")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
