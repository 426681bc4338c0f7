/*
 * Reads a network from text and tests whether an address lies in it, by zeroing the bits past the
 * length and comparing what is left. The parser accepts only an address that is already masked,
 * and contains relies on that, since it compares against the stored network as it stands. A prefix
 * built by hand must keep the same rule, or no address matches it.
 */
#include "address_prefix.hpp"

#include <charconv>

namespace gocl::server {
namespace {

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// Its first `length` bits, the rest zero.
template <typename Bytes>
Bytes masked(Bytes bytes, unsigned length) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned before = 8 * static_cast<unsigned>(i);
        // A length of 20 gives bits of 8, 8, 4 and 0 over four bytes; shifting 0xFF00 by them
        // leaves low bytes of 0xFF, 0xFF, 0xF0 and 0x00 as the masks.
        const unsigned bits = length >= before + 8 ? 8 : length > before ? length - before : 0;
        bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00u >> bits));
    }
    return bytes;
}

asio::ip::address masked(const asio::ip::address& address, unsigned length) {
    if (address.is_v4()) return asio::ip::address_v4(masked(address.to_v4().to_bytes(), length));
    return asio::ip::address_v6(masked(address.to_v6().to_bytes(), length));
}

}  // namespace

bool AddressPrefix::contains(const asio::ip::address& address) const {
    const asio::ip::address plain = unmapped(address);
    return plain.is_v4() == network.is_v4() && masked(plain, length) == network;
}

std::string AddressPrefix::text() const { return network.to_string() + "/" + std::to_string(length); }

std::optional<AddressPrefix> parseAddressPrefix(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string host(text.substr(0, slash));
    // A zone names one of this machine's links, never a network.
    if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
    std::error_code failure;
    const asio::ip::address address = asio::ip::make_address(host, failure);
    if (failure) return std::nullopt;
    const unsigned longest = address.is_v4() ? 32 : 128;
    unsigned length = longest;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // At most three digits and no leading zero, so that a length has one spelling: 8 passes,
        // 08 does not.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (error != std::errc() || end != digits.data() + digits.size() || length > longest) return std::nullopt;
    }
    if (masked(address, length) != address) return std::nullopt;
    return AddressPrefix{.network = address, .length = length};
}

}  // namespace gocl::server
