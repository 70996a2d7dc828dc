#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class Character;

// The console front end and the in-game calendar. Everything is class-wide:
// there is one console and one calendar per run.
class UserInterface {
public:
    UserInterface() = delete;

    // Standard input ended, or could not be read, at a prompt, so the run
    // cannot go on.
    class EndOfInput : public std::runtime_error {
    public:
        EndOfInput();
    };

    // Standard output can no longer be written, so the player sees nothing.
    class OutputError : public std::runtime_error {
    public:
        OutputError();
    };

    static constexpr std::int32_t interval = 1000;
    static constexpr std::int32_t miniInterval = 50;
    static constexpr std::int32_t maxDay = 28;
    static constexpr std::int32_t maxMonth = 4;
    static constexpr std::int32_t maxYear = 100;

    static inline std::int32_t day = 1;
    static inline std::int32_t month = 1;
    static inline std::int32_t year = 90;
    static inline bool gameOver = false;

    static const std::vector<std::string> dayName;
    static const std::vector<std::string> monthName;

    // The story typed out at the start of every run.
    static const char story[];

    static void print(std::string text);
    static void print(char* text);
    static void print(const char* text);
    static void printByChar(const char* text);

    static void welcomeMessage();
    static void epilogue();
    static Character* characterCreation();

    static std::string dateString();
    static void menu();
    static std::int32_t getNumber(std::string prompt, std::int32_t min, std::int32_t max);

    static void nextDay();
    static bool isGameOver();

    // Makes std::cin read standard input straight from its descriptor
    // (StandardInput), telnet commands taken out and refused on std::cout.
    // The tests and fuzzers put their own buffers there.
    static void useStandardInput();

    // Runs a whole session on the console and gives the process's exit
    // status for how it ended: 0 when it finished, 1 when standard input
    // ended or failed first, 2 when standard output could not be written.
    static int runSession(void (*session)());
};
