/*
 * Turns the server's argument list into an Options value, or into a one-line reason why no game
 * could be served with it. A loop takes the leading options and writes each value straight into
 * the caller's Options; what is left must be the game alone. Bounds of a single number are judged
 * as it is read, while rules between two options wait until all are known, so their order on the
 * command line does not matter. The last rule holds the ids that the games would run as against a
 * table of reserved ranges. The texts for usage, help and version are kept here too, for main to
 * print.
 */
#include "options.h"

#include "number_option.h"

#include <string_view>

namespace server {

const char usage[] =
    "usage: hex-duel-revenge-server [--games N] [--games-per-address N] [--games-per-block N]\n"
    "                               [--ipv4-block BITS] [--ipv6-block BITS]\n"
    "                               [--starts-per-address N] [--starts-per-block N]\n"
    "                               [--seconds N] [--cpu-seconds N] [--memory BYTES]\n"
    "                               [--tasks N]\n"
    "                               [--first-id ID | --same-user] [--allow ADDRESS[/BITS]]...\n"
    "                               [--proxy-from ADDRESS[/BITS]]... [--metrics-file PATH]\n"
    "                               GAME\n"
    "       hex-duel-revenge-server --help | --version";

// The defaults and ranges here are written out by hand: a change to a default in Options or to a
// bound in parseOptions needs the same change in this text.
const char help[] =
    "Serves GAME to every player who connects to the listening socket that systemd hands\n"
    "over, each game a process of its own with the connection as its standard input and\n"
    "output. Numbers are decimal, or hexadecimal after 0x; defaults in brackets.\n"
    "\n"
    "--games N               games at once [256]\n"
    "--games-per-address N   games at once from one address [8]\n"
    "--games-per-block N     games at once from one block of addresses [32]\n"
    "--ipv4-block BITS       the prefix length of an IPv4 block, 8 to 32 [24]\n"
    "--ipv6-block BITS       the prefix length of an IPv6 block, 16 to 128 [64]\n"
    "--starts-per-address N  new games a minute from one address, 0: no bound [30]\n"
    "--starts-per-block N    new games a minute from one block, 0: no bound [120]\n"
    "--seconds N             seconds before a game is ended, played or idle [300]\n"
    "--cpu-seconds N         seconds of processor time of one game [30]\n"
    "--memory BYTES          address space of one game, 0: no bound [67108864, 64 MiB]\n"
    "--tasks N               processes and threads of one game, 0: no bound [1]\n"
    "--first-id ID           the first of the users and groups the games run as\n"
    "                        [2147418112, 0x7FFF0000]\n"
    "--same-user             every game runs as the server's own user\n"
    "--allow ADDRESS[/BITS]  a network that may connect (repeatable) [everyone]\n"
    "--proxy-from ADDRESS[/BITS]\n"
    "                        a door or front (repeatable) whose connections begin with a\n"
    "                        PROXY protocol v2 header naming the player [none]\n"
    "--metrics-file PATH     where the metrics are kept, in Prometheus's text format,\n"
    "                        rewritten every 5 s; an absolute path [none]\n"
    "--help                  prints this help and exits\n"
    "--version               prints the version and exits\n"
    "\n"
    "See hex-duel-revenge-server(8).\n";

// HEX_VERSION has to expand to a string literal, since it is joined to its neighbours by literal
// concatenation.
const char version[] = "hex-duel-revenge-server " HEX_VERSION "\n";

namespace {

// The ranges of user and group ids that systemd documents as taken.
struct IdRange {
    // Both ends belong to the range, so a single id has first equal to last.
    unsigned long first;
    unsigned long last;
    const char* name;
};

// Kept in ascending order, so a block of ids that touches several ranges is reported under the
// lowest of them.
constexpr IdRange reservedIds[] = {
    {0, 0, "root"},
    {1, 999, "system users"},
    {1000, 60000, "regular users"},
    {60001, 60513, "home directories' users"},
    {61184, 65519, "dynamic users"},
    {65534, 65535, "nobody and the invalid id"},
    {0x80000, 0x6FFFFFFF, "containers' users"},
    {0x7FFE0000, 0x7FFEFFFF, "the foreign range"},
    // Where ids turn negative as signed 32-bit numbers, up to the largest.
    {0x80000000, 0xFFFFFFFF, "ids at or above 2^31"},
};

}  // namespace

const char* reservedIdRange(unsigned long first, unsigned long count) {
    // The last id is itself used, hence the 1 taken off: 256 games from 0x7FFF0000 end at
    // 0x7FFF00FF. A count of 0 would put it before `first`; parseOptions passes at least 1.
    const unsigned long last = first + count - 1;
    for (const IdRange& range : reservedIds) {
        // Two inclusive ranges overlap when each starts no later than the other ends. Ids 60514 to
        // 60769 pass between two entries, while 60400 to 60655 meet the one that ends at 60513.
        if (first <= range.last && range.first <= last)
            return range.name;
    }
    return nullptr;
}

// On failure `options` may already hold the values read before the bad one, so a caller should use
// it only after true.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    bool firstIdGiven = false;
    // Each entry points into the caller's Options, so an accepted number lands there at once and a
    // repeated option overwrites the earlier value.
    const command_line::NumberOption numbers[] = {
        {"--games", &options.games, 1, maxGames},
        {"--games-per-address", &options.gamesPerAddress, 1, maxGames},
        {"--games-per-block", &options.gamesPerBlock, 1, maxGames},
        {"--ipv4-block", &options.ipv4BlockBits, 8, 32},
        {"--ipv6-block", &options.ipv6BlockBits, 16, 128},
        {"--starts-per-address", &options.startsPerAddress, 0, 60000},
        {"--starts-per-block", &options.startsPerBlock, 0, 60000},
        {"--seconds", &options.seconds, 1, 86400},
        {"--cpu-seconds", &options.cpuSeconds, 1, 86400},
        {"--memory", &options.memory, 0, 1UL << 40},
        {"--tasks", &options.tasks, 0, 1024},
        {"--first-id", &options.firstId, 0, 0xFFFFFFFF},
    };
    int at = 1;
    // The first argument without a leading dash ends the options, so an option after the game is
    // not read as one but counts as a surplus argument.
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string_view option(argv[at]);
        // Returns at once, leaving the rest unread and `game` possibly empty: the caller must look
        // at `asked` before it serves.
        if (option == "--help" || option == "--version") {
            options.asked = option == "--help" ? Options::Asked::help : Options::Asked::version;
            return true;
        }
        // Handled before the check for a following argument, because this option takes no value.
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
        // Steps over the value, and the loop's own increment then moves to the next option. A
        // value may therefore begin with a dash without being taken for an option.
        ++at;
        if (option == "--metrics-file") {
            if (value.empty() || value[0] != '/')
                return bad();
            options.metricsFile = value;
            continue;
        }
        if (option == "--allow" || option == "--proxy-from") {
            const auto network = parseNetwork(value);
            if (!network)
                return bad();
            (option == "--allow" ? options.allowed : options.proxyFrom).push_back(*network);
            continue;
        }
        const command_line::NumberOption* number = command_line::findNumberOption(numbers, option);
        if (number == nullptr || !command_line::readNumberOption(*number, value))
            return bad();
        // Comparing addresses tells that this was --first-id, even if the value given equals the
        // default; the number alone could not show that.
        firstIdGiven = firstIdGiven || number->value == &options.firstId;
    }
    // Exactly one argument must remain: none leaves `at` equal to argc, and two leave it two
    // short.
    if (at + 1 != argc) {
        error = "one game to serve, after the options";
        return false;
    }
    options.game = argv[at];
    const auto refuse = [&](std::string reason) {
        error = std::move(reason);
        return false;
    };
    if (options.sameUser && firstIdGiven)
        return refuse("--same-user gives no game an id of its own: it takes no --first-id");
    // Defaults count as well: --games-per-block 4 on its own is refused, because the default of 8
    // for one address exceeds it.
    if (options.gamesPerAddress > options.gamesPerBlock)
        return refuse("--games-per-address is more than --games-per-block lets one address have");
    // A block bound of 0 means none, so nothing can exceed it. An address bound of 0 passes too,
    // and the block's bound still limits that address.
    if (options.startsPerBlock != 0 && options.startsPerAddress > options.startsPerBlock) {
        return refuse("--starts-per-address is more than --starts-per-block lets one address have");
    }
    if (options.memory != 0 && options.memory < leastMemory)
        return refuse(
            "--memory leaves a game too little to run: 16 MiB at least, or 0 for no bound");
    if (!options.sameUser) {
        // With the default first id, even the most games, 0x10000, end at 0x7FFFFFFF, one below
        // the next reserved range. Starting at 0x7FFF8000, 0x8000 games still fit and one more is
        // refused.
        if (const char* taken = reservedIdRange(options.firstId, options.games)) {
            return refuse("--first-id and --games give games ids that systemd keeps for " +
                          std::string(taken));
        }
    }
    return true;
}

}  // namespace server
