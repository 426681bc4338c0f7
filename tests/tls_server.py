"""A self-signed certificate for 127.0.0.1 made with the openssl command, and
gocl-server serving it on a TLS listener, for the scripts that need both."""
import subprocess


def make_certificate(folder, name):
    """Writes NAME.pem and NAME.key into FOLDER; returns the SHA-256
    fingerprint as the client shows it."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", f"{folder}/{name}.key", "-out", f"{folder}/{name}.pem", "-days", "30",
                    "-subj", f"/CN={name}", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    printed = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", f"{folder}/{name}.pem"],
                             check=True, capture_output=True, text=True).stdout
    return printed.strip().split("=", 1)[1]


def start_server(server_path, folder, name, options=()):
    """Starts SERVER_PATH with a plain listener and a TLS one serving NAME,
    and OPTIONS; returns the process and both ports."""
    server = subprocess.Popen([server_path, "127.0.0.1:0", "--tls", "127.0.0.1:0", "--tls-cert", f"{folder}/{name}.pem",
                               "--tls-key", f"{folder}/{name}.key", *options], stdout=subprocess.PIPE, text=True)
    ports = {}
    for _ in range(2):
        line = server.stdout.readline()
        ports["tls" if "for TLS on " in line else "plain"] = line.rsplit(":", 1)[1].strip()
    if set(ports) != {"tls", "plain"}:
        raise AssertionError("the server did not name both listeners")
    return server, ports["plain"], ports["tls"]
