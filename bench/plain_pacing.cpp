// The opening and the first day of the game, paced the plain way: a fixed
// sleep after every character and after every closing line. The benchmark
// runs it beside the game to show what the deadline pacing saves. It writes
// through the game's own console code wherever no pause is involved, so that
// the two differ in how they wait and in nothing else.

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "Character.h"
#include "UserInterface.h"

namespace {

constexpr std::chrono::milliseconds characterPause(UserInterface::miniInterval);
constexpr std::chrono::milliseconds linePause(UserInterface::interval);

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

void showLine(const char* line) {
    std::cout << line;
    flushed(std::cout);
    std::this_thread::sleep_for(linePause);
}

void play() {
    UserInterface::welcomeMessage();
    typeOut(UserInterface::story);
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    UserInterface::menu();
    UserInterface::getNumber("Your move?\n>", 0, 0);
    // The game closes its first day with three lines of a second each.
    showLine("The first line of the ending.\n");
    showLine("The second line of the ending.\n");
    showLine("The third line of the ending.\n");
}

}  // namespace

int main() {
    // The game uses no C stdio, so let the C++ streams buffer on their own.
    std::ios::sync_with_stdio(false);
    return UserInterface::runSession(play);
}
