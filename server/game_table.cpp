/*
 * Keeps games in numbered slots, with a stack of free slots, an index by pid and counts by address
 * and block. Slots whose time still runs are also linked by index in start order, so the next
 * deadline is at the head. takeOverdue cuts a game from that list but leaves its slot and counts
 * held until remove.
 */
#include "game_table.h"

namespace server {

GameTable::GameTable(std::size_t slots, Clock::duration bound) : bound_(bound), slots_(slots) {
    free_.reserve(slots);
    // Taken from the back: the lowest slots first.
    for (std::size_t slot = slots; slot-- > 0;)
        free_.push_back(static_cast<std::uint32_t>(slot));
    byPid_.reserve(slots);
    perAddress_.reserve(slots);
    perBlock_.reserve(slots);
}

std::size_t GameTable::count(const AddressMap<std::uint32_t>& counts, const in6_addr& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

// KEY must have a count, as the lookup is not checked. Dropping it at zero keeps the map to
// addresses with games.
void GameTable::decrement(AddressMap<std::uint32_t>& counts, const in6_addr& key) {
    const auto found = counts.find(key);
    if (--found->second == 0)
        counts.erase(found);
}

void GameTable::add(const Game& game) {
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    slots_[slot] = Slot{game, latest_, none};
    slots_[slot].game.slot = slot;
    if (latest_ == none)
        earliest_ = slot;
    else
        slots_[latest_].later = slot;
    latest_ = slot;
    byPid_.emplace(game.pid, slot);
    ++perAddress_[game.peer.address];
    ++perBlock_[game.block];
}

void GameTable::unlink(std::uint32_t slot) {
    Slot& unlinked = slots_[slot];
    (unlinked.earlier == none ? earliest_ : slots_[unlinked.earlier].later) = unlinked.later;
    (unlinked.later == none ? latest_ : slots_[unlinked.later].earlier) = unlinked.earlier;
    unlinked.earlier = unlinked.later = none;
}

std::optional<Game> GameTable::remove(pid_t pid) {
    const auto found = byPid_.find(pid);
    if (found == byPid_.end())
        return std::nullopt;
    const std::uint32_t slot = found->second;
    byPid_.erase(found);
    Game game = slots_[slot].game;
    // A timed-out game is already off the list. Unlinking it again, with both links none, would
    // set earliest_ and latest_ to none and lose all the others.
    if (!game.timedOut)
        unlink(slot);
    decrement(perAddress_, game.peer.address);
    decrement(perBlock_, game.block);
    slots_[slot].game = Game{};
    free_.push_back(slot);
    return game;
}

Clock::time_point GameTable::nextDeadline() const {
    return earliest_ == none ? Clock::time_point::max() : slots_[earliest_].game.start + bound_;
}

std::vector<pid_t> GameTable::takeOverdue(Clock::time_point now) {
    std::vector<pid_t> overdue;
    // Start order lets the walk stop at the first game not yet due.
    while (earliest_ != none && slots_[earliest_].game.start + bound_ <= now) {
        Game& game = slots_[earliest_].game;
        game.timedOut = true;
        overdue.push_back(game.pid);
        unlink(earliest_);
    }
    return overdue;
}

}  // namespace server
