#pragma once

#include <bitset>
#include <cstddef>
#include <string>

// Takes telnet commands (RFC 854 and 855) out of what a client sends. A
// served game's standard input is the player's TCP connection, and a telnet
// client mixes commands into the typing; none of their bytes must reach a
// name or an answer. Every option the client asks for is refused, once, so
// that a client that waits for an answer gets one and a client that asks
// over and over makes the game write no more: at most one refusal for each
// option and direction in a whole run. Text from a client that sends no
// commands passes unchanged, since 0xFF, which begins every command, is no
// part of UTF-8 text.
class TelnetFilter {
public:
    // Filters `size` bytes at `bytes` in place, which may end anywhere in a
    // command: the rest of it is taken from the next bytes given. Gives how
    // many bytes of text are then left at the front, and adds the refusals to
    // send back to `replies`.
    std::size_t filter(char* bytes, std::size_t size, std::string& replies);

private:
    enum class State {
        text,
        command,                  // after IAC
        option,                   // after IAC and WILL, WONT, DO or DONT
        subnegotiation,           // after IAC SB, until IAC SE
        commandInSubnegotiation,  // after IAC inside a subnegotiation
    };

    void answer(unsigned char option, std::string& replies);

    State state = State::text;
    unsigned char verb = 0;
    // A carriage return was the last byte of text: a NUL right after it is
    // the rest of the line's end, as telnet sends a bare carriage return.
    bool afterCarriageReturn = false;
    std::bitset<256> refusedToDo;     // options the client asked us to do
    std::bitset<256> refusedToAllow;  // options the client offered to do
};
