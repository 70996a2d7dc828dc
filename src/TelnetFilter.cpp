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
                if (byte >= will) {
                    verb = byte;
                    state = State::option;
                    continue;
                }
                if (byte == subnegotiationBegin) {
                    state = State::subnegotiation;
                    continue;
                }
                // Two-byte commands (NOP, DM, BRK, IP, AO, AYT, EC, EL, GA,
                // a stray SE) ask nothing of a game that runs no terminal.
                if (byte >= firstCommand) {
                    continue;
                }
                // An IAC before a byte that begins no command stands for
                // nothing, and the byte is text.
                break;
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

// The game takes on no option, so it answers a request to do one with WONT
// and an offer with DONT, and never answers a WONT or DONT: the option is
// already off. Asking again changes nothing, so it is not answered again;
// otherwise two parties that each answer every request could loop.
void TelnetFilter::answer(unsigned char option, std::string& replies) {
    std::bitset<256>* refused = nullptr;
    unsigned char refusal = 0;
    if (verb == doOption) {
        refused = &refusedToDo;
        refusal = wont;
    } else if (verb == will) {
        refused = &refusedToAllow;
        refusal = dont;
    }
    if (refused == nullptr || refused->test(option)) {
        return;
    }
    refused->set(option);
    replies += static_cast<char>(interpretAsCommand);
    replies += static_cast<char>(refusal);
    replies += static_cast<char>(option);
}
