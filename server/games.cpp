// hex-duel-revenge-games: lists the games that hex-duel-revenge.service runs
// now, and ends them, each with a line to its player first.
//
// The games are those of the server's book (game_book.h), which the command
// reads through the server's descriptors, and only those that run in the
// service's cgroup once a pidfd pins them: a pid the book names may be
// another process's by now, which is never touched.

#include "game_book.h"
#include "handover.h"
#include "networks.h"
#include "number_option.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* program = "hex-duel-revenge-games";
constexpr const char* service = "hex-duel-revenge.service";

const char usage[] =
    "usage: hex-duel-revenge-games list\n"
    "       hex-duel-revenge-games end [--message TEXT] PID... | --all\n"
    "       hex-duel-revenge-games --help | --version";

const char help[] =
    "Lists the games that hex-duel-revenge.service runs now, a line each: its pid, its\n"
    "player's address, its age in seconds and its user id. Ends games, each with a line\n"
    "to its player first. Only root may.\n"
    "\n"
    "--all                   ends every game the service runs\n"
    "--message TEXT          the line each player reads [The host has ended this game.]\n"
    "--help                  prints this help and exits\n"
    "--version               prints the version and exits\n"
    "\n"
    "See hex-duel-revenge-games(8).\n";

constexpr const char* defaultMessage = "The host has ended this game.";
// A line, not a page: what a refusal's line is too.
constexpr std::size_t longestMessage = 200;
// How long a game has to end once told, then once killed: end --all runs
// from the package's scripts, which must never hang.
constexpr int termMs = 2000;
constexpr int killMs = 1000;
// A game's start as the kernel has it comes after the one the book has, the
// moment its connection was accepted, by the time the fork took; a process
// that started later holds a pid the game had.
constexpr std::int64_t startLeewayNanoseconds = 5'000'000'000;
// What is read and thrown away of what a player sent and its game never
// read, so that the connection closes without a reset, which would lose the
// line.
constexpr std::size_t drainedBytes = 1 << 20;

struct Game {
    server::PinnedGame pinned;
    unsigned long user = 0;
};

// The first word of `command`'s output; "" if it could not be run.
std::string firstWordOf(const char* command) {
    std::string word;
    if (FILE* output = popen(command, "r")) {
        char text[64] = "";
        if (std::fgets(text, sizeof text, output) != nullptr)
            std::istringstream(text) >> word;
        pclose(output);
    }
    return word;
}

// The service's main process; 0 if it runs none. The manager may be slow
// to answer, while a package is being removed say, but never keeps the
// command waiting for long.
pid_t serverPid() {
    const std::string pid = firstWordOf(
        "timeout 10 systemctl show --property=MainPID --value "
        "hex-duel-revenge.service 2>/dev/null");
    unsigned long number = 0;
    return command_line::parseNumber(pid, number) && number <= 0x7FFFFFFF
               ? static_cast<pid_t>(number)
               : 0;
}

// The start of process PID, on CLOCK_MONOTONIC, and its real user; false if
// /proc does not have them.
bool readProcess(pid_t pid, std::int64_t& startNanoseconds, unsigned long& user) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream statFile(folder + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The command's name, in brackets, may hold spaces; the 22nd field, the
    // start in clock ticks of CLOCK_BOOTTIME, is the 20th after it.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int at = 0; at < 19 && fields >> field;)
        ++at;
    unsigned long long ticks = 0;
    if (!(fields >> ticks))
        return false;
    const long perSecond = sysconf(_SC_CLK_TCK);
    const auto bootToMonotonic =
        server::nanosecondsOf(CLOCK_BOOTTIME) - server::nanosecondsOf(CLOCK_MONOTONIC);
    startNanoseconds =
        static_cast<std::int64_t>(ticks) * (1000000000 / perSecond) - bootToMonotonic;
    std::ifstream statusFile(folder + "/status");
    for (std::string line; std::getline(statusFile, line);) {
        if (line.rfind("Uid:", 0) == 0)
            return std::sscanf(line.c_str(), "Uid: %lu", &user) == 1;
    }
    return false;
}

// The games the service runs now, oldest first, each pinned by a pidfd;
// nothing, said why, if they cannot be found. An empty list where the
// service runs no server.
std::optional<std::vector<Game>> runningGames() {
    const pid_t server = serverPid();
    if (server == 0) {
        std::fprintf(stderr, "%s: %s is not running\n", program, service);
        return std::vector<Game>();
    }
    const auto book = server::GameBook::readOf(server);
    const std::string procs = server::procsFileOf("/proc/" + std::to_string(server) + "/cgroup");
    if (!book || procs.empty()) {
        std::fprintf(stderr, "%s: the server, pid %d, %s\n", program, static_cast<int>(server),
                     !book ? "keeps no book of games (it runs without systemd's descriptor store)"
                           : "runs in no cgroup that lists its processes");
        return std::nullopt;
    }
    std::vector<Game> games;
    for (const server::PinnedGame& pinned :
         server::findBookedGames(book->records(), procs, server).running) {
        Game game{pinned, 0};
        std::int64_t started = 0;
        // Read while the pidfd says the game still runs: what /proc gave is
        // then the game's.
        if (readProcess(pinned.record.pid, started, game.user) &&
            started <= pinned.record.startNanoseconds + startLeewayNanoseconds &&
            !server::readableWithin(pinned.pidfd, 0)) {
            games.push_back(game);
        } else {
            close(pinned.pidfd);
        }
    }
    std::sort(games.begin(), games.end(), [](const Game& one, const Game& other) {
        return one.pinned.record.startNanoseconds < other.pinned.record.startNanoseconds;
    });
    return games;
}

void closeAll(const std::vector<Game>& games) {
    for (const Game& game : games)
        close(game.pinned.pidfd);
}

int list() {
    const auto games = runningGames();
    if (!games)
        return 1;
    std::printf("%-8s %-39s %8s %s\n", "PID", "ADDRESS", "SECONDS", "USER");
    const auto now = server::nanosecondsOf(CLOCK_MONOTONIC);
    for (const Game& game : *games) {
        const auto& record = game.pinned.record;
        std::printf("%-8d %-39s %8lld %lu\n", static_cast<int>(record.pid),
                    server::describeAddress(record.peer).text,
                    static_cast<long long>((now - record.startNanoseconds) / 1000000000),
                    game.user);
    }
    closeAll(*games);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Each game's connection is its standard output, which root may take a
// copy of: the line goes out on it without waiting, then the end of the
// stream, so that the player reads the line whatever the game does next.
int tellPlayer(const Game& game, const std::string& line) {
    const int connection =
        static_cast<int>(syscall(SYS_pidfd_getfd, game.pinned.pidfd, STDOUT_FILENO, 0U));
    if (connection < 0) {
        std::fprintf(stderr, "%s: game %d: its connection: %s\n", program,
                     static_cast<int>(game.pinned.record.pid), std::strerror(errno));
        return -1;
    }
    errno = 0;
    if (send(connection, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "%s: game %d: its player could not be told: %s\n", program,
                     static_cast<int>(game.pinned.record.pid),
                     errno == 0 ? "the line did not fit" : std::strerror(errno));
    shutdown(connection, SHUT_WR);
    return connection;
}

// Until each game has ended, or the time is up; the games that have not.
std::vector<const Game*> waitForEnds(const std::vector<const Game*>& games, int timeoutMs) {
    const auto deadline =
        server::nanosecondsOf(CLOCK_MONOTONIC) + std::int64_t{timeoutMs} * 1000000;
    std::vector<const Game*> running;
    for (const Game* game : games) {
        const auto left = std::max<std::int64_t>(
            0, (deadline - server::nanosecondsOf(CLOCK_MONOTONIC) + 999999) / 1000000);
        if (!server::readableWithin(game->pinned.pidfd, static_cast<int>(left)))
            running.push_back(game);
    }
    return running;
}

void drainAndClose(int connection) {
    char thrownAway[4096];
    for (std::size_t read = 0; read < drainedBytes;) {
        const ssize_t got = recv(connection, thrownAway, sizeof thrownAway, MSG_DONTWAIT);
        if (got <= 0)
            break;
        read += static_cast<std::size_t>(got);
    }
    close(connection);
}

int end(const std::vector<pid_t>& pids, bool all, const std::string& message) {
    const auto games = runningGames();
    if (!games)
        return 1;
    std::vector<const Game*> chosen;
    int status = 0;
    for (const Game& game : *games) {
        if (all || std::find(pids.begin(), pids.end(), game.pinned.record.pid) != pids.end())
            chosen.push_back(&game);
    }
    for (const pid_t pid : pids) {
        if (std::none_of(chosen.begin(), chosen.end(),
                         [pid](const Game* game) { return game->pinned.record.pid == pid; })) {
            std::fprintf(stderr, "%s: %d is no game of %s\n", program, static_cast<int>(pid),
                         service);
            status = 1;
        }
    }
    const std::string line = "\n" + message + "\n";
    std::vector<int> connections;
    for (const Game* game : chosen) {
        connections.push_back(tellPlayer(*game, line));
        server::signalThroughPidfd(game->pinned.pidfd, SIGTERM);
    }
    for (const Game* game : waitForEnds(chosen, termMs))
        server::signalThroughPidfd(game->pinned.pidfd, SIGKILL);
    const auto unended = waitForEnds(chosen, killMs);
    for (const Game* game : unended) {
        std::fprintf(stderr, "%s: game %d has not ended\n", program,
                     static_cast<int>(game->pinned.record.pid));
        status = 1;
    }
    // Once the game has let go of its connection, the last copy is this.
    for (const int connection : connections) {
        if (connection >= 0)
            drainAndClose(connection);
    }
    for (const Game* game : chosen) {
        if (std::find(unended.begin(), unended.end(), game) == unended.end())
            std::printf("ended game %d for %s\n", static_cast<int>(game->pinned.record.pid),
                        server::describeAddress(game->pinned.record.peer).text);
    }
    closeAll(*games);
    return status;
}

bool printable(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char each) {
        const auto byte = static_cast<unsigned char>(each);
        return byte < 0x20 || byte == 0x7F;
    });
}

int refuse(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s\n", program, why.c_str(), usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--help") {
        std::printf("%s\n\n%s", usage, help);
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::printf("%s %s\n", program, HEX_VERSION);
        return 0;
    }
    if (arguments.empty())
        return refuse("list or end?");
    if (geteuid() != 0)
        return refuse("only root may look into the server's games");
    if (arguments[0] == "list")
        return arguments.size() == 1 ? list() : refuse("list takes nothing more");
    if (arguments[0] != "end")
        return refuse("no such command: " + std::string(arguments[0]));
    std::string message = defaultMessage;
    bool all = false;
    std::vector<pid_t> pids;
    for (std::size_t at = 1; at < arguments.size(); ++at) {
        const std::string_view argument = arguments[at];
        unsigned long pid = 0;
        if (argument == "--all") {
            all = true;
        } else if (argument == "--message" && at + 1 < arguments.size()) {
            message = arguments[++at];
            if (message.empty() || message.size() > longestMessage || !printable(message))
                return refuse("--message takes one line of text, " +
                              std::to_string(longestMessage) + " bytes at most");
        } else if (command_line::parseNumber(argument, pid) && pid > 0 && pid <= 0x7FFFFFFF) {
            pids.push_back(static_cast<pid_t>(pid));
        } else {
            return refuse("bad option or pid: " + std::string(argument));
        }
    }
    if (all == !pids.empty())
        return refuse("end takes the pids of games, or --all");
    return end(pids, all, message);
}
