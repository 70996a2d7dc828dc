#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Spell;

// A combatant: the player's mage or whatever a spell is cast on.
class Character {
public:
    // The record holds this many characters of a name; the rest is cut off.
    static constexpr std::size_t maxNameLength = 15;

    Character(const char* name, std::int32_t level, std::int32_t experience, std::int32_t HP,
              std::int32_t MP, std::int32_t atk, std::int32_t def);

    const char* getName() const;
    std::int32_t getLevel() const;
    std::int32_t getExperience() const;
    std::int32_t getMaxHP() const;
    std::int32_t getCurHP() const;
    std::int32_t getMaxMP() const;
    std::int32_t getCurMP() const;
    std::int32_t getAtk() const;
    std::int32_t getDef() const;

    std::int32_t toNextLevel() const;
    bool readytoLevelUp() const;
    void levelUp();
    void increaseExperience(std::int32_t amount);
    void restoreHP(std::int32_t amount);
    void restoreMP(std::int32_t amount);
    void reduceHP(std::int32_t amount);
    void reduceMP(std::int32_t amount);
    bool isAlive() const;
    void rest();
    void suicide();

    bool canCastSpell(const Spell* spell) const;
    // Casts without asking canCastSpell first: a caster short of magic points
    // still casts and goes below zero. The target may be the caster itself.
    void castSpell(const Spell* spell, Character* target);

private:
    std::array<char, maxNameLength + 1> name{};
    std::int32_t level;
    std::int32_t experience;
    std::int32_t maxHP;
    std::int32_t curHP;
    std::int32_t maxMP;
    std::int32_t curMP;
    std::int32_t atk;
    std::int32_t def;
};
