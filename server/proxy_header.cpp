/*
 * Builds and reads the binary header of PROXY protocol version 2, which goes ahead of a
 * connection's own bytes. Both builders go through start(), which lays down the signature and the
 * four bytes after it. parse keeps nothing between calls: the caller passes all the bytes it has
 * so far, from the first one, and calls again with more while the status is neither bad nor done.
 * Each field is checked as soon as it is there, so a wrong header is mostly refused before it is
 * complete.
 */
#include "proxy_header.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace proxy {
namespace {

constexpr std::uint8_t signature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t signatureLength = sizeof signature;
// The version is the high half of its byte and the command the low half, so a PROXY header has
// 0x20 | 0x01 = 0x21 there. That equals tcpOverIpv6, which belongs to the next byte.
constexpr std::uint8_t version2 = 0x20;
constexpr std::uint8_t commandLocal = 0x00;
constexpr std::uint8_t commandProxy = 0x01;
constexpr std::uint8_t tcpOverIpv4 = 0x11;
constexpr std::uint8_t tcpOverIpv6 = 0x21;
constexpr std::uint8_t unspecified = 0x00;
// Source address, destination address, source port, destination port.
constexpr std::size_t ipv4AddressesLength = 4 + 4 + 2 + 2;
constexpr std::size_t ipv6AddressesLength = 16 + 16 + 2 + 2;

// The length counts only what follows these 16 bytes, high byte first, so the caller must append
// exactly that much.
std::vector<std::uint8_t> start(std::uint8_t command, std::uint8_t family, std::size_t length) {
    std::vector<std::uint8_t> header(std::begin(signature), std::end(signature));
    header.push_back(static_cast<std::uint8_t>(version2 | command));
    header.push_back(family);
    header.push_back(static_cast<std::uint8_t>(length >> 8));
    header.push_back(static_cast<std::uint8_t>(length & 0xFF));
    return header;
}

void append(std::vector<std::uint8_t>& header, const void* bytes, std::size_t size) {
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    header.insert(header.end(), first, first + size);
}

// The PROXY command's header: both addresses, then both ports, each as the
// socket addresses hold it, in network order.
std::vector<std::uint8_t> proxyCommand(std::uint8_t family, const void* from, const void* to,
                                       std::size_t addressSize, in_port_t fromPort,
                                       in_port_t toPort) {
    // For IPv4 this is 2 * 4 + 2 * 2 = 12 and for IPv6 2 * 16 + 2 * 2 = 36, the same sums that
    // parse takes as the least.
    auto header = start(commandProxy, family, 2 * addressSize + 2 * sizeof(in_port_t));
    append(header, from, addressSize);
    append(header, to, addressSize);
    append(header, &fromPort, sizeof fromPort);
    append(header, &toPort, sizeof toPort);
    return header;
}

// An IPv4 address and port as IPv6 knows them, IPv4-mapped.
sockaddr_in6 asIpv6(const sockaddr& address) {
    sockaddr_in6 ipv6{};
    // A sockaddr is smaller than a sockaddr_in6, so the reference must be to a whole address of
    // its family. Any family but AF_INET6 is read as IPv4, which is why proxyHeader checks both
    // ends first.
    if (address.sa_family == AF_INET6) {
        std::memcpy(&ipv6, &address, sizeof ipv6);
        return ipv6;
    }
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &address, sizeof ipv4);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = ipv4.sin_port;
    ipv6.sin6_addr.s6_addr[10] = 0xFF;
    ipv6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&ipv6.sin6_addr.s6_addr[12], &ipv4.sin_addr, sizeof ipv4.sin_addr);
    return ipv6;
}

bool isInet(const sockaddr& address) {
    return address.sa_family == AF_INET || address.sa_family == AF_INET6;
}

}  // namespace

std::vector<std::uint8_t> proxyHeader(const sockaddr& source, const sockaddr& destination) {
    // Other families, such as local sockets, give an empty vector; no LOCAL header is put in its
    // place.
    if (!isInet(source) || !isInet(destination))
        return {};
    if (source.sa_family == AF_INET && destination.sa_family == AF_INET) {
        sockaddr_in from{};
        sockaddr_in to{};
        std::memcpy(&from, &source, sizeof from);
        std::memcpy(&to, &destination, sizeof to);
        return proxyCommand(tcpOverIpv4, &from.sin_addr, &to.sin_addr, sizeof from.sin_addr,
                            from.sin_port, to.sin_port);
    }
    // One family byte covers both ends, so a mixed pair goes out as IPv6 with the IPv4 end mapped.
    const sockaddr_in6 from = asIpv6(source);
    const sockaddr_in6 to = asIpv6(destination);
    return proxyCommand(tcpOverIpv6, &from.sin6_addr, &to.sin6_addr, sizeof from.sin6_addr,
                        from.sin6_port, to.sin6_port);
}

std::vector<std::uint8_t> localHeader() { return start(commandLocal, unspecified, 0); }

Parsed parse(const std::uint8_t* data, std::size_t size) {
    Parsed parsed;
    const auto bad = [&parsed] {
        parsed.status = Parsed::Status::bad;
        return parsed;
    };
    // Compares only what has arrived, so a wrong first byte is refused without waiting for twelve.
    const std::size_t known = std::min(size, signatureLength);
    if (!std::equal(data, data + known, signature))
        return bad();
    if (size <= signatureLength)
        return parsed;
    const std::uint8_t command = data[signatureLength] & 0x0F;
    if ((data[signatureLength] & 0xF0) != version2 ||
        (command != commandLocal && command != commandProxy))
        return bad();
    // Each byte is read only after a check that it has arrived; until then the result goes back
    // with its status as it was made.
    if (size <= signatureLength + 1)
        return parsed;
    const std::uint8_t family = data[signatureLength + 1];
    // A LOCAL header's addresses, whatever their family, are not to be read.
    std::size_t least = 0;
    // A PROXY header must carry one of the two TCP families, and any other is refused. A LOCAL one
    // may carry any family and no addresses at all, so its least length stays 0.
    if (command == commandProxy) {
        if (family == tcpOverIpv4)
            least = ipv4AddressesLength;
        else if (family == tcpOverIpv6)
            least = ipv6AddressesLength;
        else
            return bad();
    }
    if (size < fixedLength)
        return parsed;
    // High byte first: 0x00 and 0x24 give 36.
    const std::size_t rest = std::size_t{data[14]} << 8 | data[15];
    // Judged before the rest arrives, so a length beyond maxLength never keeps the caller
    // gathering bytes. More than the least is accepted, since further data may follow the
    // addresses.
    if (rest < least || fixedLength + rest > maxLength)
        return bad();
    if (size < fixedLength + rest) {
        // Set only here, once the length field has told how long the whole header is.
        parsed.needed = fixedLength + rest;
        return parsed;
    }
    parsed.status = Parsed::Status::done;
    // Includes whatever follows the addresses, so the connection's own bytes begin at data +
    // length.
    parsed.length = fixedLength + rest;
    parsed.local = command == commandLocal;
    const std::uint8_t* addresses = data + fixedLength;
    // For a LOCAL header neither branch runs, and source stays as it was made.
    if (family == tcpOverIpv4 && !parsed.local) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        std::memcpy(&source.sin_addr, addresses, sizeof source.sin_addr);
        // Bytes 0 to 3 are the source address and 4 to 7 the destination, so the source port is at
        // 8. It is copied as it is, since a socket address holds it in network order too.
        std::memcpy(&source.sin_port, addresses + 8, sizeof source.sin_port);
        std::memcpy(&parsed.source, &source, sizeof source);
    } else if (family == tcpOverIpv6 && !parsed.local) {
        sockaddr_in6 source{};
        source.sin6_family = AF_INET6;
        std::memcpy(&source.sin6_addr, addresses, sizeof source.sin6_addr);
        // Past two addresses of 16 bytes each.
        std::memcpy(&source.sin6_port, addresses + 32, sizeof source.sin6_port);
        std::memcpy(&parsed.source, &source, sizeof source);
    }
    return parsed;
}

}  // namespace proxy
