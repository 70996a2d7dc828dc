#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

// A stand-in for the game's clock: linked into the tests instead of the real
// one, it records every pause that is asked for and lets time pass at once.
namespace FakeClock {

using Duration = std::chrono::steady_clock::duration;

// How long each pause asked for lasts, from the moment it was asked.
const std::vector<Duration>& pauses();

// The time that has passed on the fake clock since the last reset.
Duration elapsed();

// Forgets the pauses and any latency or stall set up.
void reset();

// Every wake-up comes this much after its deadline, as with a real sleep.
void setWakeLatency(Duration latency);

// The process is held up for `stall` after the pause with this index (from 0),
// as if it had been suspended.
void stallAfter(std::size_t pauseIndex, Duration stall);

}  // namespace FakeClock
