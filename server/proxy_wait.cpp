/*
 * Keeps sockets whose header is only partly read, driven by the caller's poll loop. Each round,
 * watch appends one entry per connection and update takes the same entries back by index, so the
 * list must not change in between. A descriptor is held here from add until update hands it out in
 * an outcome or clear closes it.
 */
#include "proxy_wait.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace server {

ProxyWait::ProxyWait(std::size_t most, Clock::duration patience)
    : most_(most), patience_(patience) {
    waiting_.reserve(most);
}

// Checks no bound itself: the caller asks full() first. Bytes that arrive later do not extend the
// deadline set here.
void ProxyWait::add(int fd, const sockaddr_storage& peer, Clock::time_point now) {
    Connection connection;
    connection.fd = fd;
    connection.peer = peer;
    connection.deadline = now + patience_;
    waiting_.push_back(connection);
}

void ProxyWait::watch(std::vector<pollfd>& watched) const {
    for (const Connection& connection : waiting_)
        watched.push_back({connection.fd, POLLIN, 0});
}

// Parses everything received so far anew before each recv: with 16 bytes received and 28 needed,
// it asks for 12. False means the socket has no more for now.
bool ProxyWait::read(Connection& connection, Outcome& outcome) {
    outcome = {Outcome::Kind::bad, connection.fd, connection.peer};
    for (;;) {
        const proxy::Parsed parsed = proxy::parse(connection.header, connection.received);
        if (parsed.status == proxy::Parsed::Status::bad)
            return true;
        if (parsed.status == proxy::Parsed::Status::done) {
            outcome.kind = Outcome::Kind::player;
            outcome.local = parsed.local;
            if (!parsed.local)
                outcome.address = parsed.source;
            return true;
        }
        // Never more than the header still needs: what follows is the game's.
        const ssize_t got = recv(connection.fd, connection.header + connection.received,
                                 parsed.needed - connection.received, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        // Zero is the peer's end of stream; errors not handled above, such as a reset, count as
        // closed too.
        if (got <= 0) {
            outcome.kind = Outcome::Kind::closed;
            return true;
        }
        connection.received += static_cast<std::size_t>(got);
    }
}

void ProxyWait::update(const pollfd* watched, Clock::time_point now,
                       std::vector<Outcome>& outcomes) {
    // From the back, so that taking one out leaves the others' places be.
    for (std::size_t index = waiting_.size(); index-- > 0;) {
        Connection& connection = waiting_[index];
        Outcome outcome{};
        // Reading comes before the deadline check, so a header completed in this round counts even
        // when its time is up.
        bool over = watched[index].revents != 0 && read(connection, outcome);
        if (!over && now >= connection.deadline) {
            outcome = {Outcome::Kind::late, connection.fd, connection.peer};
            over = true;
        }
        if (over) {
            outcomes.push_back(outcome);
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
}

ProxyWait::Clock::time_point ProxyWait::nextDeadline() const {
    auto next = Clock::time_point::max();
    for (const Connection& connection : waiting_)
        next = std::min(next, connection.deadline);
    return next;
}

void ProxyWait::clear() {
    for (const Connection& connection : waiting_)
        close(connection.fd);
    waiting_.clear();
}

}  // namespace server
