/*
 * Hashes an IPv6 address by mixing its two 64-bit halves in turn with a random per-process secret.
 */
#include "address_map.h"

#include <random>

namespace server {

namespace {

// A 64-bit finaliser that spreads every bit of its input over the output.
std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xBF58476D1CE4E5B9ULL;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBULL;
    value ^= value >> 31;
    return value;
}

struct Secret {
    std::uint64_t high;
    std::uint64_t low;
};

const Secret& secret() {
    // Drawn once, at the first hash, even if threads race; a secret that changed later would make
    // stored entries unfindable.
    static const Secret drawn = [] {
        std::random_device device;
        const auto draw = [&] { return (std::uint64_t{device()} << 32) ^ std::uint64_t{device()}; };
        return Secret{draw(), draw()};
    }();
    return drawn;
}

}  // namespace

std::size_t AddressHash::operator()(const in6_addr& address) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, &address.s6_addr[0], sizeof high);
    std::memcpy(&low, &address.s6_addr[8], sizeof low);
    const Secret& key = secret();
    // The high half is mixed before the low one joins it: with a plain XOR of the two, addresses
    // whose halves XOR to the same value would collide under every secret.
    return static_cast<std::size_t>(mix(mix(high ^ key.high) ^ low ^ key.low));
}

}  // namespace server
