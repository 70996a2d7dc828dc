#include "server.h"

#include "game_start.h"
#include "log.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace server {

namespace {

using Seconds = std::chrono::duration<double>;

// A flood of refusals of one kind is summed up, one line a period; so are the
// ends of games past the first few hundred a period, far more than a full
// server's games of a minute or more each end in one.
constexpr auto summaryPeriod = std::chrono::seconds(10);
constexpr std::size_t refusalLinesAPeriod = 1;
constexpr std::size_t endLinesAPeriod = 200;
// Headers from a door or a front: how many may be on their way at once (a
// front passes on a burst of players as fast as they come), and how long each
// may take (the sender writes it at once).
constexpr std::size_t proxyHeadersAtOnce = 256;
constexpr auto proxyHeaderPatience = std::chrono::seconds(3);
// After an accept fails for want of descriptors or memory, wait this long
// before trying again instead of spinning on the waiting connection.
constexpr int acceptPauseMs = 100;
constexpr int acceptsAtOnce = 64;
// Addresses and blocks whose starts are counted, each: some megabytes at most.
constexpr std::size_t rateKeys = 65536;
// A SIGCHLD that comes while one is pending is lost, and with it the name of
// the child that ended: children are looked for among all at most this often,
// since the kernel walks every child at such a wait.
constexpr auto lostEndsPeriod = std::chrono::milliseconds(100);
// Ends of games taken over read at once.
constexpr int inheritedEndsAtOnce = 64;
// How long after a game taken over has ended its status is waited for: the
// kernel gives it once the manager has reaped the game, which it does at
// once.
constexpr auto inheritedStatusPatience = std::chrono::seconds(2);
// A front's health check connects, sends a PROXY header that names nobody
// (LOCAL: the front's own connection, no player's), reads the banner's first
// line and hangs up, so its game ends within a fraction of a second as it
// writes (status 2) or reads (1). A game of a LOCAL connection that ends so
// within this long is counted as a check rather than logged; any other end
// of such a game, and any refusal of one, is logged as a player's would be.
constexpr auto healthCheckLength = std::chrono::seconds(5);
// A full server's newcomer is told when a slot is likely to free: the mean
// time between ends over the last minute, or the first game's time running
// out if that comes sooner; past a minute, or with no end to go by, "in a
// minute", never the bound on a game, which few games reach.
constexpr long fullWaitMostSeconds = 60;

// Whole seconds until `duration` has passed, one at least.
long secondsFor(Clock::duration duration) {
    return std::max(1L,
                    static_cast<long>(std::chrono::ceil<std::chrono::seconds>(duration).count()));
}

// Through the pidfd where there is one: the pid of a game taken over may be
// another process's once the game has ended.
void signalGame(const Game& game, int number) {
    if (game.pidfd >= 0) {
        signalThroughPidfd(game.pidfd, number);
    } else {
        kill(game.pid, number);
    }
}

GameRecord recordOf(const Game& game) {
    return {game.slot, game.pid, game.peer.address,
            std::chrono::duration_cast<std::chrono::nanoseconds>(game.start.time_since_epoch())
                .count()};
}

// Whether a signal asks the server to stop; a SIGCHLD names a child that has
// ended, which goes in `ended`.
bool readSignals(int signals, std::vector<pid_t>& ended) {
    bool stop = false;
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            ended.push_back(static_cast<pid_t>(info.ssi_pid));
        } else {
            stop = true;
        }
    }
    return stop;
}

}  // namespace

Server::Server(const Options& options, int listener, GameStarter& starter,
               const ManagerLink& manager, const GameBook* book)
    : options_(options),
      listener_(listener),
      starter_(starter),
      manager_(manager),
      book_(book),
      inheritedEnds_(epoll_create1(EPOLL_CLOEXEC)),
      games_(options.games, std::chrono::seconds(options.seconds)),
      startsPerAddress_(options.startsPerAddress, rateKeys),
      startsPerBlock_(options.startsPerBlock, rateKeys),
      proxyWait_(proxyHeadersAtOnce, proxyHeaderPatience),
      ends_("ended", "games", endLinesAPeriod, summaryPeriod, blockBits()),
      showing_(manager, options.metricsFile) {}

Server::~Server() {
    if (inheritedEnds_ >= 0)
        close(inheritedEnds_);
}

LogSummary::BlockBits Server::blockBits() const {
    return {static_cast<unsigned>(options_.ipv4BlockBits),
            static_cast<unsigned>(options_.ipv6BlockBits)};
}

void Server::adopt(std::vector<PinnedGame> inherited) {
    std::sort(inherited.begin(), inherited.end(), [](const auto& one, const auto& other) {
        return one.record.startNanoseconds < other.record.startNanoseconds;
    });
    for (const auto& [record, pidfd] : inherited) {
        Game game;
        game.pid = record.pid;
        game.slot = static_cast<std::uint32_t>(record.slot);
        game.pidfd = pidfd;
        game.inherited = true;
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u64 = static_cast<std::uint64_t>(record.pid);
        if (epoll_ctl(inheritedEnds_, EPOLL_CTL_ADD, pidfd, &watch) != 0)
            say("hex-duel-revenge-server: game %d cannot be watched: %s", record.pid,
                std::strerror(errno));
        game.peer = describeAddress(record.peer);
        game.block = blockOf(game.peer.address, static_cast<unsigned>(options_.ipv4BlockBits),
                             static_cast<unsigned>(options_.ipv6BlockBits));
        game.start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(record.startNanoseconds)));
        const Game& kept = games_.adopt(game);
        // Kept elsewhere, it is written in under its new slot.
        if (book_ != nullptr) {
            if (kept.slot != record.slot)
                book_->erase(record.slot);
            book_->write(recordOf(kept));
        }
    }
    activity_.tookOver(inherited.size());
    if (!inherited.empty())
        say("took over %zu games from the server before", inherited.size());
}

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
    if (inheritedEnds_ < 0)
        return error("epoll_create1");
    const int flags = fcntl(listener_, F_GETFL);
    if (flags < 0 || fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0)
        return error("fcntl");
    say("serving %s: at most %lu games at once, %lu from one address, %lu from one block "
        "(IPv4 /%lu, IPv6 /%lu); new games a minute: %lu from one address, %lu from one block "
        "(0: no bound); %lu s each",
        options_.game.c_str(), options_.games, options_.gamesPerAddress, options_.gamesPerBlock,
        options_.ipv4BlockBits, options_.ipv6BlockBits, options_.startsPerAddress,
        options_.startsPerBlock, options_.seconds);
    // The manager counts the service started, and a restart done, from here.
    manager_.notify("READY=1");
    bool stopping = false;
    std::vector<pollfd> watched;
    // The children that the last signals said had ended.
    std::vector<pid_t> ended;
    while (!stopping) {
        if (Clock::now() >= acceptPausedUntil_)
            acceptPausedUntil_ = Clock::time_point();
        // While accepting is paused, the listener is left out: negative
        // descriptors are skipped by poll.
        const bool accepting = acceptPausedUntil_ == Clock::time_point();
        // Games taken over are no children: their pidfds, all in one epoll
        // set, say when they end.
        watched.assign({{signals, POLLIN, 0},
                        {accepting ? listener_ : -1, POLLIN, 0},
                        {inheritedEnds_, POLLIN, 0}});
        proxyWait_.watch(watched);
        if (poll(watched.data(), watched.size(), timeoutMs()) < 0) {
            if (errno != EINTR)
                return error("poll");
            for (pollfd& each : watched)
                each.revents = 0;
        }
        ended.clear();
        if (watched[0].revents != 0)
            stopping = readSignals(signals, ended);
        reap(ended, Clock::now());
        if (watched[2].revents != 0 || !endingInherited_.empty())
            reapInherited(Clock::now());
        // The headers' connections come after the signals, the listener and
        // the games taken over.
        readProxyHeaders(watched.data() + 3);
        if (!stopping && watched[1].revents != 0)
            acceptAll();
        endOverdueGames();
        sayDueSummaries(Clock::now());
        showing_.update(activity_, gauges(), Clock::now());
    }
    stop();
    showing_.finish(activity_, gauges());
    return 0;
}

int Server::error(const char* what) {
    say("hex-duel-revenge-server: %s: %s", what, std::strerror(errno));
    return 1;
}

int Server::timeoutMs() const {
    auto next = std::min({games_.nextDeadline(), proxyWait_.nextDeadline(), ends_.due()});
    for (const auto& [why, refusals] : refusals_)
        next = std::min(next, refusals.due());
    if (acceptPausedUntil_ != Clock::time_point())
        next = std::min(next, acceptPausedUntil_);
    next = std::min({next, lostEndsDue_, showing_.due(activity_)});
    if (!endingInherited_.empty())
        next = std::min(next, Clock::now() + lostEndsPeriod);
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
        admit(fd, address);
    }
}

void Server::admit(int fd, const sockaddr_storage& address) {
    const Peer peer = describePeer(address);
    const auto within = [&peer](const std::vector<Network>& networks) {
        return std::any_of(networks.begin(), networks.end(),
                           [&](const Network& network) { return contains(network, peer.address); });
    };
    // Behind a front, only the front may connect: nobody goes around it, and
    // nobody who tries learns anything.
    if (!options_.allowed.empty() && !within(options_.allowed)) {
        refuse(fd, peer, Refusal::notAllowed,
               std::to_string(options_.allowed.size()) + " allowed networks, not this one");
        return;
    }
    // Only a door or a front may say whom it connects for; from anyone else
    // a header is nothing but the game's input.
    if (!within(options_.proxyFrom)) {
        serve(fd, address, false);
        return;
    }
    if (proxyWait_.full()) {
        refuse(fd, peer, Refusal::proxyHeadersAtOnce,
               std::to_string(proxyHeadersAtOnce) + " PROXY headers on their way");
        return;
    }
    proxyWait_.add(fd, address, Clock::now());
}

void Server::readProxyHeaders(const pollfd* watched) {
    std::vector<ProxyWait::Outcome> outcomes;
    proxyWait_.update(watched, Clock::now(), outcomes);
    for (const ProxyWait::Outcome& outcome : outcomes) {
        using Kind = ProxyWait::Outcome::Kind;
        switch (outcome.kind) {
            case Kind::player: serve(outcome.fd, outcome.address, outcome.local); break;
            case Kind::bad:
                refuse(outcome.fd, describePeer(outcome.address), Refusal::proxyHeader,
                       "bad PROXY header");
                break;
            case Kind::closed:
                refuse(outcome.fd, describePeer(outcome.address), Refusal::proxyHeader,
                       "closed before its PROXY header");
                break;
            case Kind::late:
                refuse(outcome.fd, describePeer(outcome.address), Refusal::proxyHeader,
                       "no whole PROXY header within " +
                           std::to_string(std::chrono::seconds(proxyHeaderPatience).count()) +
                           " s");
                break;
        }
    }
}

void Server::serve(int fd, const sockaddr_storage& address, bool own) {
    Game newcomer;
    newcomer.peer = describePeer(address);
    newcomer.block = blockOf(newcomer.peer.address, static_cast<unsigned>(options_.ipv4BlockBits),
                             static_cast<unsigned>(options_.ipv6BlockBits));
    const auto now = Clock::now();
    if (refused(fd, newcomer, now, own))
        return;
    // The story goes out one character at a time; send each at once.
    if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    const pid_t pid = starter_.start(fd, games_.nextSlot(), book_ != nullptr);
    if (pid < 0) {
        refuse(fd, newcomer.peer, Refusal::noProcess,
               std::string("no game could start: fork: ") + std::strerror(errno));
        return;
    }
    close(fd);
    newcomer.pid = pid;
    newcomer.start = now;
    newcomer.slot = static_cast<std::uint32_t>(games_.nextSlot());
    newcomer.local = own;
    activity_.started();
    if (book_ != nullptr && !book_->write(recordOf(newcomer)))
        say("hex-duel-revenge-server: game %d cannot be handed over: %s", pid,
            std::strerror(errno));
    games_.add(newcomer);
    startsPerAddress_.take(newcomer.peer.address, now);
    startsPerBlock_.take(newcomer.block, now);
}

bool Server::refused(int fd, const Game& newcomer, Clock::time_point now, bool own) {
    const Peer& peer = newcomer.peer;
    char told[128];
    if (games_.full()) {
        const std::string wait = fullServerWait(now);
        std::snprintf(told, sizeof told, "Sorry, the server is full. Try again %s.\n",
                      wait.c_str());
        refuse(fd, peer, Refusal::full, std::to_string(options_.games) + " games at once", told);
        return true;
    }
    if (games_.fromAddress(peer.address) >= options_.gamesPerAddress) {
        refuse(fd, peer, Refusal::gamesPerAddress,
               std::to_string(options_.gamesPerAddress) + " games from this address",
               "Sorry, too many games from your address. Try again when one of them ends.\n");
        return true;
    }
    // A block's games end as its players finish them: the bound on one game's
    // time says nothing of when that is.
    if (games_.fromBlock(newcomer.block) >= options_.gamesPerBlock) {
        refuse(fd, peer, Refusal::gamesPerBlock,
               std::to_string(options_.gamesPerBlock) + " games from this block",
               "Sorry, too many games from your network. Try again when one of them ends.\n");
        return true;
    }
    const struct {
        const StartRate& rate;
        const in6_addr& key;
        unsigned long bound;
        Refusal cause;
        const char* what;
        const char* whose;
    } rates[] = {
        {startsPerAddress_, peer.address, options_.startsPerAddress, Refusal::startsPerAddress,
         "new games a minute from this address", "your address"},
        {startsPerBlock_, newcomer.block, options_.startsPerBlock, Refusal::startsPerBlock,
         "new games a minute from this block", "your network"},
    };
    // A front checks each host twice a second, each check a short game.
    if (own)
        return false;
    for (const auto& rate : rates) {
        const auto wait = rate.rate.wait(rate.key, now);
        if (wait != Clock::duration::zero()) {
            std::snprintf(told, sizeof told,
                          "Sorry, too many new games from %s. Try again in %ld seconds.\n",
                          rate.whose, secondsFor(wait));
            refuse(fd, peer, rate.cause, std::to_string(rate.bound) + " " + rate.what, told);
            return true;
        }
    }
    return false;
}

std::string Server::fullServerWait(Clock::time_point now) const {
    long seconds = secondsFor(games_.nextDeadline() - now);
    if (const std::uint64_t ends = activity_.endsInLastMinute(now); ends != 0)
        seconds = std::min(seconds, static_cast<long>((60 + ends - 1) / ends));
    if (seconds >= fullWaitMostSeconds)
        return "in a minute";
    return "in " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

void Server::refuse(int fd, const Peer& peer, Refusal cause, const std::string& why,
                    const char* told) {
    activity_.refused(cause, Clock::now());
    // One small write the socket's buffer takes whole; a peer that reads
    // nothing never holds the server up.
    if (*told != '\0')
        (void)send(fd, told, std::strlen(told), MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
    auto refusals = refusals_.find(why);
    if (refusals == refusals_.end()) {
        refusals = refusals_
                       .try_emplace(why, "refused", "connections (" + why + ")",
                                    refusalLinesAPeriod, summaryPeriod, blockBits())
                       .first;
    }
    if (refusals->second.ownLine(peer.address, Clock::now()))
        say("refused %s: %s", peer.text, why.c_str());
}

void Server::sayDueSummaries(Clock::time_point now) {
    for (auto& [why, refusals] : refusals_)
        refusals.sayIfDue(now);
    ends_.sayIfDue(now);
}

void Server::endOverdueGames() {
    for (const pid_t pid : games_.takeOverdue(Clock::now()))
        signalGame(*games_.find(pid), SIGKILL);
}

void Server::release(const Game& game) {
    if (book_ != nullptr)
        book_->erase(game.slot);
    if (game.pidfd >= 0) {
        epoll_ctl(inheritedEnds_, EPOLL_CTL_DEL, game.pidfd, nullptr);
        close(game.pidfd);
    }
}

void Server::reapInherited(Clock::time_point now) {
    auto waiting = std::move(endingInherited_);
    endingInherited_.clear();
    for (const auto& [pid, lastTry] : waiting) {
        if (!endInherited(pid, now >= lastTry))
            endingInherited_.emplace_back(pid, lastTry);
    }
    epoll_event events[inheritedEndsAtOnce];
    const int count = epoll_wait(inheritedEnds_, events, inheritedEndsAtOnce, 0);
    for (int at = 0; at < count; ++at) {
        const auto pid = static_cast<pid_t>(events[at].data.u64);
        const Game* game = games_.find(pid);
        if (game == nullptr)
            continue;
        // An ended game's pidfd stays readable: it is watched no more.
        epoll_ctl(inheritedEnds_, EPOLL_CTL_DEL, game->pidfd, nullptr);
        if (!endInherited(pid, false))
            endingInherited_.emplace_back(pid, now + inheritedStatusPatience);
    }
}

bool Server::endInherited(pid_t pid, bool lastTry) {
    const Game* game = games_.find(pid);
    if (game == nullptr)
        return true;
    const PidfdExit exit = exitThroughPidfd(game->pidfd);
    if (exit.kind == PidfdExit::Kind::notYet && !lastTry)
        return false;
    const auto ended = games_.remove(pid);
    sayEnd(*ended,
           exit.kind == PidfdExit::Kind::status ? std::optional<int>(exit.status) : std::nullopt,
           nullptr);
    release(*ended);
    return true;
}

bool Server::reapChild(pid_t pid, int options) {
    int status = 0;
    rusage spent{};
    const pid_t reaped = wait4(pid, &status, options, &spent);
    if (reaped <= 0)
        return false;
    if (const auto game = games_.remove(reaped)) {
        sayEnd(*game, status, &spent);
        release(*game);
    }
    return true;
}

void Server::reap(const std::vector<pid_t>& signalled, Clock::time_point now) {
    // Waiting for one child costs the same however many there are.
    for (const pid_t pid : signalled)
        reapChild(pid, WNOHANG);
    if (!signalled.empty() && lostEndsDue_ == Clock::time_point::max())
        lostEndsDue_ = now + lostEndsPeriod;
    if (now < lostEndsDue_)
        return;
    lostEndsDue_ = Clock::time_point::max();
    while (reapChild(-1, WNOHANG)) {
    }
}

End Server::endOf(const Game& game, std::optional<int> status, double cpu) {
    // Past the slots new games get, only games taken over lie.
    if (!game.inherited && starter_.failure(game.slot))
        return End::notStarted;
    if (game.timedOut)
        return End::killedForTime;
    if (stopping_)
        return End::killedAtShutdown;
    // Read at every end by SIGKILL, or of unknown cause, so that a kill for
    // memory is not taken for a later game's.
    if (!status)
        return memoryKills_.grew() ? End::killedForMemory : End::statusUnknown;
    if (WIFEXITED(*status)) {
        constexpr End statuses[] = {End::status0, End::status1, End::status2};
        const int exited = WEXITSTATUS(*status);
        return exited < 3 ? statuses[exited] : End::statusOther;
    }
    const int signal = WTERMSIG(*status);
    if (signal == SIGXCPU ||
        (signal == SIGKILL && !game.inherited && cpu >= static_cast<double>(options_.cpuSeconds)))
        return End::killedForCpu;
    if (signal == SIGKILL && memoryKills_.grew())
        return End::killedForMemory;
    return End::killedBySignal;
}

Gauges Server::gauges() const { return {games_.running(), options_.games, droppedLines()}; }

// The one line a game gets: who played, how it ended, how long it took, and
// what it cost.
void Server::sayEnd(const Game& game, std::optional<int> status, const rusage* spent) {
    const auto now = Clock::now();
    const double cpu =
        spent == nullptr
            ? 0.0
            : static_cast<double>(spent->ru_utime.tv_sec + spent->ru_stime.tv_sec) +
                  static_cast<double>(spent->ru_utime.tv_usec + spent->ru_stime.tv_usec) / 1e6;
    const End how = endOf(game, status, cpu);
    if (game.local && (how == End::status1 || how == End::status2) &&
        now - game.start < healthCheckLength) {
        activity_.checked(now);
        return;
    }
    activity_.ended(how, now);
    if (!ends_.ownLine(game.peer.address, now))
        return;
    const double seconds = Seconds(now - game.start).count();
    const pid_t pid = game.pid;
    const char* peer = game.peer.text;
    const int signal = status && WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    const char* forMemory = how == End::killedForMemory ? " for memory" : "";
    if (how == End::notStarted) {
        const auto failure = starter_.failure(game.slot);
        say("hex-duel-revenge-server: game %d for %s could not start: %s%s%s: %s", pid, peer,
            failure->step, *failure->path != '\0' ? " " : "", failure->path,
            std::strerror(failure->error));
    } else if (game.inherited) {
        // Only the parent may wait for a process; the server that started
        // this one is gone, and the manager reaped it in its stead.
        const char* before = status ? "; started by the server before, its processor time went "
                                      "to the manager"
                                    : "; started by the server before, its status and processor "
                                      "time went to the manager";
        if (how == End::killedForTime) {
            say("game %d for %s killed after %lu s, its time%s", pid, peer, options_.seconds,
                before);
        } else if (status && WIFEXITED(*status)) {
            say("game %d for %s ended with status %d after %.1f s%s", pid, peer,
                WEXITSTATUS(*status), seconds, before);
        } else if (status) {
            say("game %d for %s killed by signal %d (%s)%s after %.1f s%s", pid, peer, signal,
                strsignal(signal), forMemory, seconds, before);
        } else {
            say("game %d for %s ended%s after %.1f s%s", pid, peer, forMemory, seconds, before);
        }
    } else if (how == End::killedForTime) {
        say("game %d for %s killed after %lu s, its time (%.2f s of processor time)", pid, peer,
            options_.seconds, cpu);
    } else if (how == End::killedAtShutdown) {
        say("game %d for %s killed at shutdown after %.1f s (%.2f s of processor time)", pid, peer,
            seconds, cpu);
    } else if (status && WIFEXITED(*status)) {
        say("game %d for %s ended with status %d after %.1f s (%.2f s of processor time)", pid,
            peer, WEXITSTATUS(*status), seconds, cpu);
    } else if (how == End::killedForCpu) {
        say("game %d for %s killed by signal %d (%s) after %.1f s: used its %lu s of processor "
            "time (%.2f s)",
            pid, peer, signal, strsignal(signal), seconds, options_.cpuSeconds, cpu);
    } else {
        say("game %d for %s killed by signal %d (%s)%s after %.1f s (%.2f s of processor time)",
            pid, peer, signal, strsignal(signal), forMemory, seconds, cpu);
    }
}

void Server::stop() {
    proxyWait_.clear();
    if (book_ != nullptr) {
        // A restart hands the games to the next server; a stop ends them,
        // through pidfds, since the manager reaps them once this server is
        // gone and their pids may then be another's.
        std::vector<PinnedGame> left;
        games_.forEach([&](const Game& game) {
            const int pidfd = game.pidfd >= 0 ? game.pidfd : openPidfd(game.pid);
            if (pidfd >= 0)
                left.push_back({recordOf(game), pidfd});
        });
        say("stopping: %zu games go on, for the next server to take over; a stop ends them",
            games_.running());
        sayDueSummaries(Clock::time_point::max());
        leaveWatcher(manager_, left, listener_);
        return;
    }
    stopping_ = true;
    say("stopping: ending %zu games", games_.running());
    std::vector<pid_t> children;
    games_.forEach([&children](const Game& game) {
        signalGame(game, SIGKILL);
        if (!game.inherited)
            children.push_back(game.pid);
    });
    for (const pid_t pid : children)
        reapChild(pid, 0);
    sayDueSummaries(Clock::time_point::max());
}

}  // namespace server
