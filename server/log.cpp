#include "log.hpp"

#include <cstdio>

namespace gocl::server {

void warn(const std::string& text) {
    const std::string line = "gocl-server: " + text + "\n";
    (void)std::fputs(line.c_str(), stderr);
    // Some C runtimes buffer standard error when it is a pipe or a file.
    (void)std::fflush(stderr);
}

void Warning::raise(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (lastSaid_ && now - *lastSaid_ < interval_) {
        ++unsaid_;
        return;
    }
    const std::string more = unsaid_ > 0 ? " (and " + std::to_string(unsaid_) + " more since last said)" : "";
    warn(text + more);
    lastSaid_ = now;
    unsaid_ = 0;
}

}  // namespace gocl::server
