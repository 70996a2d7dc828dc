// The book of running games: one record a slot, in a memory file that the
// manager keeps in its descriptor store across restarts, upgrades and
// crashes. Writing a game in or out is one write to that file, whatever the
// number of games, where a message to the manager for each game would cost
// the manager a walk of everything it stores.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server {

// What a new server needs to know of a game that an earlier one started.
struct GameRecord {
    unsigned long slot = 0;
    pid_t pid = 0;
    // All zero for a peer on a local socket.
    in6_addr peer{};
    // CLOCK_MONOTONIC, which every process on the machine shares.
    std::int64_t startNanoseconds = 0;
};

class GameBook {
public:
    // Slots are numbered below this (the server's bound on games at once).
    static constexpr unsigned long slots = 0x10000;

    // A new, empty book, a file without a name in FOLDER (the service's
    // runtime folder, in memory); nothing, with errno set, if none can be
    // made.
    static std::optional<GameBook> create(const std::string& folder);
    // The book an earlier server left in FD, which it takes; nothing if FD
    // holds no book of this layout, and FD is closed.
    static std::optional<GameBook> adopt(int fd);
    // The book that the running process PID holds, opened for reading
    // through its descriptors in /proc, which takes root; nothing if it
    // holds none.
    static std::optional<GameBook> readOf(pid_t pid);

    GameBook(GameBook&& other) noexcept;
    GameBook& operator=(GameBook&& other) noexcept;
    GameBook(const GameBook&) = delete;
    GameBook& operator=(const GameBook&) = delete;
    ~GameBook();

    int fd() const { return fd_; }
    // Each write is one call, which a crash either makes whole or not at all.
    bool write(const GameRecord& record) const;
    bool erase(unsigned long slot) const;
    // Every slot that holds a game, in slot order.
    std::vector<GameRecord> records() const;

private:
    explicit GameBook(int fd) : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace server
