// Connections from a door or a front, which begin with a PROXY protocol
// header naming the player's own address. They wait here, without ever
// blocking the server's loop, until their header is whole: a bounded number
// at once, each for a short time. Only the header's bytes are read, so the
// game gets the player's first bytes untouched.
#pragma once

#include "proxy_header.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace server {

class ProxyWait {
public:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        int fd = -1;
        // The connection's own peer, until the header names the player.
        sockaddr_storage peer{};
        Clock::time_point deadline;
        std::uint8_t header[proxy::maxLength] = {};
        std::size_t received = 0;
    };

    // What became of a waiting connection.
    struct Outcome {
        enum class Kind { player, bad, closed, late };
        Kind kind;
        int fd;
        // player: whom to serve (the header's source, or for LOCAL the peer);
        // otherwise the connection's own peer.
        sockaddr_storage address;
        // player: a LOCAL header, the sender's own connection (a health check).
        bool local = false;
    };

    ProxyWait(std::size_t most, Clock::duration patience);

    bool full() const { return waiting_.size() >= most_; }
    void add(int fd, const sockaddr_storage& peer, Clock::time_point now);

    // The waiting connections, for poll.
    void watch(std::vector<pollfd>& watched) const;
    // Reads what `watched` (filled by poll from the last watch, nothing added
    // since) says has come, and ends the waits that are over at `now`: each
    // connection done, bad or late goes out of the wait and into `outcomes`.
    void update(const pollfd* watched, Clock::time_point now, std::vector<Outcome>& outcomes);

    // The earliest deadline; max() if none wait.
    Clock::time_point nextDeadline() const;

    // Closes every waiting connection.
    void clear();

private:
    // Reads what the header still lacks; gives an outcome once there is one.
    static bool read(Connection& connection, Outcome& outcome);

    std::size_t most_;
    Clock::duration patience_;
    std::vector<Connection> waiting_;
};

}  // namespace server
