#pragma once

#include <string>
#include <vector>

namespace e2e {

// Certificates for the TLS suites, made with the `openssl` command in a
// folder of their own: a test authority, and server certificates for
// localhost and 127.0.0.1 that it signed, among them ones that must be
// refused.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& folder() const { return folder_; }
    // "NAME.pem" and "NAME.key" in the folder. Names: "ca" (the authority),
    // "server" and "renewed" (signed, for localhost and 127.0.0.1, for 30
    // and 60 days, so that their expiries differ), "other"
    // (signed, for another host), "expired" (signed, out of date),
    // "selfsigned" (for localhost, signed by nobody we trust).
    std::string certificate(const std::string& name) const { return folder_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return folder_ + "/" + name + ".key"; }
    // The SHA-256 fingerprint as the client shows it: "AB:CD:...".
    std::string fingerprint(const std::string& name) const;
    // Its expiry as `openssl x509 -enddate` reads it, in ISO 8601:
    // "2027-02-03T08:00:00Z".
    std::string expiry(const std::string& name) const;
    // The server options that serve `name` on a TLS listener of its own.
    std::vector<std::string> serverOptions(const std::string& name) const;

private:
    std::string folder_;
};

// A folder removed at the end, for a client's configuration.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace e2e
