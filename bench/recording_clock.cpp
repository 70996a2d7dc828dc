// The game's clock for the floor's recording: linked into the game instead
// of the real clock, it lets time pass at once and writes, for every pause,
// when it ends and how many bytes of output the game had written by then,
// one `nanoseconds bytes` line each on standard error. With standard output
// a file, whose offset is what the game has written (every write is flushed
// before its pause), the two files are the game's bytes and its schedule.

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Clock.h"

namespace {

Clock::TimePoint current{};

}  // namespace

namespace Clock {

TimePoint now() { return current; }

void sleepUntil(TimePoint deadline) {
    if (deadline > current)
        current = deadline;
    const auto written = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    const auto at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(current.time_since_epoch());
    std::fprintf(stderr, "%lld %lld\n", static_cast<long long>(at.count()),
                 static_cast<long long>(written));
}

}  // namespace Clock
