#pragma once

#include <string>

// The flag kept inside the scroll. Nothing in the game shows it.
std::string loadFlag();
