// Addresses and networks of the server's peers. IPv4 addresses are kept as
// IPv4-mapped IPv6 ones, so that a player counts as one address over IPv4 and
// IPv6 alike and one comparison serves both.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace server {

struct Network {
    in6_addr address{};
    unsigned bits = 128;
};

// An IPv4 address as IPv6 knows it, IPv4-mapped.
in6_addr mapped(const in_addr& ipv4);

// ADDRESS or ADDRESS/BITS, IPv4 or IPv6.
std::optional<Network> parseNetwork(std::string_view text);

// The first `bits` bits of `address`, the rest cleared.
in6_addr masked(const in6_addr& address, unsigned bits);

// Whether `address` is one of `network`'s.
bool contains(const Network& network, const in6_addr& address);

// The block `address` belongs to: its first `ipv4Bits` bits if it is an IPv4
// address, else its first `ipv6Bits`, the rest cleared.
in6_addr blockOf(const in6_addr& address, unsigned ipv4Bits, unsigned ipv6Bits);

// A peer as the server keeps it: its address and that address as text.
struct Peer {
    in6_addr address{};
    char text[INET6_ADDRSTRLEN] = "";
};

// The peer of an accepted connection; a local socket's peers all count as one.
Peer describePeer(const sockaddr_storage& address);

}  // namespace server
