#include "FakeClock.h"

#include <limits>

#include "Clock.h"

namespace {

Clock::TimePoint start{};
Clock::TimePoint current{};
std::vector<FakeClock::Duration> recorded;
FakeClock::Duration latency{};
std::size_t stallIndex = std::numeric_limits<std::size_t>::max();
FakeClock::Duration stallLength{};

}  // namespace

namespace Clock {

TimePoint now() { return current; }

void sleepUntil(TimePoint deadline) {
    recorded.push_back(deadline - current);
    if (deadline > current) {
        current = deadline;
    }
    current += latency;
    if (recorded.size() - 1 == stallIndex) {
        current += stallLength;
    }
}

}  // namespace Clock

namespace FakeClock {

const std::vector<Duration>& pauses() { return recorded; }

Duration elapsed() { return current - start; }

void reset() {
    current = start;
    recorded.clear();
    latency = Duration::zero();
    stallIndex = std::numeric_limits<std::size_t>::max();
    stallLength = Duration::zero();
}

void setWakeLatency(Duration wakeLatency) { latency = wakeLatency; }

void stallAfter(std::size_t pauseIndex, Duration stall) {
    stallIndex = pauseIndex;
    stallLength = stall;
}

}  // namespace FakeClock
