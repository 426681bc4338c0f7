#!/usr/bin/env python3
"""The service's TLS recipe as the README, the manual page, the options file
and the unit give it, run as far as a machine without a running systemd
allows.

  unit: the unit as systemd reads it (`systemd-analyze verify`, with the
        built server in place of the installed one), and the places that
        describe the recipe naming the same files.
  renewal: the server run as the unit runs it, an unprivileged user whose
        only extra group is ssl-cert, in a user namespace of its own that maps
        nothing but that user (PrivateUsers=), reading its key in a 0710
        root:ssl-cert /etc/ssl/private; then certbot's renewal through the
        shipped deploy hook, and the unit's own reload command. /etc/ssl is a
        private copy in a mount namespace of the test's own, so the machine's
        files are never touched.

Usage: renewal_recipe_test.py unit|renewal SERVER SOURCE_DIR
Exits 77 (skipped) with the reason where the machine cannot run it.
"""
import grp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MODE, SERVER, ROOT = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
UNIT = os.path.join(ROOT, "service", "gocl-server.service")
OPTIONS = os.path.join(ROOT, "service", "gocl-server.default")
HOOK = os.path.join(ROOT, "service", "certbot-deploy-hook")
DEADLINE = 20
SKIPPED = 77
# An id from the range systemd gives its users made for each run.
SERVICE_UID = 65011


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def read(path):
    with open(path) as text:
        return text.read()


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


def documented_files():
    """The certificate and key that the options file names, checked against
    the hook, the README, the manual page and the unit."""
    options = read(OPTIONS)
    certificate = re.search(r"--tls-cert (\S+)", options).group(1)
    key = re.search(r"--tls-key (\S+)", options).group(1)
    hook = read(HOOK)
    assert re.search(rf'"\$RENEWED_LINEAGE/fullchain.pem" {re.escape(certificate)}\n', hook), hook
    assert re.search(rf'-g ssl-cert "\$RENEWED_LINEAGE/privkey.pem" {re.escape(key)}\n', hook), hook
    for document in ("README.md", "doc/gocl-server.1"):
        text = read(os.path.join(ROOT, document)).replace("\\-", "-")
        for named in (certificate, key, "SupplementaryGroups=ssl-cert", "systemctl reload gocl-server"):
            assert named in text, f"{document} does not say {named}"
        assert "/run/credentials/" not in text, f"{document} still hands the TLS files over as credentials"
    unit = read(UNIT)
    assert re.search(r"^SupplementaryGroups=ssl-cert$", unit, re.M), unit
    assert re.search(r"^PrivateUsers=yes$", unit, re.M), unit
    return certificate, key


def check_unit():
    documented_files()
    if shutil.which("systemd-analyze") is None:
        skip("no systemd-analyze (Debian's systemd package)")
    with tempfile.TemporaryDirectory() as folder:
        checked = os.path.join(folder, "gocl-server.service")
        with open(checked, "w") as text:
            text.write(read(UNIT).replace("/usr/bin/gocl-server", SERVER))
        verified = subprocess.run(["systemd-analyze", "verify", "--man=no", checked], capture_output=True, text=True)
        assert verified.returncode == 0 and verified.stderr.strip() == "", verified.stderr
        security = subprocess.run(["systemd-analyze", "security", "--offline=yes", checked],
                                  capture_output=True, text=True)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
        assert found, security.stdout + security.stderr
        print(f"the unit verifies; exposure {found.group(1)}")


class Server:
    """The server as the service runs it; its log read as it comes."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        self.log = ""
        self.lock = threading.Lock()
        threading.Thread(target=self.read_log, daemon=True).start()
        self.address = None
        banner = self.process.stdout.readline()
        found = re.match(r"gocl-server listening for TLS on (\S+)\n", banner)
        if found:
            self.address = found.group(1)

    def read_log(self):
        for line in self.process.stderr:
            with self.lock:
                self.log += line

    def wait_to_log(self, text):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            with self.lock:
                if text in self.log:
                    return
            time.sleep(0.05)
        raise AssertionError(f"the server never logged {text!r}; it logged:\n{self.log}")

    def stop(self):
        self.process.terminate()
        return self.process.wait(timeout=DEADLINE)


def served_fingerprint(address):
    shown = subprocess.run(["openssl", "s_client", "-connect", address, "-servername", "localhost"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE).stdout
    return run("openssl", "x509", "-noout", "-fingerprint", "-sha256", input=shown).split("=", 1)[1].strip()


def summary(certificate):
    fingerprint = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", certificate)
    expiry = run("openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", certificate)
    return f"SHA-256 {fingerprint.split('=', 1)[1].strip()}, expires {expiry.split('=', 1)[1].strip().replace(' ', 'T')}"


def renewal_preconditions():
    if os.geteuid() != 0:
        skip("needs root, to run the server as another user and to mount a private /etc/ssl")
    for command in ("setpriv", "unshare", "openssl"):
        if shutil.which(command) is None:
            skip(f"no {command}")
    try:
        grp.getgrnam("ssl-cert")
    except KeyError:
        skip("no group ssl-cert (Debian's ssl-cert package)")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        skip("no mount namespaces here")
    probe = ["setpriv", f"--reuid={SERVICE_UID}", f"--regid={SERVICE_UID}", "--clear-groups", "unshare", "--user",
             f"--map-user={SERVICE_UID}", f"--map-group={SERVICE_UID}", "true"]
    if subprocess.run(probe, capture_output=True).returncode != 0:
        skip("no user namespaces for an unprivileged user here")


def check_renewal():
    renewal_preconditions()
    if os.environ.get("GOCL_RECIPE_NAMESPACE") != "1":
        # Again, in a mount namespace of its own, where /etc/ssl can be replaced.
        command = ["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv]
        sys.exit(subprocess.run(command, env={**os.environ, "GOCL_RECIPE_NAMESPACE": "1"}).returncode)
    certificate, key = documented_files()
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        made = os.path.join(folder, "made")
        os.mkdir(made)
        for name, days in (("a", "30"), ("b", "60")):
            run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", days, "-subj", "/CN=localhost", "-keyout", f"{made}/{name}.key", "-out", f"{made}/{name}.pem")
        # This namespace's /etc/ssl, laid out as Debian's ssl-cert package leaves it.
        configuration = read("/etc/ssl/openssl.cnf") if os.path.exists("/etc/ssl/openssl.cnf") else ""
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/etc/ssl")
        with open("/etc/ssl/openssl.cnf", "w") as text:
            text.write(configuration)
        os.mkdir("/etc/ssl/certs", 0o755)
        os.mkdir("/etc/ssl/private")
        shutil.chown("/etc/ssl/private", "root", "ssl-cert")
        os.chmod("/etc/ssl/private", 0o710)

        # A certificate's folders as certbot keeps them: links in live/ to
        # numbered files in archive/, all readable by root alone.
        lineage = os.path.join(folder, "letsencrypt", "live", "chat.example")
        archive = os.path.join(folder, "letsencrypt", "archive", "chat.example")
        os.makedirs(lineage, 0o700)
        os.makedirs(archive, 0o700)

        def certbot_issues(name, generation):
            for source, kind in ((f"{name}.pem", "fullchain"), (f"{name}.key", "privkey")):
                kept = f"{archive}/{kind}{generation}.pem"
                shutil.copy(f"{made}/{source}", kept)
                os.chmod(kept, 0o600)
                os.symlink(os.path.relpath(kept, lineage), f"{lineage}/{kind}.pem.new")
                os.rename(f"{lineage}/{kind}.pem.new", f"{lineage}/{kind}.pem")

        # No systemd runs here: `systemctl` does what systemd does on the
        # unit's reload, its ExecReload= with $MAINPID, or nothing when the
        # service is stopped.
        reload = re.search(r"^ExecReload=(.+)$", read(UNIT), re.M).group(1)
        tools = os.path.join(folder, "bin")
        os.mkdir(tools)
        with open(f"{tools}/systemctl", "w") as text:
            text.write('#!/bin/sh\n[ "$*" = "try-reload-or-restart gocl-server" ] || '
                       '{ echo "not what the unit takes: systemctl $*" >&2; exit 1; }\n'
                       f'[ -z "$MAINPID" ] || {reload}\n')
        os.chmod(f"{tools}/systemctl", 0o755)

        def deploy_hook(main_pid):
            environment = {**os.environ, "RENEWED_LINEAGE": lineage, "PATH": f"{tools}:{os.environ['PATH']}",
                           "MAINPID": str(main_pid or "")}
            subprocess.run([HOOK], check=True, env=environment)
            assert oct(os.stat(key).st_mode & 0o777) == "0o640", oct(os.stat(key).st_mode)
            assert os.stat(key).st_gid == grp.getgrnam("ssl-cert").gr_gid
            assert oct(os.stat(certificate).st_mode & 0o777) == "0o644", oct(os.stat(certificate).st_mode)

        certbot_issues("a", 1)
        deploy_hook(None)  # the first issue, before the service runs

        def as_the_service(groups):
            return ["setpriv", f"--reuid={SERVICE_UID}", f"--regid={SERVICE_UID}", *groups, "--no-new-privs",
                    "--inh-caps=-all", "--bounding-set=-all", "--", "unshare", "--user", f"--map-user={SERVICE_UID}",
                    f"--map-group={SERVICE_UID}", "--", SERVER, "--tls", "127.0.0.1:0", "--tls-cert", certificate,
                    "--tls-key", key, "--no-plain"]

        # Without the group the key stays closed: the group is what opens it.
        refused = subprocess.run(as_the_service(["--clear-groups"]), capture_output=True, text=True, cwd="/",
                                 timeout=DEADLINE)
        assert refused.returncode == 1, refused
        assert f"cannot use the key {key}: " in refused.stderr, refused.stderr

        server = Server(as_the_service([f"--groups={grp.getgrnam('ssl-cert').gr_gid}"]))
        try:
            assert server.address, f"no TLS listener:\n{server.log}"
            # Mapped as PrivateUsers= maps: its own user and group, and ssl-cert not among them.
            for table in ("uid_map", "gid_map"):
                mapped = read(f"/proc/{server.process.pid}/{table}").split()
                assert mapped == [str(SERVICE_UID), str(SERVICE_UID), "1"], f"{table}: {mapped}"
            server.wait_to_log(f"TLS certificate and key loaded: {summary(made + '/a.pem')}\n")
            assert served_fingerprint(server.address) in summary(made + "/a.pem")

            certbot_issues("b", 2)
            deploy_hook(server.process.pid)
            server.wait_to_log(f"TLS certificate and key loaded again: {summary(made + '/b.pem')}\n")
            assert served_fingerprint(server.address) in summary(made + "/b.pem")
            assert server.process.poll() is None, "the reload ended the server"
        finally:
            status = server.stop()
        assert status == 0, f"exit status {status}:\n{server.log}"
        assert " warn " not in server.log and " error " not in server.log, server.log
        print("renewed as the service: " + summary(made + "/b.pem"))


def main():
    {"unit": check_unit, "renewal": check_renewal}[MODE]()


if __name__ == "__main__":
    main()
