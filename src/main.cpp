#include "main.h"

#include <iostream>

#include "Character.h"
#include "UserInterface.h"

namespace {

// Exit statuses, so that a script driving the game can tell the endings apart.
constexpr int finished = 0;
constexpr int inputEnded = 1;
constexpr int outputFailed = 2;

void play() {
    const std::string flag = loadFlag();
    UserInterface::welcomeMessage();
    UserInterface::epilogue();
    // The mage lives until the process ends.
    Character* const mage = UserInterface::characterCreation();
    while (mage->isAlive() && !UserInterface::isGameOver()) {
        UserInterface::menu();
        const std::int32_t answer =
            UserInterface::getNumber("What are you gonna do today?\n>", 0, 0);
        if (answer == 0) {
            UserInterface::print("You commit sudoku...\n");
            UserInterface::print("Was it supposed to be seppuku?\n");
            UserInterface::print("Nevermind, you killed yourself.\n");
            mage->suicide();
        }
    }
}

}  // namespace

std::string loadFlag() { return {}; }

int main() {
    // The game uses no C stdio, so let the C++ streams buffer on their own.
    std::ios::sync_with_stdio(false);
    try {
        play();
    } catch (const UserInterface::EndOfInput&) {
        std::cout.flush();
        return inputEnded;
    } catch (const UserInterface::OutputError&) {
        return outputFailed;
    }
    return finished;
}
