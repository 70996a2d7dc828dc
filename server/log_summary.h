// Events that a flood of connections can repeat without end (refusals of one
// kind, games that end at once) get a line each while they are few. Past
// `linesAPeriod` lines in a period, they are only counted, and when the
// period is over one line sums them up: how many, and the address and the
// block that sent most. So a flood costs the log a few lines a period,
// whatever its size, and still says who is behind it.
#pragma once

#include "address_map.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace server {

class LogSummary {
public:
    using Clock = std::chrono::steady_clock;

    // The prefix lengths of a block, as the server's bounds have them.
    struct BlockBits {
        unsigned ipv4;
        unsigned ipv6;
    };

    // The summary reads "<verb> N more <noun> in S s, most from ...".
    LogSummary(std::string verb, std::string noun, std::size_t linesAPeriod, Clock::duration period,
               BlockBits blockBits);

    // Whether the event of `address` may have a line of its own; if not, it
    // is counted for the summary.
    bool ownLine(const in6_addr& address, Clock::time_point now);

    // Says the summary of what was counted once its period is over, or at
    // once if `now` is max().
    void sayIfDue(Clock::time_point now);

    // When sayIfDue has a line to say; max() if nothing is counted.
    Clock::time_point due() const;

private:
    // Beyond this many addresses a period, the rest are counted in all but
    // not by address, so that a flood from many addresses costs no memory.
    static constexpr std::size_t trackedAddresses = 4096;

    static void count(AddressMap<std::uint32_t>& counts, const in6_addr& key);

    std::string verb_;
    std::string noun_;
    std::size_t linesAPeriod_;
    Clock::duration period_;
    BlockBits blockBits_;
    Clock::time_point periodStart_{};
    std::size_t lines_ = 0;
    std::size_t counted_ = 0;
    AddressMap<std::uint32_t> perAddress_;
    AddressMap<std::uint32_t> perBlock_;
};

}  // namespace server
