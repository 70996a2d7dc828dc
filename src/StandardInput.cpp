#include "StandardInput.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "UserInterface.h"

namespace {

using Traits = std::streambuf::traits_type;

// What StandardInput has read. It lies outside the class so that the
// compiler knows its size where it is read into, and the read is checked
// against it when the program runs.
std::array<char, 4096> inputBuffer{};

// Sleeps until a non-blocking input has something to read, or has ended or
// failed, which the next read then tells.
bool waitForInput() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&input, 1, -1);
        if (ready > 0) {
            return (input.revents & POLLNVAL) == 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

StandardInput::StandardInput(std::ostream& replyOutput) : replies(replyOutput) {
    setg(inputBuffer.data(), inputBuffer.data(), inputBuffer.data());
}

StandardInput::int_type StandardInput::underflow() {
    if (gptr() < egptr()) {
        return Traits::to_int_type(*gptr());
    }
    if (ended) {
        return Traits::eof();
    }
    const auto kept = static_cast<std::size_t>(std::min<std::ptrdiff_t>(gptr() - eback(), putBack));
    std::memmove(inputBuffer.data(), gptr() - kept, kept);
    char* const fresh = inputBuffer.data() + kept;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, fresh, inputBuffer.size() - kept);
        if (got > 0) {
            const std::size_t text =
                telnet.filter(fresh, static_cast<std::size_t>(got), pendingReplies);
            if (!pendingReplies.empty()) {
                // A failure shows at the game's next write, which ends the run.
                replies.write(pendingReplies.data(),
                              static_cast<std::streamsize>(pendingReplies.size()));
                replies.flush();
                pendingReplies.clear();
            }
            // A read of nothing but commands has given no answer yet.
            if (text == 0) {
                continue;
            }
            setg(inputBuffer.data(), fresh, fresh + text);
            return Traits::to_int_type(*gptr());
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput()) {
            continue;
        }
        ended = true;
        setg(inputBuffer.data(), fresh, fresh);
        if (got == 0) {
            return Traits::eof();
        }
        // A word or answer read up to here may be cut short: a reset
        // connection can lose the rest of what was typed, so nothing read
        // before the failure is acted on. Thrown through a formatted read,
        // this leaves the stream bad instead, which the prompts take for the
        // end of input just the same.
        throw UserInterface::EndOfInput();
    }
}
