#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One spell: what a cast takes from the target and what it costs the caster.
class Spell {
public:
    Spell(std::string name, std::int32_t type, std::int32_t amount, std::int32_t cost);

    std::int32_t getType() const;
    std::int32_t getAmount() const;
    std::int32_t getCost() const;
    std::string getName() const;

    // The game's ten spells, cheapest first. The book points at the spells but
    // does not own them: they live until the process ends.
    static std::vector<Spell*> Book;

private:
    std::string name;
    std::int32_t type;
    std::int32_t amount;
    std::int32_t cost;
    [[maybe_unused]] std::int32_t spareA = 0;
    [[maybe_unused]] std::int32_t spareB = 1;
};
