/*
 * Exercises the table of running games: its counts per address and block, its slots and its
 * deadlines. Process ids, addresses and times are made up and handed in, so no process is started
 * and no test waits. A game goes in by add() and leaves by remove(), even after takeOverdue() has
 * reported it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "game_table.h"
#include "options.h"

namespace {

using namespace std::chrono_literals;
using server::Clock;
using server::Game;
using server::GameTable;

const Clock::time_point start{1h};

// Only the last two bytes vary, and host 0 stands for the block itself, as in game().
in6_addr address(unsigned char block, unsigned char host) {
    in6_addr kept{};
    kept.s6_addr[14] = block;
    kept.s6_addr[15] = host;
    return kept;
}

Game game(pid_t pid, in6_addr peer, Clock::time_point started) {
    Game made;
    made.pid = pid;
    made.peer.address = peer;
    made.block = address(peer.s6_addr[14], 0);
    made.start = started;
    return made;
}

TEST(GameTable, CountsEachAddressAndBlockAsGamesComeAndGo) {
    GameTable table(4, 10s);
    table.add(game(101, address(1, 1), start));
    table.add(game(102, address(1, 1), start));
    table.add(game(103, address(1, 2), start));
    EXPECT_EQ(table.running(), 3U);
    EXPECT_EQ(table.fromAddress(address(1, 1)), 2U);
    EXPECT_EQ(table.fromAddress(address(1, 2)), 1U);
    EXPECT_EQ(table.fromAddress(address(2, 1)), 0U);
    EXPECT_EQ(table.fromBlock(address(1, 0)), 3U);
    ASSERT_TRUE(table.remove(102));
    EXPECT_EQ(table.fromAddress(address(1, 1)), 1U);
    EXPECT_EQ(table.fromBlock(address(1, 0)), 2U);
    // A process id that is gone or was never added is refused and leaves the counts alone.
    EXPECT_FALSE(table.remove(102));
    EXPECT_FALSE(table.remove(999));
    EXPECT_EQ(table.running(), 2U);
}

TEST(GameTable, FillsEverySlotOnceAndReusesFreedOnes) {
    GameTable table(3, 10s);
    std::set<std::size_t> slots;
    for (pid_t pid = 1; pid <= 3; ++pid) {
        ASSERT_FALSE(table.full());
        slots.insert(table.nextSlot());
        table.add(game(pid, address(1, 1), start));
    }
    EXPECT_EQ(slots, (std::set<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(table.full());
    // Process 2 was given slot 1, so that is the one that comes free.
    table.remove(2);
    ASSERT_FALSE(table.full());
    EXPECT_EQ(table.nextSlot(), 1U);
}

// Shifting the number right by 8 gives 256 games in a row the same block: numbers 1792 to 2047 are
// block 7. Process ids start at 2, so the last game has maxGames + 1, and removing it frees the
// last slot.
TEST(GameTable, HoldsAsManyGamesAsTheServerMayRun) {
    GameTable table(server::maxGames, 10s);
    for (std::size_t number = 0; number < server::maxGames; ++number) {
        ASSERT_FALSE(table.full());
        const auto block = static_cast<unsigned char>(number >> 8);
        table.add(game(static_cast<pid_t>(number + 2), address(block, 1), start));
    }
    EXPECT_TRUE(table.full());
    EXPECT_EQ(table.running(), server::maxGames);
    EXPECT_EQ(table.fromBlock(address(7, 0)), 256U);
    EXPECT_EQ(table.takeOverdue(start + 10s).size(), server::maxGames);
    ASSERT_TRUE(table.remove(server::maxGames + 1));
    EXPECT_EQ(table.nextSlot(), server::maxGames - 1);
}

// With 10 seconds each, the games are due 10, 11, 12 and 13 seconds after the start. Once 1 and 3
// are gone the next is 11, and a deadline equal to the time asked about counts as overdue, so 13
// yields both 2 and 4.
TEST(GameTable, GamesRunOutOfTimeInStartOrderWhicheverEndFirst) {
    GameTable table(4, 10s);
    EXPECT_EQ(table.nextDeadline(), Clock::time_point::max());
    table.add(game(1, address(1, 1), start));
    table.add(game(2, address(1, 2), start + 1s));
    table.add(game(3, address(1, 3), start + 2s));
    table.add(game(4, address(1, 4), start + 3s));
    EXPECT_EQ(table.nextDeadline(), start + 10s);
    // The first and a middle one end by themselves.
    table.remove(1);
    table.remove(3);
    EXPECT_EQ(table.nextDeadline(), start + 11s);
    EXPECT_TRUE(table.takeOverdue(start + 10s).empty());
    EXPECT_EQ(table.takeOverdue(start + 13s), (std::vector<pid_t>{2, 4}));
    // Ended, but not reaped yet: their slots stay taken, and nothing is due.
    EXPECT_EQ(table.nextDeadline(), Clock::time_point::max());
    EXPECT_TRUE(table.takeOverdue(start + 20s).empty());
    EXPECT_EQ(table.running(), 2U);
    const auto reaped = table.remove(4);
    ASSERT_TRUE(reaped);
    EXPECT_TRUE(reaped->timedOut);
    table.add(game(5, address(1, 5), start + 20s));
    EXPECT_EQ(table.nextDeadline(), start + 30s);
}

}  // namespace
