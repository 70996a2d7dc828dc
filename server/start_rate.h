// A bound on how often games start from one address, or one block: a token
// bucket per key that holds a minute's worth of starts and refills at the
// bound's pace, kept as the time its bucket is next full (the generic cell
// rate algorithm). A key whose bucket is full needs no entry, so entries
// expire; and however many keys come, at most `most` are kept, the least
// recently started going first.
#pragma once

#include "address_map.h"

#include <chrono>
#include <cstddef>
#include <list>

namespace server {

class StartRate {
public:
    using Clock = std::chrono::steady_clock;

    // `perMinute` starts a minute (0: no bound), for `most` keys at most.
    StartRate(unsigned long perMinute, std::size_t most);

    // How long until a game may start for `key`: zero if it may now.
    Clock::duration wait(const in6_addr& key, Clock::time_point now) const;
    // Counts a start for `key`, which wait() allowed.
    void take(const in6_addr& key, Clock::time_point now);

    std::size_t kept() const { return entries_.size(); }

private:
    struct Entry {
        // When the bucket holds a minute's worth again.
        Clock::time_point full;
        std::list<in6_addr>::iterator place;
    };

    void expire(Clock::time_point now);

    Clock::duration interval_{};
    std::size_t most_;
    AddressMap<Entry> entries_;
    // Keys, the least recently started first.
    std::list<in6_addr> order_;
};

}  // namespace server
