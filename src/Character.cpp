/*
 * Keeps a combatant's level, experience and points and applies the rules that change them. Gains
 * and losses go through add and subtract, which saturate; restores then stop at the maximum, while
 * reductions stop only at the int32 limit. Levels follow from total experience: toNextLevel gives
 * the shortfall, readytoLevelUp tests it and levelUp acts on it.
 */
#include "Character.h"

#include <algorithm>
#include <limits>

#include "Spell.h"

namespace {

constexpr std::int32_t maxLevelFromLevelUp = 100;
constexpr std::int32_t experienceCap = 999999999;
constexpr std::int32_t beyondLastLevel = 999999;
constexpr std::int32_t HPPerLevel = 10;
constexpr std::int32_t MPPerLevel = 5;

// Every rule is worked out in 64 bits and then pinned to the int32 range, so
// extreme amounts saturate instead of overflowing.
std::int32_t saturate(std::int64_t value) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(value, lowest, highest));
}

std::int32_t add(std::int32_t a, std::int32_t b) {
    return saturate(std::int64_t{a} + std::int64_t{b});
}

std::int32_t subtract(std::int32_t a, std::int32_t b) {
    return saturate(std::int64_t{a} - std::int64_t{b});
}

}  // namespace

Character::Character(const char* givenName, std::int32_t givenLevel, std::int32_t givenExperience,
                     std::int32_t HP, std::int32_t MP, std::int32_t givenAtk, std::int32_t givenDef)
    : level(givenLevel),
      experience(givenExperience),
      maxHP(HP),
      curHP(HP),
      maxMP(MP),
      curMP(MP),
      atk(givenAtk),
      def(givenDef) {
    // Cut the name so it fits the record; never read past its first
    // maxNameLength characters.
    for (std::size_t length = 0; length < maxNameLength && givenName[length] != '\0'; ++length) {
        // The array starts zeroed and is one longer than this loop can fill, so the name stays
        // NUL-terminated.
        name[length] = givenName[length];
    }
}

const char* Character::getName() const { return name.data(); }
std::int32_t Character::getLevel() const { return level; }
std::int32_t Character::getExperience() const { return experience; }
std::int32_t Character::getMaxHP() const { return maxHP; }
std::int32_t Character::getCurHP() const { return curHP; }
std::int32_t Character::getMaxMP() const { return maxMP; }
std::int32_t Character::getCurMP() const { return curMP; }
std::int32_t Character::getAtk() const { return atk; }
std::int32_t Character::getDef() const { return def; }

// Experience is a running total that levelling does not spend: at level 4 with 20 experience, 25 -
// 20 leaves 5 to go. Zero or less means a level is due.
std::int32_t Character::toNextLevel() const {
    if (level > maxLevelFromLevelUp) {
        return beyondLastLevel;
    }
    const std::int64_t next = std::int64_t{level} + 1;
    return saturate(next * next - std::int64_t{getExperience()});
}

bool Character::readytoLevelUp() const { return toNextLevel() <= 0; }

// Gains at most one level a call: level 1 with 9 experience becomes 2 and is due again, as 9 - 9
// is 0.
void Character::levelUp() {
    if (level <= maxLevelFromLevelUp && readytoLevelUp()) {
        ++level;
        maxHP = add(maxHP, HPPerLevel);
        maxMP = add(maxMP, MPPerLevel);
    }
    // Comes after the maximums rise so that the refill reaches the new ones; it happens even when
    // no level is gained.
    rest();
}

void Character::increaseExperience(std::int32_t amount) {
    experience = std::min(add(experience, amount), experienceCap);
}

void Character::restoreHP(std::int32_t amount) { curHP = std::min(add(curHP, amount), maxHP); }

void Character::restoreMP(std::int32_t amount) { curMP = std::min(add(curMP, amount), maxMP); }

// The debt stays: 3 less 10 is -7, and restoring 10 then gives 3.
void Character::reduceHP(std::int32_t amount) { curHP = subtract(curHP, amount); }

void Character::reduceMP(std::int32_t amount) { curMP = subtract(curMP, amount); }

bool Character::isAlive() const { return curHP > 0; }

void Character::rest() {
    curHP = maxHP;
    curMP = maxMP;
}

void Character::suicide() { curHP = 0; }

bool Character::canCastSpell(const Spell* spell) const { return curMP >= spell->getCost(); }

// The amount is taken whole, whatever the target's def or the caster's atk.
void Character::castSpell(const Spell* spell, Character* target) {
    reduceMP(spell->getCost());
    target->reduceHP(spell->getAmount());
}
