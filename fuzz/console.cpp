// Arbitrary bytes as what a player's client sends, from naming the mage to
// the first day's answer and the closing lines, read through the game's own
// standard input, telnet filter included, in reads that split the bytes
// anywhere. Every input must end the dialogue, either by playing it through
// or with UserInterface::EndOfInput, must not make the game write more than
// a bounded amount per byte typed nor send the same telnet answer twice (but
// a timing mark's), and must give a name that is well-formed UTF-8 and shows
// only itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>
#include <utf8proc.h>

#include "Character.h"
#include "FakeClock.h"
#include "StandardInput.h"
#include "UserInterface.h"

namespace {

// Every prompt, echo and closing line is short and each answer costs at
// least a byte or two of input, so the output is a fixed amount plus a small
// multiple of the input's size. The worst case is a one-letter name turned
// down over and over ("a nb nb n..."): 76 characters written for every 3
// typed, about 25 a byte; the fixed part (prompts and the closing lines)
// stays near 200.
constexpr std::size_t fixedOutput = 512;
constexpr std::size_t outputPerInputByte = 32;
// Standard input is a packet socket, which gives one packet a read, all
// written before the game starts: this many packets at most, so that they
// fit in the socket's buffer, each far smaller than the game's reads.
constexpr std::size_t mostReads = 64;
constexpr std::size_t largestInput = std::size_t{64} * 1024;

void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Stands in for the terminal: counts what the game writes, keeps none of it
// but its telnet answers, and stops the run as soon as the count goes over
// its limit or an answer is sent a second time.
class CountingBuffer : public std::streambuf {
public:
    explicit CountingBuffer(std::size_t limit) : limit(limit) {}

protected:
    int_type overflow(int_type character) override {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            const char_type byte = traits_type::to_char_type(character);
            count(&byte, 1);
        }
        return traits_type::not_eof(character);
    }

    std::streamsize xsputn(const char_type* text, std::streamsize length) override {
        count(text, static_cast<std::size_t>(length));
        return length;
    }

private:
    void count(const char_type* text, std::size_t length) {
        written += length;
        if (written > limit) {
            fail("the game wrote more than its bound for this input");
        }
        for (const char_type* end = text + length; text != end; ++text) {
            readAnswer(static_cast<unsigned char>(*text));
        }
    }

    // An answer is IAC, a verb and the option, which may be 0xFF too.
    // IAC, 0xFF, is in no UTF-8 text, so nothing else the game writes holds
    // one.
    void readAnswer(unsigned char byte) {
        if (!answer.empty()) {
            answer += static_cast<char>(byte);
        } else if (byte == 0xFF) {
            answer.assign(1, static_cast<char>(byte));
        }
        if (answer.size() == 3) {
            // A timing mark is answered at each request.
            if (answer != "\xff\xfc\x06" && !answers.insert(answer).second) {
                fail("the game sent a telnet answer twice");
            }
            answer.clear();
        }
    }

    std::size_t limit;
    std::size_t written = 0;
    std::string answer;
    std::set<std::string> answers;
};

// A name is well-formed UTF-8 with something that shows, and none of the
// characters a name leaves out: controls (C0, DEL, C1) and the bidirectional
// controls.
void checkName(std::string_view name) {
    if (name.empty() || name.size() > Character::maxNameLength) {
        fail("a name is empty or longer than the record");
    }
    bool shows = false;
    for (std::size_t at = 0; at < name.size();) {
        utf8proc_int32_t codePoint = -1;
        const utf8proc_ssize_t length =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + at),
                             static_cast<utf8proc_ssize_t>(name.size() - at), &codePoint);
        if (length <= 0) {
            fail("a name is not well-formed UTF-8");
        }
        const utf8proc_category_t category = utf8proc_category(codePoint);
        const bool bidiControl = codePoint == 0x061C || codePoint == 0x200E ||
                                 codePoint == 0x200F ||
                                 (codePoint >= 0x202A && codePoint <= 0x202E) ||
                                 (codePoint >= 0x2066 && codePoint <= 0x2069);
        if (category == UTF8PROC_CATEGORY_CC || bidiControl) {
            fail("a control character reached the name");
        }
        // Marks show only on a letter, number, punctuation or symbol.
        shows = shows || (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
                (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_SO);
        at += static_cast<std::size_t>(length);
    }
    if (!shows) {
        fail("a name shows nothing");
    }
}

void play() {
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    if (mage == nullptr || mage->getName()[Character::maxNameLength] != '\0') {
        fail("characterCreation returned no mage or an unterminated name");
    }
    checkName(mage->getName());
    if (UserInterface::getNumber("What are you gonna do today?\n>", 0, 0) != 0) {
        fail("getNumber returned a number outside its range");
    }
    UserInterface::print("You commit sudoku...\n");
    UserInterface::print("Was it supposed to be seppuku?\n");
    UserInterface::print("Nevermind, you killed yourself.\n");
}

// Sends the input as packets of a length that the input's size picks, from
// one byte up, so that reads split it everywhere, and gives the end they
// are read from.
int sendInReads(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        fail("no socket pair for standard input");
    }
    const std::size_t length = std::max(1 + size % 7, size / mostReads + 1);
    for (std::size_t at = 0; at < size; at += length) {
        const std::size_t packet = std::min(length, size - at);
        if (::send(ends[1], data + at, packet, 0) != static_cast<ssize_t>(packet)) {
            fail("standard input's packet was not sent whole");
        }
    }
    ::close(ends[1]);
    return ends[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > largestInput) {
        return 0;
    }
    const int readEnd = sendInReads(data, size);
    const int savedStandardInput = ::dup(STDIN_FILENO);
    ::dup2(readEnd, STDIN_FILENO);
    ::close(readEnd);
    CountingBuffer output(fixedOutput + outputPerInputByte * size);
    StandardInput input(std::cout);
    std::streambuf* const savedInput = std::cin.rdbuf(&input);
    std::streambuf* const savedOutput = std::cout.rdbuf(&output);
    std::cin.clear();
    std::cout.clear();
    FakeClock::reset();
    UserInterface::day = 1;
    UserInterface::month = 1;
    UserInterface::year = 90;
    UserInterface::gameOver = false;

    // Input running out at a prompt is the ordinary end of an abandoned run;
    // the output here never fails, so no other ending is possible.
    const int status = UserInterface::runSession(play);
    if (status != 0 && status != 1) {
        fail("the session ended neither by playing through nor at the end of input");
    }

    std::cout.rdbuf(savedOutput);
    std::cin.rdbuf(savedInput);
    ::dup2(savedStandardInput, STDIN_FILENO);
    ::close(savedStandardInput);
    return 0;
}
