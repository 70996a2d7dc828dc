/*
 * Pins down the arithmetic of Character: levels, experience, hit points and magic points, and
 * where each stops at its cap or at the ends of int32. The tests build characters through small
 * helpers or the constructor, change them with a few calls and read them back through the getters.
 * Rules that hit and magic points share are written once, as a parameterised test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "Character.h"

namespace {

constexpr std::int32_t int32Max = INT32_MAX;
constexpr std::int32_t int32Min = INT32_MIN;

Character mage() { return Character("Merlin", 1, 0, 10, 10, 5, 5); }

// Unequal maxima, attack and defence, so that a rule that takes one for the
// other shows.
Character lopsided(std::int32_t HP, std::int32_t MP) {
    return Character("Morgana", 1, 0, HP, MP, 7, 3);
}

// Level and experience are set directly, with no levelUp() on the way, so pairs that levelling
// would not reach, such as level 5000, can be tried.
Character atLevel(std::int32_t level, std::int32_t experience) {
    return Character("Veteran", level, experience, 10, 10, 5, 5);
}

}  // namespace

// The next level needs its own square in total experience: 2 * 2 - 0 = 4 from level 1.
TEST(CharacterTest, ANewMageIsAliveAndFourExperienceFromLevelTwo) {
    const Character merlin = mage();
    EXPECT_STREQ(merlin.getName(), "Merlin");
    EXPECT_TRUE(merlin.isAlive());
    EXPECT_EQ(merlin.getCurHP(), 10);
    EXPECT_EQ(merlin.getCurMP(), 10);
    EXPECT_EQ(merlin.toNextLevel(), 4);
    EXPECT_FALSE(merlin.readytoLevelUp());
}

TEST(CharacterTest, TheNameIsCopiedAndCutToFifteenCharacters) {
    std::string name = "Abcdefghijklmno";
    const Character exact(name.c_str(), 1, 0, 10, 10, 5, 5);
    // If the character kept the pointer instead of a copy, this change would show in getName().
    name = "changed";
    EXPECT_STREQ(exact.getName(), "Abcdefghijklmno");
    const Character longer("Abcdefghijklmnopqrstuvwxyz", 1, 0, 10, 10, 5, 5);
    EXPECT_STREQ(longer.getName(), "Abcdefghijklmno");
    const Character empty("", 1, 0, 10, 10, 5, 5);
    EXPECT_STREQ(empty.getName(), "");
}

// A level adds 10 to maximum HP and 5 to maximum MP and refills both. Experience is a running
// total that is not spent, so level 3 is 9 - 4 = 5 away.
TEST(CharacterTest, LevellingUpRaisesMaximaAndKeepsExperience) {
    Character merlin = mage();
    merlin.increaseExperience(4);
    EXPECT_EQ(merlin.toNextLevel(), 0);
    EXPECT_TRUE(merlin.readytoLevelUp());
    merlin.levelUp();
    EXPECT_EQ(merlin.getLevel(), 2);
    EXPECT_EQ(merlin.getMaxHP(), 20);
    EXPECT_EQ(merlin.getMaxMP(), 15);
    EXPECT_EQ(merlin.getCurHP(), 20);
    EXPECT_EQ(merlin.getCurMP(), 15);
    EXPECT_EQ(merlin.getExperience(), 4);
    EXPECT_EQ(merlin.toNextLevel(), 5);
    EXPECT_EQ(merlin.getAtk(), 5);
    EXPECT_EQ(merlin.getDef(), 5);
}

// An experience of 100 is enough for level 10, yet each call climbs one step, so nine calls are
// needed from level 1.
TEST(CharacterTest, LevelUpGainsAtMostOneLevelPerCall) {
    Character merlin = atLevel(1, 100);
    for (std::int32_t call = 1; call <= 9; ++call) {
        merlin.levelUp();
        ASSERT_EQ(merlin.getLevel(), 1 + call);
    }
    EXPECT_EQ(merlin.toNextLevel(), 21);
    merlin.reduceHP(7);
    merlin.reduceMP(3);
    // Level 11 needs 121, so this tenth call gains no level and only refills the points: the
    // maximum stays at 10 + 9 * 10 = 100.
    merlin.levelUp();
    EXPECT_EQ(merlin.getLevel(), 10);
    EXPECT_EQ(merlin.getMaxHP(), 100);
    EXPECT_EQ(merlin.getCurHP(), 100);
    EXPECT_EQ(merlin.getCurMP(), merlin.getMaxMP());
}

// Level 101 needs 101 * 101 = 10201 experience, and one less leaves level 100 as it is. Above
// level 100 toNextLevel() gives a flat 999999, which keeps readytoLevelUp() false even for
// characters created past the cap.
TEST(CharacterTest, TheLevelStopsAtOneHundredAndOne) {
    const struct {
        std::int32_t level;
        std::int32_t experience;
        std::int32_t toNextLevel;
        std::int32_t levelAfterLevelUp;
    } cases[] = {
        {100, 101 * 101 - 1, 1, 100},           {100, 101 * 101, 0, 101},
        {101, 999999999, 999999, 101},          {5000, 999999999, 999999, 5000},
        {int32Max, int32Max, 999999, int32Max},
    };
    for (const auto& c : cases) {
        Character veteran = atLevel(c.level, c.experience);
        EXPECT_EQ(veteran.toNextLevel(), c.toNextLevel) << c.level;
        EXPECT_EQ(veteran.readytoLevelUp(), c.toNextLevel <= 0) << c.level;
        veteran.levelUp();
        EXPECT_EQ(veteran.getLevel(), c.levelAfterLevelUp) << c.level;
    }
}

// The cap of 999999999 also pulls down a start above it, while negative amounts go down freely to
// the int32 minimum, where the sum stops instead of wrapping.
TEST(CharacterTest, ExperienceIsCappedAboveButNotBelow) {
    const struct {
        std::int32_t start;
        std::int32_t amount;
        std::int32_t result;
    } cases[] = {
        {0, 999999999, 999999999},
        {1, 999999999, 999999999},
        {999999999, int32Max, 999999999},
        {int32Max, int32Max, 999999999},
        {0, -5, -5},
        {-10, int32Min, int32Min},
        {int32Min, -1, int32Min},
    };
    for (const auto& c : cases) {
        Character veteran = atLevel(1, c.start);
        veteran.increaseExperience(c.amount);
        EXPECT_EQ(veteran.getExperience(), c.result) << c.start << " + " << c.amount;
    }
}

// Hit points and magic points follow the same rules, so every case runs on both.
struct PointsOperations {
    const char* name;
    // 10 of these points, and a maximum of the other kind that differs.
    Character (*fresh)();
    // std::function calls a pointer to member with the character as first argument, so one test
    // body serves both kinds of points.
    std::function<void(Character&, std::int32_t)> restore;
    std::function<void(Character&, std::int32_t)> reduce;
    std::function<std::int32_t(const Character&)> current;
};

// Names the parameter in test listings instead of dumping its bytes, which
// hold addresses that change from run to run.
void PrintTo(const PointsOperations& points, std::ostream* out) { *out << points.name; }

class PointsTest : public ::testing::TestWithParam<PointsOperations> {};

// Restoring adds first and then cuts at the maximum: 10 - 4 + 100 = 106 becomes 10. Neither
// operation has a floor at zero, only at the int32 minimum, and reducing has no cap at the
// maximum, so reducing by -7 gives 17.
TEST_P(PointsTest, RestoreIsCappedAtTheMaximumAndReduceIsUnbounded) {
    const PointsOperations& points = GetParam();
    const struct {
        std::int32_t reduceFirst;
        std::int32_t restore;
        std::int32_t result;
    } restoreCases[] = {
        {4, 4, 10},         // a sum equal to the maximum
        {4, 100, 10},       // a larger sum is cut
        {0, -3, 7},         // a negative amount lowers
        {0, -25, -15},      // below zero as well
        {-5, 0, 10},        // above the maximum, even 0 brings it down
        {0, int32Max, 10},  // no overflow on the way to the cap
        {20, int32Min, int32Min},
    };
    for (const auto& c : restoreCases) {
        Character merlin = points.fresh();
        points.reduce(merlin, c.reduceFirst);
        points.restore(merlin, c.restore);
        EXPECT_EQ(points.current(merlin), c.result) << c.reduceFirst << ", " << c.restore;
    }
    const struct {
        std::int32_t amount;
        std::int32_t result;
    } reduceCases[] = {
        {3, 7}, {15, -5}, {-7, 17}, {int32Min, int32Max}, {int32Max, 10 - int32Max},
    };
    for (const auto& c : reduceCases) {
        Character merlin = points.fresh();
        points.reduce(merlin, c.amount);
        EXPECT_EQ(points.current(merlin), c.result) << c.amount;
    }
    Character deep = points.fresh();
    points.reduce(deep, int32Max);
    points.reduce(deep, int32Max);
    EXPECT_EQ(points.current(deep), int32Min);
}

// The kind under test has a maximum of 10 and the other 30, so a cap taken from the wrong one
// would show as 30 where 10 is expected.
INSTANTIATE_TEST_SUITE_P(
    HPAndMP, PointsTest,
    ::testing::Values(PointsOperations{"HP", [] { return lopsided(10, 30); }, &Character::restoreHP,
                                       &Character::reduceHP, &Character::getCurHP},
                      PointsOperations{"MP", [] { return lopsided(30, 10); }, &Character::restoreMP,
                                       &Character::reduceMP, &Character::getCurMP}),
    [](const auto& test) { return std::string(test.param.name); });

// Life needs HP above zero: 10 - 15 + 5 = 0 is still dead. A rest refills to the maximum and so
// revives.
TEST(CharacterTest, DeathFollowsTheHitPoints) {
    Character merlin = mage();
    merlin.reduceHP(15);
    EXPECT_FALSE(merlin.isAlive());
    merlin.restoreHP(5);
    EXPECT_EQ(merlin.getCurHP(), 0);
    EXPECT_FALSE(merlin.isAlive());
    merlin.rest();
    EXPECT_EQ(merlin.getCurHP(), 10);
    EXPECT_TRUE(merlin.isAlive());

    merlin.reduceMP(4);
    merlin.suicide();
    EXPECT_EQ(merlin.getCurHP(), 0);
    EXPECT_FALSE(merlin.isAlive());
    EXPECT_EQ(merlin.getCurMP(), 6);
    EXPECT_EQ(merlin.getMaxHP(), 10);
    EXPECT_EQ(merlin.getMaxMP(), 10);
    EXPECT_EQ(merlin.getLevel(), 1);

    Character stillborn("Ghost", 1, 0, 0, 10, 5, 5);
    EXPECT_FALSE(stillborn.isAlive());
    stillborn.rest();
    EXPECT_FALSE(stillborn.isAlive());
}

// With no experience the call still refills: HP from 4 to 10 and MP from 21 to 30.
TEST(CharacterTest, LevelUpWhenNotReadyOnlyRests) {
    Character morgana = lopsided(10, 30);
    morgana.reduceHP(6);
    morgana.reduceMP(9);
    morgana.levelUp();
    EXPECT_EQ(morgana.getLevel(), 1);
    EXPECT_EQ(morgana.getMaxHP(), 10);
    EXPECT_EQ(morgana.getMaxMP(), 30);
    EXPECT_EQ(morgana.getCurHP(), 10);
    EXPECT_EQ(morgana.getCurMP(), 30);
    EXPECT_EQ(morgana.getAtk(), 7);
    EXPECT_EQ(morgana.getDef(), 3);
}

TEST(CharacterTest, ExtremeStatisticsSaturateInsteadOfOverflowing) {
    // The square of -99999 is 9999800001, more than int32 holds, so the answer stops at the
    // maximum. A surplus of experience comes out negative, as in the last of these four.
    EXPECT_EQ(atLevel(-100000, 0).toNextLevel(), int32Max);
    EXPECT_EQ(atLevel(int32Min, int32Min).toNextLevel(), int32Max);
    EXPECT_EQ(atLevel(1, int32Min).toNextLevel(), int32Max);
    EXPECT_EQ(atLevel(100, int32Max).toNextLevel(), 101 * 101 - int32Max);

    // Experience 4 is just enough for level 2, whose gains of 10 HP and 5 MP would both run past
    // int32.
    Character giant("Giant", 1, 4, int32Max - 3, int32Max, 5, 5);
    giant.levelUp();
    EXPECT_EQ(giant.getLevel(), 2);
    EXPECT_EQ(giant.getMaxHP(), int32Max);
    EXPECT_EQ(giant.getMaxMP(), int32Max);
    EXPECT_EQ(giant.getCurHP(), int32Max);
}
