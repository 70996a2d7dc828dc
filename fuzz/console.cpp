// Arbitrary bytes as the player's typing, from naming the mage to the first
// day's answer and the closing lines. Every input must end the dialogue,
// either by playing it through or with UserInterface::EndOfInput, and must
// not make the game write more than a bounded amount per byte typed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

#include "Character.h"
#include "FakeClock.h"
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

void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Stands in for the terminal: counts what the game writes, keeps none of it,
// and stops the run as soon as the count goes over its limit.
class CountingBuffer : public std::streambuf {
public:
    explicit CountingBuffer(std::size_t limit) : limit(limit) {}

protected:
    int_type overflow(int_type character) override {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            count(1);
        }
        return traits_type::not_eof(character);
    }

    std::streamsize xsputn(const char_type* /*text*/, std::streamsize length) override {
        count(static_cast<std::size_t>(length));
        return length;
    }

private:
    void count(std::size_t length) {
        written += length;
        if (written > limit) {
            fail("the game wrote more than its bound for this input");
        }
    }

    std::size_t limit;
    std::size_t written = 0;
};

void play() {
    const std::unique_ptr<Character> mage(UserInterface::characterCreation());
    if (mage == nullptr || mage->getName()[Character::maxNameLength] != '\0') {
        fail("characterCreation returned no mage or an unterminated name");
    }
    // No control character, C0, DEL or C1 in its UTF-8 form, reaches the name.
    const std::string_view name = mage->getName();
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const bool c1 = byte == 0xC2 && i + 1 < name.size() &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                        static_cast<unsigned char>(name[i + 1]) >= 0x80;
        if (byte < 0x20 || byte == 0x7F || c1) {
            fail("a control character reached the name");
        }
    }
    if (UserInterface::getNumber("What are you gonna do today?\n>", 0, 0) != 0) {
        fail("getNumber returned a number outside its range");
    }
    UserInterface::print("You commit sudoku...\n");
    UserInterface::print("Was it supposed to be seppuku?\n");
    UserInterface::print("Nevermind, you killed yourself.\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::stringbuf input(std::string(reinterpret_cast<const char*>(data), size), std::ios::in);
    CountingBuffer output(fixedOutput + outputPerInputByte * size);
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
    return 0;
}
