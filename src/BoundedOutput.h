#pragma once

#include <ios>
#include <streambuf>

// The most a game writes in all. A whole game writes about 1 KiB, and a
// player who turns down a hundred names adds some 8 KiB more, so only a
// client that feeds the game answers without end, reading what comes back or
// not, gets this far: a served game then ends at a cost in bytes and time
// that no longer depends on how busy the host's processors are.
constexpr std::streamsize mostOutput = std::streamsize{1} << 20;

// Passes what is written on to `output` until `most` bytes have gone, then
// fails every write, which the game takes for output that cannot be written
// (UserInterface::OutputError): it ends with status 2. The bytes up to the
// bound are passed on whole, and nothing is kept here.
class BoundedOutput : public std::streambuf {
public:
    BoundedOutput(std::streambuf& output, std::streamsize most);

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char_type* text, std::streamsize length) override;
    int sync() override;

private:
    std::streambuf& output;
    std::streamsize left;
};
