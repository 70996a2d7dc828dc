// hex-duel-revenge-connect: the door for players who come in over SSH.
//
// sshd runs it as the forced command of the account players log in as, its
// standard input and output the player's terminal. It connects to the game
// server on the loopback, from the address that the server takes PROXY
// headers from, tells the server in that header where the player really is
// (SSH_CONNECTION), so that the server's bounds per address hold for SSH
// players too, and then carries the bytes both ways until the game ends.
// It needs no privileges.
//
// It is also the account's login shell, so that su, login or any other
// service that starts the account's shell gets the game or nothing. sshd
// runs the forced command through that shell, as `SHELL -c COMMAND`: the
// door takes that form when COMMAND is the door itself, with its options,
// and refuses any other command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy_header.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t defaultPort = 6490;
// The address the server trusts to send PROXY headers; the game's port is on
// the usual loopback address.
constexpr const char* doorAddress = "127.0.0.2";
constexpr const char* serverAddress = "127.0.0.1";
// A server whose queue of connections is full drops new ones, and the kernel
// would keep trying for minutes while the player looks at nothing.
constexpr int connectTimeoutMs = 5000;
// Once the game has closed, what it wrote last still goes to the player, but
// a player who reads nothing more does not keep the door open.
constexpr auto drainTime = std::chrono::milliseconds(500);
// Bytes on their way in either direction; a side that stops reading holds the
// other back rather than filling memory.
constexpr std::size_t bufferSize = 16384;

constexpr std::string_view programName = "hex-duel-revenge-connect";

struct Option {
    std::string_view name;
    // The value's placeholder, or empty for an option without one.
    std::string_view value;
    std::string_view help;
};

// Every option, in the order --help lists them.
constexpr Option options[] = {
    {"--port", "PORT", "the game server's port on 127.0.0.1 (default 6490)"},
    {"--help", "", "print this help and exit"},
    {"--version", "", "print the version and exit"},
};

constexpr std::string_view usage =
    "usage: hex-duel-revenge-connect [--port PORT]\n"
    "       hex-duel-revenge-connect -c 'hex-duel-revenge-connect [--port PORT]'\n"
    "       hex-duel-revenge-connect --help | --version\n";

std::string help() {
    std::string text = std::string(usage) +
                       "\nCarries a player's SSH session to the game server on this host, telling\n"
                       "the server the player's address (from SSH_CONNECTION) in a PROXY header.\n"
                       "sshd runs it as the forced command, through the account's login shell,\n"
                       "which it is too: -c takes only the door itself as its command.\n\n";
    for (const Option& option : options) {
        std::string left(option.name);
        if (!option.value.empty())
            left.append(" ").append(option.value);
        left.resize(std::max<std::size_t>(left.size() + 2, 14), ' ');
        text.append(left).append(option.help).append("\n");
    }
    return text;
}
const char unavailable[] = "The game is not available just now. Please try again later.\n";

void say(std::string_view text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

// TEXT on standard output, for --help and --version: the exit status.
int printed(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port != 0;
}

// An address and port as sshd writes them, IPv4 or IPv6; a link-local IPv6
// address may carry its interface after a '%', which the header has no room for.
bool parseEndpoint(std::string_view address, std::string_view port, sockaddr_storage& endpoint) {
    const std::string text(address.substr(0, address.find('%')));
    std::uint16_t number = 0;
    if (!parsePort(port, number))
        return false;
    endpoint = sockaddr_storage{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(endpoint);
    if (inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(number);
        return true;
    }
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(endpoint);
    if (inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(number);
        return true;
    }
    return false;
}

// The PROXY header for the player's connection to sshd: SSH_CONNECTION holds
// "CLIENT-ADDRESS CLIENT-PORT SERVER-ADDRESS SERVER-PORT". Empty when it does not.
std::vector<std::uint8_t> playerHeader(const char* connection) {
    if (connection == nullptr)
        return {};
    std::vector<std::string_view> fields;
    std::string_view rest(connection);
    while (!rest.empty() && fields.size() <= 4) {
        const auto space = rest.find(' ');
        fields.push_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    sockaddr_storage player{};
    sockaddr_storage door{};
    if (fields.size() != 4 || !parseEndpoint(fields[0], fields[1], player) ||
        !parseEndpoint(fields[2], fields[3], door))
        return {};
    return proxy::proxyHeader(reinterpret_cast<const sockaddr&>(player),
                              reinterpret_cast<const sockaddr&>(door));
}

sockaddr_in loopback(const char* address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    inet_pton(AF_INET, address, &endpoint.sin_addr);
    return endpoint;
}

// A non-blocking connection to the game server from the door's address, or -1.
int connectToGame(std::uint16_t port) {
    const int game = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (game < 0)
        return -1;
    // Every door's connection comes from one address: the port is chosen at
    // connect, for the whole pair of addresses, not reserved at bind.
    const int on = 1;
    setsockopt(game, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    const sockaddr_in source = loopback(doorAddress, 0);
    const sockaddr_in server = loopback(serverAddress, port);
    if (bind(game, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (connect(game, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS)) {
        close(game);
        return -1;
    }
    pollfd connecting{game, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&connecting, 1, connectTimeoutMs) != 1 ||
        getsockopt(game, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close(game);
        return -1;
    }
    return game;
}

class Buffer {
public:
    bool empty() const { return begin_ == end_; }
    bool full() const { return begin_ == 0 && end_ == data_.size(); }

    void append(const std::vector<std::uint8_t>& bytes) {
        std::memcpy(data_.data() + end_, bytes.data(), bytes.size());
        end_ += bytes.size();
    }
    void clear() { begin_ = end_ = 0; }

    // read(2) into the room left: its result.
    ssize_t fill(int fd) {
        if (end_ == data_.size()) {
            std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const ssize_t got = read(fd, data_.data() + end_, data_.size() - end_);
        if (got > 0)
            end_ += static_cast<std::size_t>(got);
        return got;
    }

    // write(2) of what is held: its result.
    ssize_t drain(int fd) {
        const ssize_t sent = write(fd, data_.data() + begin_, end_ - begin_);
        if (sent > 0)
            begin_ += static_cast<std::size_t>(sent);
        if (begin_ == end_)
            clear();
        return sent;
    }

private:
    std::array<std::uint8_t, bufferSize> data_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

bool failed(ssize_t result) {
    return result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// One side of the player's terminal, non-blocking while the bytes are
// carried, so that a slow side never stalls the other, and as it was again
// afterwards.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0)
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking() {
        if (flags_ >= 0)
            fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    const int fd_;
    const int flags_;
};

// Carries bytes between the player (standard input and output) and the game
// until the game has closed and what it wrote has reached the player, or the
// player has gone. The header goes to the game first. Whether the game
// sent anything at all: a server that refuses a connection closes it at once.
bool relay(int game, const std::vector<std::uint8_t>& header) {
    // Undone in the reverse order, so a terminal that is both ends as it was.
    const NonBlocking input(STDIN_FILENO);
    const NonBlocking output(STDOUT_FILENO);
    Buffer toGame;
    Buffer toPlayer;
    toGame.append(header);
    bool playerTyping = true;
    bool gameReading = true;
    bool gameWriting = true;
    bool gameWrote = false;
    // Set once the game is seen to close.
    Clock::time_point endBy = Clock::time_point::max();
    while (gameWriting || !toPlayer.empty()) {
        const auto now = Clock::now();
        if (now >= endBy)
            break;
        // The player's end of input is the game's, once all typed before it is there.
        if (!playerTyping && toGame.empty() && gameReading) {
            shutdown(game, SHUT_WR);
            gameReading = false;
        }
        short gameEvents = 0;
        if (gameWriting && !toPlayer.full())
            gameEvents |= POLLIN;
        if (gameWriting && endBy == Clock::time_point::max())
            gameEvents |= POLLRDHUP;
        if (gameReading && !toGame.empty())
            gameEvents |= POLLOUT;
        pollfd watched[] = {
            {playerTyping && !toGame.full() ? STDIN_FILENO : -1, POLLIN, 0},
            {toPlayer.empty() ? -1 : STDOUT_FILENO, POLLOUT, 0},
            {gameEvents != 0 ? game : -1, gameEvents, 0},
        };
        const int timeout =
            endBy == Clock::time_point::max()
                ? -1
                : static_cast<int>(
                      std::chrono::ceil<std::chrono::milliseconds>(endBy - now).count());
        if (poll(watched, 3, timeout) < 0 && errno != EINTR)
            break;
        const auto& [keyboard, screen, server] = watched;
        if (keyboard.revents != 0) {
            const ssize_t got = toGame.fill(STDIN_FILENO);
            // A terminal whose other side has gone fails to read: that ends
            // the input too.
            if (got == 0 || failed(got))
                playerTyping = false;
        }
        if (server.revents & (POLLRDHUP | POLLHUP | POLLERR) && endBy == Clock::time_point::max())
            endBy = Clock::now() + drainTime;
        if (server.revents & (POLLIN | POLLHUP | POLLERR) && gameWriting && !toPlayer.full()) {
            const ssize_t got = toPlayer.fill(game);
            gameWrote = gameWrote || got > 0;
            if (got == 0 || failed(got))
                gameWriting = false;
        }
        if (server.revents & (POLLOUT | POLLHUP | POLLERR) && gameReading && !toGame.empty() &&
            failed(toGame.drain(game))) {
            // The game takes no more input: nothing typed from now on matters.
            gameReading = false;
            playerTyping = false;
            toGame.clear();
        }
        if (screen.revents != 0 && failed(toPlayer.drain(STDOUT_FILENO)))
            break;  // the player has gone
    }
    return gameWrote;
}

// The cgroup of the unit whose sshd runs the door, in the system's slice.
// Its sessions stay there, and no other user can put a process in it: a
// local user who becomes the account with su, and sets SSH_CONNECTION to
// name any address, is not in it, nor is a user's own unit of that name,
// which is below the user's slice.
constexpr std::string_view doorCgroup = "/system.slice/hex-duel-revenge-ssh.service";

// Whether this process is in the door's cgroup, or below it, in any of the
// hierarchies /proc/self/cgroup lists ("ID:CONTROLLERS:PATH" lines).
bool inDoorUnit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        const auto colon = line.find(':', line.find(':') + 1);
        if (colon == std::string::npos)
            continue;
        const std::string_view path = std::string_view(line).substr(colon + 1);
        if (path.substr(0, doorCgroup.size()) == doorCgroup &&
            (path.size() == doorCgroup.size() || path[doorCgroup.size()] == '/'))
            return true;
    }
    return false;
}

// What the command line asks for.
enum class Asked { play, help, version, bad, otherCommand };

// The words of sshd's -c COMMAND, split at spaces as a shell would split a
// command without quotes; the door's own options take no quoting.
std::vector<std::string_view> words(std::string_view command) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while ((at = command.find_first_not_of(" \t\n", at)) != std::string_view::npos) {
        const std::size_t end = std::min(command.find_first_of(" \t\n", at), command.size());
        found.push_back(command.substr(at, end - at));
        at = end;
    }
    return found;
}

Asked parseArguments(std::vector<std::string_view> arguments, std::uint16_t& port) {
    if (arguments.size() == 2 && arguments[0] == "-c") {
        auto command = words(arguments[1]);
        const auto& program = command.empty() ? std::string_view() : command.front();
        const auto slash = program.rfind('/');
        if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != programName)
            return Asked::otherCommand;
        arguments.assign(command.begin() + 1, command.end());
    }
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const auto& argument = arguments[at];
        if (argument == "--help")
            return Asked::help;
        if (argument == "--version")
            return Asked::version;
        if (argument != "--port" || at + 1 == arguments.size() || !parsePort(arguments[++at], port))
            return Asked::bad;
    }
    return Asked::play;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = defaultPort;
    // A login shell's name starts with '-'; what it is called says nothing.
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    switch (parseArguments(arguments, port)) {
        case Asked::help: return printed(help());
        case Asked::version: return printed(std::string(programName) + " " + HEX_VERSION + "\n");
        case Asked::bad: say(usage); return 1;
        case Asked::otherCommand:
            say("hex-duel-revenge-connect: this account only plays the game; it runs no other "
                "command\n");
            return 1;
        case Asked::play: break;
    }
    // A player who has gone shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
    const auto header = playerHeader(std::getenv("SSH_CONNECTION"));
    if (header.empty()) {
        say("hex-duel-revenge-connect: SSH_CONNECTION does not say where the player is\n");
        return 1;
    }
    if (!inDoorUnit()) {
        say("hex-duel-revenge-connect: plays only for the SSH door's own sshd "
            "(hex-duel-revenge-ssh.service)\n");
        return 1;
    }
    const int game = connectToGame(port);
    const bool served = game >= 0 && relay(game, header);
    if (game >= 0)
        close(game);
    if (!served) {
        say(unavailable);
        return 1;
    }
    return 0;
}
