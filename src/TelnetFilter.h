#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string>

// Takes telnet commands (RFC 854 and 855) out of what a client sends. A
// served game's standard input is the player's TCP connection, and a telnet
// client mixes commands into the typing; none of their bytes must reach a
// name or an answer.
//
// Once the client has shown that it speaks telnet, by sending a command, the
// game asks it to send in binary (RFC 856), and agrees when the client
// offers to: a client not in binary compares each typed byte, its top bit
// taken off, with its control keys, and sends a command in place of the
// second byte of many letters (0x9C of "М" is taken for Ctrl-\). Every other
// option is refused, binary output from the game included: a client that
// took the game's output as binary would stop its terminal from turning each
// newline into a carriage return and a newline, the echo of the player's own
// Enter too, while in plain telnet the game's UTF-8 reaches it unchanged all
// the same. A client that never sends a command is sent nothing but the
// game's bytes, and its text passes unchanged, since 0xFF, which begins every
// command, is no part of UTF-8 text.
//
// Each answer (the command and the option) goes out at most once in a whole
// run, so that a client that waits for an answer gets one and a client that
// asks over and over makes the game write no more; two parties that each
// answer every message cannot loop either. A request for a timing mark
// alone is answered every time, since the client hides the game's output
// until the answer comes.
class TelnetFilter {
public:
    // Filters `size` bytes at `bytes` in place, which may end anywhere in a
    // command: the rest of it is taken from the next bytes given. Gives how
    // many bytes of text are then left at the front, and adds the answers to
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

    // The client's binary transmission, as the game last left it.
    enum class Binary {
        off,
        askedFor,  // not yet answered
        on,
    };

    void askForBinary(std::string& replies);
    void answer(unsigned char option, std::string& replies);
    // Adds IAC, `command` and `option` to `replies` unless sent before.
    void send(unsigned char command, unsigned char option, std::string& replies);
    static void append(unsigned char command, unsigned char option, std::string& replies);

    State state = State::text;
    unsigned char verb = 0;
    // A carriage return was the last byte of text: a NUL right after it is
    // the rest of the line's end, as telnet sends a bare carriage return.
    bool afterCarriageReturn = false;
    bool speaksTelnet = false;
    Binary binary = Binary::off;
    std::array<std::bitset<256>, 4> sent;  // the options sent, by command
};
