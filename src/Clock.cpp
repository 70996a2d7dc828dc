#include "Clock.h"

#include <cerrno>
#include <ctime>

namespace Clock {

TimePoint now() { return std::chrono::steady_clock::now(); }

// The deadline itself goes to the kernel, on the clock the steady clock
// reads (CLOCK_MONOTONIC): no reading of the clock and no conversion to a
// length in between, so that being preempted there cannot lengthen a pause,
// and a signal's handler returning early leaves the same deadline to wait for.
void sleepUntil(TimePoint deadline) {
    const auto sinceStart = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceStart);
    timespec when{};
    when.tv_sec = static_cast<std::time_t>(seconds.count());
    when.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart - seconds).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

}  // namespace Clock
