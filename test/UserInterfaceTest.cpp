#include <gtest/gtest.h>

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

// The whole of a literal, NUL bytes included.
template <std::size_t size>
std::string bytes(const char (&literal)[size]) {
    return std::string(literal, size - 1);
}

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
    // Each pause begins once its character is on screen: after 1, 2, ..., 510.
    std::vector<std::size_t> shown(510);
    std::iota(shown.begin(), shown.end(), 1);
    EXPECT_EQ(FakeClock::flushedAtPauses(), shown);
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
    // Each pause begins once its whole text is on screen.
    EXPECT_EQ(FakeClock::flushedAtPauses(), (std::vector<std::size_t>{21, 52, 84, 84}));
}

TEST_F(PacedOutputTest, PrintByCharOfNothingDoesNotPause) {
    UserInterface::printByChar("");
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(FakeClock::pauses().empty());
}

namespace {

// A stretch of equal pauses, so that a run's 513 pauses read as a few lines.
struct Stretch {
    std::size_t count;
    FakeClock::Duration length;

    bool operator==(const Stretch& other) const {
        return count == other.count && length == other.length;
    }
};

void PrintTo(const Stretch& stretch, std::ostream* out) {
    *out << stretch.count << " x "
         << std::chrono::duration<double, std::milli>(stretch.length).count() << " ms";
}

std::vector<Stretch> stretches(const std::vector<FakeClock::Duration>& pauses) {
    std::vector<Stretch> result;
    for (const FakeClock::Duration length : pauses) {
        if (result.empty() || result.back().length != length) {
            result.push_back({0, length});
        }
        ++result.back().count;
    }
    return result;
}

// The pauses of a run are numbered from 0: the story's 0 to 509, then the
// closing lines' 510 to 512. Ideally the run takes 510 x 50 ms + 3 x 1 s.
constexpr FakeClock::Duration idealRun = 510 * 50ms + 3 * 1000ms;

struct LatenessCase {
    const char* what;
    FakeClock::Duration everyWake;
    std::vector<std::pair<std::size_t, FakeClock::Duration>> lateWakes;  // pause index, lateness
    std::vector<Stretch> pauses;
    FakeClock::Duration overIdeal;  // how much later than the ideal the run ends
};

const LatenessCase latenessCases[] = {
    {"on time", 0ms, {}, {{510, 50ms}, {3, 1000ms}}, 0ms},
    // Only the very last wake-up's lateness is left at the end.
    {"every wake 1 ms late", 1ms, {}, {{1, 50ms}, {509, 49ms}, {3, 999ms}}, 1ms},
    {"every wake 20 ms late", 20ms, {}, {{1, 50ms}, {509, 30ms}, {3, 980ms}}, 20ms},
    {"one wake 20 ms late in the story",
     0ms,
     {{100, 20ms}},
     {{101, 50ms}, {1, 30ms}, {408, 50ms}, {3, 1000ms}},
     0ms},
    // No pause is cut below half its length: the rest is made up by the next.
    {"one wake 30 ms late in the story",
     0ms,
     {{100, 30ms}},
     {{101, 50ms}, {1, 25ms}, {1, 45ms}, {407, 50ms}, {3, 1000ms}},
     0ms},
    {"five wakes in a row 30 ms late",
     0ms,
     {{100, 30ms}, {101, 30ms}, {102, 30ms}, {103, 30ms}, {104, 30ms}},
     {{101, 50ms}, {6, 25ms}, {403, 50ms}, {3, 1000ms}},
     0ms},
    {"just below a stall, made up at half pauses",
     0ms,
     {{100, 249ms}},
     {{101, 50ms}, {9, 25ms}, {1, 26ms}, {399, 50ms}, {3, 1000ms}},
     0ms},
    // A stall is not made up: no burst, every pause stays whole.
    {"a stall of exactly the threshold", 0ms, {{100, 250ms}}, {{510, 50ms}, {3, 1000ms}}, 250ms},
    {"a stall just above the threshold", 0ms, {{100, 251ms}}, {{510, 50ms}, {3, 1000ms}}, 251ms},
    {"a long stall",
     1ms,
     {{200, 3s}},
     {{1, 50ms}, {200, 49ms}, {1, 50ms}, {308, 49ms}, {3, 999ms}},
     3s + 2ms},
    {"30 ms late after the last character",
     0ms,
     {{509, 30ms}},
     {{510, 50ms}, {1, 970ms}, {2, 1000ms}},
     0ms},
    {"30 ms late after the first closing line",
     0ms,
     {{510, 30ms}},
     {{510, 50ms}, {1, 1000ms}, {1, 970ms}, {1, 1000ms}},
     0ms},
    {"20 ms late after the second closing line",
     0ms,
     {{511, 20ms}},
     {{510, 50ms}, {2, 1000ms}, {1, 980ms}},
     0ms},
    // Waiting for the player's answer is not lateness to rush out afterwards.
    {"the answer comes 249 ms after the story",
     0ms,
     {{509, 249ms}},
     {{510, 50ms}, {1, 751ms}, {2, 1000ms}},
     0ms},
    {"the answer comes 10 s after the story", 0ms, {{509, 10s}}, {{510, 50ms}, {3, 1000ms}}, 10s},
};

void PrintTo(const LatenessCase& c, std::ostream* out) { *out << c.what; }

class LatenessTest : public ConsoleTest, public ::testing::WithParamInterface<LatenessCase> {};

}  // namespace

TEST_P(LatenessTest, SmallLatenessIsMadeUpAndAStallStartsAfresh) {
    const LatenessCase& c = GetParam();
    FakeClock::setWakeLatency(c.everyWake);
    for (const auto& [pauseIndex, lateness] : c.lateWakes) {
        FakeClock::delayWake(pauseIndex, lateness);
    }
    UserInterface::epilogue();
    UserInterface::print("You commit sudoku...\n");
    UserInterface::print("Was it supposed to be seppuku?\n");
    UserInterface::print("Nevermind, you killed yourself.\n");
    EXPECT_EQ(stretches(FakeClock::pauses()), c.pauses);
    EXPECT_EQ(FakeClock::elapsed(), idealRun + c.overIdeal);
}

INSTANTIATE_TEST_SUITE_P(Wakes, LatenessTest, ::testing::ValuesIn(latenessCases));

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
    std::string typed;
    std::vector<std::string> namesShown;  // one confirmation per name, none for ""
    bool askedAgain;                      // the name prompt was written last
    std::optional<std::string> name;      // none: input ends first
    const char* unread;
};

std::string dialogue(const std::vector<std::string>& names, bool askedAgain) {
    std::string text;
    for (const std::string& name : names) {
        text += "Who should we call you?\n>";
        if (!name.empty()) {
            text += "So you are a young mage named \"" + name + "\" correct? (y/N)\n>";
        }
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
    // A word of nothing but control characters is no name: it is asked again.
    {"\x01\x1b\x7f Merlin y", {"", "Merlin"}, false, "Merlin", ""},
    {bytes("\x00 y\n"), {"", "y"}, false, std::nullopt, ""},
    // So is a word of nothing that shows: format characters, spaces that are
    // not blanks, bidirectional controls or bytes that are no UTF-8.
    {"\u200b\u200b \ufeff \u00a0\u3000 \u202e\u2066 \x80\xff\xc0 Merlin y",
     {"", "", "", "", "", "Merlin"},
     false,
     "Merlin",
     ""},
    // Nor is a word of combining marks alone, of each kind: with no base to
    // sit on, they show as a dotted circle or nothing.
    {"\u0301 \u0301\u0308 \u0903 \u20dd Merlin y", {"", "", "", "", "Merlin"}, false, "Merlin", ""},
    // A blank right after the first byte of a broken sequence ends the word:
    // the confirmation is asked at once, and here the end of input follows.
    {"Merlin\xf0 ", {"Merlin"}, false, std::nullopt, ""},
    // What the record keeps must show, not just the word it came from.
    {"\u200b\u200b\u200b\u200b\u200bMerlin Nimue y", {"", "Nimue"}, false, "Nimue", ""},
    // The answer is the first whole character: a letter of any script, a
    // full-width y or a broken sequence asks again, and the rest of the word
    // is the next name.
    {"Merlin \u043d\u0435\u0442 y", {"Merlin", "\u0435\u0442"}, false, "\u0435\u0442", ""},
    {"Merlin \u00f1o y", {"Merlin", "o"}, false, "o", ""},
    {"Merlin \u00f1 Nimue y", {"Merlin", "Nimue"}, false, "Nimue", ""},
    {"Merlin \u3044\u3044\u3048 y", {"Merlin", "\u3044\u3048"}, false, "\u3044\u3048", ""},
    {"Merlin \uff59es y", {"Merlin", "es"}, false, "es", ""},
    {"Merlin y\u0301es", {"Merlin"}, false, "Merlin", "\u0301es"},
    // A first byte that begins no whole character is the answer alone; the
    // bytes after it stay, and make no name.
    {"Merlin \xd0 Nimue y", {"Merlin", "Nimue"}, false, "Nimue", ""},
    {"Merlin \xe3\x81 Nimue y", {"Merlin", "", "Nimue"}, false, "Nimue", ""},
    {"Merlin \xf0\x9f\x90 Nimue y", {"Merlin", "", "Nimue"}, false, "Nimue", ""},
    {"Merlin \xf0\x9f\x90y y", {"Merlin", "y"}, false, "y", ""},
    // At the end of input nothing further is written, not even the question
    // for a name that the end of input ended.
    {"", {}, true, std::nullopt, ""},
    {" \n\t\n", {}, true, std::nullopt, ""},
    {"Merlin", {}, true, std::nullopt, ""},
    {"Abcdefghijklmnopqrstuvwxyz", {}, true, std::nullopt, ""},
    {"\x1b\x1b", {}, true, std::nullopt, ""},
    {"Merlin\n\n", {"Merlin"}, false, std::nullopt, ""},
    {"Merlin n", {"Merlin"}, true, std::nullopt, ""},
    {"Merlin n \n", {"Merlin"}, true, std::nullopt, ""},
    // Input that ends inside the answer ends the run there.
    {"Merlin \xd0", {"Merlin"}, false, std::nullopt, ""},
    {"Merlin \xe3\x81", {"Merlin"}, false, std::nullopt, "\x81"},
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.typed); }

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

namespace {

struct NameReaderCase {
    const char* label;
    std::string typed;
    std::string kept;
};

const NameReaderCase nameReaderCases[] = {
    {"Ascii", "Abcdefghijklmnopqrstuvwxyz", "Abcdefghijklmno"},
    // Where the cut at 15 bytes would split a letter, the letter is left out.
    {"TwoByteLettersAtTheCut", "\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8\xd1\x80",
     "\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8"},
    {"TwoByteLetterEndingAtTheCut", "a\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8x",
     "a\xd0\x92\xd0\xbb\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbc\xd0\xb8"},
    {"ThreeByteLetterAtTheCut",
     "A\xe3\x82\x84\xe3\x81\xbe\xe3\x81\xa0\xe3\x81\x9f\xe3\x82\x8d\xe3\x81\x86",
     "A\xe3\x82\x84\xe3\x81\xbe\xe3\x81\xa0\xe3\x81\x9f"},
    {"ThreeByteLetterEndingAtTheCut", "abc\xe3\x82\x84\xe3\x81\xbe\xe3\x81\xa0\xe3\x81\x9fz",
     "abc\xe3\x82\x84\xe3\x81\xbe\xe3\x81\xa0\xe3\x81\x9f"},
    {"FourByteLetterAtTheCut", "abcdefghijklm\xf0\x9f\x90\x89", "abcdefghijklm"},
    {"FourByteLetters", "\xf0\x9f\x90\x89\xf0\x9f\x90\x89\xf0\x9f\x90\x89\xf0\x9f\x90\x89",
     "\xf0\x9f\x90\x89\xf0\x9f\x90\x89\xf0\x9f\x90\x89"},
    // What follows a letter left out is left out too, even if it would fit.
    {"RestOfTheWordAfterTheCut", "abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
    // Bytes that are not part of well-formed UTF-8 are left out: stray
    // continuation bytes (0x9B, 0x9C and 0x9D start and end control sequences
    // on a terminal that reads 8-bit controls), bytes that begin no sequence
    // (0xFF is a command to a telnet client), and sequences that break off,
    // are overlong or encode a surrogate or a number beyond Unicode.
    {"StrayBytes",
     "Hi\x9b"
     "31m\x9d"
     "2;PWNED\x9c",
     "Hi31m2;PWNED"},
    {"BytesThatBeginNoSequence",
     "M\x80\xbf\xc0\xc1\xf5\xfe\xff"
     "e",
     "Me"},
    {"TruncatedSequences", "ab\xe3\x82 ", "ab"},
    {"TruncatedBeforeAWholeLetter", "\xe3\x82\xe3\x82\x84\xf0\x9f\x90\xd0\x92",
     "\xe3\x82\x84\xd0\x92"},
    {"InvalidBytesAtTheCut", "abcdefghijklmn\xc0\xaf", "abcdefghijklmn"},
    {"Surrogate",
     "ab\xed\xa0\x80"
     "cd",
     "abcd"},
    {"BeyondUnicode",
     "ab\xf4\x90\x80\x80"
     "cd",
     "abcd"},
    {"OverlongForms",
     "ab\xc0\xaf\xe0\x80\x80\xf0\x8f\x80\x80"
     "cd",
     "abcd"},
    // Invalid bytes do not count towards the length.
    {"InvalidBytesBeforeAFullName",
     "\xff\xff\xff\xff\xff\xff\xff\xff"
     "Abcdefghijklmnop",
     "Abcdefghijklmno"},
    // Controls inside a name with letters are left out: DEL and the 8-bit
    // controls U+0080 to U+009F, the first and last of them included.
    {"Delete", "Mer\x7flin", "Merlin"},
    {"EightBitControls",
     "M\xc2\x80"
     "e\xc2\x9b"
     "r\xc2\x9flin",
     "Merlin"},
    // Digits alone make a name, in any script.
    {"Digits", "123", "123"},
    {"ArabicIndicDigit", "\u0663", "\u0663"},
    {"TitleSequence", "\x1b]0;pwned\x07Mage", "]0;pwnedMage"},
    // The bidirectional controls are left out, so that a name cannot reorder
    // the line around it; other invisible characters stay with a name.
    {"BidiControls",
     "M\u061c"
     "e\u200er\u200fl\u202ai\u202bn\u202c\u202d\u202e\u2066\u2067\u2068\u2069",
     "Merlin"},
    {"OtherFormatCharactersStay", "a\u200b\u200d\u2060\ufeff", "a\u200b\u200d\u2060\ufeff"},
    // The cut falls between letters as a player sees them, grapheme clusters,
    // so a letter of several characters is kept whole or left out whole.
    {"DecomposedLetterFits", "abcdefghijkle\u0301", "abcdefghijkle\u0301"},
    {"DecomposedLetterAtTheCut", "abcdefghijklme\u0301", "abcdefghijklm"},
    {"ControlInsideADecomposedLetter", "abcdefghijkle\x07\u0301z", "abcdefghijkle\u0301"},
    {"FlagAtTheCut", "abcdefgh\U0001F1EB\U0001F1F7", "abcdefgh"},
    {"FlagsPairTheirLetters", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"},
    {"AnOddRegionalLetterStandsAlone", "\U0001F1EB\U0001F1F7\U0001F1E9",
     "\U0001F1EB\U0001F1F7\U0001F1E9"},
    {"JoinedEmojiFits", "abcd\U0001F468\u200d\U0001F466", "abcd\U0001F468\u200d\U0001F466"},
    {"JoinedEmojiAtTheCut", "abcde\U0001F468\u200d\U0001F466", "abcde"},
    // The family is 18 bytes: it can never fit, nor can what follows it.
    {"JoinedEmojiLongerThanTheRecord", "ab\U0001F468\u200d\U0001F469\u200d\U0001F467cd", "ab"},
    {"SkinToneFits", "abcdefg\U0001F44B\U0001F3FD", "abcdefg\U0001F44B\U0001F3FD"},
    {"SkinToneAtTheCut", "abcdefgh\U0001F44B\U0001F3FD", "abcdefgh"},
    {"HangulSyllableFromJamo", "\u1112\u1161\u11ab\u1100\u1173\u11af", "\u1112\u1161\u11ab"},
    {"HangulSyllableAtTheCut", "abcdefgh\u1112\u1161\u11ab", "abcdefgh"},
    {"ConsonantAndVowelSignFit", "abcdefghi\u0915\u093f", "abcdefghi\u0915\u093f"},
    {"ConsonantAndVowelSignAtTheCut", "abcdefghijkl\u0915\u093f", "abcdefghijkl"},
};

// The typed bytes would be listed across two lines, hex and text, which the
// test discovery takes for part of the name; the label says what they are.
void PrintTo(const NameReaderCase& c, std::ostream* out) { *out << c.label; }

class NameReaderTest : public ConsoleTest, public ::testing::WithParamInterface<NameReaderCase> {};

}  // namespace

TEST_P(NameReaderTest, KeepsWholeLettersAndOnlyWhatShows) {
    const NameReaderCase& c = GetParam();
    type(c.typed + " y");
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    EXPECT_EQ(mage->getName(), c.kept);
    EXPECT_EQ(written(), dialogue({c.kept}, false));
}

INSTANTIATE_TEST_SUITE_P(Typed, NameReaderTest, ::testing::ValuesIn(nameReaderCases),
                         [](const auto& test) { return std::string(test.param.label); });

namespace {

// One line of Unicode's grapheme break test: its code points, and before each
// of them and at the end whether a cluster boundary stands there.
struct BreakTestLine {
    std::string text;
    std::vector<utf8proc_int32_t> codePoints;
    std::vector<bool> breaks;  // breaks[i]: a boundary before code point i
};

std::string utf8(utf8proc_int32_t codePoint) {
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t size = utf8proc_encode_char(codePoint, encoded);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
}

std::vector<BreakTestLine> readBreakTest(const char* path) {
    std::vector<BreakTestLine> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        BreakTestLine parsed;
        parsed.text = line;
        std::istringstream fields(line.substr(0, line.find('#')));
        for (std::string field; fields >> field;) {
            if (field == "\u00f7" || field == "\u00d7") {
                parsed.breaks.push_back(field == "\u00f7");
            } else {
                parsed.codePoints.push_back(
                    static_cast<utf8proc_int32_t>(std::stoul(field, nullptr, 16)));
            }
        }
        if (!parsed.codePoints.empty()) {
            lines.push_back(parsed);
        }
    }
    return lines;
}

}  // namespace

// Each line of Unicode's own conformance data is typed as a name after a few
// letters, so that every boundary within the record's 15 bytes comes to lie at
// the cut: the name must end at the last boundary that fits. The letters do not
// change where the line's own clusters break, but a first character that
// extends what stands before it joins the last of them; the data says which
// those are, in its lines of a space (another character of no special kind)
// followed by one character that does not break from it.
TEST_F(ConsoleTest, TheCutFallsWhereUnicodeBreaksGraphemeClusters) {
#ifndef HEX_GRAPHEME_BREAK_TEST
    GTEST_SKIP() << "GraphemeBreakTest.txt (Debian: unicode-data) was not found";
#else
    const std::vector<BreakTestLine> lines = readBreakTest(HEX_GRAPHEME_BREAK_TEST);
    ASSERT_FALSE(lines.empty()) << HEX_GRAPHEME_BREAK_TEST;
    std::set<utf8proc_int32_t> extendsWhatPrecedes;
    for (const BreakTestLine& line : lines) {
        if (line.codePoints.size() == 2 && line.codePoints[0] == 0x20 && !line.breaks[1]) {
            extendsWhatPrecedes.insert(line.codePoints[1]);
        }
    }
    for (const BreakTestLine& line : lines) {
        // Controls are left out of a name and a space ends the word: such a
        // line is not a name's.
        if (std::any_of(line.codePoints.begin(), line.codePoints.end(),
                        [](utf8proc_int32_t codePoint) { return codePoint <= 0x20; })) {
            continue;
        }
        std::vector<std::string> clusters;
        for (std::size_t i = 0; i < line.codePoints.size(); ++i) {
            if (line.breaks[i]) {
                clusters.emplace_back();
            }
            clusters.back() += utf8(line.codePoints[i]);
        }
        std::string typed;
        for (const std::string& cluster : clusters) {
            typed += cluster;
        }
        const bool joinsLetter = extendsWhatPrecedes.count(line.codePoints[0]) != 0;
        for (std::size_t letters = 1; letters < Character::maxNameLength; ++letters) {
            std::vector<std::string> all(letters, "a");
            all.back() += joinsLetter ? clusters.front() : "";
            all.insert(all.end(), clusters.begin() + (joinsLetter ? 1 : 0), clusters.end());
            std::string expected;
            for (const std::string& cluster : all) {
                if (expected.size() + cluster.size() > Character::maxNameLength) {
                    break;
                }
                expected += cluster;
            }
            if (expected.empty()) {
                continue;
            }
            type(std::string(letters, 'a') + typed + " y");
            std::cin.clear();
            const std::unique_ptr<Character> mage(UserInterface::characterCreation());
            ASSERT_EQ(mage->getName(), expected)
                << line.text << "\nafter " << letters << " letters";
        }
    }
#endif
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
