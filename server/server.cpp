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

Server::Server(const Options& options, int listener)
    : options_(options),
      listener_(listener),
      games_(options.games, std::chrono::seconds(options.seconds)) {}

int Server::run() {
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
        options_.game.c_str(), options_.games, options_.gamesPerAddress, options_.seconds);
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
    // Behind a front, only the front may connect: nobody goes around it.
    if (!options_.allowed.empty() &&
        std::none_of(options_.allowed.begin(), options_.allowed.end(), [&](const Network& network) {
            return contains(network, newcomer.peer.address);
        })) {
        refuse(fd, newcomer.peer, options_.allowed.size(), "allowed networks, not this one");
        return;
    }
    if (games_.full()) {
        refuse(fd, newcomer.peer, options_.games, "games at once");
        return;
    }
    if (games_.fromAddress(newcomer.peer.address) >= options_.gamesPerAddress) {
        refuse(fd, newcomer.peer, options_.gamesPerAddress, "games from this address");
        return;
    }
    // The story goes out one character at a time; send each at once.
    if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    const pid_t pid = startGame(options_, fd, games_.nextSlot(), signalMask_);
    close(fd);
    if (pid < 0) {
        say("hex-duel-revenge-server: fork for %s: %s", newcomer.peer.text, std::strerror(errno));
        return;
    }
    newcomer.pid = pid;
    newcomer.start = Clock::now();
    games_.add(newcomer);
    say("game %d for %s started", pid, newcomer.peer.text);
}

void Server::refuse(int fd, const Peer& peer, unsigned long bound, const char* what) {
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
        if (game->timedOut) {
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
