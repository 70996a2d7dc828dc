#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Character.h"
#include "ConsoleTest.h"
#include "StandardInput.h"
#include "UserInterface.h"

namespace {

const std::string askName = "Who should we call you?\n>";
const std::string dayPrompt = "What are you gonna do today?\n>";

std::string confirmation(const std::string& name) {
    return "So you are a young mage named \"" + name + "\" correct? (y/N)\n>";
}

// The game's refusals: it will not do an option asked for (DO), and does not
// want one offered (WILL).
std::string wont(char option) { return std::string("\xff\xfc") + option; }
std::string dont(char option) { return std::string("\xff\xfe") + option; }
// The game's request that the client send in binary, at its first command.
const std::string doBinary("\xff\xfd\x00", 3);

// The whole of a literal, NUL bytes included.
template <std::size_t size>
std::string bytes(const char (&literal)[size]) {
    return std::string(literal, size - 1);
}

struct TelnetCase {
    const char* label;
    std::vector<std::string> reads;  // what each read of standard input gives
    std::string written;             // prompts and refusals, in order
    std::string name;                // the name kept, if one is
    int status;
};

const TelnetCase telnetCases[] = {
    {"TextAlone", {"Merlin y 0\n"}, askName + confirmation("Merlin") + dayPrompt, "Merlin", 0},
    // Each refusal goes out when the read that brought its request is done,
    // at the prompt waiting then.
    {"RequestAtTheName",
     {"\xff\xfd\x18Merlin y 0\n"},
     askName + doBinary + wont('\x18') + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"OfferAtTheConfirmation",
     {"Merlin ", "\xff\xfb\x1fy 0\n"},
     askName + confirmation("Merlin") + doBinary + dont('\x1f') + dayPrompt,
     "Merlin",
     0},
    {"RequestSplitAcrossReadsAtTheDayPrompt",
     {"Merlin y ", "\xff", "\xfd", "\x01", "0\n"},
     askName + confirmation("Merlin") + dayPrompt + doBinary + wont('\x01'),
     "Merlin",
     0},
    {"OptionsAtEveryPrompt",
     {"\xff\xfb\x01Mer\xff\xfd\x03lin \xff\xfb", "\x05y ",
      "\xff\xfd\x27"
      "0\n"},
     askName + doBinary + dont('\x01') + wont('\x03') + confirmation("Merlin") + dont('\x05') +
         dayPrompt + wont('\x27'),
     "Merlin",
     0},
    // An option's number is never text, 0xFF (the extended options) too.
    {"RequestForOption255",
     {"\xff\xfd\xff\xff\xfb\xffMerlin y 0\n"},
     askName + doBinary + wont('\xff') + dont('\xff') + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    // An option already off is never answered for being turned off, so two
    // parties that answer everything cannot loop.
    {"WontAndDontAreNotAnswered",
     {"\xff\xfc\x01\xff\xfe\x03Merlin \xff\xfc\x18y \xff\xfe", "\x1f", "0\n"},
     askName + doBinary + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"EachRequestAndOfferIsRefusedOnce",
     {"\xff\xfd\x03\xff\xfb\x03Mer", "\xff\xfd\x03\xff\xfb\x03lin ", "\xff\xfd\x03y \xff\xfb\x03",
      "0\n"},
     askName + doBinary + wont('\x03') + dont('\x03') + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    // A subnegotiation, 0xFF doubled inside it, ends only at IAC SE.
    {"SubnegotiationInsideTheName",
     {bytes("Mer\xff\xfa\x18\x00xterm\xff\xff"), "256\xff", "\xf0lin y 0\n"},
     askName + doBinary + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"SubnegotiationsAtTheConfirmationAndTheDayPrompt",
     {"Merlin \xff\xfa\x1f\x01", "\x02\xff\xf0y \xff\xfa\x27\xff", "\xf0", "0\n"},
     askName + doBinary + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"SubnegotiationThatNeverEnds",
     {"Merlin y \xff\xfa\x18", "0\n0\n", "\xff\xff y 0"},
     askName + doBinary + confirmation("Merlin") + dayPrompt,
     "Merlin",
     1},
    // NOP, BRK, IP, DM, AO, AYT, EC, EL, GA and a stray SE.
    {"TwoByteCommandsAtEveryPrompt",
     {"Mer\xff", "\xf1lin\xff\xf3 \xff\xf4\xff", "\xf2y\xff\xf5 \xff\xf6\xff\xf7",
      "\xff\xf8\xff\xf9\xff\xf0", "0\n"},
     askName + doBinary + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    // Binary from the client is asked for once: its offer answers the
    // request, and its refusal is no request to answer. Turning it off is
    // acknowledged, once in the whole run however often it is turned on and
    // off again. Binary from the game is refused like any other option.
    {"ClientOffersBinaryAtItsFirstCommand",
     {bytes("\xff\xfb\x00Merlin \xff\xfb\x00y 0\n")},
     askName + doBinary + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"ClientRefusesBinary",
     {bytes("\xff\xfc\x00Merlin \xff\xfc\x00y 0\n")},
     askName + doBinary + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"BinaryTurnedOffAndOnAgain",
     {bytes("\xff\xfb\x00\xff\xfc\x00\xff\xfc\x00Merlin "),
      bytes("\xff\xfb\x00\xff\xfc\x00y \xff\xfb\x00"), "0\n"},
     askName + doBinary + dont('\x00') + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"BinaryFromTheGameIsRefused",
     {bytes("\xff\xfd\x00Merlin \xff\xfd\x00y 0\n")},
     askName + doBinary + wont('\x00') + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    // A client hides the game's output until its request for a timing mark
    // is answered, so each one is.
    {"EveryTimingMarkIsAnswered",
     {"\xff\xf4\xff\xfd\x06Merlin ", "\xff\xf4\xff\xfd\x06y 0\n"},
     askName + doBinary + wont('\x06') + confirmation("Merlin") + wont('\x06') + dayPrompt,
     "Merlin",
     0},
    // IAC IAC is a byte 255 of text, which no UTF-8 holds: it is left out of
    // a name, and as an answer it asks again.
    {"DoubledIacIsAByteOfText",
     {"Mer\xff\xfflin \xff", "\xff Nimue y 0\n"},
     askName + confirmation("Merlin") + askName + confirmation("Nimue") + dayPrompt,
     "Nimue",
     0},
    {"IacBeforeAByteThatBeginsNoCommand",
     {"\xff", "Merlin y 0\n"},
     askName + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    // A line ends in CR LF or CR NUL: the NUL is no answer.
    {"CarriageReturnAndNulEndALine",
     {bytes("Merlin\r\0y\r\0"), bytes("0\r\0")},
     askName + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"CarriageReturnAndNulSplitAcrossReads",
     {"Merlin\r", bytes("\0y\r"), bytes("\0000\r\n")},
     askName + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    {"CarriageReturnLineFeed",
     {"Merlin\r\ny\r\n0\r\n"},
     askName + confirmation("Merlin") + dayPrompt,
     "Merlin",
     0},
    // Elsewhere a NUL stays what it was: a control, which is no answer.
    {"NulNotAfterACarriageReturn",
     {bytes("Mer\0lin \0 Nimue y 0\n")},
     askName + confirmation("Merlin") + askName + confirmation("Nimue") + dayPrompt,
     "Nimue",
     0},
};

void PrintTo(const TelnetCase& c, std::ostream* out) { *out << c.label; }

std::string nameKept;

void playToTheFirstDay() {
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    nameKept = mage->getName();
    UserInterface::getNumber(dayPrompt, 0, 0);
}

// Standard input is one end of a packet socket, so that each read gives one
// packet as sent: a case says exactly where the reads split what the client
// sent. The game's output, where the refusals go, is the console's.
class TelnetInputTest : public ConsoleTest, public ::testing::WithParamInterface<TelnetCase> {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        savedStandardInput = ::dup(STDIN_FILENO);
        ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
        ::close(ends[0]);
        client = ends[1];
        input.emplace(std::cout);
        std::cin.rdbuf(&*input);
        std::cin.clear();
    }

    void TearDown() override {
        ConsoleTest::TearDown();
        std::cin.clear();
        ::dup2(savedStandardInput, STDIN_FILENO);
        ::close(savedStandardInput);
        ::close(client);
    }

    // Sends each read's bytes as a packet, then ends the input.
    void send(const std::vector<std::string>& reads) const {
        for (const std::string& read : reads) {
            ASSERT_FALSE(read.empty()) << "an empty packet would read as the end of input";
            ASSERT_EQ(::send(client, read.data(), read.size(), 0),
                      static_cast<ssize_t>(read.size()));
        }
        ::shutdown(client, SHUT_WR);
    }

private:
    std::optional<StandardInput> input;
    int savedStandardInput = -1;
    int client = -1;
};

}  // namespace

TEST_P(TelnetInputTest, CommandsAreTakenOutAndRequestsRefused) {
    const TelnetCase& c = GetParam();
    send(c.reads);
    nameKept.clear();
    EXPECT_EQ(UserInterface::runSession(playToTheFirstDay), c.status);
    EXPECT_EQ(written(), c.written);
    EXPECT_EQ(nameKept, c.name);
}

INSTANTIATE_TEST_SUITE_P(Reads, TelnetInputTest, ::testing::ValuesIn(telnetCases),
                         [](const auto& test) { return std::string(test.param.label); });
