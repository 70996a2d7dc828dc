#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "handover.h"

namespace {

using server::GameRecord;
using server::parseStoreName;
using server::storeName;

GameRecord record(const char* peer) {
    GameRecord made;
    made.slot = 255;
    made.pid = 4194304;
    made.startNanoseconds = 9223372036854775807;
    inet_pton(AF_INET6, peer, &made.peer);
    return made;
}

bool same(const GameRecord& one, const GameRecord& other) {
    return one.slot == other.slot && one.pid == other.pid &&
           one.startNanoseconds == other.startNanoseconds &&
           std::memcmp(&one.peer, &other.peer, sizeof one.peer) == 0;
}

TEST(StoreName, HoldsTheWholeRecordInCharactersTheManagerAllows) {
    // A local peer has the all-zero address.
    for (const char* peer : {"::ffff:192.0.2.1", "2001:db8::ff00:42:8329", "::"}) {
        const GameRecord kept = record(peer);
        const std::string name = storeName(kept);
        // The manager takes printable ASCII but ':', 255 characters at most.
        EXPECT_LE(name.size(), 255U);
        for (const char character : name) {
            EXPECT_TRUE(character > ' ' && character < 127 && character != ':') << name;
        }
        const auto parsed = parseStoreName(name);
        ASSERT_TRUE(parsed) << name;
        EXPECT_TRUE(same(*parsed, kept)) << name;
    }
}

TEST(StoreName, OthersAreNoGame) {
    const std::string whole = storeName(record("::ffff:192.0.2.1"));
    const std::string peer = whole.substr(whole.rfind('-') + 1);
    for (const std::string& name : {
             std::string("hex-duel-revenge.socket"), std::string("watcher"),
             std::string("lifeline"), std::string(""),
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
        EXPECT_FALSE(parseStoreName(name)) << name;
    }
}

}  // namespace
