// The server's command line.
#pragma once

#include "networks.h"

#include <string>
#include <string_view>
#include <vector>

namespace server {

// Each game slot runs as its own user and group, first id + slot. By default
// no user database names these ids and no range that systemd hands out
// (system and regular users, DynamicUser=, containers up to 0x6FFFFFFF)
// reaches them; they stay below 2^31, where nothing that takes an id for a
// signed 32-bit number goes wrong. A second server on the same machine needs a
// block of its own (--first-id), or its games would share users with these.
constexpr unsigned long firstGameId = 0x7FFF0000;
constexpr unsigned long lastId = 0x7FFFFFFF;
constexpr unsigned long maxGames = 0x10000;

struct Options {
    unsigned long games = 256;
    unsigned long gamesPerAddress = 8;
    unsigned long seconds = 300;
    // Processor time of a game: a whole game takes about 70 ms, so a game
    // that needs seconds is being fed a flood. It gets SIGXCPU when this is
    // used up, and is killed a second later if it lingers.
    unsigned long cpuSeconds = 3;
    // A whole game's address space peaks at about 6 MiB; room to spare.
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
    std::string game;
};

extern const char usage[];

// A whole unsigned number.
bool parseNumber(std::string_view text, unsigned long& value);

// The options and the game of a command line; false and why, if it is wrong.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

}  // namespace server
