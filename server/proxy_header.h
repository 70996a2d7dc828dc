#pragma once

// The binary header (version 2) of the PROXY protocol, by which a door or a
// front that accepted a player's connection tells the game server where the
// player really connects from. The door sends it first on its own
// connection to the server; the server reads it only from peers it trusts.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace proxy {

// Signature, version and command, family and protocol, and the length of what follows.
constexpr std::size_t fixedLength = 16;
// Addresses take 36 bytes at most (TCP over IPv6); the rest leaves room for a
// few small TLVs. Anything longer is refused rather than waited for.
constexpr std::size_t maxLength = fixedLength + 216;

// The header for a connection from `source` to `destination` (IPv4 or IPv6
// socket addresses with their ports). When only one of them is IPv4, both are
// sent as IPv6, the IPv4 one mapped into it. Empty for any other family.
std::vector<std::uint8_t> proxyHeader(const sockaddr& source, const sockaddr& destination);

// The header of a connection the sender makes for itself, such as a health
// check: the receiver takes the connection's own addresses.
std::vector<std::uint8_t> localHeader();

struct Parsed {
    enum class Status {
        needMore,  // a good beginning: wait for more bytes
        bad,       // no such header can start with these bytes
        done,
    };
    Status status = Status::needMore;
    // needMore: how many bytes to have before asking again, never more than
    // the header takes, so that a reader never takes the game's own bytes.
    std::size_t needed = fixedLength;
    // done: the bytes the header takes, TLVs included; the game's own bytes follow.
    std::size_t length = 0;
    // done: true for LOCAL, where `source` is left empty.
    bool local = false;
    // done with PROXY: the player's address and port (AF_INET or AF_INET6).
    sockaddr_storage source{};
};

// Reads the header from the first `size` bytes a connection sent. Every byte
// is judged as soon as it is there, so a wrong start is bad at once.
Parsed parse(const std::uint8_t* data, std::size_t size);

}  // namespace proxy
