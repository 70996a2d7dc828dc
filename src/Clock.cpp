/*
 * Reads the steady clock and sleeps the calling thread against it.
 */
#include "Clock.h"

#include <thread>

namespace Clock {

TimePoint now() { return std::chrono::steady_clock::now(); }

void sleepUntil(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

}  // namespace Clock
