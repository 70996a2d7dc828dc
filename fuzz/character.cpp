// Character operations and spell casts driven by arbitrary 32-bit amounts.
// Whatever the numbers, the rules must keep their bounds, and the
// sanitizers see to it that no sum overflows on the way.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Character.h"
#include "Spell.h"

namespace {

// Checked only after increaseExperience, whatever amount was added, negative ones included. No
// lower bound is checked.
constexpr std::int32_t experienceCap = 999999999;
// Level 100 may still become 101, but 101 must stay there. Characters are built from arbitrary
// levels, so the check in step skips those already above this before the call.
constexpr std::int32_t highestLevelFromLevelUp = 101;

// Aborting makes libFuzzer report the input as a crash and keep it. Unlike assert, the check stays
// in builds that define NDEBUG.
void require(bool holds, const char* what) {
    if (!holds) {
        std::fputs(what, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
}

Character makeCharacter(FuzzedDataProvider& fuzzed) {
    // Up to twice the record's length, so that names too long for it reach the constructor as
    // well. A zero byte inside the string ends the name early, because c_str() is what gets
    // passed.
    const std::string name = fuzzed.ConsumeRandomLengthString(2 * Character::maxNameLength);
    // Each number is drawn in its own statement because the evaluation order of function arguments
    // is unspecified; drawn inside the constructor call, the same input could build different
    // characters under different compilers.
    const auto level = fuzzed.ConsumeIntegral<std::int32_t>();
    const auto experience = fuzzed.ConsumeIntegral<std::int32_t>();
    const auto HP = fuzzed.ConsumeIntegral<std::int32_t>();
    const auto MP = fuzzed.ConsumeIntegral<std::int32_t>();
    const auto atk = fuzzed.ConsumeIntegral<std::int32_t>();
    const auto def = fuzzed.ConsumeIntegral<std::int32_t>();
    Character character(name.c_str(), level, experience, HP, MP, atk, def);
    require(std::strlen(character.getName()) <= Character::maxNameLength,
            "a name longer than the record");
    return character;
}

// A spell from the book, or one with arbitrary numbers.
Spell makeSpell(FuzzedDataProvider& fuzzed) {
    if (fuzzed.ConsumeBool()) {
        // The range includes both ends, hence size() - 1. The book must hold at least one spell,
        // or the subtraction would wrap round.
        return *Spell::Book.at(
            fuzzed.ConsumeIntegralInRange<std::size_t>(0, Spell::Book.size() - 1));
    }
    const auto type = fuzzed.ConsumeIntegral<std::int32_t>();
    const auto amount = fuzzed.ConsumeIntegral<std::int32_t>();
    const auto cost = fuzzed.ConsumeIntegral<std::int32_t>();
    return Spell("Fuzzed", type, amount, cost);
}

// Applies one operation to actor, checks what that operation promises, then checks two rules that
// hold after every operation. Only castSpell touches other.
void step(FuzzedDataProvider& fuzzed, Character& actor, Character& other) {
    enum Operation {
        restoreHP,
        restoreMP,
        reduceHP,
        reduceMP,
        increaseExperience,
        levelUp,
        rest,
        suicide,
        castSpell,
        castSpellOnSelf,
        // ConsumeIntegralInRange includes its upper bound, so this must name the final operation;
        // one added after it would never be picked.
        lastOperation = castSpellOnSelf
    };
    const auto operation = fuzzed.ConsumeIntegralInRange<int>(0, lastOperation);
    const std::int32_t levelBefore = actor.getLevel();
    switch (operation) {
        case restoreHP:
            actor.restoreHP(fuzzed.ConsumeIntegral<std::int32_t>());
            require(actor.getCurHP() <= actor.getMaxHP(), "restoreHP went above maxHP");
            break;
        case restoreMP:
            actor.restoreMP(fuzzed.ConsumeIntegral<std::int32_t>());
            require(actor.getCurMP() <= actor.getMaxMP(), "restoreMP went above maxMP");
            break;
        case reduceHP: actor.reduceHP(fuzzed.ConsumeIntegral<std::int32_t>()); break;
        case reduceMP: actor.reduceMP(fuzzed.ConsumeIntegral<std::int32_t>()); break;
        case increaseExperience:
            actor.increaseExperience(fuzzed.ConsumeIntegral<std::int32_t>());
            require(actor.getExperience() <= experienceCap, "experience above its cap");
            break;
        case levelUp:
            actor.levelUp();
            require(actor.getLevel() == levelBefore || actor.getLevel() == levelBefore + 1,
                    "levelUp skipped a level");
            require(levelBefore > highestLevelFromLevelUp ||
                        actor.getLevel() <= highestLevelFromLevelUp,
                    "levelUp went past the last level");
            // Applies even when the level stayed the same, as it must at 101.
            require(actor.getCurHP() == actor.getMaxHP() && actor.getCurMP() == actor.getMaxMP(),
                    "levelUp did not rest");
            break;
        case rest:
            actor.rest();
            require(actor.getCurHP() == actor.getMaxHP() && actor.getCurMP() == actor.getMaxMP(),
                    "rest did not restore");
            break;
        case suicide:
            actor.suicide();
            require(!actor.isAlive(), "alive after suicide");
            break;
        case castSpell:
        case castSpellOnSelf: {
            const Spell spell = makeSpell(fuzzed);
            // When cast on self, target and actor are the same object, so one cast may change both
            // the magic and the hit points compared below.
            Character& target = operation == castSpell ? other : actor;
            // Asked before the cast, which may change the magic points. Negative costs count too:
            // with 0 points and a cost of -5, the answer must be true.
            require(actor.canCastSpell(&spell) == (actor.getCurMP() >= spell.getCost()),
                    "canCastSpell disagrees with the cost");
            const std::int32_t MPBefore = actor.getCurMP();
            const std::int32_t HPBefore = target.getCurHP();
            actor.castSpell(&spell, &target);
            // A negative cost may add magic points and a negative amount may heal, so each check
            // covers only values from zero up.
            if (spell.getCost() >= 0) {
                require(actor.getCurMP() <= MPBefore, "a cast gave magic points");
            }
            if (spell.getAmount() >= 0) {
                require(target.getCurHP() <= HPBefore, "a cast healed its target");
            }
            break;
        }
        default: break;
    }
    // Reached from any state, and must not overflow either.
    require(actor.readytoLevelUp() == (actor.toNextLevel() <= 0), "readytoLevelUp disagrees");
    require(actor.isAlive() == (actor.getCurHP() > 0), "isAlive disagrees with curHP");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzzed(data, size);
    Character hero = makeCharacter(fuzzed);
    Character foe = makeCharacter(fuzzed);
    // Both characters live through the whole input, so operations build on earlier ones.
    // ConsumeBool takes a byte each turn, which ends the loop. If that was the last byte, step
    // gets the lowest value of each range: restoreHP with the smallest 32-bit integer.
    while (fuzzed.remaining_bytes() > 0) {
        Character& actor = fuzzed.ConsumeBool() ? hero : foe;
        Character& other = &actor == &hero ? foe : hero;
        step(fuzzed, actor, other);
    }
    return 0;
}
