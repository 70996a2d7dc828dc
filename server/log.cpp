#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace server {

namespace {

// Long enough for any line the server says (the usage is the longest); a line
// is cut rather than split, so that the journal never gets half a line joined
// to the next.
constexpr std::size_t longestLine = 1024;

struct LogState {
    // The end of a line a stream took only in part, which goes out before
    // anything else does.
    char unwritten[longestLine + 1] = "";
    std::size_t unwrittenLength = 0;
    // Lines dropped since the last count was said, and in all.
    std::size_t unreported = 0;
    std::size_t dropped = 0;
};

LogState& state() {
    static LogState log;
    return log;
}

// Writes what it can of `text`; gives how much of it went out.
std::size_t writeSome(const char* text, std::size_t length) {
    std::size_t written = 0;
    while (written < length) {
        const ssize_t result = write(STDERR_FILENO, text + written, length - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        written += static_cast<std::size_t>(result);
    }
    return written;
}

// Writes a whole line, or keeps the part the stream did not take for later;
// false if none of it could be written.
bool writeLine(const char* line, std::size_t length) {
    LogState& log = state();
    if (log.unwrittenLength != 0) {
        const std::size_t written = writeSome(log.unwritten, log.unwrittenLength);
        std::memmove(log.unwritten, log.unwritten + written, log.unwrittenLength - written);
        log.unwrittenLength -= written;
        if (log.unwrittenLength != 0)
            return false;
    }
    const std::size_t written = writeSome(line, length);
    if (written == 0)
        return false;
    log.unwrittenLength = length - written;
    std::memcpy(log.unwritten, line + written, log.unwrittenLength);
    return true;
}

// Formats into `line`, cut to fit and ended by a newline; gives its length.
std::size_t formatInto(char (&line)[longestLine + 1], const char* text, std::va_list arguments) {
    const int length = std::vsnprintf(line, longestLine, text, arguments);
    const std::size_t kept =
        length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), longestLine - 1);
    line[kept] = '\n';
    return kept + 1;
}

std::size_t formatLine(char (&line)[longestLine + 1], const char* text, ...) {
    std::va_list arguments;
    va_start(arguments, text);
    const std::size_t length = formatInto(line, text, arguments);
    va_end(arguments);
    return length;
}

}  // namespace

bool logWithoutWaiting() {
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    return flags >= 0 && fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
}

void say(const char* format, ...) {
    LogState& log = state();
    char line[longestLine + 1];
    if (log.unreported != 0) {
        const std::size_t length =
            formatLine(line, "the log could not take %zu lines, dropped (%zu in all)",
                       log.unreported, log.dropped);
        if (writeLine(line, length))
            log.unreported = 0;
    }
    std::va_list arguments;
    va_start(arguments, format);
    const std::size_t length = formatInto(line, format, arguments);
    va_end(arguments);
    // Behind an unsaid count, a line would hide that others went missing.
    if (log.unreported != 0 || !writeLine(line, length)) {
        ++log.unreported;
        ++log.dropped;
    }
}

std::size_t droppedLines() { return state().dropped; }

}  // namespace server
