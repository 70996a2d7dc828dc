/*
 * Keeps time in a variable that moves only when a pause is asked for or a test resets it, so
 * pauses take no real time. Each pause adds one entry to both lists, which therefore stay in step.
 */
#include "FakeClock.h"

#include <map>

#include "Clock.h"

namespace {

Clock::TimePoint start{};
Clock::TimePoint current{};
std::vector<FakeClock::Duration> recorded;
std::vector<std::size_t> recordedFlushed;
std::size_t flushed = 0;
FakeClock::Duration latency{};
std::map<std::size_t, FakeClock::Duration> delays;

}  // namespace

namespace Clock {

TimePoint now() { return current; }

void sleepUntil(TimePoint deadline) {
    // Taken before the push, this is the pause's own index, counted from 0 as in delayWake().
    const std::size_t index = recorded.size();
    recorded.push_back(deadline - current);
    recordedFlushed.push_back(flushed);
    // A deadline already past must not turn time back; its recorded length is negative.
    if (deadline > current) {
        current = deadline;
    }
    current += latency;
    if (const auto delay = delays.find(index); delay != delays.end()) {
        current += delay->second;
    }
}

}  // namespace Clock

namespace FakeClock {

const std::vector<Duration>& pauses() { return recorded; }

const std::vector<std::size_t>& flushedAtPauses() { return recordedFlushed; }

Duration elapsed() { return current - start; }

void reset() {
    start = current + std::chrono::seconds(1);
    current = start;
    recorded.clear();
    recordedFlushed.clear();
    flushed = 0;
    latency = Duration::zero();
    delays.clear();
}

void setWakeLatency(Duration wakeLatency) { latency = wakeLatency; }

void delayWake(std::size_t pauseIndex, Duration lateness) { delays[pauseIndex] = lateness; }

void outputFlushed(std::size_t bytes) { flushed = bytes; }

}  // namespace FakeClock
