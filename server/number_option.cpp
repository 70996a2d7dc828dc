/*
 * Reads numbers strictly, the whole text or nothing, and sets an option's variable only once its
 * bounds are met.
 */
#include "number_option.h"

#include <charconv>

namespace command_line {

bool parseNumber(std::string_view text, unsigned long& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Takes no sign or blank. The value may change even on failure: "12a" stores 12 and gives
    // false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool readNumberOption(const NumberOption& option, std::string_view text) {
    unsigned long number = 0;
    if (!parseNumber(text, number) || number < option.least || number > option.most)
        return false;
    *option.value = number;
    return true;
}

}  // namespace command_line
