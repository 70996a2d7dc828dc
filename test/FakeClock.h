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

// How many bytes of output had been flushed when each pause began, as last
// told through outputFlushed().
const std::vector<std::size_t>& flushedAtPauses();

// The time that has passed on the fake clock since the last reset.
Duration elapsed();

// Forgets the pauses and any lateness set up. Time moves on by a second
// rather than back, as a real clock would between two runs of the game, so
// no schedule the game keeps from an earlier test carries over.
void reset();

// Every wake-up comes this much after its deadline, as with a real sleep.
void setWakeLatency(Duration latency);

// The wake-up from the pause with this index (from 0) comes `lateness` later
// still: a busy machine, a stopped process, or a player taking that long to
// answer after it.
void delayWake(std::size_t pauseIndex, Duration lateness);

// The output stream tells the clock the total it has flushed so far.
void outputFlushed(std::size_t bytes);

}  // namespace FakeClock
