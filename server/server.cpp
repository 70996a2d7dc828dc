#include "server.h"

#include "game_start.h"
#include "log.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace server {

namespace {

using Seconds = std::chrono::duration<double>;

// Refusals in a burst are summed up, one line a second at most.
constexpr auto refusalLogPeriod = std::chrono::seconds(1);
// After an accept fails for want of descriptors or memory, wait this long
// before trying again instead of spinning on the waiting connection.
constexpr int acceptPauseMs = 100;
constexpr int acceptsAtOnce = 64;
// Addresses and blocks whose starts are counted, each: some megabytes at most.
constexpr std::size_t rateKeys = 65536;

// Whole seconds until `duration` has passed, one at least.
long secondsFor(Clock::duration duration) {
    return std::max(1L,
                    static_cast<long>(std::chrono::ceil<std::chrono::seconds>(duration).count()));
}

// Whether a signal asks the server to stop; SIGCHLD only wakes it to reap.
bool readSignals(int signals) {
    bool stop = false;
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stop = stop || info.ssi_signo != SIGCHLD;
    }
    return stop;
}

}  // namespace

Server::Server(const Options& options, int listener, GameStarter& starter)
    : options_(options),
      listener_(listener),
      starter_(starter),
      games_(options.games, std::chrono::seconds(options.seconds)),
      startsPerAddress_(options.startsPerAddress, rateKeys),
      startsPerBlock_(options.startsPerBlock, rateKeys) {}

int Server::run() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT})
        sigaddset(&handled, signal);
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0)
        return error("sigprocmask");
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0)
        return error("signalfd");
    const int flags = fcntl(listener_, F_GETFL);
    if (flags < 0 || fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0)
        return error("fcntl");
    say("serving %s: at most %lu games at once, %lu from one address, %lu from one block "
        "(IPv4 /%lu, IPv6 /%lu); new games a minute: %lu from one address, %lu from one block "
        "(0: no bound); %lu s each",
        options_.game.c_str(), options_.games, options_.gamesPerAddress, options_.gamesPerBlock,
        options_.ipv4BlockBits, options_.ipv6BlockBits, options_.startsPerAddress,
        options_.startsPerBlock, options_.seconds);
    bool stopping = false;
    while (!stopping) {
        if (Clock::now() >= acceptPausedUntil_)
            acceptPausedUntil_ = Clock::time_point();
        pollfd watched[] = {{signals, POLLIN, 0}, {listener_, POLLIN, 0}};
        const nfds_t count = acceptPausedUntil_ == Clock::time_point() ? 2 : 1;
        if (poll(watched, count, timeoutMs()) < 0 && errno != EINTR)
            return error("poll");
        if (watched[0].revents != 0)
            stopping = readSignals(signals);
        reap(WNOHANG);
        if (!stopping && count == 2 && watched[1].revents != 0)
            acceptAll();
        endOverdueGames();
        logRefusals(false);
    }
    stop();
    return 0;
}

int Server::error(const char* what) {
    say("hex-duel-revenge-server: %s: %s", what, std::strerror(errno));
    return 1;
}

int Server::timeoutMs() const {
    auto next = games_.nextDeadline();
    if (unloggedRefusals_ != 0)
        next = std::min(next, lastRefusalLog_ + refusalLogPeriod);
    if (acceptPausedUntil_ != Clock::time_point())
        next = std::min(next, acceptPausedUntil_);
    if (next == Clock::time_point::max())
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60000));
}

void Server::acceptAll() {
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

void Server::serve(int fd, const sockaddr_storage& address) {
    Game newcomer;
    newcomer.peer = describePeer(address);
    newcomer.block = blockOf(newcomer.peer.address, static_cast<unsigned>(options_.ipv4BlockBits),
                             static_cast<unsigned>(options_.ipv6BlockBits));
    const auto now = Clock::now();
    if (refused(fd, newcomer, now))
        return;
    // The story goes out one character at a time; send each at once.
    if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    const pid_t pid = starter_.start(fd, games_.nextSlot());
    close(fd);
    if (pid < 0) {
        say("hex-duel-revenge-server: fork for %s: %s", newcomer.peer.text, std::strerror(errno));
        return;
    }
    newcomer.pid = pid;
    newcomer.start = now;
    games_.add(newcomer);
    startsPerAddress_.take(newcomer.peer.address, now);
    startsPerBlock_.take(newcomer.block, now);
    say("game %d for %s started", pid, newcomer.peer.text);
}

bool Server::refused(int fd, const Game& newcomer, Clock::time_point now) {
    const Peer& peer = newcomer.peer;
    // Behind a front, only the front may connect: nobody goes around it, and
    // nobody who tries learns anything.
    if (!options_.allowed.empty() &&
        std::none_of(options_.allowed.begin(), options_.allowed.end(),
                     [&](const Network& network) { return contains(network, peer.address); })) {
        refuse(fd, peer, options_.allowed.size(), "allowed networks, not this one", "");
        return true;
    }
    char told[128];
    if (games_.full()) {
        // The first game to run out of time frees its slot by then at the
        // latest; a game's time, if every game has had its time already.
        std::snprintf(
            told, sizeof told, "Sorry, the server is full. Try again in %ld seconds.\n",
            std::min(secondsFor(games_.nextDeadline() - now), static_cast<long>(options_.seconds)));
        refuse(fd, peer, options_.games, "games at once", told);
        return true;
    }
    if (games_.fromAddress(peer.address) >= options_.gamesPerAddress) {
        refuse(fd, peer, options_.gamesPerAddress, "games from this address",
               "Sorry, too many games from your address. Try again when one of them ends.\n");
        return true;
    }
    if (games_.fromBlock(newcomer.block) >= options_.gamesPerBlock) {
        std::snprintf(told, sizeof told,
                      "Sorry, too many games from your network. Try again in %lu seconds.\n",
                      options_.seconds);
        refuse(fd, peer, options_.gamesPerBlock, "games from this block", told);
        return true;
    }
    const struct {
        const StartRate& rate;
        const in6_addr& key;
        unsigned long bound;
        const char* what;
        const char* whose;
    } rates[] = {
        {startsPerAddress_, peer.address, options_.startsPerAddress,
         "new games a minute from this address", "your address"},
        {startsPerBlock_, newcomer.block, options_.startsPerBlock,
         "new games a minute from this block", "your network"},
    };
    for (const auto& rate : rates) {
        const auto wait = rate.rate.wait(rate.key, now);
        if (wait != Clock::duration::zero()) {
            std::snprintf(told, sizeof told,
                          "Sorry, too many new games from %s. Try again in %ld seconds.\n",
                          rate.whose, secondsFor(wait));
            refuse(fd, peer, rate.bound, rate.what, told);
            return true;
        }
    }
    return false;
}

void Server::refuse(int fd, const Peer& peer, unsigned long bound, const char* what,
                    const char* told) {
    // One small write the socket's buffer takes whole; a peer that reads
    // nothing never holds the server up.
    if (*told != '\0')
        (void)send(fd, told, std::strlen(told), MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
    const auto now = Clock::now();
    if (anyRefused_ && now - lastRefusalLog_ < refusalLogPeriod) {
        ++unloggedRefusals_;
        return;
    }
    anyRefused_ = true;
    say("refused %s: %lu %s", peer.text, bound, what);
    lastRefusalLog_ = now;
}

void Server::logRefusals(bool now) {
    if (unloggedRefusals_ != 0 && (now || Clock::now() - lastRefusalLog_ >= refusalLogPeriod)) {
        say("refused %lu more connections", unloggedRefusals_);
        unloggedRefusals_ = 0;
        lastRefusalLog_ = Clock::now();
    }
}

void Server::endOverdueGames() {
    for (const pid_t pid : games_.takeOverdue(Clock::now()))
        kill(pid, SIGKILL);
}

void Server::reap(int options) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, options)) > 0) {
        const auto game = games_.remove(pid);
        if (!game)
            continue;
        const double seconds = Seconds(Clock::now() - game->start).count();
        const auto failure = starter_.failure(game->slot);
        if (failure) {
            say("hex-duel-revenge-server: game %d for %s could not start: %s%s%s: %s", pid,
                game->peer.text, failure->step, *failure->path != '\0' ? " " : "", failure->path,
                std::strerror(failure->error));
        } else if (game->timedOut) {
            say("game %d for %s killed after %lu s", pid, game->peer.text, options_.seconds);
        } else if (stopping_) {
            say("game %d for %s killed at shutdown after %.1f s", pid, game->peer.text, seconds);
        } else if (WIFEXITED(status)) {
            say("game %d for %s ended with status %d after %.1f s", pid, game->peer.text,
                WEXITSTATUS(status), seconds);
        } else {
            say("game %d for %s killed by signal %d (%s) after %.1f s", pid, game->peer.text,
                WTERMSIG(status), strsignal(WTERMSIG(status)), seconds);
        }
    }
}

void Server::stop() {
    stopping_ = true;
    say("stopping: ending %zu games", games_.running());
    games_.forEach([](const Game& game) { kill(game.pid, SIGKILL); });
    reap(0);
    logRefusals(true);
}

}  // namespace server
