#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace gocl {

// One value for a message template: text for %s, an integer for %d.
class FormatArg {
public:
    FormatArg(std::string_view text) : value_(text) {}
    FormatArg(const std::string& text) : value_(std::string_view(text)) {}
    FormatArg(const char* text) : value_(std::string_view(text)) {}
    FormatArg(std::int64_t number) : value_(number) {}
    FormatArg(int number) : value_(static_cast<std::int64_t>(number)) {}

    void appendTo(std::string& out) const;

private:
    std::variant<std::string_view, std::int64_t> value_;
};

// Builds a message from a template of our own: each %s or %d takes the next
// value, text bytes unchanged, numbers in plain decimal; "%%" is a percent
// sign. Values never act as templates.
std::string formatMessage(std::string_view messageTemplate, std::initializer_list<FormatArg> args);

}  // namespace gocl
