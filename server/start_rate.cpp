#include "start_rate.h"

#include <algorithm>

namespace server {

namespace {

constexpr std::chrono::minutes window(1);

}  // namespace

StartRate::StartRate(unsigned long perMinute, std::size_t most) : most_(most) {
    if (perMinute != 0)
        interval_ = std::chrono::duration_cast<Clock::duration>(window) /
                    static_cast<Clock::rep>(perMinute);
}

StartRate::Clock::duration StartRate::wait(const in6_addr& key, Clock::time_point now) const {
    if (interval_ == Clock::duration::zero())
        return Clock::duration::zero();
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return Clock::duration::zero();
    // A start takes one interval from the bucket, which must hold one.
    const auto ready = found->second.full - (window - interval_);
    return std::max(ready - now, Clock::duration::zero());
}

void StartRate::take(const in6_addr& key, Clock::time_point now) {
    if (interval_ == Clock::duration::zero())
        return;
    expire(now);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        Entry& entry = found->second;
        entry.full = std::max(entry.full, now) + interval_;
        order_.splice(order_.end(), order_, entry.place);
        return;
    }
    if (entries_.size() >= most_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{now + interval_, std::prev(order_.end())});
}

void StartRate::expire(Clock::time_point now) {
    // A full bucket is as good as none. The sweep stops at the first key
    // that is not full yet, though a later one may be; the bound on keys
    // holds all the same.
    while (!order_.empty()) {
        const auto found = entries_.find(order_.front());
        if (found->second.full > now)
            return;
        entries_.erase(found);
        order_.pop_front();
    }
}

}  // namespace server
