/*
 * Fills the control socket's two entry points on Windows: both ignore their arguments, put the
 * same text in `error` and return nothing, so that callers take their ordinary failure path
 * without asking which platform they run on.
 */
#include "control_socket.hpp"

namespace gocl::server::platform {
namespace {

constexpr std::string_view unavailable = "the control socket is not available in the Windows build";

}  // namespace

std::unique_ptr<ControlSocket> openControlSocket(asio::io_context&, const std::string&, const ControlLimits&,
                                                 ControlAnswerer, std::string& error) {
    error = unavailable;
    return nullptr;
}

std::optional<std::string> askControlSocket(const std::string&, std::string_view, std::chrono::milliseconds,
                                            std::string& error) {
    error = unavailable;
    return std::nullopt;
}

}  // namespace gocl::server::platform
