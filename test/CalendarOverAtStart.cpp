// Linked into a variant of the game to reach the end of the day loop that a
// real run never gets to: the calendar is already over when the first day is
// about to begin. The flag is constant-initialised, so this dynamic
// initialiser runs after it whatever the order of the program's objects.

#include "UserInterface.h"

namespace {

[[maybe_unused]] const bool calendarOver = (UserInterface::gameOver = true);

}  // namespace
