#include "TelnetFilter.h"

namespace {

// The command bytes of RFC 854.
constexpr unsigned char subnegotiationEnd = 240;
constexpr unsigned char firstCommand = 240;
constexpr unsigned char subnegotiationBegin = 250;
constexpr unsigned char will = 251;
constexpr unsigned char wont = 252;
constexpr unsigned char doOption = 253;
constexpr unsigned char dont = 254;
constexpr unsigned char interpretAsCommand = 255;

// The options of RFC 856 and RFC 860.
constexpr unsigned char binaryOption = 0;
constexpr unsigned char timingMark = 6;

}  // namespace

std::size_t TelnetFilter::filter(char* bytes, std::size_t size, std::string& replies) {
    std::size_t kept = 0;
    for (std::size_t at = 0; at < size; ++at) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        switch (state) {
            case State::command:
                state = State::text;
                // IAC IAC is a byte 255 of text.
                if (byte == interpretAsCommand) {
                    break;
                }
                // An IAC before a byte that begins no command stands for
                // nothing, and the byte is text.
                if (byte < firstCommand) {
                    break;
                }
                askForBinary(replies);
                if (byte >= will) {
                    verb = byte;
                    state = State::option;
                } else if (byte == subnegotiationBegin) {
                    state = State::subnegotiation;
                }
                // Two-byte commands (NOP, DM, BRK, IP, AO, AYT, EC, EL, GA,
                // a stray SE) ask nothing of a game that runs no terminal.
                continue;
            case State::option:
                state = State::text;
                answer(byte, replies);
                continue;
            case State::subnegotiation:
                if (byte == interpretAsCommand) {
                    state = State::commandInSubnegotiation;
                }
                continue;
            case State::commandInSubnegotiation:
                state = byte == subnegotiationEnd ? State::text : State::subnegotiation;
                continue;
            case State::text:
                if (byte == interpretAsCommand) {
                    state = State::command;
                    afterCarriageReturn = false;
                    continue;
                }
                if (byte == '\0' && afterCarriageReturn) {
                    afterCarriageReturn = false;
                    continue;
                }
                break;
        }
        afterCarriageReturn = byte == '\r';
        bytes[kept++] = static_cast<char>(byte);
    }
    return kept;
}

// The first command the client sends is the first sign that it would take
// the request; a client that sends none may not be speaking telnet at all.
// Binary changes nothing in how the game reads, since IAC IAC stands for a
// byte 255 either way, so the request is made for the client's sake only.
void TelnetFilter::askForBinary(std::string& replies) {
    if (speaksTelnet) {
        return;
    }
    speaksTelnet = true;
    send(doOption, binaryOption, replies);
    binary = Binary::askedFor;
}

// An offer of binary is agreed to unless it answers the game's request or
// finds binary on already, and a WONT is acknowledged only when it turns
// binary off (RFC 1143). Every other request to do an option is refused with
// WONT and every other offer with DONT; a WONT or DONT of another option is
// never answered, as the option is off already.
void TelnetFilter::answer(unsigned char option, std::string& replies) {
    if (option == binaryOption && verb == will) {
        if (binary == Binary::off) {
            send(doOption, binaryOption, replies);
        }
        binary = Binary::on;
    } else if (option == binaryOption && verb == wont) {
        if (binary == Binary::on) {
            send(dont, binaryOption, replies);
        }
        binary = Binary::off;
    } else if (verb == doOption && option == timingMark) {
        // A client that asks for a timing mark throws the game's output away
        // until the answer comes, as it does after Ctrl-C: each request gets
        // its answer, or the second Ctrl-C would hide the game for good. An
        // answer costs the game no more than the request cost the client,
        // and the bound on what a game writes holds them all.
        append(wont, option, replies);
    } else if (verb == doOption) {
        send(wont, option, replies);
    } else if (verb == will) {
        send(dont, option, replies);
    }
}

void TelnetFilter::send(unsigned char command, unsigned char option, std::string& replies) {
    std::bitset<256>& sentForCommand = sent.at(static_cast<std::size_t>(command - will));
    if (sentForCommand.test(option)) {
        return;
    }
    sentForCommand.set(option);
    append(command, option, replies);
}

void TelnetFilter::append(unsigned char command, unsigned char option, std::string& replies) {
    replies += static_cast<char>(interpretAsCommand);
    replies += static_cast<char>(command);
    replies += static_cast<char>(option);
}
