#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

#include "TelnetFilter.h"

// Standard input read straight from its descriptor. The file buffer that
// std::cin has by default cannot tell why a read gave nothing, so a failed
// read (a closed or write-only descriptor, a directory, a connection reset)
// would look like neither an end nor an answer, and a non-blocking input with
// nothing typed yet would look like a failure. Here the end of input is an
// end of file, a failed read throws UserInterface::EndOfInput, and a
// non-blocking input is waited on, its flags left as they are. Once ended
// the input is never read again: a terminal answers end of file only once
// for each Ctrl-D, so asking again would wait for more typing instead of
// ending the run. Telnet commands are taken out of what is read, and the
// refusals they call for are written to `replyOutput`, the output the client
// reads (see TelnetFilter). There is one standard input, read into one
// buffer, so only one StandardInput is in use at a time.
class StandardInput : public std::streambuf {
public:
    explicit StandardInput(std::ostream& replyOutput);

protected:
    int_type underflow() override;

private:
    // The longest UTF-8 sequence less its first byte: what is kept in front
    // of each new read so that a character that turns out not to be whole
    // can be put back.
    static constexpr std::ptrdiff_t putBack = 3;
    bool ended = false;
    TelnetFilter telnet;
    std::string pendingReplies;
    std::ostream& replies;
};
