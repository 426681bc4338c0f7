#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gocl {

// What the program prints instead of running when its first argument is
// "-h", "--help" or "--version"; nothing for any other argument, which is a
// server address. None of these words has a port, so none can name a server.
std::optional<std::string> informationFor(std::string_view firstArgument);

}  // namespace gocl
