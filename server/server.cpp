// hex-duel-revenge-server: serves the game to many players from one process.
//
// systemd hands over the listening socket (hex-duel-revenge.socket, Accept=no)
// and this server accepts every connection itself, so a burst of players costs
// a fork and an exec each instead of a unit each. Every game runs as a process
// of its own with the connection as its standard input and output, under the
// service's sandbox, with its own limits and its own user and group, so that
// no game can signal, trace or read another. Under systemd the games outlive
// their server, so that a restart, an upgrade or a crash loses none
// (Handover.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Handover.h"
#include "MemoryKills.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Each game slot runs as its own user and group, first id + slot. By default
// no user database names these ids and no range that systemd hands out
// (system and regular users, DynamicUser=, containers up to 0x6FFFFFFF)
// reaches them; they stay below 2^31, where nothing that takes an id for a
// signed 32-bit number goes wrong. A second server on the same machine needs a
// block of its own (--first-id), or its games would share users with these.
constexpr unsigned long firstGameId = 0x7FFF0000;
constexpr unsigned long lastId = 0x7FFFFFFF;
constexpr unsigned long maxGames = 0x10000;
// Refusals in a burst are summed up, one line a second at most.
constexpr auto refusalLogPeriod = std::chrono::seconds(1);
// After an accept fails for want of descriptors or memory, wait this long
// before trying again instead of spinning on the waiting connection.
constexpr int acceptPauseMs = 100;
constexpr int acceptsAtOnce = 64;
// A game is the first process the kernel ends for memory, and the server,
// whose OOMScoreAdjust= is low, the last.
constexpr const char* gameOomScore = "1000";

// A network that --allow lets in, IPv4 ones as IPv4-mapped IPv6 networks.
struct Network {
    in6_addr address{};
    unsigned bits = 128;
};

struct Options {
    unsigned long games = 256;
    unsigned long gamesPerAddress = 8;
    unsigned long seconds = 300;
    // A whole game's address space peaks at about 6 MiB; room to spare.
    unsigned long memory = 64UL << 20;
    // Processes and threads of a game's user: the game is one.
    unsigned long tasks = 1;
    unsigned long firstId = firstGameId;
    bool sameUser = false;
    // Empty: everyone may connect.
    std::vector<Network> allowed;
    const char* game = nullptr;
};

struct Game {
    pid_t pid = 0;  // 0: the slot is free
    // -1 where there is none: the game cannot be handed over, and it is
    // signalled by its pid, which is still this server's child's.
    int pidfd = -1;
    // Started by an earlier server: not this one's child, whose exit status
    // only the parent may read.
    bool inherited = false;
    in6_addr peer{};
    char peerText[INET6_ADDRSTRLEN] = "";
    Clock::time_point start;
    bool timedOut = false;
};

handover::GameRecord recordOf(const Game& game, unsigned long slot) {
    return {slot, game.pid, game.peer,
            std::chrono::duration_cast<std::chrono::nanoseconds>(game.start.time_since_epoch())
                .count()};
}

void say(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

const char usage[] =
    "usage: hex-duel-revenge-server [--games N] [--games-per-address N] [--seconds N]\n"
    "                               [--memory BYTES] [--tasks N]\n"
    "                               [--first-id ID | --same-user] [--allow ADDRESS[/BITS]]...\n"
    "                               GAME";

bool parseNumber(const char* text, unsigned long& value) {
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc() && end == view.data() + view.size();
}

// An IPv4 address as IPv6 knows it, IPv4-mapped, so that both are compared alike.
in6_addr mapped(const in_addr& ipv4) {
    in6_addr address{};
    address.s6_addr[10] = 0xFF;
    address.s6_addr[11] = 0xFF;
    std::memcpy(&address.s6_addr[12], &ipv4, sizeof ipv4);
    return address;
}

// ADDRESS or ADDRESS/BITS, IPv4 or IPv6.
bool parseNetwork(const char* text, Network& network) {
    const std::string_view view(text);
    const auto slash = view.find('/');
    const std::string address(view.substr(0, slash));
    in_addr ipv4{};
    unsigned most = 128;
    if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) {
        network.address = mapped(ipv4);
        most = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), &network.address) != 1) {
        return false;
    }
    unsigned long bits = most;
    if (slash != std::string_view::npos && (!parseNumber(text + slash + 1, bits) || bits > most)) {
        return false;
    }
    network.bits = static_cast<unsigned>(bits) + (128 - most);
    return true;
}

bool allows(const Network& network, const in6_addr& peer) {
    const unsigned whole = network.bits / 8;
    const unsigned rest = network.bits % 8;
    if (std::memcmp(network.address.s6_addr, peer.s6_addr, whole) != 0)
        return false;
    const auto mask = static_cast<unsigned char>(0xFF00U >> rest);
    return rest == 0 || ((network.address.s6_addr[whole] ^ peer.s6_addr[whole]) & mask) == 0;
}

bool parseOptions(int argc, char** argv, Options& options) {
    const struct {
        const char* name;
        unsigned long* value;
        unsigned long least;
        unsigned long most;
    } numbers[] = {
        {"--games", &options.games, 1, maxGames},
        {"--games-per-address", &options.gamesPerAddress, 1, maxGames},
        {"--seconds", &options.seconds, 1, 86400},
        {"--memory", &options.memory, 0, 1UL << 40},
        {"--tasks", &options.tasks, 0, 1024},
        {"--first-id", &options.firstId, 1, lastId},
    };
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string_view option(argv[at]);
        if (option == "--same-user") {
            options.sameUser = true;
            continue;
        }
        if (option == "--allow") {
            Network network;
            if (at + 1 == argc || !parseNetwork(argv[at + 1], network)) {
                say("hex-duel-revenge-server: bad option or value: %s", argv[at]);
                return false;
            }
            options.allowed.push_back(network);
            ++at;
            continue;
        }
        const auto* number = std::find_if(std::begin(numbers), std::end(numbers),
                                          [&](const auto& entry) { return option == entry.name; });
        if (number == std::end(numbers) || at + 1 == argc ||
            !parseNumber(argv[at + 1], *number->value) || *number->value < number->least ||
            *number->value > number->most) {
            say("hex-duel-revenge-server: bad option or value: %s", argv[at]);
            return false;
        }
        ++at;
    }
    if (at + 1 != argc)
        return false;
    if (options.firstId + options.games - 1 > lastId) {
        say("hex-duel-revenge-server: --first-id leaves too few ids below 2^31 for the games");
        return false;
    }
    options.game = argv[at];
    return true;
}

// The peer as an IPv6 address, IPv4 ones mapped into it, so that a player
// counts as one address over IPv4 and IPv6 alike; a local socket's peers
// all count as one.
void describePeer(const sockaddr_storage& address, Game& game) {
    game.peer = in6_addr{};
    if (address.ss_family == AF_INET) {
        game.peer = mapped(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    } else if (address.ss_family == AF_INET6) {
        game.peer = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    }
    const std::string text = handover::describe(game.peer);
    std::snprintf(game.peerText, sizeof game.peerText, "%s", text.c_str());
}

[[noreturn]] void fail(const char* step) {
    // Only async-signal-safe calls between fork and exec.
    const char prefix[] = "hex-duel-revenge-server: a game could not start: ";
    (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!write(STDERR_FILENO, step, std::strlen(step));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(127);
}

// In the forked child: become the game of slot `slot` on connection `fd`.
[[noreturn]] void startGame(const Options& options, int fd, unsigned long slot,
                            const sigset_t& signalMask, pid_t server, bool handedOver) {
    if (sigprocmask(SIG_SETMASK, &signalMask, nullptr) != 0)
        fail("sigprocmask");
    if (dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0)
        fail("dup2");
    if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0)
        fail("close_range");
    const auto limit = [](int resource, rlim_t value, const char* name) {
        const rlimit bound{value, value};
        if (setrlimit(resource, &bound) != 0)
            fail(name);
    };
    if (options.memory != 0)
        limit(RLIMIT_AS, options.memory, "RLIMIT_AS");
    // Counted for the game's user, which is its own.
    if (options.tasks != 0)
        limit(RLIMIT_NPROC, options.tasks, "RLIMIT_NPROC");
    limit(RLIMIT_CPU, options.seconds, "RLIMIT_CPU");
    limit(RLIMIT_CORE, 0, "RLIMIT_CORE");
    // Before the change of user, which leaves the file root's.
    const int oomScore = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (oomScore < 0 || write(oomScore, gameOomScore, std::strlen(gameOomScore)) < 0)
        fail("oom_score_adj");
    close(oomScore);
    if (!options.sameUser) {
        const auto id = static_cast<uid_t>(options.firstId + slot);
        if (setgroups(0, nullptr) != 0)
            fail("setgroups");
        if (setresgid(id, id, id) != 0)
            fail("setresgid");
        if (setresuid(id, id, id) != 0)
            fail("setresuid");
    }
    // The server's capabilities are not the game's: without ambient ones, a
    // program without file capabilities gets none at exec.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        fail("prctl");
    // A game outlives its server only where the next server can take it over.
    // A change of user clears this, so it comes after.
    if (!handedOver && (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != server))
        fail("prctl");
    char* const arguments[] = {const_cast<char*>(options.game), nullptr};
    execv(options.game, arguments);
    fail("exec");
}

class Server {
public:
    Server(const Options& options, int listener, const handover::ManagerLink& manager)
        : options_(options), listener_(listener), manager_(manager) {
        games_.resize(options.games);
    }

    // Takes over the games an earlier server started: each keeps its slot,
    // and with it its user, and its time.
    void adopt(const std::vector<handover::InheritedGame>& inherited) {
        for (const auto& [record, pidfd] : inherited) {
            Game game;
            game.pid = record.pid;
            game.pidfd = pidfd;
            game.inherited = true;
            game.peer = record.peer;
            const std::string text = handover::describe(record.peer);
            std::snprintf(game.peerText, sizeof game.peerText, "%s", text.c_str());
            game.start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::nanoseconds(record.startNanoseconds)));
            // A slot taken twice, or beyond a bound since lowered, goes past the
            // slots new games get.
            if (record.slot >= games_.size() || games_[record.slot].pid != 0) {
                games_.push_back(game);
                manager_.release(handover::storeName(record));
                manager_.keep(pidfd, handover::storeName(recordOf(game, games_.size() - 1)));
            } else {
                games_[record.slot] = game;
            }
        }
        if (!inherited.empty())
            say("took over %zu games from the server before", inherited.size());
    }

    int run() {
        sigset_t handled;
        sigemptyset(&handled);
        for (const int signal : {SIGCHLD, SIGTERM, SIGINT})
            sigaddset(&handled, signal);
        if (sigprocmask(SIG_BLOCK, &handled, &signalMask_) != 0)
            return error("sigprocmask");
        const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals < 0)
            return error("signalfd");
        const int flags = fcntl(listener_, F_GETFL);
        if (flags < 0 || fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0)
            return error("fcntl");
        say("serving %s: at most %lu games at once, %lu from one address, %lu s each",
            options_.game, options_.games, options_.gamesPerAddress, options_.seconds);
        manager_.notify("READY=1");
        bool stopping = false;
        std::vector<pollfd> watched;
        while (!stopping) {
            if (Clock::now() >= acceptPausedUntil_)
                acceptPausedUntil_ = Clock::time_point();
            const bool accepting = acceptPausedUntil_ == Clock::time_point();
            watched.assign({{signals, POLLIN, 0}, {listener_, static_cast<short>(accepting ? POLLIN : 0), 0}});
            // Games taken over are no children: their pidfds say when they end.
            for (const Game& game : games_) {
                if (game.pid != 0 && game.inherited)
                    watched.push_back({game.pidfd, POLLIN, 0});
            }
            if (poll(watched.data(), watched.size(), timeoutMs()) < 0 && errno != EINTR)
                return error("poll");
            if (watched[0].revents != 0)
                stopping = readSignals(signals);
            reap();
            reapInherited();
            if (!stopping && accepting && watched[1].revents != 0)
                acceptAll();
            endOverdueGames();
            logRefusals(false);
        }
        stop();
        return 0;
    }

private:
    static int error(const char* what) {
        say("hex-duel-revenge-server: %s: %s", what, std::strerror(errno));
        return 1;
    }

    // Whether a signal asks the server to stop; SIGCHLD only wakes it to reap.
    static bool readSignals(int signals) {
        bool stop = false;
        signalfd_siginfo info;
        while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            stop = stop || info.ssi_signo != SIGCHLD;
        }
        return stop;
    }

    // When a game has had its time and is ended.
    Clock::time_point deadline(const Game& game) const {
        return game.start + std::chrono::seconds(options_.seconds);
    }

    int timeoutMs() const {
        auto next = Clock::time_point::max();
        for (const Game& game : games_) {
            if (game.pid != 0 && !game.timedOut) {
                next = std::min(next, deadline(game));
            }
        }
        if (unloggedRefusals_ != 0)
            next = std::min(next, lastRefusalLog_ + refusalLogPeriod);
        if (acceptPausedUntil_ != Clock::time_point())
            next = std::min(next, acceptPausedUntil_);
        if (next == Clock::time_point::max())
            return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60000));
    }

    void acceptAll() {
        // A few at a time, so that a flood of connections delays neither the
        // reaping nor the ending of games.
        for (int accepted = 0; accepted < acceptsAtOnce; ++accepted) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd =
                accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Said once for a run of failures, which may last long.
                    if (!acceptFailing_)
                        say("hex-duel-revenge-server: accept: %s", std::strerror(errno));
                    acceptFailing_ = true;
                    acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(acceptPauseMs);
                }
                return;
            }
            acceptFailing_ = false;
            serve(fd, address);
        }
    }

    void serve(int fd, const sockaddr_storage& address) {
        Game newcomer;
        describePeer(address, newcomer);
        // Behind a front, only the front may connect: nobody goes around it.
        if (!options_.allowed.empty() &&
            std::none_of(options_.allowed.begin(), options_.allowed.end(),
                         [&](const Network& network) { return allows(network, newcomer.peer); })) {
            refuse(fd, newcomer, options_.allowed.size(), "allowed networks, not this one");
            return;
        }
        unsigned long fromPeer = 0;
        Game* free = nullptr;
        for (Game& game : games_) {
            // Slots past the bound hold only games taken over.
            if (game.pid == 0) {
                if (free == nullptr && &game < games_.data() + options_.games)
                    free = &game;
                continue;
            }
            if (std::memcmp(&game.peer, &newcomer.peer, sizeof game.peer) == 0)
                ++fromPeer;
        }
        if (free == nullptr) {
            refuse(fd, newcomer, options_.games, "games at once");
            return;
        }
        if (fromPeer >= options_.gamesPerAddress) {
            refuse(fd, newcomer, options_.gamesPerAddress, "games from this address");
            return;
        }
        // The story goes out one character at a time; send each at once.
        if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        const auto slot = static_cast<unsigned long>(free - games_.data());
        const pid_t pid = fork();
        if (pid == 0)
            startGame(options_, fd, slot, signalMask_, server_, manager_.available());
        close(fd);
        if (pid < 0) {
            say("hex-duel-revenge-server: fork for %s: %s", newcomer.peerText,
                std::strerror(errno));
            return;
        }
        newcomer.pid = pid;
        newcomer.start = Clock::now();
        if (manager_.available()) {
            newcomer.pidfd = handover::openPidfd(pid);
            if (newcomer.pidfd < 0 ||
                !manager_.keep(newcomer.pidfd, handover::storeName(recordOf(newcomer, slot))))
                say("hex-duel-revenge-server: game %d cannot be handed over: %s", pid,
                    std::strerror(errno));
        }
        *free = newcomer;
        say("game %d for %s started", pid, free->peerText);
    }

    void refuse(int fd, const Game& newcomer, unsigned long bound, const char* what) {
        close(fd);
        const auto now = Clock::now();
        if (anyRefused_ && now - lastRefusalLog_ < refusalLogPeriod) {
            ++unloggedRefusals_;
            return;
        }
        anyRefused_ = true;
        say("refused %s: %lu %s", newcomer.peerText, bound, what);
        lastRefusalLog_ = now;
    }

    void logRefusals(bool now) {
        if (unloggedRefusals_ != 0 && (now || Clock::now() - lastRefusalLog_ >= refusalLogPeriod)) {
            say("refused %lu more connections", unloggedRefusals_);
            unloggedRefusals_ = 0;
            lastRefusalLog_ = Clock::now();
        }
    }

    void endOverdueGames() {
        const auto now = Clock::now();
        for (Game& game : games_) {
            if (game.pid != 0 && !game.timedOut && now >= deadline(game)) {
                signal(game, SIGKILL);
                game.timedOut = true;
            }
        }
    }

    // Through the pidfd where there is one: the pid of a game taken over may
    // be another process's once the game has ended.
    static void signal(const Game& game, int number) {
        if (game.pidfd >= 0) {
            handover::signalThroughPidfd(game.pidfd, number);
        } else {
            kill(game.pid, number);
        }
    }

    // A SIGKILL that this server did not send came from the kernel's OOM
    // killer if the service's count of those has grown since it was read.
    const char* killedFor(bool unexplainedKill) {
        return unexplainedKill && memoryKills_.grew() ? " for memory by the OOM killer" : "";
    }

    void forget(Game& game) {
        if (game.pidfd >= 0) {
            manager_.release(handover::storeName(
                recordOf(game, static_cast<unsigned long>(&game - games_.data()))));
            close(game.pidfd);
        }
        game = Game();
    }

    void reapInherited() {
        for (Game& game : games_) {
            if (game.pid == 0 || !game.inherited)
                continue;
            pollfd watched{game.pidfd, POLLIN, 0};
            if (poll(&watched, 1, 0) <= 0)
                continue;
            const double seconds = Seconds(Clock::now() - game.start).count();
            if (game.timedOut) {
                say("game %d for %s killed after %lu s", game.pid, game.peerText,
                    options_.seconds);
            } else {
                say("game %d for %s ended after %.1f s%s; started by the server before, its "
                    "exit status went to that server alone",
                    game.pid, game.peerText, seconds, killedFor(true));
            }
            forget(game);
        }
    }

    void reap(int options = WNOHANG) {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, options)) > 0) {
            const auto game = std::find_if(games_.begin(), games_.end(),
                                           [&](const Game& each) { return each.pid == pid; });
            if (game == games_.end())
                continue;
            const double seconds = Seconds(Clock::now() - game->start).count();
            if (game->timedOut) {
                say("game %d for %s killed after %lu s", pid, game->peerText, options_.seconds);
            } else if (stopping_) {
                say("game %d for %s killed at shutdown after %.1f s", pid, game->peerText, seconds);
            } else if (WIFEXITED(status)) {
                say("game %d for %s ended with status %d after %.1f s", pid, game->peerText,
                    WEXITSTATUS(status), seconds);
            } else {
                say("game %d for %s killed by signal %d (%s)%s after %.1f s", pid, game->peerText,
                    WTERMSIG(status), strsignal(WTERMSIG(status)),
                    killedFor(WTERMSIG(status) == SIGKILL), seconds);
            }
            forget(*game);
        }
    }

    void stop() {
        const auto running =
            std::count_if(games_.begin(), games_.end(), [](const Game& g) { return g.pid != 0; });
        if (manager_.available()) {
            // A restart hands the games to the next server; a stop ends them.
            std::vector<handover::RunningGame> left;
            for (const Game& game : games_) {
                if (game.pid != 0 && game.pidfd >= 0)
                    left.push_back({recordOf(game, static_cast<unsigned long>(&game - games_.data())),
                                    game.pidfd});
            }
            say("stopping: %ld games go on, for the next server to take over; a stop ends them",
                static_cast<long>(running));
            handover::leaveWatcher(manager_, left, listener_);
            logRefusals(true);
            return;
        }
        stopping_ = true;
        say("stopping: ending %ld games", static_cast<long>(running));
        for (const Game& game : games_) {
            if (game.pid != 0)
                signal(game, SIGKILL);
        }
        reap(0);
        logRefusals(true);
    }

    const Options& options_;
    const int listener_;
    const handover::ManagerLink& manager_;
    MemoryKills memoryKills_;
    const pid_t server_ = getpid();
    std::vector<Game> games_;
    sigset_t signalMask_{};
    Clock::time_point acceptPausedUntil_{};
    bool acceptFailing_ = false;
    Clock::time_point lastRefusalLog_{};
    bool anyRefused_ = false;
    unsigned long unloggedRefusals_ = 0;
    bool stopping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        say("%s", usage);
        return 1;
    }
    // One line of the journal for each line said, whole.
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    const auto manager = handover::ManagerLink::fromEnvironment();
    auto inheritance = handover::inherit(manager);
    if (inheritance.listeners != 1) {
        say("hex-duel-revenge-server: expected one listening stream socket from systemd, got %d "
            "(hex-duel-revenge.socket hands it over)",
            inheritance.listeners);
        return 1;
    }
    if (access(options.game, X_OK) != 0) {
        say("hex-duel-revenge-server: %s: %s", options.game, std::strerror(errno));
        return 1;
    }
    Server server(options, inheritance.listener, manager);
    server.adopt(inheritance.games);
    handover::endWatchers(manager, inheritance);
    return server.run();
}
