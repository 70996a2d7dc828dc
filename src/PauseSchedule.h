#pragma once

#include <chrono>

// The one schedule that every pause of the game keeps.
namespace PauseSchedule {

// Sleeps for about `length`: later wake-ups are made up by the pauses after
// them, within limits (see PauseSchedule.cpp).
void pause(std::chrono::milliseconds length);

}  // namespace PauseSchedule
