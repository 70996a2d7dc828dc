// The start of a game: a child process that becomes the game of one slot,
// on one connection, under that slot's user and the server's limits, with
// nothing of the server's but what the game needs.
#pragma once

#include "options.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace server {

// Why a game could not start: the step, the path it works on ("" if none),
// and the error.
struct StartFailure {
    const char* step;
    const char* path;
    int error;
};

class GameStarter {
public:
    // For `options.games` slots; `devNull` is every game's standard error.
    GameStarter(const Options& options, int devNull);
    ~GameStarter();
    GameStarter(const GameStarter&) = delete;
    GameStarter& operator=(const GameStarter&) = delete;

    // Whether the reports of failed starts and the children's stack could be
    // set up; errno if not.
    bool ready() const { return reports_ != nullptr; }

    // Starts the game of `slot` on connection `connection`; gives its pid,
    // or -1 with errno set if no process could be made. A game outlives its
    // server only where `handedOver`: the next server takes it over.
    pid_t start(int connection, std::size_t slot, bool handedOver);
    // Why the process last started for `slot`, now ended, could not become
    // the game, if it could not.
    std::optional<StartFailure> failure(std::size_t slot) const;

    // The signals the server does not leave at their default, and the
    // capabilities in its bounding set.
    struct Held {
        std::vector<int> signals;
        std::vector<int> boundingSet;
    };

    // What a child that could not become its game leaves for the server.
    struct Report {
        std::uint8_t step;
        int error;
    };

private:
    const Options& options_;
    const int devNull_;
    const pid_t server_;
    const int dumpable_;
    const Held held_;
    // Shared with every child until its exec, which a game cannot undo: no
    // game can write a report, nor make the server log its words.
    Report* reports_ = nullptr;
    char* childStack_ = nullptr;
};

}  // namespace server
