// Hash maps keyed by IPv6 addresses (IPv4 ones mapped). The hash is keyed
// with a secret drawn at start, so that peers who pick their addresses, as
// anyone with an IPv6 network can, cannot pile their entries into one bucket.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace server {

struct AddressHash {
    std::size_t operator()(const in6_addr& address) const noexcept;
};

struct AddressEqual {
    bool operator()(const in6_addr& left, const in6_addr& right) const noexcept {
        return std::memcmp(&left, &right, sizeof left) == 0;
    }
};

template <typename Value>
using AddressMap = std::unordered_map<in6_addr, Value, AddressHash, AddressEqual>;

}  // namespace server
