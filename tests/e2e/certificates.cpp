/*
 * Makes throwaway certificates for the tests by running the openssl command line in a fresh folder
 * under /tmp, which the destructor removes. The constructor first creates an authority, then signs
 * four certificates with it, and adds one that signs itself. The queries run openssl again on a
 * named certificate and cut the value out of what it prints.
 */
#include "certificates.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace e2e {
namespace {

std::string makeFolder(const char* pattern) {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string of our own.
    std::string path = std::string("/tmp/") + pattern;
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    return path;
}

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Gives back what the command printed; the callers notice a failed one by the missing "=".
std::string output(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("failed: " + command);
    std::string text;
    char buffer[512];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, count);
    ::pclose(pipe);
    return text;
}

// With -nodes the key is stored unencrypted, so openssl does not stop to ask for a passphrase.
const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

}  // namespace

TestCertificates::TestCertificates() : folder_(makeFolder("gocl-certificates-XXXXXX")) {
    // Each command gets its own shell, so the change of folder must be repeated in each.
    const std::string in = "cd " + folder_ + " && ";
    run(in + "openssl req -x509 " + newKey + " -keyout ca.key -out ca.pem -days 30 -subj '/CN=gocl test authority'");
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(folder_ + "/local.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(folder_ + "/other.ext") << "subjectAltName=DNS:elsewhere.example\n";
    struct Signed {
        const char* name;
        const char* extensions;
        const char* days;
    };
    // A lifetime of -1 days ends yesterday, so "expired" is out of date from the start; "renewed"
    // has the same names as "server" but ends later.
    for (const Signed& made : {Signed{"server", "local.ext", "30"}, Signed{"renewed", "local.ext", "60"},
                               Signed{"other", "other.ext", "30"}, Signed{"expired", "local.ext", "-1"}}) {
        const std::string name = made.name;
        run(in + "openssl req " + newKey + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name);
        run(in + "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " + made.days +
            " -extfile " + made.extensions + " -out " + name + ".pem");
    }
    run(in + "openssl req -x509 " + newKey +
        " -keyout selfsigned.key -out selfsigned.pem -days 30 -subj /CN=selfsigned -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1");
}

TestCertificates::~TestCertificates() { std::system(("rm -rf '" + folder_ + "'").c_str()); }

std::string TestCertificates::fingerprint(const std::string& name) const {
    const std::string printed = output("openssl x509 -noout -fingerprint -sha256 -in " + certificate(name));
    const std::size_t equals = printed.find('=');
    if (equals == std::string::npos) throw std::runtime_error("no fingerprint for " + name);
    // The count runs from after the "=" to the last character before the newline: in "F=AB\n" they
    // sit at 1 and 3, and 3 - 1 = 2 gives "AB".
    return printed.substr(equals + 1, printed.find_last_not_of("\n") - equals);
}

std::string TestCertificates::expiry(const std::string& name) const {
    // "notAfter=2027-02-03 08:00:00Z"
    std::string printed = output("openssl x509 -noout -enddate -dateopt iso_8601 -in " + certificate(name));
    const std::size_t equals = printed.find('=');
    const std::size_t space = printed.find(' ');
    if (equals == std::string::npos || space == std::string::npos) throw std::runtime_error("no expiry for " + name);
    // The first space parts date from time, so the result reads "2027-02-03T08:00:00Z".
    printed[space] = 'T';
    return printed.substr(equals + 1, printed.find_last_not_of("\n") - equals);
}

std::vector<std::string> TestCertificates::serverOptions(const std::string& name) const {
    // Port 0 lets the system pick a free port.
    return {"--tls", "127.0.0.1:0", "--tls-cert", certificate(name), "--tls-key", key(name)};
}

TemporaryFolder::TemporaryFolder() : path_(makeFolder("gocl-configuration-XXXXXX")) {}

TemporaryFolder::~TemporaryFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }

}  // namespace e2e
