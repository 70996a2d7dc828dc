// The numbers on a command line, which the game server and the browsers'
// door read alike, so that an operator may write them the same way to both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace command_line {

// A whole unsigned number, decimal or hexadecimal after 0x.
bool parseNumber(std::string_view text, unsigned long& value);

// An option that takes a number, and the least and the most it may be.
struct NumberOption {
    const char* name;
    unsigned long* value;
    unsigned long least;
    unsigned long most;
};

// The option called `name` in `options`; nullptr if none is.
template <std::size_t count>
const NumberOption* findNumberOption(const NumberOption (&options)[count], std::string_view name) {
    const NumberOption* found =
        std::find_if(std::begin(options), std::end(options),
                     [&](const NumberOption& option) { return name == option.name; });
    return found == std::end(options) ? nullptr : found;
}

// Whether `text` is a number within the option's bounds; only then is it
// the option's value.
bool readNumberOption(const NumberOption& option, std::string_view text);

}  // namespace command_line
