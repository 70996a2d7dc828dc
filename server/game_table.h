// The games running at once, one a slot, and what the server asks of them on
// every event: a free slot, the games of an address or of its block, the next
// deadline and the game a pid belongs to. Each answer costs O(1), however many
// games run, so that a full server is no slower to refuse or reap than an
// empty one.
#pragma once

#include "address_map.h"
#include "networks.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace server {

using Clock = std::chrono::steady_clock;

struct Game {
    pid_t pid = 0;
    // Its slot, which the table gives it, and with it the user it runs as.
    std::uint32_t slot = 0;
    // Only for a game taken over; the server's own children are signalled by
    // their pids, which stay theirs until the server reaps them.
    int pidfd = -1;
    // Started by an earlier server: not this one's child, whose exit status
    // only the parent may read; its pidfd says when it ends.
    bool inherited = false;
    Peer peer;
    // The block of addresses the peer's address belongs to.
    in6_addr block{};
    Clock::time_point start;
    bool timedOut = false;
    // For a front's own connection (a PROXY LOCAL header): a health check,
    // if it ends as one does.
    bool local = false;
};

class GameTable {
public:
    // `slots` games at most, each ended `bound` after its start.
    GameTable(std::size_t slots, Clock::duration bound);

    std::size_t running() const { return byPid_.size(); }
    bool full() const { return free_.empty(); }
    std::size_t fromAddress(const in6_addr& address) const { return count(perAddress_, address); }
    std::size_t fromBlock(const in6_addr& block) const { return count(perBlock_, block); }

    // The slot the next game takes; the table must not be full.
    std::size_t nextSlot() const { return free_.back(); }
    // Puts the game in the next slot.
    void add(Game game);
    // Takes over a game an earlier server started, in the slot it had (it
    // runs as that slot's user), or past the slots new games get if that one
    // is not free or no longer there. Every game taken over goes in before
    // any other, the earliest started first, so that deadlines stay in order.
    // Gives the game as kept, its slot perhaps another.
    const Game& adopt(Game game);
    // The game of `pid`, if there is one.
    const Game* find(pid_t pid) const;
    // Takes out the game of `pid`, if there is one.
    std::optional<Game> remove(pid_t pid);

    // When the first game still running has its time up; max() if none.
    Clock::time_point nextDeadline() const;
    // The games whose time is up at `now`, each marked timed out and given
    // once; they hold their slots until they are removed.
    std::vector<pid_t> takeOverdue(Clock::time_point now);

    template <typename Visit>
    void forEach(Visit visit) const {
        for (const auto& [pid, slot] : byPid_)
            visit(slots_[slot].game);
    }

private:
    static constexpr std::uint32_t none = UINT32_MAX;

    // A game's slot, linked in start order while its time runs.
    struct Slot {
        Game game;
        std::uint32_t earlier = none;
        std::uint32_t later = none;
    };

    static std::size_t count(const AddressMap<std::uint32_t>& counts, const in6_addr& key);
    static void decrement(AddressMap<std::uint32_t>& counts, const in6_addr& key);
    void unlink(std::uint32_t slot);
    void place(std::uint32_t slot, Game& game);

    Clock::duration bound_;
    // The slots new games get; games taken over may lie past them.
    std::size_t slotsForNew_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::unordered_map<pid_t, std::uint32_t> byPid_;
    AddressMap<std::uint32_t> perAddress_;
    AddressMap<std::uint32_t> perBlock_;
    // Every game has the same time, so the earliest started is the first due.
    std::uint32_t earliest_ = none;
    std::uint32_t latest_ = none;
};

}  // namespace server
