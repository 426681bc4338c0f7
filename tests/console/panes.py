"""People at real terminals: tmux panes on a tmux server of the test's own,
what they show, and the keys they type."""
import os
import subprocess
import time

DEADLINE = 30
# Keys tmux names; everything else is typed as it stands.
NAMED_KEYS = {"Enter", "BSpace", "Left", "Right", "Up", "Down", "Home", "End", "C-a", "C-e", "C-k", "C-u", "C-w",
              "C-c", "C-d", "C-s", "C-q"}


class Panes:
    def __init__(self, name):
        # A tmux server of the test's own: one shared with another test ends
        # when that test's session does.
        self.socket = f"gocl-{name}-{os.getpid()}"

    def tmux(self, *args):
        done = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"tmux {' '.join(args)}: {done.stderr}")
        return done.stdout

    def start(self, pane, command, width=80):
        self.tmux("new-session", "-d", "-s", pane, "-x", str(width), "-y", "50", command)

    def screen(self, pane, joined=False):
        return self.tmux("capture-pane", "-p", *(["-J"] if joined else []), "-t", pane, "-S", "-500")

    def wait_for(self, pane, predicate, what, joined=False):
        end = time.time() + DEADLINE
        while time.time() < end:
            shown = self.screen(pane, joined)
            if predicate(shown):
                return shown
            time.sleep(0.1)
        raise AssertionError(f"{pane}: never saw {what}:\n{self.screen(pane, joined)}")

    def wait_for_text(self, pane, text, joined=False):
        # The pane drops trailing blanks.
        return self.wait_for(pane, lambda shown: text.rstrip() in shown, repr(text), joined)

    def keys(self, pane, *typed):
        for each in typed:
            if each in NAMED_KEYS:
                self.tmux("send-keys", "-t", pane, each)
            else:
                self.tmux("send-keys", "-t", pane, "-l", each)

    def pid_in(self, pane):
        """The program the pane's shell runs."""
        shell = int(self.tmux("display-message", "-p", "-t", pane, "#{pane_pid}").strip())
        children = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()
        return int(children[0])

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
