// The opening and the first day of the game, with the story paced the plain
// way: a fixed sleep after every character. The benchmark runs it beside the
// game to show what the deadline pacing saves. Everything else goes through
// the game's own console code, the closing lines' one-second pauses included,
// so that the two differ in how they type the story out and in nothing else.

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "Character.h"
#include "UserInterface.h"

namespace {

constexpr std::chrono::milliseconds characterPause(UserInterface::miniInterval);

void flushed(std::ostream& out) {
    out.flush();
    if (!out) {
        throw UserInterface::OutputError();
    }
}

void typeOut(const char* text) {
    for (; *text != '\0'; ++text) {
        std::cout.put(*text);
        flushed(std::cout);
        std::this_thread::sleep_for(characterPause);
    }
}

void play() {
    UserInterface::welcomeMessage();
    typeOut(UserInterface::story);
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    UserInterface::menu();
    UserInterface::getNumber("Your move?\n>", 0, 0);
    // The game closes its first day with three lines of a second each.
    UserInterface::print("The first line of the ending.\n");
    UserInterface::print("The second line of the ending.\n");
    UserInterface::print("The third line of the ending.\n");
}

}  // namespace

int main() {
    // The game uses no C stdio, so let the C++ streams buffer on their own.
    std::ios::sync_with_stdio(false);
    return UserInterface::runSession(play);
}
