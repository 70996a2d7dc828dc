#include "BoundedOutput.h"

#include <algorithm>

BoundedOutput::BoundedOutput(std::streambuf& output_, std::streamsize most)
    : output(output_), left(most) {}

BoundedOutput::int_type BoundedOutput::overflow(int_type character) {
    if (traits_type::eq_int_type(character, traits_type::eof())) {
        return traits_type::not_eof(character);
    }
    const char_type byte = traits_type::to_char_type(character);
    return xsputn(&byte, 1) == 1 ? character : traits_type::eof();
}

std::streamsize BoundedOutput::xsputn(const char_type* text, std::streamsize length) {
    const std::streamsize written = output.sputn(text, std::min(length, left));
    left -= written;
    // The stream fails at a short write and flushes no more, so what went
    // up to the bound is flushed here.
    if (written < length) {
        output.pubsync();
    }
    return written;
}

int BoundedOutput::sync() { return output.pubsync(); }
