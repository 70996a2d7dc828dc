#include "main.h"

#include <csignal>
#include <cstdint>
#include <ios>
#include <iostream>
#include <string>

#include "BoundedOutput.h"
#include "Character.h"
#include "UserInterface.h"

namespace {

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
    // A reader that hangs up (a closed pipe, a network client gone) must make
    // the write fail like any other unwritable output, not kill the game.
    std::signal(SIGPIPE, SIG_IGN);
    // The game uses no C stdio, so let the C++ streams buffer on their own.
    std::ios::sync_with_stdio(false);
    // A client that feeds the game answers without end meets this bound on
    // what the game writes, whatever the host's load (see BoundedOutput.h).
    static BoundedOutput output(*std::cout.rdbuf(), mostOutput);
    std::cout.rdbuf(&output);
    UserInterface::useStandardInput();
    return UserInterface::runSession(play);
}
