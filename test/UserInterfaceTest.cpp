#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Character.h"
#include "ConsoleTest.h"
#include "FakeClock.h"
#include "UserInterface.h"

using namespace std::chrono_literals;

namespace {

std::string repeat(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

const std::string banner =
    "+++++++++++++++++++++++++++++++++++\n"
    "+ Welcome to Hex-Duel-Revenge !!! +\n"
    "+++++++++++++++++++++++++++++++++++\n";

}  // namespace

// ---------------------------------------------------------------- paced output

using PacedOutputTest = ConsoleTest;

TEST_F(PacedOutputTest, BannerIsFramedAndWrittenWithoutPause) {
    UserInterface::welcomeMessage();
    EXPECT_EQ(written(), banner);
    EXPECT_TRUE(FakeClock::pauses().empty());
}

TEST_F(PacedOutputTest, StoryIsTypedOutWithAPauseAfterEveryCharacter) {
    UserInterface::epilogue();
    const std::string story = written();
    EXPECT_EQ(story.size(), 510U);
    EXPECT_EQ(story.rfind("You are just a young mage in a mage school,\n", 0), 0U);
    EXPECT_NE(story.find("You thought to yourself: \"What the f*ck is a CTF?\"\n"),
              std::string::npos);
    const std::string last =
        "Note: You need to do this in 10 year of in-game, otherwise you would graduate first...\n";
    EXPECT_EQ(story.substr(story.size() - last.size()), last);
    EXPECT_EQ(FakeClock::pauses(), std::vector<FakeClock::Duration>(510, 50ms));
}

TEST_F(PacedOutputTest, EveryPrintOverloadWritesItsTextThenPausesASecond) {
    std::string text = "You commit sudoku...\n";
    char modifiable[] = "Was it supposed to be seppuku?\n";
    UserInterface::print(text);
    UserInterface::print(modifiable);
    UserInterface::print("Nevermind, you killed yourself.\n");
    UserInterface::print("");
    EXPECT_EQ(written(),
              "You commit sudoku...\nWas it supposed to be seppuku?\n"
              "Nevermind, you killed yourself.\n");
    EXPECT_EQ(FakeClock::pauses(), std::vector<FakeClock::Duration>(4, 1000ms));
}

TEST_F(PacedOutputTest, PrintByCharOfNothingDoesNotPause) {
    UserInterface::printByChar("");
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(FakeClock::pauses().empty());
}

TEST_F(PacedOutputTest, WakeUpLatencyDoesNotAddUpOverTheStory) {
    FakeClock::setWakeLatency(1ms);
    UserInterface::epilogue();
    const auto& pauses = FakeClock::pauses();
    ASSERT_EQ(pauses.size(), 510U);
    EXPECT_EQ(pauses.front(), 50ms);
    for (std::size_t i = 1; i < pauses.size(); ++i) {
        ASSERT_EQ(pauses[i], 49ms) << "pause " << i;
    }
    // Only the very last wake-up is late.
    EXPECT_EQ(FakeClock::elapsed(), 510 * 50ms + 1ms);
}

TEST_F(PacedOutputTest, AStallGivesNoShortenedPauseAndNoBurst) {
    FakeClock::setWakeLatency(1ms);
    FakeClock::stallAfter(200, 3s);
    UserInterface::epilogue();
    const auto& pauses = FakeClock::pauses();
    ASSERT_EQ(pauses.size(), 510U);
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        ASSERT_GE(pauses[i], 49ms) << "pause " << i;
    }
    EXPECT_EQ(pauses[201], 50ms);
    EXPECT_EQ(FakeClock::elapsed(), 510 * 50ms + 3s + 2ms);
}

TEST_F(PacedOutputTest, OutputThatCannotBeWrittenIsReported) {
    std::cout.setstate(std::ios::badbit);
    EXPECT_THROW(UserInterface::welcomeMessage(), UserInterface::OutputError);
    EXPECT_THROW(UserInterface::print("lost"), UserInterface::OutputError);
    EXPECT_TRUE(FakeClock::pauses().empty());
    std::cout.clear();
}

// ---------------------------------------------------------------- number prompt

namespace {

struct NumberCase {
    const char* typed;
    std::int32_t min;
    std::int32_t max;
    std::optional<std::int32_t> result;  // none: input ends first
    std::size_t prompts;
    const char* unread;
};

const NumberCase numberCases[] = {
    {"0\n", 0, 0, 0, 1, "\n"},
    {"5\n0\n", 0, 0, 0, 2, "\n"},
    {"-1\n0\n", 0, 0, 0, 2, "\n"},
    {"1 0\n", 0, 0, 0, 2, "\n"},
    {"   \n\t0", 0, 0, 0, 1, ""},
    {"+0", 0, 0, 0, 1, ""},
    {"0abc", 0, 0, 0, 1, "abc"},
    // A word that is no number reads as 0, and stays in the input.
    {"sudoku\n", 0, 0, 0, 1, "sudoku\n"},
    {"es\n", 0, 0, 0, 1, "es\n"},
    {"6\n", 1, 6, 6, 1, "\n"},
    {"7\n6\n", 1, 6, 6, 2, "\n"},
    // Outside the range, a word or a number too large for int32 is dropped.
    {"rest 3\n", 1, 6, 3, 2, "\n"},
    {"99999999999 0\n", 0, 0, 0, 2, "\n"},
    {"-99999999999 0\n", 0, 0, 0, 2, "\n"},
    {"2147483648 0\n", 0, 0, 0, 2, "\n"},
    {"99999999999xyz 2\n", 1, 6, 2, 2, "\n"},
    {"-2147483648\n", INT32_MIN, 0, INT32_MIN, 1, "\n"},
    // At the end of input the prompt is not written again.
    {"", 0, 0, std::nullopt, 1, ""},
    {"\n\n   \n", 0, 0, std::nullopt, 1, ""},
    {"5", 0, 0, std::nullopt, 1, ""},
    {"5\n", 0, 0, std::nullopt, 2, ""},
    {"-", 0, 0, std::nullopt, 1, ""},
    {"word", 1, 6, std::nullopt, 1, ""},
    {"99999999999", 0, 0, std::nullopt, 1, ""},
};

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.typed)) << " in " << c.min << ".." << c.max;
}

class NumberPromptTest : public ConsoleTest, public ::testing::WithParamInterface<NumberCase> {};

}  // namespace

TEST_P(NumberPromptTest, AsksUntilANumberInRangeComes) {
    const NumberCase& c = GetParam();
    type(c.typed);
    const std::string prompt = "What are you gonna do today?\n>";
    if (c.result) {
        EXPECT_EQ(UserInterface::getNumber(prompt, c.min, c.max), *c.result);
    } else {
        EXPECT_THROW(UserInterface::getNumber(prompt, c.min, c.max), UserInterface::EndOfInput);
    }
    EXPECT_EQ(written(), repeat(prompt, c.prompts));
    EXPECT_EQ(unread(), c.unread);
    EXPECT_TRUE(FakeClock::pauses().empty());
}

INSTANTIATE_TEST_SUITE_P(Typed, NumberPromptTest, ::testing::ValuesIn(numberCases));

// ---------------------------------------------------------------- name dialogue

namespace {

struct NameCase {
    const char* typed;
    std::vector<std::string> namesShown;  // one confirmation per name
    bool askedAgain;                      // the name prompt was written last
    std::optional<std::string> name;      // none: input ends first
    const char* unread;
};

std::string dialogue(const std::vector<std::string>& names, bool askedAgain) {
    std::string text;
    for (const std::string& name : names) {
        text += "Who should we call you?\n>So you are a young mage named \"" + name +
                "\" correct? (y/N)\n>";
    }
    if (askedAgain) {
        text += "Who should we call you?\n>";
    }
    return text;
}

const std::string fifteen = "Abcdefghijklmno";

const NameCase nameCases[] = {
    {"Merlin\ny\n", {"Merlin"}, false, "Merlin", "\n"},
    {"Merlin\nY\n", {"Merlin"}, false, "Merlin", "\n"},
    {"\n\n  Merlin \n\n y", {"Merlin"}, false, "Merlin", ""},
    {"Merlin n Morgana N Nimue yes\n", {"Merlin", "Morgana", "Nimue"}, false, "Nimue", "es\n"},
    {"Merlin ? Nimue y", {"Merlin", "Nimue"}, false, "Nimue", ""},
    // The second word is read as the answer, the rest of it as the next name.
    {"ab xz y", {"ab", "z"}, false, "z", ""},
    {"Abcdefghijklmno y", {fifteen}, false, fifteen, ""},
    // A longer word is cut to what the record holds.
    {"Abcdefghijklmnopqrstuvwxyz y", {fifteen}, false, fifteen, ""},
    // At the end of input nothing further is written.
    {"", {}, true, std::nullopt, ""},
    {" \n\t\n", {}, true, std::nullopt, ""},
    {"Merlin", {"Merlin"}, false, std::nullopt, ""},
    {"Abcdefghijklmnopqrstuvwxyz", {fifteen}, false, std::nullopt, ""},
    {"Merlin\n\n", {"Merlin"}, false, std::nullopt, ""},
    {"Merlin n", {"Merlin"}, true, std::nullopt, ""},
    {"Merlin n \n", {"Merlin"}, true, std::nullopt, ""},
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.typed));
}

class NameDialogueTest : public ConsoleTest, public ::testing::WithParamInterface<NameCase> {};

}  // namespace

TEST_P(NameDialogueTest, AsksUntilTheNameIsConfirmed) {
    const NameCase& c = GetParam();
    type(c.typed);
    if (c.name) {
        const std::unique_ptr<Character> mage(UserInterface::characterCreation());
        EXPECT_STREQ(mage->getName(), c.name->c_str());
    } else {
        EXPECT_THROW(UserInterface::characterCreation(), UserInterface::EndOfInput);
    }
    EXPECT_EQ(written(), dialogue(c.namesShown, c.askedAgain));
    EXPECT_EQ(unread(), c.unread);
    EXPECT_TRUE(FakeClock::pauses().empty());
}

INSTANTIATE_TEST_SUITE_P(Typed, NameDialogueTest, ::testing::ValuesIn(nameCases));

TEST_F(ConsoleTest, TheNewMageStartsAtLevelOneWithTenHPAndMP) {
    type("Merlin y");
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    EXPECT_EQ(mage->getLevel(), 1);
    EXPECT_EQ(mage->getExperience(), 0);
    EXPECT_EQ(mage->getMaxHP(), 10);
    EXPECT_EQ(mage->getCurHP(), 10);
    EXPECT_EQ(mage->getMaxMP(), 10);
    EXPECT_EQ(mage->getCurMP(), 10);
    EXPECT_EQ(mage->getAtk(), 5);
    EXPECT_EQ(mage->getDef(), 5);
    EXPECT_TRUE(mage->isAlive());
}

TEST_F(ConsoleTest, AVeryLongNameIsReadWithoutBeingStored) {
    type(std::string(1 << 20, 'x') + " y");
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    EXPECT_STREQ(mage->getName(), std::string(15, 'x').c_str());
    EXPECT_EQ(written(), dialogue({std::string(15, 'x')}, false));
}

// ---------------------------------------------------------------- session

TEST_F(ConsoleTest, HowASessionEndsGivesTheExitStatus) {
    const struct {
        void (*session)();
        int status;
    } cases[] = {
        {[] { UserInterface::welcomeMessage(); }, 0},
        {[] { UserInterface::characterCreation(); }, 1},
        {[] {
             std::cout.setstate(std::ios::badbit);
             UserInterface::menu();
         },
         2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserInterface::runSession(c.session), c.status);
        std::cout.clear();
    }
}

// ---------------------------------------------------------------- menu and calendar

using CalendarTest = ConsoleTest;

TEST_F(CalendarTest, MenuShowsTheStartingDateAndTheActions) {
    UserInterface::menu();
    EXPECT_EQ(written(),
              "Morndas, 1st of Morning Star, Year 90\n"
              "Available action:\n"
              "[1] Take a rest\n"
              "[2] Practice magic\n"
              "[3] Spar against classmate\n"
              "[4] Challenge the new Arch-Mage\n"
              "[5] Gather info about the new Arch-Mage\n"
              "[6] Meditate to your inner-self\n"
              "[0] Commit sudoku\n");
    EXPECT_TRUE(FakeClock::pauses().empty());
    EXPECT_FALSE(UserInterface::isGameOver());
}

TEST_F(CalendarTest, DateLineAfterAdvances) {
    const struct {
        int advances;
        const char* line;
    } cases[] = {
        {0, "Morndas, 1st of Morning Star, Year 90"},
        {1, "Tirdas, 2nd of Morning Star, Year 90"},
        {2, "Middas, 3rd of Morning Star, Year 90"},
        {6, "Sundas, 7th of Morning Star, Year 90"},
        {27, "Sundas, 28th of Morning Star, Year 90"},
        {28, "Morndas, 1st of Sun's Dawn', Year 90"},
        {56, "Morndas, 1st of First Seed, Year 90"},
        {111, "Sundas, 28th of Rain's Hand, Year 90"},
        {112, "Morndas, 1st of Morning Star, Year 91"},
        {11 * 112 - 1, "Sundas, 28th of Rain's Hand, Year 100"},
        {11 * 112, "Morndas, 1st of Morning Star, Year 101"},
    };
    for (const auto& c : cases) {
        UserInterface::day = 1;
        UserInterface::month = 1;
        UserInterface::year = 90;
        for (int i = 0; i < c.advances; ++i) {
            UserInterface::nextDay();
        }
        EXPECT_EQ(UserInterface::dateString(), c.line) << c.advances << " advances";
    }
}

TEST_F(CalendarTest, EveryDayOfElevenYearsHasItsWeekdayOrdinalAndMonth) {
    const char* const ordinals[28] = {"1st",  "2nd",  "3rd",  "4th",  "5th",  "6th",  "7th",
                                      "8th",  "9th",  "10th", "11th", "12th", "13th", "14th",
                                      "15th", "16th", "17th", "18th", "19th", "20th", "21st",
                                      "22nd", "23rd", "24th", "25th", "26th", "27th", "28th"};
    const char* const weekdays[7] = {"Morndas", "Tirdas",  "Middas", "Turdas",
                                     "Fredas",  "Loredas", "Sundas"};
    // A year has four months, yet the table keeps all twelve names.
    const std::vector<std::string> months = {
        "Morning Star", "Sun's Dawn'", "First Seed", "Rain's Hand", "Second Seed", "Mid Year",
        "Sun's Height", "Last Seed",   "Hearthfire", "Frostfall",   "Sun's Dusk",  "Evening Star"};
    EXPECT_EQ(UserInterface::monthName, months);
    for (int year = 90; year <= 100; ++year) {
        for (std::size_t month = 0; month < 4; ++month) {
            for (int day = 0; day < 28; ++day) {
                const std::string expected = std::string(weekdays[day % 7]) + ", " + ordinals[day] +
                                             " of " + months[month] + ", Year " +
                                             std::to_string(year);
                ASSERT_EQ(UserInterface::dateString(), expected);
                ASSERT_FALSE(UserInterface::isGameOver()) << expected;
                UserInterface::nextDay();
            }
        }
    }
    // Only the advance out of the last day of year 100 ends the game.
    EXPECT_TRUE(UserInterface::isGameOver());
    EXPECT_EQ(UserInterface::dateString(), "Morndas, 1st of Morning Star, Year 101");
    UserInterface::nextDay();
    EXPECT_TRUE(UserInterface::isGameOver());
    EXPECT_EQ(UserInterface::dateString(), "Tirdas, 2nd of Morning Star, Year 101");
}

TEST_F(CalendarTest, OrdinalsOfAnyDayFitAndOddDaysAreRefusedByTheTables) {
    const struct {
        std::int32_t day;
        const char* line;
    } cases[] = {
        {101, "Middas, 101st of Morning Star, Year 90"},
        {112, "Sundas, 112nd of Morning Star, Year 90"},
        {INT32_MAX, "Morndas, 2147483647th of Morning Star, Year 90"},
    };
    for (const auto& c : cases) {
        UserInterface::day = c.day;
        EXPECT_EQ(UserInterface::dateString(), c.line);
    }
    for (const std::int32_t day : {0, -1, INT32_MIN}) {
        UserInterface::day = day;
        EXPECT_THROW(UserInterface::dateString(), std::out_of_range) << day;
    }
    UserInterface::day = 1;
    UserInterface::month = 13;
    EXPECT_THROW(UserInterface::dateString(), std::out_of_range);
}
