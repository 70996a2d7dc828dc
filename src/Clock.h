#pragma once

#include <chrono>

// The only way the game waits. Keeping it behind two functions lets the
// tests link their own clock instead and watch every pause without sleeping.
namespace Clock {

using TimePoint = std::chrono::steady_clock::time_point;

// A monotonic reading, so that pacing is immune to changes of the wall clock.
TimePoint now();

// Blocks the calling thread until `deadline` has passed.
void sleepUntil(TimePoint deadline);

}  // namespace Clock
