#!/usr/bin/env python3
"""Checks the packages that scripts/package.sh built: the Debian package's
file list and lintian's verdict, the programs run from the unpacked package
(their versions, and one chat through the packaged server), and the Windows
archive's contents.

Usage: check_packages.py VERSION DEB ZIP
"""
import re
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

VERSION, DEB, ZIP = sys.argv[1], sys.argv[2], sys.argv[3]
DEADLINE = 30

EXPECTED_DEB_FILES = {
    "./usr/bin/gocl",
    "./usr/bin/gocl-server",
    "./usr/share/man/man1/gocl.1.gz",
    "./usr/share/man/man1/gocl-server.1.gz",
    "./usr/share/doc/gocl/README.md",
    "./usr/share/doc/gocl/changelog.gz",
    "./usr/share/doc/gocl/copyright",
    "./lib/systemd/system/gocl-server.service",
    "./etc/default/gocl-server",
}
UNIT = "lib/systemd/system/gocl-server.service"
# systemd-analyze's exposure score, 0 (locked down) to 10 (exposed).
MOST_EXPOSURE = 2.0


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_deb_file_list():
    listing = run("dpkg-deb", "--contents", DEB)
    files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
    assert files == EXPECTED_DEB_FILES, f"unexpected package contents:\n{listing}"
    for line in listing.splitlines():
        assert " root/root " in line, f"not owned by root: {line}"
    fields = run("dpkg-deb", "--field", DEB, "Package", "Version", "Architecture", "Depends")
    assert f"Version: {VERSION}" in fields and "Architecture: amd64" in fields, fields
    assert "libc6" in fields, f"no dependency on the C library:\n{fields}"
    assert "libhiredis" in fields, f"the Redis client is not the system's shared library:\n{fields}"
    conffiles = run("dpkg-deb", "--info", DEB, "conffiles")
    assert conffiles.split() == ["/etc/default/gocl-server"], conffiles


def check_lintian():
    result = subprocess.run(["lintian", "--fail-on", "error", DEB], capture_output=True, text=True)
    print(result.stdout, end="")
    assert result.returncode == 0, f"lintian reported errors:\n{result.stdout}{result.stderr}"


class Program:
    """A packaged program with its output collected as it comes."""

    def __init__(self, command, input_text=None):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.output = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        if input_text is not None:
            self.type(input_text)

    def _collect(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            with self.lock:
                self.output += chunk

    def type(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def wait_for(self, pattern):
        end = time.time() + DEADLINE
        while time.time() < end:
            with self.lock:
                found = re.search(pattern, self.output)
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError(f"never saw {pattern!r}; got {self.output!r}")

    def end_input_and_wait(self):
        self.process.stdin.close()
        return self.process.wait(timeout=DEADLINE)


def check_unpacked_programs():
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "--extract", DEB, root)
        client, server_program = f"{root}/usr/bin/gocl", f"{root}/usr/bin/gocl-server"
        assert run(client, "--version") == f"gocl {VERSION}\n"
        version = run(server_program, "--version")
        assert re.fullmatch(rf"gocl-server {re.escape(VERSION)}\nnames by ICU \d+\.\d+, Unicode \d+\.\d+\n", version), version

        server = Program([server_program, "127.0.0.1:0"])
        try:
            address = server.wait_for(rb"listening on (\S+)\n").group(1).decode()
            alice = Program([client, address], "n\nalice\n")
            room = alice.wait_for(rb"Connecting to room ([A-Za-z0-9]{128})\n").group(1).decode()
            alice.wait_for(rb"Now you can write messages")
            bob = Program([client, address], f"y {room}\nbob\n")
            bob.wait_for(rb"Now you can write messages")
            alice.wait_for(rb"Roommate: \* bob joined the room")
            bob.type("hello from the package\n")
            alice.wait_for(rb"Roommate: bob: hello from the package\n")
            assert bob.end_input_and_wait() == 0
            assert alice.end_input_and_wait() == 0
        finally:
            server.process.terminate()
            server.process.wait(timeout=DEADLINE)


def check_service_unit():
    """The unit as systemd reads it, from the unpacked package: no complaint,
    and hardened below the exposure limit. It is never enabled by installing:
    the package has no maintainer scripts."""
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "--extract", DEB, root)
        unit = f"{root}/{UNIT}"
        # The programs it runs are checked where the package put them.
        with open(unit) as text:
            unpacked = text.read().replace("/usr/bin/gocl-server", f"{root}/usr/bin/gocl-server")
        checked = f"{root}/gocl-server.service"
        with open(checked, "w") as text:
            text.write(unpacked)
        verified = subprocess.run(["systemd-analyze", "verify", "--man=no", checked], capture_output=True, text=True)
        assert verified.returncode == 0 and verified.stderr.strip() == "", verified.stderr
        security = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}", unit],
                                  capture_output=True, text=True)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
        assert found, security.stdout + security.stderr
        print(f"service exposure: {found.group(1)}")
        assert float(found.group(1)) <= MOST_EXPOSURE, security.stdout
    members = run("dpkg-deb", "--info", DEB)
    assert "postinst" not in members, f"installing must not enable or start the service:\n{members}"


def check_windows_archive():
    with zipfile.ZipFile(ZIP) as archive:
        names = set(archive.namelist())
    top = f"gocl-{VERSION}-win64/"
    for name in ("gocl.exe", "gocl-server.exe", "README.txt"):
        assert top + name in names, f"{name} missing from {sorted(names)}"


def main():
    check_deb_file_list()
    check_lintian()
    check_service_unit()
    check_unpacked_programs()
    check_windows_archive()
    print("package checks passed")


if __name__ == "__main__":
    main()
