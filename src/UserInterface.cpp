#include "UserInterface.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <istream>
#include <locale>
#include <optional>
#include <string_view>

#include "Character.h"
#include "Clock.h"

namespace {

// Lateness of this much or more is a stall (the process was stopped, the
// machine froze, or the player took a while to answer), not the scheduling
// delay of a busy machine: five characters' pauses.
constexpr std::chrono::milliseconds stallThreshold{5 * UserInterface::miniInterval};

// When the latest pause should have ended; empty until the first pause.
std::optional<Clock::TimePoint> scheduled;

// Every pause of the game keeps to one schedule, so that the lateness of a
// wake-up is made up by the pauses after it instead of adding up over the
// run. It is made up gradually: a pause is never cut below half its length,
// so text stays on screen long enough to be read. After a stall there is
// nothing to make up; rushing out what was missed would be a burst of text,
// so the schedule starts afresh and every pause keeps its full length.
void pause(std::chrono::milliseconds length) {
    const Clock::TimePoint now = Clock::now();
    if (!scheduled || now - *scheduled >= stallThreshold) {
        scheduled = now + length;
    } else {
        *scheduled += length;
    }
    Clock::sleepUntil(std::max(*scheduled, now + length / 2));
}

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
    pause(std::chrono::milliseconds(UserInterface::interval));
}

using Traits = std::istream::traits_type;

// Hands each byte of the rest of the current blank-separated word to `take`.
// The blank after the word stays in the input, as with a formatted read, and
// the end of input is noted on std::cin. Once input has ended it is never
// read again: a terminal answers end of file only once for each Ctrl-D, so
// asking again would wait for more typing instead of ending the run.
template <typename Take>
void forEachByteOfWord(Take take) {
    if (!std::cin.good()) {
        return;
    }
    std::streambuf& input = *std::cin.rdbuf();
    const auto& blanks = std::use_facet<std::ctype<char>>(std::cin.getloc());
    for (Traits::int_type next = input.sgetc();; next = input.snextc()) {
        if (Traits::eq_int_type(next, Traits::eof())) {
            std::cin.setstate(std::ios::eofbit);
            return;
        }
        const char byte = Traits::to_char_type(next);
        if (blanks.is(std::ctype_base::space, byte)) {
            return;
        }
        take(static_cast<unsigned char>(byte));
    }
}

// The length of the well-formed UTF-8 sequence that `lead` may begin, or 1
// for a byte that begins none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 1;
}

// Whether `byte` may follow the bytes of a UTF-8 sequence begun so far. The
// second byte is narrowed after some lead bytes, which rules out overlong
// forms, surrogates and code points beyond U+10FFFF.
bool continues(std::string_view begun, unsigned char byte) {
    if (byte < 0x80 || byte > 0xBF) {
        return false;
    }
    if (begun.size() > 1) {
        return true;
    }
    switch (static_cast<unsigned char>(begun.front())) {
        case 0xE0: return byte >= 0xA0;
        case 0xED: return byte <= 0x9F;
        case 0xF0: return byte >= 0x90;
        case 0xF4: return byte <= 0x8F;
        default: return true;
    }
}

// The C1 controls, U+0080 to U+009F, in their UTF-8 form.
bool isC1Control(std::string_view letter) {
    return letter.size() == 2 && static_cast<unsigned char>(letter[0]) == 0xC2 &&
           static_cast<unsigned char>(letter[1]) >= 0x80 &&
           static_cast<unsigned char>(letter[1]) <= 0x9F;
}

// Builds the name that the record keeps from the bytes of a typed word, in
// bounded memory however long the word. Control characters are left out, so
// that a name cannot clear the screen, recolour it or retitle the window.
// The name ends before the first letter that would not fit whole into the
// record, so a multi-byte UTF-8 letter is never cut in half; bytes that are
// not part of well-formed UTF-8 are kept one by one, as typed.
class NameBuilder {
public:
    void add(unsigned char byte) {
        if (byte < 0x20 || byte == 0x7F) {
            return;
        }
        if (!begun.empty()) {
            if (continues(begun, byte)) {
                begun.push_back(static_cast<char>(byte));
                if (begun.size() == sequenceLength(static_cast<unsigned char>(begun.front()))) {
                    keep(begun);
                    begun.clear();
                }
                return;
            }
            keepBrokenSequence();
        }
        if (sequenceLength(byte) > 1) {
            begun.push_back(static_cast<char>(byte));
        } else {
            const char single = static_cast<char>(byte);
            keep(std::string_view(&single, 1));
        }
    }

    std::string finish() {
        keepBrokenSequence();
        return name;
    }

private:
    void keepBrokenSequence() {
        for (const char byte : begun) {
            keep(std::string_view(&byte, 1));
        }
        begun.clear();
    }

    void keep(std::string_view letter) {
        // A stray byte must not join a stray 0xC2 kept before it into a C1
        // control either, as it can once a control between them is dropped.
        const bool joinsControl = letter.size() == 1 && !name.empty() &&
                                  isC1Control(std::string{name.back(), letter.front()});
        if (isC1Control(letter) || joinsControl) {
            return;
        }
        if (full || name.size() + letter.size() > Character::maxNameLength) {
            full = true;
            return;
        }
        name += letter;
    }

    std::string name;
    std::string begun;
    bool full = false;
};

// Reads the next word as a name. The end of input ends the run here even
// when it only ends the word, since no answer to the question could follow.
std::string readName() {
    std::cin >> std::ws;
    NameBuilder name;
    forEachByteOfWord([&name](unsigned char byte) { name.add(byte); });
    if (std::cin.eof()) {
        throw UserInterface::EndOfInput();
    }
    return name.finish();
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
        pause(std::chrono::milliseconds(miniInterval));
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
    char answer = '\0';
    while (answer != 'y' && answer != 'Y') {
        write("Who should we call you?\n>");
        name = readName();
        // A word of nothing but control characters is no name.
        if (name.empty()) {
            continue;
        }
        write("So you are a young mage named \"" + name + "\" correct? (y/N)\n>");
        if (!(std::cin >> answer)) {
            throw EndOfInput();
        }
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
        if (std::cin.eof()) {
            throw EndOfInput();
        }
        if (std::cin.fail()) {
            std::cin.clear();
            // A failed read leaves 0 when no number was there at all, and the
            // int32 limit when the number was too large for it.
            if (value == 0 && inRange(0)) {
                return 0;
            }
            forEachByteOfWord([](unsigned char) {});
            if (std::cin.eof()) {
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
