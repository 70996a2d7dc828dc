// The server's command line.
#pragma once

#include "networks.h"

#include <string>
#include <vector>

namespace server {

// Each game slot runs as its own user and group, first id + slot. By default
// that is 0x7FFF0000-0x7FFFFFFF: no user database names these ids, no range
// that systemd documents reaches them (containers end at 0x6FFFFFFF, and the
// foreign range, 0x7FFE0000-0x7FFEFFFF, lies just below), and they stay below
// 2^31, where nothing that takes an id for a signed 32-bit number goes wrong.
// A second server on the same machine needs a block of its own (--first-id),
// or its games would share users with these.
constexpr unsigned long firstGameId = 0x7FFF0000;
constexpr unsigned long maxGames = 0x10000;
// The game's address space at its peak is about 7 MiB (its libraries
// included); a bound below twice that would end games that play by the rules.
constexpr unsigned long leastMemory = 16UL << 20;

struct Options {
    // What the command line asks for: to serve, or only the help or the
    // version, which need no game.
    enum class Asked { serve, help, version };
    Asked asked = Asked::serve;
    unsigned long games = 256;
    unsigned long gamesPerAddress = 8;
    // Players behind one NAT, or one host's addresses, share a block: it
    // holds more than an address, and still far fewer than the server.
    unsigned long gamesPerBlock = 32;
    unsigned long ipv4BlockBits = 24;
    unsigned long ipv6BlockBits = 64;
    // New games a minute, as a token bucket that holds a minute's worth;
    // 0: no bound.
    unsigned long startsPerAddress = 30;
    unsigned long startsPerBlock = 120;
    unsigned long seconds = 300;
    // Processor time of a game: a whole game takes about 70 ms on a quiet
    // host, but up to 3 s on one at load 100 to 300 whose kernel reclaims
    // memory, so the bound stays ten times above that. A flood is ended by
    // the game's own bound on what it writes (mostOutput), whatever the
    // load; this one is left for a game that spins without writing. It gets
    // SIGXCPU when this is used up, and is killed a second later if it
    // lingers.
    unsigned long cpuSeconds = 30;
    // A whole game's address space peaks at about 7 MiB; room to spare.
    unsigned long memory = 64UL << 20;
    // Processes and threads of a game's user: the game is one.
    unsigned long tasks = 1;
    unsigned long firstId = firstGameId;
    bool sameUser = false;
    // Networks that may connect; empty: everyone may.
    std::vector<Network> allowed;
    // Peers (doors, fronts) whose connections begin with a PROXY protocol
    // header that names the player's own address.
    std::vector<Network> proxyFrom;
    // Where the metrics go, in Prometheus's text format; "" for nowhere.
    std::string metricsFile;
    std::string game;
};

extern const char usage[];
// The usage and a line for each option, what --help prints.
extern const char help[];
// The server's name and version, what --version prints.
extern const char version[];

// The options and the game of a command line; false and why, in one line, if
// they are wrong or no game could run with them.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// Where the first of `count` ids from `first` lies in a range of ids that
// systemd documents for others; nullptr if none does.
const char* reservedIdRange(unsigned long first, unsigned long count);

}  // namespace server
