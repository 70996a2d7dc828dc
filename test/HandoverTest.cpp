#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "game_book.h"
#include "handover.h"

namespace {

using server::GameBook;
using server::GameRecord;

// The start time is the largest signed 64-bit number, so storage that narrowed it would show up in
// same. The peer is parsed as IPv6 text, so an IPv4 peer must be given in its mapped form, as in
// ::ffff:192.0.2.1.
GameRecord record(unsigned long slot, pid_t pid, const char* peer) {
    GameRecord made;
    made.slot = slot;
    made.pid = pid;
    made.startNanoseconds = 9223372036854775807;
    inet_pton(AF_INET6, peer, &made.peer);
    return made;
}

// The peer is compared as its 16 raw bytes, since in6_addr has no equality operator of its own.
bool same(const GameRecord& one, const GameRecord& other) {
    return one.slot == other.slot && one.pid == other.pid &&
           one.startNanoseconds == other.startNanoseconds &&
           std::memcmp(&one.peer, &other.peer, sizeof one.peer) == 0;
}

// Keeps the order of the records, so a comparison with an expected list checks their order as well
// as their slots.
std::vector<unsigned long> slotsOf(const std::vector<GameRecord>& records) {
    std::vector<unsigned long> slots;
    for (const GameRecord& each : records)
        slots.push_back(each.slot);
    return slots;
}

TEST(GameBook, WhatOneServerWritesTheNextReads) {
    auto book = GameBook::create("/dev/shm");
    ASSERT_TRUE(book);
    // The first slot, the last one, and a peer on a local socket.
    const GameRecord kept[] = {record(0, 1, "::ffff:192.0.2.1"),
                               record(GameBook::slots - 1, 4194304, "2001:db8::ff00:42:8329"),
                               record(300, 77, "::")};
    for (const GameRecord& each : kept)
        ASSERT_TRUE(book->write(each));
    // Slot 300 is filled first and then erased, so its absence from the list below shows that
    // erase took effect and left the other two records alone.
    ASSERT_TRUE(book->erase(300));
    // Out of the book, or no process: nothing is written.
    EXPECT_FALSE(book->write(record(GameBook::slots, 5, "::")));
    EXPECT_FALSE(book->write(record(7, 0, "::")));
    // Slots count from 0, so GameBook::slots is one past the last slot, GameBook::slots - 1, which
    // was accepted above.
    EXPECT_FALSE(book->erase(GameBook::slots));

    // The next server gets its own descriptor of the same file.
    const auto next = GameBook::adopt(dup(book->fd()));
    ASSERT_TRUE(next);
    // The first book is still open at this point: what it wrote must be readable without closing
    // it first.
    const auto read = next->records();
    // Stops the test unless there are exactly two records, because the next lines index read[0]
    // and read[1].
    ASSERT_EQ(slotsOf(read), (std::vector<unsigned long>{0, GameBook::slots - 1}));
    EXPECT_TRUE(same(read[0], kept[0]));
    EXPECT_TRUE(same(read[1], kept[1]));
}

TEST(GameBook, AnotherFileIsNoBook) {
    const auto book = GameBook::create("/dev/shm");
    ASSERT_TRUE(book);
    // A size of -1 stands for the real book's size, looked up with fstat in the loop. No case has
    // both the right size and the right start, so neither is enough alone for adopt to accept a
    // file.
    struct Case {
        const char* what;
        long size;
        bool keepStart;
    } const cases[] = {
        {"empty", 0, false},
        {"the book's size, another start", -1, false},
        {"the book's start, another size", 4096, true},
    };
    for (const Case& each : cases) {
        const int fd = memfd_create("other", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat status {};
        ASSERT_EQ(fstat(book->fd(), &status), 0);
        // Growing an empty file fills it with zero bytes, so the second case has the book's length
        // but none of its content.
        ASSERT_EQ(ftruncate(fd, each.size < 0 ? status.st_size : each.size), 0);
        if (each.keepStart) {
            char start[64];
            // pread and pwrite name their offset, so copying the start does not move the file
            // position of either descriptor.
            ASSERT_EQ(pread(book->fd(), start, sizeof start, 0), 64);
            ASSERT_EQ(pwrite(fd, start, sizeof start, 0), 64);
        }
        EXPECT_FALSE(GameBook::adopt(fd)) << each.what;
    }
}

TEST(GameBook, TheBookOfARunningProcessIsReadThroughItsDescriptors) {
    // A file of the book's size, but no book, comes first among them.
    const int other = memfd_create("other", MFD_CLOEXEC);
    ASSERT_GE(other, 0);
    const auto book = GameBook::create("/dev/shm");
    ASSERT_TRUE(book);
    struct stat status {};
    ASSERT_EQ(fstat(book->fd(), &status), 0);
    ASSERT_EQ(ftruncate(other, status.st_size), 0);
    ASSERT_TRUE(book->write(record(3, 42, "::ffff:192.0.2.3")));

    const auto read = GameBook::readOf(getpid());
    ASSERT_TRUE(read);
    EXPECT_NE(read->fd(), book->fd());
    const auto records = read->records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(same(records[0], record(3, 42, "::ffff:192.0.2.3")));
    // What reads the book never writes in it.
    EXPECT_FALSE(read->erase(3));
    close(other);

    const pid_t reaped = fork();
    if (reaped == 0)
        _exit(0);
    ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
    EXPECT_FALSE(GameBook::readOf(reaped));
}

TEST(StoreName, ReadsWhatTheVersionBeforeStored) {
    // Slot 255, pid 4194304, started at the latest time there is, from
    // ::ffff:192.0.2.1.
    const std::string peer = "00000000000000000000ffffc0000201";
    const std::string whole = "game-255-4194304-9223372036854775807-" + peer;
    const auto parsed = server::parseStoreName(whole);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(same(*parsed, record(255, 4194304, "::ffff:192.0.2.1")));

    // Each "game-" name here spoils one part of a good one. The sign and the "g" replace a digit,
    // so the peer keeps its 32 characters and only a check of each character can refuse it.
    // 18446744073709551616 is 2^64; a parser that let it wrap in 64 bits would take it for slot 0.
    for (const std::string& name : {
             std::string("hex-duel-revenge.socket"), std::string("watcher"),
             std::string("lifeline"), std::string("games"), std::string(""),
             whole.substr(0, whole.size() - 1),           // a peer cut short
             whole + "0",                                 // one too long
             "game-1-2-3-" + std::string(31, '0') + "g",  // not hexadecimal
             "game-1-2-3-+" + std::string(31, '0'),       // a sign
             "game-1-2-" + peer,                          // a field missing
             "game-1--2-3-" + peer,                       // an empty field
             "game-65536-2-3-" + peer,                    // past every slot
             "game-1-0-3-" + peer,                        // no process
             "game-1-2-3x-" + peer,
             "game-18446744073709551616-2-3-" + peer,  // out of range
         }) {
        EXPECT_FALSE(server::parseStoreName(name)) << name;
    }
}

// Processes to stand for games: each waits until it is killed.
class RunningGames : public ::testing::Test {
protected:
    // The parent notes the child's pid for TearDown. The child does not return from here into the
    // test body, which would otherwise run twice.
    pid_t waiting() {
        const pid_t child = fork();
        if (child == 0) {
            pause();
            // _exit skips the exit handlers and the flushing of stdio buffers that the child
            // copied from the test process.
            _exit(0);
        }
        children_.push_back(child);
        return child;
    }

    // GoogleTest calls this even after a failed ASSERT, so the children do not outlive the test.
    // SIGKILL cannot be caught or ignored, which is why the waitpid after it comes to an end. A
    // test that wrote no listing has nothing to remove, and the result of remove is ignored.
    void TearDown() override {
        for (const pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        std::remove(procs_.c_str());
    }

    std::string procsListing(const std::vector<pid_t>& pids) {
        std::ofstream file(procs_);
        for (const pid_t pid : pids)
            file << pid << '\n';
        // The stream is flushed and closed on return, before the caller can open the path.
        return procs_;
    }

    // Holds only the children made by waiting; a test that forks by itself must reap its own.
    std::vector<pid_t> children_;
    // Each test runs in a process of its own, side by side with the others.
    const std::string procs_ =
        ::testing::TempDir() + "handover-cgroup.procs." + std::to_string(getpid());
};

// Only slot 1 meets every condition. Slot 2 runs but is not listed, slots 3 and 4 are listed but
// have ended, and slot 5 is the calling process itself, which is both listed and running and still
// must not count as a game.
TEST_F(RunningGames, OnlyGamesStillRunningInTheServiceAreTakenOver) {
    const auto book = GameBook::create("/dev/shm");
    ASSERT_TRUE(book);
    const pid_t running = waiting();
    const pid_t elsewhere = waiting();
    // Ended, not yet reaped: its pidfd opens, and says it has ended.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    siginfo_t info{};
    // Waits for the child's end, yet WNOWAIT leaves it unreaped. Without that flag its pid would
    // be freed and this case would be the same as the reaped one.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    // Ended and reaped: its pid is nobody's.
    const pid_t reaped = fork();
    if (reaped == 0)
        _exit(0);
    ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);

    const GameRecord kept[] = {
        record(1, running, "::ffff:192.0.2.1"),  record(2, elsewhere, "::ffff:192.0.2.2"),
        record(3, ended, "::ffff:192.0.2.3"),    record(4, reaped, "::ffff:192.0.2.4"),
        record(5, getpid(), "::ffff:192.0.2.5"),
    };
    for (const GameRecord& each : kept)
        ASSERT_TRUE(book->write(each));
    const auto games =
        server::runningGames(*book, procsListing({running, ended, reaped, getpid()}));
    // Can be done only after runningGames has looked at the ended child. It is not in children_,
    // so TearDown would not reap it.
    waitpid(ended, nullptr, 0);

    ASSERT_EQ(games.size(), 1U);
    EXPECT_TRUE(same(games[0].record, kept[0]));
    EXPECT_GE(games[0].pidfd, 0);
    // The pidfd comes back open, and closing it falls to the caller.
    close(games[0].pidfd);
    // What runs no more is gone from the book, for good.
    EXPECT_EQ(slotsOf(book->records()), std::vector<unsigned long>{1});
}

// The process runs and is in the book, so only the listing, an empty path or a file that does not
// exist, can be what keeps it from being taken over.
TEST_F(RunningGames, NoListingTakesNothingOver) {
    const auto book = GameBook::create("/dev/shm");
    ASSERT_TRUE(book);
    const pid_t running = waiting();
    for (const std::string& listing : {std::string(), procs_ + ".missing"}) {
        // Written anew in each round, so the second listing also meets a book that holds the game,
        // whatever the first call did to it.
        ASSERT_TRUE(book->write(record(1, running, "::")));
        EXPECT_TRUE(server::runningGames(*book, listing).empty()) << listing;
    }
}

}  // namespace
