#include "PauseSchedule.h"

#include <algorithm>
#include <optional>

#include "Clock.h"
#include "UserInterface.h"

namespace {

// Lateness of this much or more is a stall (the process was stopped, the
// machine froze, or the player took a while to answer), not the scheduling
// delay of a busy machine: five characters' pauses.
constexpr std::chrono::milliseconds stallThreshold{5 * UserInterface::miniInterval};

// When the latest pause should have ended; empty until the first pause.
std::optional<Clock::TimePoint> scheduled;

}  // namespace

namespace PauseSchedule {

// Every pause of the game keeps to one schedule, so that the lateness of a
// wake-up is made up by the pauses after it instead of adding up over the
// run. It is made up gradually: a pause is never cut below half its length,
// so text stays on screen long enough to be read. After a stall there is
// nothing to make up; rushing out what was missed would be a burst of text,
// so the schedule starts afresh and every pause keeps its full length.
void pause(std::chrono::milliseconds length) {
    const Clock::TimePoint now = Clock::now();
    if (!scheduled || now - *scheduled >= stallThreshold) {
        scheduled = now + length;
    } else {
        *scheduled += length;
    }
    Clock::sleepUntil(std::max(*scheduled, now + length / 2));
}

}  // namespace PauseSchedule
