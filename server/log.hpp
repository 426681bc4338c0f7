#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace gocl::server {

// One line on standard error, "gocl-server: " and `text`.
void warn(const std::string& text);

// Says something at most once per interval, however often it happens, with
// how many times it happened since it was last said.
class Warning {
public:
    explicit Warning(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    void raise(const std::string& text);

private:
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> lastSaid_;
    std::size_t unsaid_ = 0;
};

}  // namespace gocl::server
