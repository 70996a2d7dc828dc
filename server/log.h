// What the server says goes to standard error, which the journal takes a line
// at a time.
#pragma once

namespace server {

// One line of the journal, printf-style, the newline added.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

}  // namespace server
