#include "UserInterface.h"

#include <poll.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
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

// What StandardInput has read. It lies outside the class so that the
// compiler knows its size where it is read into, and the read is checked
// against it when the program runs.
std::array<char, 4096> inputBuffer{};

// Standard input read straight from its descriptor. The file buffer that
// std::cin has by default cannot tell why a read gave nothing, so a failed
// read (a closed or write-only descriptor, a directory, a connection reset)
// would look like neither an end nor an answer, and a non-blocking input with
// nothing typed yet would look like a failure. Here a failed read ends the
// input like its end, and a non-blocking one is waited on, its flags left as
// they are. Once ended the input is never read again: a terminal answers end
// of file only once for each Ctrl-D, so asking again would wait for more
// typing instead of ending the run.
class StandardInput : public std::streambuf {
public:
    StandardInput() { setg(inputBuffer.data(), inputBuffer.data(), inputBuffer.data()); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return Traits::to_int_type(*gptr());
        }
        if (ended) {
            return Traits::eof();
        }
        // The last bytes taken stay in front of the new ones, so that a
        // character that turns out not to be whole can be put back.
        const auto kept =
            static_cast<std::size_t>(std::min<std::ptrdiff_t>(gptr() - eback(), putBack));
        std::memmove(inputBuffer.data(), gptr() - kept, kept);
        char* const fresh = inputBuffer.data() + kept;
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, fresh, inputBuffer.size() - kept);
            if (got > 0) {
                setg(inputBuffer.data(), fresh, fresh + got);
                return Traits::to_int_type(*gptr());
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput()) {
                continue;
            }
            ended = true;
            setg(inputBuffer.data(), fresh, fresh);
            return Traits::eof();
        }
    }

private:
    // Sleeps until a non-blocking input has something to read, or has ended
    // or failed, which the next read then tells.
    static bool waitForInput() {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&input, 1, -1);
            if (ready > 0) {
                return (input.revents & POLLNVAL) == 0;
            }
            if (ready < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    // The longest UTF-8 sequence less its first byte.
    static constexpr std::ptrdiff_t putBack = 3;
    bool ended = false;
};

// Whether standard input has ended or failed, so that no answer can come.
bool inputEnded() { return std::cin.eof() || std::cin.bad(); }

// The next byte of input without taking it, or eof, which is then noted on
// std::cin.
Traits::int_type peekByte() {
    const Traits::int_type next = std::cin.rdbuf()->sgetc();
    if (Traits::eq_int_type(next, Traits::eof())) {
        std::cin.setstate(std::ios::eofbit);
    }
    return next;
}

// One character as typed: a well-formed UTF-8 sequence, or a single byte
// where none begins, whose code point is then -1.
struct TypedCharacter {
    std::array<utf8proc_uint8_t, 4> bytes{};
    std::size_t size = 0;
    utf8proc_int32_t codePoint = -1;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// Takes the next character from std::cin, which must have a byte to give.
// Nothing after the character is taken: where the bytes after a first byte do
// not make a whole character with it, they are put back.
TypedCharacter readCharacter() {
    std::streambuf& input = *std::cin.rdbuf();
    TypedCharacter read;
    read.bytes[0] = static_cast<utf8proc_uint8_t>(Traits::to_char_type(input.sbumpc()));
    read.size = 1;
    // How long a sequence the first byte begins; a byte of class 0 begins
    // none, so it may be one that goes on a sequence. Only such bytes are
    // taken, so that a blank after a broken sequence is never waited past.
    const auto length =
        static_cast<std::size_t>(std::max<int>(utf8proc_utf8class[read.bytes[0]], 1));
    while (read.size < length) {
        const Traits::int_type next = peekByte();
        if (Traits::eq_int_type(next, Traits::eof())) {
            break;
        }
        const auto byte = static_cast<utf8proc_uint8_t>(Traits::to_char_type(next));
        if (utf8proc_utf8class[byte] != 0) {
            break;
        }
        read.bytes[read.size++] = byte;
        input.sbumpc();
    }
    const utf8proc_ssize_t decoded = utf8proc_iterate(
        read.bytes.data(), static_cast<utf8proc_ssize_t>(read.size), &read.codePoint);
    if (decoded != static_cast<utf8proc_ssize_t>(read.size)) {
        for (; read.size > 1; --read.size) {
            input.sungetc();
        }
        read.codePoint = -1;
    }
    return read;
}

// Hands each character of the rest of the current blank-separated word to
// `take`. The blank after the word stays in the input, as with a formatted
// read, and the end of input is noted on std::cin.
template <typename Take>
void forEachCharacterOfWord(Take take) {
    if (!std::cin.good()) {
        return;
    }
    const auto& blanks = std::use_facet<std::ctype<char>>(std::cin.getloc());
    for (;;) {
        const Traits::int_type next = peekByte();
        if (Traits::eq_int_type(next, Traits::eof()) ||
            blanks.is(std::ctype_base::space, Traits::to_char_type(next))) {
            return;
        }
        take(readCharacter());
    }
}

// The characters that can rewrite the text around them on a bidirectional
// terminal: the marks, embeddings, overrides and isolates.
bool isBidiControl(utf8proc_int32_t codePoint) {
    return codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
           (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// A letter, mark, number, punctuation or symbol: something that shows.
bool isVisible(utf8proc_int32_t codePoint) {
    const utf8proc_category_t category = utf8proc_category(codePoint);
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Builds the name that the record keeps from the characters of a typed word,
// in bounded memory however long the word. The name is UTF-8 text that shows
// only itself: bytes that are not well-formed UTF-8, control characters (so
// that a name cannot clear the screen, recolour it or retitle the window) and
// the bidirectional controls (so that it cannot reorder the line around it)
// are left out. The name ends before the first letter as a player sees it, a
// grapheme cluster, that does not fit whole into the record; a name with
// nothing that shows is no name at all.
class NameBuilder {
public:
    void add(const TypedCharacter& typed) {
        const utf8proc_int32_t codePoint = typed.codePoint;
        if (full || codePoint < 0 || utf8proc_category(codePoint) == UTF8PROC_CATEGORY_CC ||
            isBidiControl(codePoint)) {
            return;
        }
        if (!cluster.empty() &&
            utf8proc_grapheme_break_stateful(previous, codePoint, &breakState)) {
            keepCluster();
        }
        previous = codePoint;
        // A cluster that cannot fit into the room left never will, however
        // it goes on, so it is not collected further.
        if (cluster.size() + typed.size > Character::maxNameLength - name.size()) {
            full = true;
            return;
        }
        cluster += typed.text();
        clusterVisible = clusterVisible || isVisible(codePoint);
    }

    std::string finish() {
        keepCluster();
        return visible ? name : std::string();
    }

private:
    // A cluster only grows while it fits, so it is kept whole unless the
    // name filled up in the middle of it, when it is left out.
    void keepCluster() {
        if (!full) {
            name += cluster;
            visible = visible || clusterVisible;
        }
        cluster.clear();
        clusterVisible = false;
    }

    std::string name;
    std::string cluster;  // the cluster being read, not yet known to be whole
    utf8proc_int32_t previous = 0;
    utf8proc_int32_t breakState = 0;
    bool visible = false;
    bool clusterVisible = false;
    bool full = false;
};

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
    static StandardInput input;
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
