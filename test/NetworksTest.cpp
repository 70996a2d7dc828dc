/*
 * Pins how addresses are parsed, matched against networks, cut down to blocks and described as
 * peers. IPv4 and IPv6 share one type, in6_addr, with IPv4 in its mapped form ::ffff:a.b.c.d. The
 * helper address turns a literal into that type and text turns a result back, so the tables can be
 * written and compared as plain strings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "networks.h"

namespace {

// An address without a slash parses as a network, so parseNetwork serves as the address parser
// too. A bad literal fails the test but returns the all-zero address, so that no empty optional is
// dereferenced.
in6_addr address(const char* text) {
    const auto network = server::parseNetwork(text);
    EXPECT_TRUE(network) << text;
    return network ? network->address : in6_addr{};
}

// INET6_ADDRSTRLEN has room for the longest address and its terminator. The buffer starts out
// empty, so a failed conversion would give "".
std::string text(const in6_addr& address) {
    char buffer[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    return buffer;
}

struct Membership {
    const char* network;
    const char* address;
    bool inside;
};

class Contains : public testing::TestWithParam<Membership> {};

// The assertion must come first, since the next line dereferences the network.
TEST_P(Contains, TheNetworksPrefixDecides) {
    const Membership& membership = GetParam();
    const auto network = server::parseNetwork(membership.network);
    ASSERT_TRUE(network);
    EXPECT_EQ(server::contains(*network, address(membership.address)), membership.inside)
        << membership.network << " " << membership.address;
}

INSTANTIATE_TEST_SUITE_P(Networks, Contains,
                         testing::Values(Membership{"127.0.1.128/25", "127.0.1.128", true},
                                         Membership{"127.0.1.128/25", "127.0.1.255", true},
                                         Membership{"127.0.1.128/25", "127.0.1.127", false},
                                         Membership{"127.0.1.128/25", "127.0.2.128", false},
                                         // Bits past the prefix do not shut the network's own out.
                                         Membership{"10.1.2.3/8", "10.200.0.1", true},
                                         Membership{"10.0.0.0/8", "11.0.0.0", false},
                                         Membership{"0.0.0.0/0", "203.0.113.9", true},
                                         // IPv4 networks hold IPv4 addresses only, not IPv6 ones.
                                         Membership{"0.0.0.0/0", "2001:db8::1", false},
                                         Membership{"::/0", "2001:db8::1", true},
                                         Membership{"2001:db8::/32", "2001:db8:ffff::1", true},
                                         Membership{"2001:db8::/33", "2001:db8:8000::1", false},
                                         Membership{"192.0.2.7", "192.0.2.7", true},
                                         Membership{"192.0.2.7", "192.0.2.6", false}));

// The lengths 33 and 129 are one past the most that IPv4 and IPv6 allow. A missing length, a sign,
// a space or a trailing letter refuses the whole text, rather than being skipped.
TEST(ParseNetwork, RefusesWhatIsNoNetwork) {
    for (const char* wrong : {"", "/24", "127.0.0.1/33", "::1/129", "127.0.0.1/", "127.0.0.1/-1",
                              "127.0.0.1/2x", "127.0.0.256", "example", "1.2.3.4/ 8"}) {
        EXPECT_FALSE(server::parseNetwork(wrong)) << wrong;
    }
}

// Each case carries both widths, and the address's family decides which of them applies.
struct Block {
    const char* address;
    unsigned ipv4Bits;
    unsigned ipv6Bits;
    const char* block;
};

class BlockOf : public testing::TestWithParam<Block> {};

TEST_P(BlockOf, KeepsTheBlocksBitsOfItsFamily) {
    const Block& block = GetParam();
    EXPECT_EQ(text(server::blockOf(address(block.address), block.ipv4Bits, block.ipv6Bits)),
              block.block);
}

// Widths for IPv4 count within its own 32 bits. With 20 bits, the third byte keeps its upper four:
// 100 is 01100100, which leaves 01100000, or 96. With 56 bits for IPv6, the fourth group, 0002,
// keeps only its upper byte and becomes zero.
INSTANTIATE_TEST_SUITE_P(Networks, BlockOf,
                         testing::Values(Block{"198.51.100.77", 24, 64, "::ffff:198.51.100.0"},
                                         Block{"198.51.100.77", 20, 64, "::ffff:198.51.96.0"},
                                         Block{"198.51.100.77", 32, 64, "::ffff:198.51.100.77"},
                                         Block{"2001:db8:1:2:3:4:5:6", 24, 64, "2001:db8:1:2::"},
                                         Block{"2001:db8:1:2:3:4:5:6", 24, 56, "2001:db8:1::"},
                                         Block{"2001:db8:1:2:3:4:5:6", 24, 128,
                                               "2001:db8:1:2:3:4:5:6"}));

// The same host can show up as plain IPv4 or, on an IPv6 socket, as a mapped address. Both must
// give equal addresses and the same dotted text, without the ::ffff: in front.
TEST(DescribePeer, IPv4AndMappedIPv4AreOneAddress) {
    sockaddr_storage ipv4{};
    auto& in = reinterpret_cast<sockaddr_in&>(ipv4);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
    sockaddr_storage ipv6{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ipv6);
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.1", &in6.sin6_addr);
    const server::Peer fromIpv4 = server::describePeer(ipv4);
    const server::Peer fromIpv6 = server::describePeer(ipv6);
    EXPECT_EQ(text(fromIpv4.address), text(fromIpv6.address));
    EXPECT_STREQ(fromIpv4.text, "192.0.2.1");
    EXPECT_STREQ(fromIpv6.text, "192.0.2.1");
    sockaddr_storage local{};
    // Only the family is set, as a local socket has no internet address to show; a fixed word
    // takes its place.
    local.ss_family = AF_UNIX;
    EXPECT_STREQ(server::describePeer(local).text, "local");
}

}  // namespace
