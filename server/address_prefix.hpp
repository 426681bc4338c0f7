#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "asio_config.hpp"
#include <asio/ip/address.hpp>

namespace gocl::server {

// An IPv4 or IPv6 network, as ADDRESS/LENGTH.
struct AddressPrefix {
    asio::ip::address network;  // its host bits zero
    unsigned length = 0;

    // An IPv4-mapped IPv6 address, as a dual-stack listener sees IPv4
    // peers, is judged as the IPv4 address it carries.
    bool contains(const asio::ip::address& address) const;
    std::string text() const;
    friend bool operator==(const AddressPrefix&, const AddressPrefix&) = default;
};

// ADDRESS/LENGTH, or a bare ADDRESS for that address alone; host bits set
// under the length are refused, being most likely a mistyped network.
std::optional<AddressPrefix> parseAddressPrefix(std::string_view text);

}  // namespace gocl::server
