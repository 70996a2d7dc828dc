/*
 * Checks both ends of the binary PROXY protocol header, version 2, which goes in front of a
 * connection's own bytes to name the real client. Headers come from the builder under test or,
 * where the builder would not make them, from raw. The parser sees the bytes received so far and
 * answers done, bad or needMore. The table from goodCases is used twice, once with whole headers
 * and once with each header cut at every shorter length, so a new row is covered by both tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proxy_header.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = proxy::Parsed::Status;

// Tries the text as IPv4 first, then as IPv6. Text that is neither gives zeroed storage, with no
// address family set. Ports are stored in network byte order, as the socket calls keep them.
sockaddr_storage socketAddress(const char* address, std::uint16_t port) {
    sockaddr_storage storage{};
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    if (inet_pton(AF_INET, address, &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        std::memcpy(&storage, &ipv4, sizeof ipv4);
    } else if (inet_pton(AF_INET6, address, &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        std::memcpy(&storage, &ipv6, sizeof ipv6);
    }
    return storage;
}

// The destination port is the same for every header, 2323, or 0x0913; it shows up as the last two
// bytes of the layout test.
Bytes header(const char* source, std::uint16_t sourcePort, const char* destination) {
    const sockaddr_storage from = socketAddress(source, sourcePort);
    const sockaddr_storage to = socketAddress(destination, 2323);
    return proxy::proxyHeader(reinterpret_cast<const sockaddr&>(from),
                              reinterpret_cast<const sockaddr&>(to));
}

// Treats the whole vector as received. Tests of a header cut short call proxy::parse with a
// smaller size instead.
proxy::Parsed parse(const Bytes& bytes) { return proxy::parse(bytes.data(), bytes.size()); }

// The address and port a parsed header names, as text: "192.0.2.7 4000".
std::string sourceOf(const proxy::Parsed& parsed) {
    char text[INET6_ADDRSTRLEN] = "";
    std::uint16_t port = 0;
    if (parsed.source.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &parsed.source, sizeof ipv4);
        inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
        port = ntohs(ipv4.sin_port);
    } else if (parsed.source.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &parsed.source, sizeof ipv6);
        inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text);
        port = ntohs(ipv6.sin6_port);
    } else {
        // Reached when the parser set neither internet family, as is expected for a LOCAL header.
        return "none";
    }
    return std::string(text) + " " + std::to_string(port);
}

// A header built by hand: signature, then the given version/command byte,
// family byte, length and what follows.
Bytes raw(std::uint8_t versionCommand, std::uint8_t family, std::uint16_t length,
          std::size_t following) {
    Bytes bytes = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    bytes.push_back(versionCommand);
    bytes.push_back(family);
    // The length goes high byte first: 217 becomes 0x00 0xD9. It is given apart from the number of
    // bytes that follow, so a header can announce more than it carries.
    bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    bytes.push_back(static_cast<std::uint8_t>(length & 0xFF));
    // The filler is not zero, so address bytes read by mistake would not look like an unset
    // address.
    bytes.resize(bytes.size() + following, 0x07);
    return bytes;
}

// length is that of the whole header: the 16 fixed bytes and all that the length field announces.
struct GoodCase {
    const char* name;
    Bytes bytes;
    std::size_t length;
    bool local;
    const char* source;
};

std::vector<GoodCase> goodCases() {
    // Twelve bytes hold two IPv4 addresses and two ports; the other seven stand for extra fields
    // that the parser must step over. The header is 16 + 12 + 7 = 35 bytes long.
    Bytes withTlvs = raw(0x21, 0x11, 12 + 7, 12 + 7);
    const Bytes ipv4 = header("192.0.2.7", 4000, "198.51.100.1");
    // Starts after the first 16 bytes, so the longer length that raw wrote stays in place. Only
    // the 12 address bytes are replaced, and the seven after them keep their filler.
    std::copy(ipv4.begin() + 16, ipv4.end(), withTlvs.begin() + 16);
    return {
        {"ipv4", ipv4, 28, false, "192.0.2.7 4000"},
        {"ipv6", header("2001:db8::7", 65535, "2001:db8::1"), 52, false, "2001:db8::7 65535"},
        // One side IPv4, the other IPv6: both go as IPv6.
        {"mixed", header("192.0.2.7", 1, "2001:db8::1"), 52, false, "::ffff:192.0.2.7 1"},
        {"local", proxy::localHeader(), 16, true, "none"},
        // A LOCAL header may carry addresses; they are skipped, not read.
        {"local-with-addresses", raw(0x20, 0x11, 12, 12), 28, true, "none"},
        {"tlvs-skipped", withTlvs, 35, false, "192.0.2.7 4000"},
        {"longest", raw(0x20, 0x00, 216, 216), proxy::maxLength, true, "none"},
    };
}

}  // namespace

TEST(ProxyHeaderTest, GoodHeadersGiveTheirLengthAndSource) {
    for (const GoodCase& good : goodCases()) {
        SCOPED_TRACE(good.name);
        // Guards the table itself: a row whose bytes do not match its stated length would make the
        // checks below meaningless.
        ASSERT_EQ(good.bytes.size(), good.length);
        // The game's own bytes that follow are not the header's.
        Bytes followed = good.bytes;
        followed.insert(followed.end(), {'M', 'e', 'r', 'l', 'i', 'n', '\n'});
        // Both rounds expect the same length, since it tells the caller where the game's own data
        // begins.
        for (const Bytes& bytes : {good.bytes, followed}) {
            const proxy::Parsed parsed = parse(bytes);
            EXPECT_EQ(parsed.status, Status::done);
            EXPECT_EQ(parsed.length, good.length);
            EXPECT_EQ(parsed.local, good.local);
            EXPECT_EQ(sourceOf(parsed), good.source);
        }
    }
}

// What goes on the wire, byte for byte, so that a reader elsewhere agrees.
TEST(ProxyHeaderTest, AnIpv4HeaderIsLaidOutInNetworkOrder) {
    // After the 12 signature bytes come 0x21 for version 2 and the PROXY command, 0x11 for a
    // stream over IPv4, and the length 0x000C, which is 12. Both addresses come before both ports;
    // 4000 is 0x0FA0.
    const Bytes expected = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                            0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C, 192,  0,    2,    7,
                            198,  51,   100,  1,    0x0F, 0xA0, 0x09, 0x13};
    EXPECT_EQ(header("192.0.2.7", 4000, "198.51.100.1"), expected);
    const Bytes local = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                         0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00, 0x00};
    EXPECT_EQ(proxy::localHeader(), local);
}

TEST(ProxyHeaderTest, EveryShorterBeginningOfAGoodHeaderNeedsMore) {
    for (const GoodCase& good : goodCases()) {
        SCOPED_TRACE(good.name);
        for (std::size_t size = 0; size < good.bytes.size(); ++size) {
            SCOPED_TRACE(size);
            const proxy::Parsed parsed = proxy::parse(good.bytes.data(), size);
            EXPECT_EQ(parsed.status, Status::needMore);
            // needed must be more than what is there, or a caller that waits for that many bytes
            // would make no progress. It must not be more than the header's length either, or the
            // caller would wait for, or take away, bytes that belong to the game.
            EXPECT_GT(parsed.needed, size);
            EXPECT_LE(parsed.needed, good.length);
            // Once the length is in, the rest is asked for in one go.
            if (size >= proxy::fixedLength) {
                EXPECT_EQ(parsed.needed, good.length);
            }
        }
    }
}

TEST(ProxyHeaderTest, AWrongSignatureByteIsBadAsSoonAsItArrives) {
    const Bytes good = proxy::localHeader();
    for (std::size_t at = 0; at < 12; ++at) {
        SCOPED_TRACE(at);
        Bytes bytes = good;
        // Flipping one bit changes the byte whatever its value, so each of the 12 positions gets a
        // wrong byte.
        bytes[at] ^= 0x20;
        EXPECT_EQ(proxy::parse(bytes.data(), at + 1).status, Status::bad);
        EXPECT_EQ(parse(bytes).status, Status::bad);
    }
    // A player's first line, as a peer that sends no header would begin.
    const std::string line = "Merlin\r\n";
    // The line has 8 bytes, fewer than a header's fixed part, and must be refused at once: waiting
    // for more would leave both sides waiting for each other.
    EXPECT_EQ(proxy::parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()).status,
              Status::bad);
}

// Each field is judged once it is complete: version and command at byte 13, family at 14, the two
// length bytes at 16. Lengths of 11 and 35 are one short of the 12 and 36 bytes that the addresses
// and ports take, and 217 is one over the longest accepted. The last row announces 0xFFFF bytes
// and sends none, so it must be refused from the length alone.
TEST(ProxyHeaderTest, BadFieldsAreRefusedWithoutWaitingForTheRest) {
    const struct {
        const char* name;
        Bytes bytes;
        // How many bytes are enough to tell.
        std::size_t telling;
    } cases[] = {
        {"version 1", raw(0x11, 0x11, 12, 12), 13},
        {"version 3", raw(0x31, 0x11, 12, 12), 13},
        {"command 2", raw(0x22, 0x11, 12, 12), 13},
        {"command 15", raw(0x2F, 0x00, 0, 0), 13},
        {"udp over ipv4", raw(0x21, 0x12, 12, 12), 14},
        {"udp over ipv6", raw(0x21, 0x22, 36, 36), 14},
        {"unix stream", raw(0x21, 0x31, 216, 216), 14},
        {"proxy unspecified", raw(0x21, 0x00, 0, 0), 14},
        {"ipv4 addresses cut short", raw(0x21, 0x11, 11, 11), 16},
        {"ipv6 addresses cut short", raw(0x21, 0x21, 35, 35), 16},
        {"one byte too long", raw(0x20, 0x00, 217, 217), 16},
        {"longest length", raw(0x21, 0x11, 0xFFFF, 0), 16},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        // One byte earlier the header could still turn out good, so the answer there must be
        // needMore. The pair of checks fixes the exact byte at which the refusal comes.
        EXPECT_EQ(proxy::parse(bad.bytes.data(), bad.telling - 1).status, Status::needMore);
        EXPECT_EQ(proxy::parse(bad.bytes.data(), bad.telling).status, Status::bad);
        EXPECT_EQ(parse(bad.bytes).status, Status::bad);
    }
}

// One local socket on either side is enough for an empty result, so a caller has to check for that
// before sending.
TEST(ProxyHeaderTest, OnlyInternetAddressesMakeAHeader) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const sockaddr_storage ipv4 = socketAddress("192.0.2.7", 4000);
    const auto& unixSocket = reinterpret_cast<const sockaddr&>(local);
    const auto& inet = reinterpret_cast<const sockaddr&>(ipv4);
    EXPECT_TRUE(proxy::proxyHeader(unixSocket, inet).empty());
    EXPECT_TRUE(proxy::proxyHeader(inet, unixSocket).empty());
}
