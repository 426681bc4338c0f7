#pragma once

#include <cstdint>
#include <optional>

namespace gocl::platform {

// Every data byte the peer of a connected TCP socket (a descriptor) has
// acknowledged; nothing when the system cannot tell.
std::optional<std::uint64_t> acknowledgedOnDescriptor(int socket);

}  // namespace gocl::platform
