#!/usr/bin/env python3
"""Checks the packages that scripts/package.sh built: each Debian package's
file list, fields and maintainer scripts, the licence, the hardening of the
programs, lintian's verdict at its most pedantic, an install and removal in
a throwaway root without systemd, the programs run from the unpacked
packages (their versions, and one chat through the packaged server), and the
Windows archive's contents.

Usage: check_packages.py VERSION CLIENT_DEB SERVER_DEB ZIP
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

VERSION, CLIENT_DEB, SERVER_DEB, ZIP = sys.argv[1:5]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEADLINE = 30

DOCS = ("README.md", "changelog.gz", "copyright")
EXPECTED_FILES = {
    CLIENT_DEB: {
        "./usr/bin/gocl",
        "./usr/share/man/man1/gocl.1.gz",
        "./usr/share/lintian/overrides/gocl",
    } | {f"./usr/share/doc/gocl/{doc}" for doc in DOCS},
    SERVER_DEB: {
        "./usr/bin/gocl-server",
        "./usr/share/man/man1/gocl-server.1.gz",
        "./usr/share/lintian/overrides/gocl-server",
        "./usr/lib/systemd/system/gocl-server.service",
        "./etc/default/gocl-server",
        "./etc/gocl-server/gocl-server.conf",
        "./usr/share/doc/gocl-server/examples/certbot-deploy-hook",
    } | {f"./usr/share/doc/gocl-server/{doc}" for doc in DOCS},
}
PROGRAMS = {CLIENT_DEB: "usr/bin/gocl", SERVER_DEB: "usr/bin/gocl-server"}
UNIT = "usr/lib/systemd/system/gocl-server.service"
SERVICE = "gocl-server.service"
MAINTAINER_SCRIPTS = ("postinst", "prerm", "postrm")
# systemd-analyze's exposure score, 0 (locked down) to 10 (exposed).
MOST_EXPOSURE = 2.0


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


def contents(deb):
    listing = run("dpkg-deb", "--contents", deb)
    return listing, {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}


def check_file_lists():
    for deb, expected in EXPECTED_FILES.items():
        listing, files = contents(deb)
        assert files == expected, f"unexpected contents of {deb}:\n{listing}"
        for line in listing.splitlines():
            assert " root/root " in line, f"not owned by root: {line}"


def field(deb, name):
    return run("dpkg-deb", "--field", deb, name).strip()


def check_fields():
    for deb, package in ((CLIENT_DEB, "gocl"), (SERVER_DEB, "gocl-server")):
        assert field(deb, "Package") == package, deb
        assert field(deb, "Version") == VERSION and field(deb, "Architecture") == "amd64", deb
        assert field(deb, "Source") == "gocl", deb
        assert "libc6" in field(deb, "Depends"), f"{deb}: no dependency on the C library"
    # A client-only user gets none of the server's libraries.
    client_depends = field(CLIENT_DEB, "Depends")
    for library in ("libhiredis", "libicu", "libssl"):
        assert library not in client_depends, f"the client depends on {library}: {client_depends}"
        assert library in field(SERVER_DEB, "Depends"), f"the server does not depend on {library}"
    assert "libssl3" in field(CLIENT_DEB, "Recommends"), "the client's TLS library is not recommended"
    # The unit's supplementary group; without it systemd will not start the service.
    assert re.search(r"(^|, )ssl-cert(,|$| \()", field(SERVER_DEB, "Depends")), field(SERVER_DEB, "Depends")
    conffiles = run("dpkg-deb", "--info", SERVER_DEB, "conffiles")
    assert conffiles.split() == ["/etc/default/gocl-server", "/etc/gocl-server/gocl-server.conf"], conffiles
    client_members = run("dpkg-deb", "--info", CLIENT_DEB)
    for member in MAINTAINER_SCRIPTS + ("conffiles",):
        assert member not in client_members, f"the client package has a {member}:\n{client_members}"


def paragraphs(text):
    """A DEP-5 file as a list of {field: value}, continuation lines joined
    with their leading space taken off and " ." read as an empty line."""
    found = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                fields[name] += "\n" + ("" if line.strip() == "." else line.strip())
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        found.append(fields)
    return found


def words(text):
    return " ".join(text.split())


def check_licence():
    with open(f"{SOURCE_DIR}/LICENSE") as file:
        licence = file.read()
    title, holder, permission = licence.split("\n\n", 2)
    assert title == "MIT License", title
    assert holder == "Copyright (c) 2026 The gocl developers", holder
    for deb, package in ((CLIENT_DEB, "gocl"), (SERVER_DEB, "gocl-server")):
        with tempfile.TemporaryDirectory() as root:
            run("dpkg-deb", "--extract", deb, root)
            with open(f"{root}/usr/share/doc/{package}/copyright") as file:
                copyright_text = file.read()
        header, *rest = paragraphs(copyright_text)
        assert header.get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header
        files = [p for p in rest if "Files" in p]
        texts = {p["License"].split("\n", 1)[0]: p["License"] for p in rest if "Files" not in p}
        everything = next(p for p in files if p["Files"] == "*")
        assert everything["Copyright"] == "2026 The gocl developers", everything
        assert everything["License"] == "Expat", everything
        # Every licence named has its text, and the project's is LICENSE's.
        for paragraph in files:
            assert paragraph["License"] in texts and "\n" in texts[paragraph["License"]], paragraph
        assert words(texts["Expat"].split("\n", 1)[1]) == words(permission), texts["Expat"]
        assert "All rights reserved" not in everything["Copyright"], everything


def check_maintainer_scripts():
    """Each script run as dpkg runs it, with recording stand-ins for the
    systemd helpers, with and without a running systemd."""
    # Each case: the script, its arguments, whether systemd runs, whether
    # the unit was enabled before, DPKG_ROOT, and the calls it must make.
    enable = ["deb-systemd-helper --quiet was-enabled gocl-server.service", "deb-systemd-helper enable gocl-server.service"]
    kept_disabled = ["deb-systemd-helper --quiet was-enabled gocl-server.service",
                     "deb-systemd-helper update-state gocl-server.service"]
    reload = ["systemctl --system daemon-reload"]
    cases = [
        ("postinst", ["configure", ""], True, True, "", enable + reload + ["deb-systemd-invoke start gocl-server.service"]),
        ("postinst", ["configure", "0.9"], True, True, "", enable + reload + ["deb-systemd-invoke restart gocl-server.service"]),
        ("postinst", ["configure", "0.9"], True, False, "",
         kept_disabled + reload + ["deb-systemd-invoke restart gocl-server.service"]),
        ("postinst", ["abort-upgrade", "1.1"], True, True, "", enable + reload + ["deb-systemd-invoke restart gocl-server.service"]),
        ("postinst", ["configure", ""], False, True, "", enable),
        ("postinst", ["configure", ""], True, True, "/target", enable),
        ("prerm", ["remove"], True, True, "", ["deb-systemd-invoke stop gocl-server.service"]),
        ("prerm", ["upgrade", "1.1"], True, True, "", []),
        ("prerm", ["remove"], False, True, "", []),
        ("prerm", ["remove"], True, True, "/target", []),
        ("postrm", ["remove"], True, True, "", reload),
        ("postrm", ["remove"], False, True, "", []),
        ("postrm", ["upgrade", "1.1"], True, True, "", []),
        ("postrm", ["purge"], False, True, "", ["deb-systemd-helper purge gocl-server.service"]),
    ]
    with tempfile.TemporaryDirectory() as work:
        control = f"{work}/control"
        run("dpkg-deb", "--control", SERVER_DEB, control)
        for script in MAINTAINER_SCRIPTS:
            mode = os.stat(f"{control}/{script}").st_mode & 0o777
            assert mode == 0o755, f"{script} has mode {mode:o}"
            run("sh", "-n", f"{control}/{script}")
        stubs = f"{work}/bin"
        os.mkdir(stubs)
        for helper in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
            with open(f"{stubs}/{helper}", "w") as stub:
                stub.write(f"""#!/bin/sh
echo "{helper} $*" >> "$CALLS"
[ "$2" != was-enabled ] || [ "$WAS_ENABLED" = yes ]
""")
            os.chmod(f"{stubs}/{helper}", 0o755)
        for script, arguments, systemd_runs, was_enabled, dpkg_root, expected in cases:
            # The scripts ask whether systemd runs by its runtime folder.
            running = f"{work}/run-systemd-system"
            if systemd_runs:
                os.makedirs(running, exist_ok=True)
            elif os.path.isdir(running):
                os.rmdir(running)
            with open(f"{control}/{script}") as file:
                text = file.read()
            assert "/run/systemd/system" in text, script
            with open(f"{work}/{script}", "w") as file:
                file.write(text.replace("/run/systemd/system", running))
            calls = f"{work}/calls"
            open(calls, "w").close()
            env = {"PATH": f"{stubs}:/usr/bin:/bin", "CALLS": calls, "WAS_ENABLED": "yes" if was_enabled else "no"}
            if dpkg_root:
                env["DPKG_ROOT"] = dpkg_root
            result = subprocess.run(["sh", f"{work}/{script}", *arguments], env=env, capture_output=True, text=True)
            with open(calls) as file:
                made = file.read().splitlines()
            case = f"{script} {' '.join(arguments)} (systemd {'running' if systemd_runs else 'absent'})"
            assert result.returncode == 0, f"{case} failed: {result.stderr}"
            assert made == expected, f"{case} made {made}, not {expected}"
        # Without the helpers at all (a system being set up), nothing fails.
        for script, arguments in (("postinst", ["configure", ""]), ("prerm", ["remove"]), ("postrm", ["purge"])):
            result = subprocess.run(["/bin/sh", f"{control}/{script}", *arguments], env={"PATH": f"{work}/empty"},
                                    capture_output=True, text=True)
            assert result.returncode == 0, f"{script} without the helpers failed: {result.stderr}"


def check_install_in_throwaway_root():
    """dpkg installs, upgrades, removes and purges both packages in an empty
    root, running the maintainer scripts outside a chroot, as a system being
    built without a running systemd does: the unit is enabled there, and
    nothing fails."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(f"{root}/var/lib/dpkg/info")
        os.makedirs(f"{root}/var/lib/dpkg/updates")
        open(f"{root}/var/lib/dpkg/status", "w").close()
        dpkg = ["dpkg", f"--root={root}", f"--log={root}/dpkg.log", "--force-script-chrootless", "--force-depends"]
        wanted = f"{root}/etc/systemd/system/multi-user.target.wants/{SERVICE}"

        def status(package):
            return run("dpkg-query", f"--root={root}", "--show", "--showformat=${db:Status-Status}", package)

        run(*dpkg, "--install", CLIENT_DEB, SERVER_DEB)
        assert status("gocl") == "installed" and status("gocl-server") == "installed"
        assert os.path.islink(wanted), "installing did not enable the unit"
        assert os.path.exists(f"{root}/{UNIT}") and os.path.exists(f"{root}/etc/default/gocl-server")
        run(*dpkg, "--install", SERVER_DEB)  # the same version again: an upgrade's path
        assert status("gocl-server") == "installed" and os.path.islink(wanted)
        run(*dpkg, "--remove", "gocl-server", "gocl")
        assert status("gocl-server") == "config-files", status("gocl-server")
        assert not os.path.exists(f"{root}/usr/bin/gocl-server") and not os.path.exists(f"{root}/usr/bin/gocl")
        assert os.path.exists(f"{root}/etc/default/gocl-server"), "removal took the conffile"
        assert os.path.exists(f"{root}/etc/gocl-server/gocl-server.conf"), "removal took the settings file"
        assert os.path.islink(wanted), "removal, not purging, disabled the unit"
        run(*dpkg, "--purge", "gocl-server")
        assert not os.path.exists(f"{root}/etc/default/gocl-server"), "purging left the conffile"
        assert not os.path.exists(f"{root}/etc/gocl-server/gocl-server.conf"), "purging left the settings file"
        assert not os.path.lexists(wanted), "purging left the unit enabled"


def check_hardening():
    """What dpkg-buildflags' hardening asks for, read from the programs:
    position independent, full RELRO with immediate binding, and
    hardening-check's verdict (fortified calls and the stack protector
    too)."""
    for deb, program in PROGRAMS.items():
        with tempfile.TemporaryDirectory() as root:
            run("dpkg-deb", "--extract", deb, root)
            path = f"{root}/{program}"
            header = run("readelf", "--file-header", "--wide", path)
            assert re.search(r"Type:\s+DYN ", header), f"{program} is not position independent:\n{header}"
            segments = run("readelf", "--program-headers", "--wide", path)
            assert re.search(r"^\s*GNU_RELRO\s", segments, re.M), f"{program} has no RELRO segment"
            dynamic = run("readelf", "--dynamic", "--wide", path)
            assert re.search(r"\(BIND_NOW\)|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic), \
                f"{program} binds lazily:\n{dynamic}"
            assert re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dynamic), f"{program} is not marked PIE"
            # Control-flow protection is left out: Debian 12's C start files
            # carry no CET mark, so no program linked there can have it.
            checked = subprocess.run(["hardening-check", "--nocfprotection", path], capture_output=True, text=True)
            print(checked.stdout.replace(root + "/", ""), end="")
            assert checked.returncode == 0, f"hardening-check refused {program}:\n{checked.stdout}{checked.stderr}"


def check_lintian():
    """lintian at its most pedantic: every tag it shows fails, whatever its
    level; the packages' own overrides, each with its reason, are the only
    way past."""
    result = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on", "error,warning,info,pedantic",
                             CLIENT_DEB, SERVER_DEB], capture_output=True, text=True)
    print(result.stdout, end="")
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    assert result.returncode == 0 and not tags, f"lintian reported:\n{result.stdout}{result.stderr}"
    for deb, package in ((CLIENT_DEB, "gocl"), (SERVER_DEB, "gocl-server")):
        with tempfile.TemporaryDirectory() as root:
            run("dpkg-deb", "--extract", deb, root)
            with open(f"{root}/usr/share/lintian/overrides/{package}") as file:
                lines = file.read().splitlines()
        # Each override, or run of overrides, follows a comment that says why.
        for number, line in enumerate(lines):
            if not line.startswith(f"{package}: "):
                continue
            above = number - 1
            while above >= 0 and lines[above].startswith(f"{package}: "):
                above -= 1
            assert above >= 0 and lines[above].startswith("# "), f"{package}: override without its reason: {line}"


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
        for deb in PROGRAMS:
            run("dpkg-deb", "--extract", deb, root)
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
    and hardened below the exposure limit."""
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "--extract", SERVER_DEB, root)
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


def check_windows_archive():
    with zipfile.ZipFile(ZIP) as archive:
        names = set(archive.namelist())
    top = f"gocl-{VERSION}-win64/"
    for name in ("gocl.exe", "gocl-server.exe", "README.txt"):
        assert top + name in names, f"{name} missing from {sorted(names)}"


def main():
    check_file_lists()
    check_fields()
    check_licence()
    check_maintainer_scripts()
    check_install_in_throwaway_root()
    check_hardening()
    check_lintian()
    check_service_unit()
    check_unpacked_programs()
    check_windows_archive()
    print("package checks passed")


if __name__ == "__main__":
    main()
