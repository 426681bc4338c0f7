"""The ways a roommate might start a screen line of its own or move the
cursor back over the client's, and the check that none of them worked, for
the console tests of both platforms."""

INDENT = " " * len("Roommate: ")

# Each attack is a chunk that says "hi", the control, then a forged line.
# A line break must continue the message, indented past the prefix (shown is
# None); any other control must be shown escaped, on the message's own line.
FORGERIES = [
    ("line_feed", b"\n", None),
    ("carriage_return_line_feed", b"\r\n", None),
    ("carriage_return", b"\r", r"\r"),
    ("backspaces", b"\b" * 24, r"\b" * 24),
    ("bell", b"\a", r"\a"),
    ("escape_to_column_one", b"\x1b[2K\x1b[1G", r"\x1b[2K\x1b[1G"),
    ("right_to_left_override", "\u202e".encode(), r"\u202e"),
]


def attack(control, marker):
    """The chunk a roommate sends for one forgery."""
    return b"hi" + control + b"Roommate: " + marker.encode()


def marker_of(name):
    return f"admin: FORGED<{name}>"


def check_forgery_held(screen, name, shown, speaker="", where=""):
    """`speaker`: what the server puts before each line a roommate says, if
    anything; `where`: the console's setting, for the failure message."""
    marker = marker_of(name)
    lines = [line for line in screen.splitlines() if marker in line]
    assert lines, f"{where}{name}: the forged text is not on screen"
    for line in lines:
        if shown is None and speaker:
            # The server makes the forged line a message of its own, under
            # the speaker's name: the start of a message, or a continuation
            # of the read it came in.
            rest = speaker + "Roommate: " + marker
            assert line.startswith("Roommate: " + rest) or line.startswith(INDENT + rest), \
                f"{where}{name}: line {line!r}"
        elif shown is None:
            assert line.startswith(INDENT + "Roommate: " + marker), f"{where}{name}: line {line!r}"
        else:
            expected = "Roommate: " + speaker + "hi" + shown + "Roommate: " + marker
            assert line.startswith(expected), f"{where}{name}: line {line!r}, expected {expected!r}"
