#include "options.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace server {

const char usage[] =
    "usage: hex-duel-revenge-server [--games N] [--games-per-address N] [--seconds N]\n"
    "                               [--cpu-seconds N] [--memory BYTES] [--tasks N]\n"
    "                               [--first-id ID | --same-user] [--allow ADDRESS[/BITS]]...\n"
    "                               [--proxy-from ADDRESS[/BITS]]...\n"
    "                               GAME";

bool parseNumber(std::string_view text, unsigned long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    const struct {
        const char* name;
        unsigned long* value;
        unsigned long least;
        unsigned long most;
    } numbers[] = {
        {"--games", &options.games, 1, maxGames},
        {"--games-per-address", &options.gamesPerAddress, 1, maxGames},
        {"--seconds", &options.seconds, 1, 86400},
        {"--cpu-seconds", &options.cpuSeconds, 1, 86400},
        {"--memory", &options.memory, 0, 1UL << 40},
        {"--tasks", &options.tasks, 0, 1024},
        {"--first-id", &options.firstId, 1, lastId},
    };
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string_view option(argv[at]);
        if (option == "--same-user") {
            options.sameUser = true;
            continue;
        }
        const auto bad = [&] {
            error = "bad option or value: " + std::string(option);
            return false;
        };
        if (at + 1 == argc)
            return bad();
        const std::string_view value(argv[at + 1]);
        ++at;
        if (option == "--allow" || option == "--proxy-from") {
            const auto network = parseNetwork(value);
            if (!network)
                return bad();
            (option == "--allow" ? options.allowed : options.proxyFrom).push_back(*network);
            continue;
        }
        const auto* number = std::find_if(std::begin(numbers), std::end(numbers),
                                          [&](const auto& entry) { return option == entry.name; });
        if (number == std::end(numbers) || !parseNumber(value, *number->value) ||
            *number->value < number->least || *number->value > number->most) {
            return bad();
        }
    }
    if (at + 1 != argc) {
        error = "one game to serve, after the options";
        return false;
    }
    if (options.firstId + options.games - 1 > lastId) {
        error = "--first-id leaves too few ids below 2^31 for the games";
        return false;
    }
    options.game = argv[at];
    return true;
}

}  // namespace server
