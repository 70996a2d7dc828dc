#include "TypedCharacter.h"

#include <algorithm>
#include <streambuf>

namespace {

using Traits = std::istream::traits_type;

}  // namespace

bool inputEnded() { return std::cin.eof() || std::cin.bad(); }

Traits::int_type peekByte() {
    const Traits::int_type next = std::cin.rdbuf()->sgetc();
    if (Traits::eq_int_type(next, Traits::eof())) {
        std::cin.setstate(std::ios::eofbit);
    }
    return next;
}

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
