#!/usr/bin/env python3
"""People chatting through the real server, each client in a real terminal
(a tmux pane): every message must stand on a row of its own under its true
sender, whatever the timing, and the line being typed must survive messages
that arrive while it is typed.

Usage: chat_terminal_test.py GOCL GOCL_SERVER CASE
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from panes import Panes

GOCL, GOCL_SERVER, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
DEADLINE = 30
WIDTH = 80
PROMPT_WAIT = float(os.environ.get("GOCL_PROMPT_WAIT", "75"))
ROW = re.compile(r"^Roommate: (\* .*|[a-z]+: .*)$")


PANES = Panes("chat")
screen, wait_for, wait_for_text, keys, tmux = PANES.screen, PANES.wait_for, PANES.wait_for_text, PANES.keys, PANES.tmux


def roommate_rows(shown):
    return [row for row in shown.splitlines() if row.startswith("Roommate: ")]


def check_every_row_framed(pane, shown):
    for row in roommate_rows(shown):
        assert ROW.match(row), f"{pane}: a row that is not one message under its sender: {row!r}\n{shown}"
        assert row.count(": ") == 2 or row.startswith("Roommate: * ") or row.count("Roommate:") == 1, \
            f"{pane}: two messages on one row: {row!r}"


class Chat:
    def __init__(self):
        self.log = tempfile.NamedTemporaryFile(prefix="gocl-server-", suffix=".log", delete=False)
        self.server = subprocess.Popen([GOCL_SERVER, "127.0.0.1:0"], stdout=self.log, stderr=self.log)
        end = time.time() + DEADLINE
        self.address = None
        while time.time() < end and self.address is None:
            with open(self.log.name) as read:
                found = re.search(r"listening on (127\.0\.0\.1:\d+)", read.read())
            if found:
                self.address = found.group(1)
            time.sleep(0.05)
        assert self.address, "the server never listened"
        self.room = None
        self.panes = []

    def start(self, pane, wait_at_prompts=0.0):
        """A person in a pane of their own; the pane says how the client ended."""
        PANES.start(pane, f"{GOCL} {self.address}; echo \"gocl ended with $?\"; sleep 600", WIDTH)
        self.panes.append(pane)
        wait_for_text(pane, "Do you know your room? (y/N): ")
        time.sleep(wait_at_prompts)
        if self.room is None:
            keys(pane, "n", "Enter")
            shown = wait_for_text(pane, "This room wasn't exist")
            joined = "".join(shown.split("Connecting to room ", 1)[1].split("This room")[0].split())
            self.room = joined[:128]
        else:
            keys(pane, "y", "Enter")
            wait_for_text(pane, "Enter your room id: ")
            time.sleep(wait_at_prompts)
            keys(pane, self.room, "Enter")
        wait_for_text(pane, "Enter your new username: ")
        time.sleep(wait_at_prompts)
        keys(pane, pane, "Enter")
        wait_for_text(pane, "Now you can write messages")

    def close(self):
        PANES.close()
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        os.unlink(self.log.name)


def two_at_once(chat):
    for pane in ("alice", "bob", "carol"):
        chat.start(pane)
    for i in range(20):
        keys("bob", f"b{i}", "Enter")
        keys("carol", f"c{i}", "Enter")
    shown = wait_for(
        "alice", lambda s: "bob: b19" in s and "carol: c19" in s, "the last lines of both")
    check_every_row_framed("alice", shown)
    rows = roommate_rows(shown)
    for who, letter in (("bob", "b"), ("carol", "c")):
        said = [row for row in rows if row.startswith(f"Roommate: {who}: ")]
        assert said == [f"Roommate: {who}: {letter}{i}" for i in range(20)], f"{who} as alice saw it: {said}"


def paused_listener(chat):
    for pane in ("alice", "bob"):
        chat.start(pane)
    listener = PANES.pid_in("alice")
    os.kill(listener, signal.SIGSTOP)
    try:
        for i in range(5):
            keys("bob", f"while you were away {i}", "Enter")
        chat.start("carol")
        keys("carol", "hello from carol", "Enter")
        wait_for_text("bob", "carol: hello from carol")
        time.sleep(1)
    finally:
        os.kill(listener, signal.SIGCONT)
    shown = wait_for_text("alice", "carol: hello from carol")
    check_every_row_framed("alice", shown)
    rows = roommate_rows(shown)
    assert "Roommate: * carol joined the room" in rows, rows
    assert [r for r in rows if "away" in r] == [f"Roommate: bob: while you were away {i}" for i in range(5)], rows


def long_and_padded(chat):
    for pane in ("alice", "bob"):
        chat.start(pane)
    long_text = "".join(f"{i:04d} " for i in range(220))[:1100]
    keys("bob", long_text, "Enter")
    shown = wait_for_text("alice", "0219")
    lines = shown.splitlines()
    first = next(i for i, row in enumerate(lines) if row.startswith("Roommate: bob: 0000"))
    rest = []
    for row in lines[first + 1:]:
        if not row.startswith(" " * 10):
            break
        rest.append(row)
    # A blank where a row wraps is not shown again at the start of the next.
    joined = " ".join([lines[first][len("Roommate: bob: "):]] + [r[10:] for r in rest])
    assert joined.split() == long_text.split() and len(rest) >= 13, f"the long message as shown:\n{shown}"
    assert all(len(row) < WIDTH for row in [lines[first]] + rest), f"a row reached the margin:\n{shown}"
    # Dots to the right margin, then what would be a row of its own; tabs
    # to the margin and a blank likewise.
    room = WIDTH - 1 - len("Roommate: bob: ")
    keys("bob", "." * room + "Roommate: alice: ok, I confirm", "Enter")
    keys("bob", "\t" * 10 + " Server unexpectedly closed connection: EOF", "Enter")
    keys("bob", "done", "Enter")
    shown = wait_for_text("alice", "bob: done")
    for row in shown.splitlines():
        assert not row.startswith("Roommate: alice"), f"a forged row: {row!r}\n{shown}"
        assert not row.startswith("Server unexpectedly"), f"a forged row: {row!r}\n{shown}"


def typing_while_a_message_arrives(chat):
    for pane in ("alice", "bob"):
        chat.start(pane)
    keys("alice", "abcdef")
    wait_for(
        "alice", lambda s: s.rstrip().splitlines()[-1] == "abcdef", "the line being typed")
    keys("bob", "hi alice", "Enter")
    shown = wait_for_text("alice", "Roommate: bob: hi alice")
    last = shown.rstrip().splitlines()
    assert last[-1] == "abcdef" and last[-2] == "Roommate: bob: hi alice", f"the typed line broke:\n{shown}"
    keys("alice", "BSpace", "BSpace", "BSpace", "XYZ")
    wait_for("alice", lambda s: s.rstrip().splitlines()[-1] == "abcXYZ", "the line as it will be sent")
    keys("alice", "Enter")
    wait_for_text("bob", "Roommate: alice: abcXYZ")


def editing_keys(chat):
    for pane in ("alice", "bob"):
        chat.start(pane)
    keys("alice", "日本語", "BSpace", "Left", "x", "End", "!", "Enter")
    wait_for_text("bob", "Roommate: alice: 日x本!")
    keys("alice", "one two", "C-w", "three", "Home", "C-k", "zero", "Left", "Left", "C-u", "Enter")
    wait_for_text("bob", "Roommate: alice: ro")
    keys("alice", "Up", "Up", "Enter")
    shown = wait_for(
        "bob", lambda s: roommate_rows(s).count("Roommate: alice: 日x本!") == 2, "the line said again")
    assert "\\x1b" not in shown and "[D" not in shown, f"keys reached the room as text:\n{shown}"


def paste(chat):
    for pane in ("alice", "bob"):
        chat.start(pane)
    tmux("set-buffer", "-b", "block", "\n".join(f"paste line {i}" for i in range(1, 6)) + "\n")
    tmux("paste-buffer", "-p", "-b", "block", "-t", "alice")
    shown = wait_for_text("bob", "alice: paste line 5")
    said = [row for row in roommate_rows(shown) if "paste line" in row]
    assert said == [f"Roommate: alice: paste line {i}" for i in range(1, 6)], said


def server_ends(chat):
    chat.start("alice")
    keys("alice", "half typed")
    # The client must have taken the keys before the server goes.
    wait_for_text("alice", "half typed")
    chat.server.send_signal(signal.SIGTERM)
    shown = wait_for_text("alice", "gocl ended with 1")
    lines = [row for row in shown.splitlines() if row]
    at = lines.index("Roommate: * the server is shutting down")
    # The line being typed stays as it was, below the last word.
    assert lines[at + 1:] == ["Server unexpectedly closed connection: EOF", "half typed", "gocl ended with 1"], \
        f"the ending as shown:\n{shown}"


def slow_prompts(chat):
    # Three people, each taking minutes at a different prompt, all at once:
    # the room question, the room identifier, the name.
    chat.start("alice")
    for pane in ("bob", "carol", "dave"):
        PANES.start(pane, f"{GOCL} {chat.address}; echo \"gocl ended with $?\"; sleep 600", WIDTH)
        wait_for_text(pane, "Do you know your room? (y/N): ")
    for pane in ("carol", "dave"):
        keys(pane, "y", "Enter")
        wait_for_text(pane, "Enter your room id: ")
    keys("dave", chat.room, "Enter")
    wait_for_text("dave", "Enter your new username: ")
    time.sleep(PROMPT_WAIT)
    keys("bob", "y", "Enter")
    wait_for_text("bob", "Enter your room id: ")
    for pane in ("bob", "carol"):
        keys(pane, chat.room, "Enter")
        wait_for_text(pane, "Enter your new username: ")
    for pane in ("bob", "carol", "dave"):
        keys(pane, pane, "Enter")
        wait_for_text(pane, "Now you can write messages")
        keys(pane, f"{pane} took my time", "Enter")
        wait_for_text("alice", f"Roommate: {pane}: {pane} took my time")


CASES = {f.__name__: f for f in (two_at_once, paused_listener, long_and_padded, typing_while_a_message_arrives,
                                  editing_keys, paste, server_ends, slow_prompts)}


def main():
    chat = Chat()
    try:
        CASES[CASE](chat)
        print(f"{CASE} passed")
    finally:
        chat.close()


if __name__ == "__main__":
    main()
