// What the server says goes to standard error, which the journal takes a line
// at a time. The server never waits for its log: a journal that falls behind
// must not stall the games, so a line that cannot be written at once is
// dropped, counted, and the count said in the next line that can be.
#pragma once

#include <cstddef>

namespace server {

// Makes standard error non-blocking; false if it could not be.
bool logWithoutWaiting();

// One line of the journal, printf-style, the newline added; longer lines are cut.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// The lines dropped so far, whether their count was said yet or not.
std::size_t droppedLines();

}  // namespace server
