/*
 * Checks the spell book, the test of whether a caster can pay for a spell, and what a cast does to
 * both sides. Casters are built with chosen hit and magic points, spells are mostly fetched from
 * the shared book by index, and the points left after a cast are compared with exact numbers.
 * Asking whether a spell is affordable and casting it are separate calls, and the casts here go
 * ahead without asking first.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "Character.h"
#include "Spell.h"

namespace {

Character withPoints(std::int32_t HP, std::int32_t MP) {
    return Character("Caster", 1, 0, HP, MP, 5, 5);
}

// An index past the end throws through at(), but a null entry would be dereferenced, so the first
// test asserts that each entry is set before using this.
const Spell& bookSpell(std::size_t index) { return *Spell::Book.at(index); }

}  // namespace

TEST(SpellTest, TheBookHoldsTheTenSpellsCheapestFirst) {
    const struct {
        const char* name;
        std::int32_t amount;
    } expected[] = {
        {"Napalm Beat", 4},     {"Fire Ball", 6},       {"Cold Bolt", 8},  {"Stone curse", 10},
        {"Lightning Bolt", 12}, {"Soul Strike", 14},    {"Fire Wall", 16}, {"Frost Diver", 18},
        {"Lighting Storm", 20}, {"Asura's Strike", 50},
    };
    // A fatal assertion, because the loop runs to the book's size and would read past the end of
    // the expected array if the book were longer.
    ASSERT_EQ(Spell::Book.size(), std::size(expected));
    for (std::size_t i = 0; i < Spell::Book.size(); ++i) {
        ASSERT_NE(Spell::Book[i], nullptr);
        EXPECT_EQ(bookSpell(i).getName(), expected[i].name) << i;
        EXPECT_EQ(bookSpell(i).getType(), 1) << i;
        EXPECT_EQ(bookSpell(i).getAmount(), expected[i].amount) << i;
        EXPECT_EQ(bookSpell(i).getCost(), static_cast<std::int32_t>(i) + 1) << i;
    }
}

TEST(SpellTest, ASpellKeepsItsOwnCopyOfItsName) {
    std::string name = "Fire Ball";
    const Spell fireBall(name, 1, 6, 2);
    name = "Ice Ball";
    std::string handedOut = fireBall.getName();
    handedOut[0] = 'B';
    EXPECT_EQ(fireBall.getName(), "Fire Ball");
    EXPECT_EQ(fireBall.getType(), 1);
    EXPECT_EQ(fireBall.getAmount(), 6);
    EXPECT_EQ(fireBall.getCost(), 2);
    // The book has spells of kind 1 only; any other kind is kept as given.
    EXPECT_EQ(Spell("Stranger", 3, 6, 2).getType(), 3);
}

TEST(SpellTest, ACasterAffordsASpellWhenItsMagicPointsReachTheCost) {
    const Spell threeMP("Cold Bolt", 1, 8, 3);
    EXPECT_TRUE(withPoints(10, 3).canCastSpell(&threeMP));
    EXPECT_FALSE(withPoints(10, 2).canCastSpell(&threeMP));

    // Across the book: 10 MP affords all ten, 9 MP all but the last, 0 none.
    const struct {
        std::int32_t MP;
        std::size_t affordable;
    } cases[] = {{10, 10}, {9, 9}, {1, 1}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) {
        const Character caster = withPoints(10, c.MP);
        for (std::size_t i = 0; i < Spell::Book.size(); ++i) {
            // Costs rise by one from 1, so the spell at index i costs i + 1: with 9 MP index 8
            // (cost 9) is affordable and index 9 (cost 10) is not.
            EXPECT_EQ(caster.canCastSpell(Spell::Book[i]), i < c.affordable)
                << c.MP << " MP, spell " << i;
        }
    }
}

TEST(SpellTest, CastingTakesTheCostFromTheCasterAndTheAmountFromTheTarget) {
    Character caster = withPoints(10, 3);
    Character target = withPoints(30, 10);
    caster.castSpell(&bookSpell(7), &target);  // Frost Diver: cost 8, amount 18
    // The cast is not refused for lack of magic points: 3 - 8 leaves -5, while the target drops
    // from 30 to 12.
    EXPECT_EQ(caster.getCurMP(), -5);
    EXPECT_EQ(caster.getCurHP(), 10);
    EXPECT_EQ(target.getCurHP(), 12);
    EXPECT_EQ(target.getCurMP(), 10);
}

TEST(SpellTest, ACasterMayTargetItself) {
    const struct {
        std::size_t spell;
        std::int32_t MP;
        std::int32_t HP;
        bool alive;
    } cases[] = {
        {2, 7, 2, true},    // Cold Bolt: cost 3, amount 8
        {6, 3, -6, false},  // Fire Wall: cost 7, amount 16
    };
    for (const auto& c : cases) {
        // A fresh caster for each case, since a cast changes its points.
        Character caster = withPoints(10, 10);
        caster.castSpell(&bookSpell(c.spell), &caster);
        EXPECT_EQ(caster.getCurMP(), c.MP) << c.spell;
        EXPECT_EQ(caster.getCurHP(), c.HP) << c.spell;
        EXPECT_EQ(caster.isAlive(), c.alive) << c.spell;
    }
}

TEST(SpellTest, CastingOnTheDeadDrivesThemFurtherDown) {
    Character caster = withPoints(10, 10);
    Character target = withPoints(10, 10);
    // Leaves the target at 0 HP, so the spell's amount of 4 takes it to -4.
    target.suicide();
    caster.castSpell(&bookSpell(0), &target);
    EXPECT_EQ(target.getCurHP(), -4);
    EXPECT_FALSE(target.isAlive());
}

TEST(SpellTest, ExtremeSpellsSaturate) {
    const Spell cataclysm("Cataclysm", 1, INT32_MAX, INT32_MAX);
    Character caster = withPoints(10, -10);
    caster.castSpell(&cataclysm, &caster);
    // -10 - INT32_MAX lies 9 below INT32_MIN, so the result is held at the minimum instead of
    // wrapping; the hit points, 10 - INT32_MAX, still fit and stay exact.
    EXPECT_EQ(caster.getCurMP(), INT32_MIN);
    EXPECT_EQ(caster.getCurHP(), 10 - INT32_MAX);
}
