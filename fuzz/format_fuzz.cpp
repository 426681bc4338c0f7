// Whatever bytes a value holds, the message is the template with the value
// in its place, byte for byte: values are never read as templates.
#include <cstdlib>
#include <string>

#include "format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string templates[][2] = {
        {"Roommate: ", "\n"},
        {"Error while reading CMDIN: ", "\n"},
        {"Error while waiting response from the server: ", ""},
        {"Message wasn't sent: ", ""},
        {"Username ", " does already claimed, try another one\n"},
    };
    if (size == 0) return 0;
    const auto& [before, after] = templates[data[0] % std::size(templates)];
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string message = gocl::formatMessage(before + "%s" + after, {value});
    if (message != before + value + after) std::abort();

    const auto number = static_cast<std::int64_t>(std::hash<std::string>{}(value));
    const std::string counted = gocl::formatMessage("(members online: %d)\n", {number});
    if (counted != "(members online: " + std::to_string(number) + ")\n") std::abort();
    return 0;
}
