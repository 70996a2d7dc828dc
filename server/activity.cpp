/*
 * Counts each refusal, end and check twice: in a total that only grows, and in the bucket for its
 * second in a ring of sixty. Buckets are emptied only when a later event reuses them, so the
 * readers skip stale ones by their second's number.
 */
#include "activity.h"

#include <algorithm>

namespace server {

std::int64_t Activity::secondOf(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

Activity::Second& Activity::current(Clock::time_point now) {
    const std::int64_t number = secondOf(now);
    // Seconds 65 and 125 share slot 5, so the number stored in it tells which one its counts
    // belong to.
    Second& second = minute_[static_cast<std::size_t>(number) % seconds];
    if (second.number != number) {
        second = Second{};
        second.number = number;
    }
    return second;
}

template <typename Count>
std::uint64_t Activity::inLastMinute(Clock::time_point now, Count count) const {
    const std::int64_t number = secondOf(now);
    std::uint64_t sum = 0;
    for (const Second& second : minute_) {
        // At second 100 this takes 41 to 100. Early on the clock an unused bucket's -1 can pass
        // too, but it adds zero.
        if (second.number > number - static_cast<std::int64_t>(seconds) && second.number <= number)
            sum += count(second);
    }
    return sum;
}

void Activity::refused(Refusal why, Clock::time_point now) {
    ++refusals_[index(why)];
    ++events_;
    ++current(now).refusals[index(why)];
}

void Activity::ended(End how, Clock::time_point now) {
    ++ends_[index(how)];
    ++events_;
    // The bucket keeps one count for all kinds of end; only the totals tell them apart.
    ++current(now).ends;
}

void Activity::checked(Clock::time_point now) {
    ++checks_;
    ++events_;
    ++current(now).checks;
}

std::uint64_t Activity::refusalsInLastMinute(Refusal why, Clock::time_point now) const {
    return inLastMinute(now, [why](const Second& second) { return second.refusals[index(why)]; });
}

std::uint64_t Activity::endsInLastMinute(Clock::time_point now) const {
    return inLastMinute(now, [](const Second& second) { return second.ends; });
}

std::uint64_t Activity::checksInLastMinute(Clock::time_point now) const {
    return inLastMinute(now, [](const Second& second) { return second.checks; });
}

Activity::Clock::time_point Activity::nextChange(Clock::time_point now) const {
    const std::int64_t number = secondOf(now);
    std::int64_t oldest = INT64_MAX;
    for (const Second& second : minute_) {
        // Without this test, an unused bucket's -1 could pass for the oldest second while the
        // clock is below 59.
        const bool counts = second.ends != 0 || second.checks != 0 ||
                            std::any_of(second.refusals.begin(), second.refusals.end(),
                                        [](std::uint32_t count) { return count != 0; });
        if (counts && second.number > number - static_cast<std::int64_t>(seconds))
            oldest = std::min(oldest, second.number);
    }
    if (oldest == INT64_MAX)
        return Clock::time_point::max();
    // A count from second 41 is still in at 100 and out at 101, which is 41 + 60.
    return Clock::time_point(std::chrono::seconds(oldest + static_cast<std::int64_t>(seconds)));
}

}  // namespace server
