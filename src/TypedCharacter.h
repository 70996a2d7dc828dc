#pragma once

#include <utf8proc.h>

#include <array>
#include <cstddef>
#include <iostream>
#include <locale>
#include <string_view>

// One character as typed: a well-formed UTF-8 sequence, or a single byte
// where none begins, whose code point is then -1.
struct TypedCharacter {
    std::array<utf8proc_uint8_t, 4> bytes{};
    std::size_t size = 0;
    utf8proc_int32_t codePoint = -1;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// Whether standard input has ended or failed, so that no answer can come.
bool inputEnded();

// The next byte of std::cin without taking it, or eof, which is then noted
// on std::cin.
std::istream::int_type peekByte();

// Takes the next character from std::cin, which must have a byte to give.
// Nothing after the character is taken: where the bytes after a first byte do
// not make a whole character with it, they are put back.
TypedCharacter readCharacter();

// Hands each character of the rest of the current blank-separated word to
// `take`. The blank after the word stays in the input, as with a formatted
// read, and the end of input is noted on std::cin.
template <typename Take>
void forEachCharacterOfWord(Take take) {
    using Traits = std::istream::traits_type;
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
