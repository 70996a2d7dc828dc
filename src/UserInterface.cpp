#include "UserInterface.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <istream>
#include <string_view>

#include "Character.h"
#include "NameBuilder.h"
#include "PauseSchedule.h"
#include "StandardInput.h"
#include "TypedCharacter.h"

namespace {

void flushOutput() {
    std::cout.flush();
    if (!std::cout) {
        throw UserInterface::OutputError();
    }
}

void write(std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    flushOutput();
}

void printAndPause(std::string_view text) {
    write(text);
    PauseSchedule::pause(std::chrono::milliseconds(UserInterface::interval));
}

// Reads the next word as a name. The end of input ends the run here even
// when it only ends the word, since no answer to the question could follow.
std::string readName() {
    std::cin >> std::ws;
    NameBuilder name;
    forEachCharacterOfWord([&name](const TypedCharacter& typed) { name.add(typed); });
    if (inputEnded()) {
        throw UserInterface::EndOfInput();
    }
    return name.finish();
}

// Reads the answer to the name's question, the first character typed, and
// tells whether it confirms the name. The rest of the word stays in the input.
bool readConfirmation() {
    std::cin >> std::ws;
    if (!std::cin.good()) {
        throw UserInterface::EndOfInput();
    }
    const TypedCharacter answer = readCharacter();
    // Whether the answer is whole shows only at the byte after it, which is
    // looked at so that a read failing there ends the run before the answer
    // is acted on; an end of input there is left for the next read to see.
    std::cin.rdbuf()->sgetc();
    const bool confirmed = answer.text() == "y" || answer.text() == "Y";
    // The input ended inside the answer: no further name could come.
    if (!confirmed && inputEnded()) {
        throw UserInterface::EndOfInput();
    }
    return confirmed;
}

std::string ordinal(std::int32_t day) {
    if (day < 1) {
        return {};
    }
    const char* suffix = "th";
    if (day < 4 || day > 20) {
        switch (day % 10) {
            case 1: suffix = "st"; break;
            case 2: suffix = "nd"; break;
            case 3: suffix = "rd"; break;
            default: break;
        }
    }
    return std::to_string(day) + suffix;
}

const std::string& lookUp(const std::vector<std::string>& table, std::int64_t index) {
    // A negative index turns into a huge one, which at() refuses like any
    // other index outside the table.
    return table.at(static_cast<std::size_t>(index));
}

}  // namespace

void UserInterface::useStandardInput() {
    static StandardInput input(std::cout);
    std::cin.rdbuf(&input);
}

UserInterface::EndOfInput::EndOfInput() : std::runtime_error("standard input ended") {}

UserInterface::OutputError::OutputError() : std::runtime_error("standard output failed") {}

const std::vector<std::string> UserInterface::dayName = {"Morndas", "Tirdas",  "Middas", "Turdas",
                                                         "Fredas",  "Loredas", "Sundas"};

const std::vector<std::string> UserInterface::monthName = {
    "Morning Star", "Sun's Dawn'", "First Seed", "Rain's Hand", "Second Seed", "Mid Year",
    "Sun's Height", "Last Seed",   "Hearthfire", "Frostfall",   "Sun's Dusk",  "Evening Star"};

const char UserInterface::story[] =
    "You are just a young mage in a mage school,\n"
    "When you witnessed your arch-mage got killed by your senior...\n"
    "The killer was mumbling about some flag inside a scroll,\n"
    "he constantly mentioned something about a competition called CTF...\n"
    "You thought to yourself: \"What the f*ck is a CTF?\"\n"
    "Nevertheless, you want that scroll, you want that flag!\n"
    "Defeat the new arch-mage that was once your senior to get a glimpse of that scroll!\n"
    "Note: You need to do this in 10 year of in-game, otherwise you would graduate first...\n";

void UserInterface::print(std::string text) { printAndPause(text); }

// The game's interface has a print for modifiable text too, so that a char
// array picks it directly; it writes the text and never changes it.
// NOLINTNEXTLINE(readability-non-const-parameter)
void UserInterface::print(char* text) { printAndPause(text); }

void UserInterface::print(const char* text) { printAndPause(text); }

void UserInterface::printByChar(const char* text) {
    for (; *text != '\0'; ++text) {
        write(std::string_view(text, 1));
        PauseSchedule::pause(std::chrono::milliseconds(miniInterval));
    }
}

void UserInterface::welcomeMessage() {
    write(
        "+++++++++++++++++++++++++++++++++++\n"
        "+ Welcome to Hex-Duel-Revenge !!! +\n"
        "+++++++++++++++++++++++++++++++++++\n");
}

void UserInterface::epilogue() { printByChar(story); }

Character* UserInterface::characterCreation() {
    std::string name;
    bool confirmed = false;
    while (!confirmed) {
        write("Who should we call you?\n>");
        name = readName();
        // A word with nothing that shows is no name.
        if (name.empty()) {
            continue;
        }
        write("So you are a young mage named \"" + name + "\" correct? (y/N)\n>");
        confirmed = readConfirmation();
    }
    return new Character(name.c_str(), 1, 0, 10, 10, 5, 5);
}

std::string UserInterface::dateString() {
    const std::int64_t weekday = (std::int64_t{day} - 1) % 7;
    return lookUp(dayName, weekday) + ", " + ordinal(day) + " of " +
           lookUp(monthName, std::int64_t{month} - 1) + ", Year " + std::to_string(year);
}

void UserInterface::menu() {
    write(dateString() +
          "\n"
          "Available action:\n"
          "[1] Take a rest\n"
          "[2] Practice magic\n"
          "[3] Spar against classmate\n"
          "[4] Challenge the new Arch-Mage\n"
          "[5] Gather info about the new Arch-Mage\n"
          "[6] Meditate to your inner-self\n"
          "[0] Commit sudoku\n");
}

std::int32_t UserInterface::getNumber(std::string prompt, std::int32_t min, std::int32_t max) {
    const auto inRange = [min, max](std::int32_t value) { return value >= min && value <= max; };
    for (;;) {
        write(prompt);
        std::int32_t value = 0;
        std::cin >> value;
        if (!std::cin.fail() && inRange(value)) {
            return value;
        }
        if (inputEnded()) {
            throw EndOfInput();
        }
        if (std::cin.fail()) {
            std::cin.clear();
            // A failed read leaves 0 when no number was there at all, and the
            // int32 limit when the number was too large for it.
            if (value == 0 && inRange(0)) {
                return 0;
            }
            forEachCharacterOfWord([](const TypedCharacter&) {});
            if (inputEnded()) {
                throw EndOfInput();
            }
        }
    }
}

void UserInterface::nextDay() {
    if (day++ < maxDay) {
        return;
    }
    day = 1;
    if (month++ < maxMonth) {
        return;
    }
    month = 1;
    if (year++ >= maxYear) {
        gameOver = true;
    }
}

bool UserInterface::isGameOver() { return gameOver; }

int UserInterface::runSession(void (*session)()) {
    constexpr int finished = 0;
    constexpr int inputEnded = 1;
    constexpr int outputFailed = 2;
    try {
        session();
    } catch (const EndOfInput&) {
        std::cout.flush();
        return inputEnded;
    } catch (const OutputError&) {
        return outputFailed;
    }
    return finished;
}
