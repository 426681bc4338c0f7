#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "certificates.hpp"
#include "harness.hpp"

namespace e2e {

// The service manager's end: a datagram socket the server is pointed at by
// NOTIFY_SOCKET, for as long as this lives. Only the servers started
// meanwhile see the variable, which is set while no other thread runs.
class ServiceManager {
public:
    explicit ServiceManager(const TemporaryFolder& folder) : path_(folder.path() + "/notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
        }
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~ServiceManager() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Waits until a message holds the line `line` (with `prefix`, a line
    // that starts with it) and returns it; every line told until then is
    // kept in `told`.
    std::optional<std::string> waitFor(const std::string& line, bool prefix = false) {
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char message[4096];
            const ssize_t size = ::recv(fd_, message, sizeof message, 0);
            if (size <= 0) continue;
            std::optional<std::string> found;
            std::string text(message, static_cast<std::size_t>(size));
            for (std::size_t at = 0; at <= text.size();) {
                const std::size_t end = std::min(text.find('\n', at), text.size());
                told.push_back(text.substr(at, end - at));
                if (!found && (prefix ? told.back().starts_with(line) : told.back() == line)) found = told.back();
                at = end + 1;
            }
            if (found) return found;
        }
        ADD_FAILURE() << "the server never told " << line << "; it told " << testing::PrintToString(told);
        return std::nullopt;
    }

    // The STATUS= lines told so far.
    std::vector<std::string> statuses() const {
        std::vector<std::string> lines;
        for (const std::string& line : told) {
            if (line.starts_with("STATUS=")) lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> told;

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace e2e
