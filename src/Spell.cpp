#include "Spell.h"

#include <utility>

Spell::Spell(std::string givenName, std::int32_t givenType, std::int32_t givenAmount,
             std::int32_t givenCost)
    : name(std::move(givenName)), type(givenType), amount(givenAmount), cost(givenCost) {}

std::int32_t Spell::getType() const { return type; }
std::int32_t Spell::getAmount() const { return amount; }
std::int32_t Spell::getCost() const { return cost; }
std::string Spell::getName() const { return name; }

// Built from literals alone, so it does not matter in which order the
// program's static objects are initialised.
std::vector<Spell*> Spell::Book = {
    new Spell("Napalm Beat", 1, 4, 1),     new Spell("Fire Ball", 1, 6, 2),
    new Spell("Cold Bolt", 1, 8, 3),       new Spell("Stone curse", 1, 10, 4),
    new Spell("Lightning Bolt", 1, 12, 5), new Spell("Soul Strike", 1, 14, 6),
    new Spell("Fire Wall", 1, 16, 7),      new Spell("Frost Diver", 1, 18, 8),
    new Spell("Lighting Storm", 1, 20, 9), new Spell("Asura's Strike", 1, 50, 10),
};
