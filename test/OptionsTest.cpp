/*
 * Tests how the server's command line becomes an Options value or a refusal. parseNumber is
 * checked by itself first, then whole command lines go through the helper parse, which adds the
 * program name and the game's path around the options under test. The refusal table and the list
 * of accepted ID blocks belong together: between them they mark the edges of the user ID ranges
 * the server may hand out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "number_option.h"
#include "options.h"

namespace {

struct Parsed {
    bool ok;
    server::Options options;
    std::string error;
};

// Tests pass only the options. The program name goes in front, as in argv, and the game's path
// comes last, so parse({}) is a command line with nothing but the game.
Parsed parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "hex-duel-revenge-server");
    arguments.push_back("/usr/games/hex-duel-revenge");
    Parsed parsed;
    parsed.ok = server::parseOptions(static_cast<int>(arguments.size()), arguments.data(),
                                     parsed.options, parsed.error);
    return parsed;
}

// A leading zero does not mean octal: "010" is 10. Only 0x or 0X changes the base.
TEST(ParseNumber, DecimalAndHexadecimalWholeNumbersOnly) {
    unsigned long value = 0;
    EXPECT_TRUE(command_line::parseNumber("0x7FFF0000", value));
    EXPECT_EQ(value, 0x7FFF0000UL);
    EXPECT_TRUE(command_line::parseNumber("0Xff", value));
    EXPECT_EQ(value, 255UL);
    EXPECT_TRUE(command_line::parseNumber("010", value));
    EXPECT_EQ(value, 10UL);
    EXPECT_TRUE(command_line::parseNumber("0", value));
    EXPECT_EQ(value, 0UL);
    // strtoul by itself would accept a leading space or sign, even after 0x, so these must be
    // refused separately. 0x10000000000000000 is 2^64, one more than 64 bits hold, and must be
    // refused rather than wrap to 0.
    for (const char* wrong : {"", "0x", "-1", "+1", " 1", "1 ", "0x-1", "12a", "0x1g",
                              "99999999999999999999999", "0x10000000000000000"}) {
        EXPECT_FALSE(command_line::parseNumber(wrong, value)) << wrong;
    }
}

// Limits that come in pairs get different values, such as 2 and 5 or 16 and 48, so two options
// stored in each other's fields would be noticed. Three starts per address pass beside 0 per
// block, so that 0 is not treated as a smaller limit.
TEST(ParseOptions, TakesEachOptionAndTheGame) {
    const Parsed parsed = parse({"--games",
                                 "0x10",
                                 "--games-per-address",
                                 "2",
                                 "--games-per-block",
                                 "5",
                                 "--ipv4-block",
                                 "16",
                                 "--ipv6-block",
                                 "48",
                                 "--starts-per-address",
                                 "3",
                                 "--starts-per-block",
                                 "0",
                                 "--seconds",
                                 "60",
                                 "--memory",
                                 "0",
                                 "--tasks",
                                 "0",
                                 "--first-id",
                                 "0x70000000",
                                 "--allow",
                                 "192.0.2.0/24"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const server::Options& options = parsed.options;
    EXPECT_EQ(options.games, 16UL);
    EXPECT_EQ(options.gamesPerAddress, 2UL);
    EXPECT_EQ(options.gamesPerBlock, 5UL);
    EXPECT_EQ(options.ipv4BlockBits, 16UL);
    EXPECT_EQ(options.ipv6BlockBits, 48UL);
    EXPECT_EQ(options.startsPerAddress, 3UL);
    EXPECT_EQ(options.startsPerBlock, 0UL);
    EXPECT_EQ(options.seconds, 60UL);
    EXPECT_EQ(options.memory, 0UL);
    EXPECT_EQ(options.tasks, 0UL);
    EXPECT_EQ(options.firstId, 0x70000000UL);
    EXPECT_EQ(options.allowed.size(), 1U);
    EXPECT_EQ(options.game, "/usr/games/hex-duel-revenge");
}

// The defaults must also pass the checks that compare one option with another, with no option
// given to help them.
TEST(ParseOptions, TheDefaultsMayRun) {
    const Parsed parsed = parse({});
    EXPECT_TRUE(parsed.ok) << parsed.error;
}

struct Refusal {
    std::vector<const char*> arguments;
    const char* reason;
};

class Refused : public testing::TestWithParam<Refusal> {};

// The reason need only be part of the message. The message must stay on one line, so it may not
// contain a line break.
TEST_P(Refused, WithItsReason) {
    const Parsed parsed = parse(GetParam().arguments);
    EXPECT_FALSE(parsed.ok);
    EXPECT_NE(parsed.error.find(GetParam().reason), std::string::npos) << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
}

// Some options are refused only in combination. 40 games per address is more than the default per
// block, so the message names the option that was not given. Each game takes one ID, counted up
// from --first-id, so the end of the block matters too: 0x7FFDFF00 with 0x200 games starts outside
// the foreign range but ends at 0x7FFE00FF, inside it. 0x10001 games is one more than the 0x10000
// accepted further down.
INSTANTIATE_TEST_SUITE_P(
    Options, Refused,
    testing::Values(Refusal{{"--games", "0"}, "bad option or value: --games"},
                    Refusal{{"--games", "0x10001"}, "bad option or value: --games"},
                    Refusal{{"--games", "ten"}, "bad option or value: --games"},
                    Refusal{{"--seconds", "0"}, "bad option or value: --seconds"},
                    Refusal{{"--ipv4-block", "33"}, "bad option or value: --ipv4-block"},
                    Refusal{{"--ipv6-block", "129"}, "bad option or value: --ipv6-block"},
                    Refusal{{"--allow", "192.0.2.0/33"}, "bad option or value: --allow"},
                    Refusal{{"--colour", "1"}, "bad option or value: --colour"},
                    Refusal{{"--same-user", "--first-id", "0x70000000"}, "--same-user"},
                    Refusal{{"--games-per-address", "40"}, "--games-per-block"},
                    Refusal{{"--starts-per-address", "200"}, "--starts-per-block"},
                    Refusal{{"--memory", "1"}, "--memory"},
                    Refusal{{"--memory", "0xFFFFFF"}, "--memory"},
                    Refusal{{"--first-id", "0"}, "root"},
                    Refusal{{"--first-id", "999"}, "system users"},
                    Refusal{{"--first-id", "59990"}, "regular users"},
                    Refusal{{"--first-id", "60300"}, "home directories"},
                    Refusal{{"--first-id", "61000"}, "dynamic users"},
                    Refusal{{"--first-id", "65534", "--games", "1"}, "nobody"},
                    Refusal{{"--first-id", "0x7FFF0"}, "containers"},
                    Refusal{{"--first-id", "0x6FFFFF00", "--games", "0x200"}, "containers"},
                    Refusal{{"--first-id", "0x7FFDFF00", "--games", "0x200"}, "foreign"},
                    Refusal{{"--first-id", "0x7FFFFF00", "--games", "0x200"}, "2^31"}));

// These blocks end right before a reserved range or start right after one. 60514 with 670 games
// ends at 61183, 65520 with 14 ends at 65533, one short of nobody, and 0x7FFF0000 with 0x10000
// ends at 0x7FFFFFFF, the last ID below 2^31. A check that is off by one would refuse them.
TEST(ParseOptions, IdBlocksBetweenTheReservedRangesAreTaken) {
    for (const auto& [first, games] :
         std::vector<std::pair<const char*, const char*>>{{"60514", "670"},
                                                          {"65520", "14"},
                                                          {"65536", "0x10000"},
                                                          {"0x70000000", "0x10000"},
                                                          {"0x7FFDFF00", "0x100"},
                                                          {"0x7FFF0000", "0x10000"}}) {
        const Parsed parsed = parse({"--first-id", first, "--games", games});
        EXPECT_TRUE(parsed.ok) << first << " " << games << ": " << parsed.error;
    }
    // With one user for every game, no block is given out.
    EXPECT_TRUE(parse({"--same-user", "--games", "0x10000"}).ok);
}

}  // namespace
