/*
 * Turns addresses into one 16-byte form and does all masking and matching on it. parseNetwork
 * stores a network already masked, and contains() relies on that: it masks the address to the same
 * length and compares all the bytes, so a network with bits left past its prefix would match
 * nothing.
 */
#include "networks.h"

#include "number_option.h"

#include <cstring>
#include <string>

namespace server {

in6_addr mapped(const in_addr& ipv4) {
    in6_addr address{};
    address.s6_addr[10] = 0xFF;
    address.s6_addr[11] = 0xFF;
    std::memcpy(&address.s6_addr[12], &ipv4, sizeof ipv4);
    return address;
}

std::optional<Network> parseNetwork(std::string_view text) {
    const auto slash = text.find('/');
    // inet_pton needs a terminated string, which a view into the text is not. Without a slash the
    // whole text is the address.
    const std::string address(text.substr(0, slash));
    Network network;
    in_addr ipv4{};
    unsigned most = 128;
    if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) {
        network.address = mapped(ipv4);
        most = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), &network.address) != 1) {
        return std::nullopt;
    }
    unsigned long bits = most;
    if (slash != std::string_view::npos &&
        (!command_line::parseNumber(text.substr(slash + 1), bits) || bits > most)) {
        return std::nullopt;
    }
    network.bits = static_cast<unsigned>(bits) + (128 - most);
    // Kept as the network itself, so that an address's bits past the prefix
    // (10.0.0.1/8) do not keep the network's own addresses out.
    network.address = masked(network.address, network.bits);
    return network;
}

in6_addr masked(const in6_addr& address, unsigned bits) {
    in6_addr kept{};
    const unsigned whole = bits / 8;
    std::memcpy(kept.s6_addr, address.s6_addr, whole);
    // For 20 bits two whole bytes are copied and the third is masked with 0xF0. At 128 bits no
    // byte is left to mask, and writing one would run past the array; more than 128 must not be
    // asked for.
    if (whole < sizeof kept.s6_addr) {
        const auto mask = static_cast<unsigned char>(0xFF00U >> (bits % 8));
        kept.s6_addr[whole] = address.s6_addr[whole] & mask;
    }
    return kept;
}

bool contains(const Network& network, const in6_addr& address) {
    const in6_addr kept = masked(address, network.bits);
    return std::memcmp(&kept, &network.address, sizeof kept) == 0;
}

in6_addr blockOf(const in6_addr& address, unsigned ipv4Bits, unsigned ipv6Bits) {
    return masked(address, IN6_IS_ADDR_V4MAPPED(&address) ? 96 + ipv4Bits : ipv6Bits);
}

Peer describePeer(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return describeAddress(mapped(reinterpret_cast<const sockaddr_in&>(address).sin_addr));
    if (address.ss_family == AF_INET6)
        return describeAddress(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    // Any other family becomes the all-zero address, which describeAddress writes as "local".
    return describeAddress(in6_addr{});
}

Peer describeAddress(const in6_addr& address) {
    Peer peer;
    peer.address = address;
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) {
        std::strcpy(peer.text, "local");
    } else if (IN6_IS_ADDR_V4MAPPED(&address)) {
        inet_ntop(AF_INET, &address.s6_addr[12], peer.text, sizeof peer.text);
    } else {
        inet_ntop(AF_INET6, &address, peer.text, sizeof peer.text);
    }
    return peer;
}

}  // namespace server
