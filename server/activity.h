// What the server has done: counts since it started, which the metrics file
// gives, and the last minute's, which the status line and the full server's
// message give. Each event costs O(1), however many games run, and so does
// each question: the minute is a ring of one-second buckets.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server {

// Why a connection got no game.
enum class Refusal {
    full,
    gamesPerAddress,
    gamesPerBlock,
    startsPerAddress,
    startsPerBlock,
    notAllowed,
    proxyHeader,
    proxyHeadersAtOnce,
    noProcess,
};
constexpr std::size_t refusalKinds = 9;

// How a game ended. A front's health checks are counted apart.
enum class End {
    status0,
    status1,
    status2,
    statusOther,
    // Taken over from an earlier server, on a kernel that keeps no exit
    // status for a process's pidfd once the process is gone.
    statusUnknown,
    killedForTime,
    killedForCpu,
    killedForMemory,
    killedBySignal,
    killedAtShutdown,
    notStarted,
};
constexpr std::size_t endKinds = 11;

class Activity {
public:
    using Clock = std::chrono::steady_clock;

    void started() {
        ++starts_;
        ++events_;
    }
    void refused(Refusal why, Clock::time_point now);
    void ended(End how, Clock::time_point now);
    void checked(Clock::time_point now);
    void tookOver(std::size_t games) {
        takenOver_ += games;
        events_ += games;
    }

    std::uint64_t starts() const { return starts_; }
    std::uint64_t refusals(Refusal why) const { return refusals_[index(why)]; }
    std::uint64_t ends(End how) const { return ends_[index(how)]; }
    std::uint64_t checks() const { return checks_; }
    std::uint64_t takenOver() const { return takenOver_; }
    // Events of every kind so far, which tells whether any came since.
    std::uint64_t events() const { return events_; }

    // In the minute up to `now`.
    std::uint64_t refusalsInLastMinute(Refusal why, Clock::time_point now) const;
    std::uint64_t endsInLastMinute(Clock::time_point now) const;
    std::uint64_t checksInLastMinute(Clock::time_point now) const;
    // When the last minute's counts next change with no new event: when
    // the oldest second that holds one falls out of it; max() if none does.
    Clock::time_point nextChange(Clock::time_point now) const;

private:
    static constexpr std::size_t seconds = 60;

    struct Second {
        std::int64_t number = -1;
        std::array<std::uint32_t, refusalKinds> refusals{};
        std::uint32_t ends = 0;
        std::uint32_t checks = 0;
    };

    template <typename Kind>
    static std::size_t index(Kind kind) {
        return static_cast<std::size_t>(kind);
    }
    static std::int64_t secondOf(Clock::time_point time);
    // The bucket of `now`'s second, emptied if it held an older one.
    Second& current(Clock::time_point now);
    template <typename Count>
    std::uint64_t inLastMinute(Clock::time_point now, Count count) const;

    std::uint64_t starts_ = 0;
    std::array<std::uint64_t, refusalKinds> refusals_{};
    std::array<std::uint64_t, endKinds> ends_{};
    std::uint64_t checks_ = 0;
    std::uint64_t takenOver_ = 0;
    std::uint64_t events_ = 0;
    std::array<Second, seconds> minute_{};
};

}  // namespace server
